/*
 * Turns payloads into byte-stuffed frames delimited by 0x7E, decodes such a stream back into
 * frames, and fills the start of an SMP header. The decoder keeps its state, length and overflow
 * mark between calls, so a frame may arrive split over several inputs. unescape() stops at each
 * completed frame; the caller uses that frame and then calls again with the input after consumed.
 * The encoders do not touch the decoder's state.
 */
#include "modem_log/src/storage/diag_frame.h"

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kXor = 0x20;

// Writes one or two bytes and returns the new position; the caller provides the room. 0x7E becomes
// 7D 5E and 0x7D becomes 7D 5D, so a bare 0x7E occurs only as a delimiter.
size_t put_escaped(uint8_t* out, size_t pos, uint8_t b) {
  if (b == kFlag || b == kEscape) {
    out[pos++] = kEscape;
    out[pos++] = b ^ kXor;
  } else {
    out[pos++] = b;
  }
  return pos;
}

}  // namespace

DiagStreamParser::DiagStreamParser() { reset(); }

void DiagStreamParser::reset() {
  state_ = SEEK_START;
  overflow_ = false;
  length_ = 0;
}

void DiagStreamParser::append(uint8_t b) {
  if (overflow_) return;
  // A frame of exactly 65536 bytes still fits; one more byte sets overflow_, which stays set until
  // the closing flag or reset().
  if (length_ >= kBufferSize) {
    overflow_ = true;
    return;
  }
  buffer_[length_++] = b;
}

int DiagStreamParser::unescape(const uint8_t* data, size_t len, uint8_t*& frame, size_t& frame_len,
                               size_t& consumed) {
  frame = nullptr;
  frame_len = 0;
  size_t i = 0;
  while (i < len) {
    uint8_t b = data[i];
    switch (state_) {
      case SEEK_START:
        if (b == kFlag) state_ = AFTER_START;
        ++i;
        continue;
      case AFTER_START:
        // Repeated flags are skipped, so 7E 7E 41 7E yields one frame holding 41 and no empty
        // frame before it.
        if (b == kFlag) {
          ++i;
          continue;
        }
        state_ = IN_FRAME;
        continue;  // handled as a byte inside the frame
      // Reached when the input ended right after an escape byte: 7D at the end of one call and 5E
      // at the start of the next give 7E.
      case ESCAPE_PENDING:
        append(b ^ kXor);
        state_ = IN_FRAME;
        ++i;
        continue;
      case IN_FRAME:
        break;
    }
    if (b == kEscape) {
      if (i + 1 < len) {
        append(data[i + 1] ^ kXor);
        i += 2;
      } else {
        state_ = ESCAPE_PENDING;
        ++i;
      }
      continue;
    }
    if (b == kFlag) {
      ++i;
      state_ = SEEK_START;
      bool dropped = overflow_;
      size_t n = length_;
      length_ = 0;
      overflow_ = false;
      if (dropped) {
        // The oversized frame is gone; its closing flag may open the next one,
        // as any closing flag does.
        continue;
      }
      frame = buffer_;
      frame_len = n;
      consumed = i;
      return 1;
    }
    append(b);
    ++i;
  }
  consumed = len;
  return 0;
}

uint8_t* DiagStreamParser::frame(uint32_t sequence, uint8_t type, uint8_t subtype, const uint8_t* payload,
                                 size_t payload_len, size_t& out_len) {
  // Worst case: all 8 header bytes and the whole payload are escaped, plus two flags, so 2 * (n +
  // 8) + 2. A 4-byte payload gets 26 bytes.
  uint8_t* out = new uint8_t[2 * payload_len + 18];
  size_t pos = 0;
  out[pos++] = kFlag;
  // Counts header and payload before escaping. The field has 16 bits, so it holds the true length
  // for payloads of up to 65527 bytes.
  uint16_t length = static_cast<uint16_t>(payload_len + 8);
  const uint8_t header[8] = {
      static_cast<uint8_t>(sequence),       static_cast<uint8_t>(sequence >> 8),
      static_cast<uint8_t>(sequence >> 16), static_cast<uint8_t>(sequence >> 24),
      static_cast<uint8_t>(length),         static_cast<uint8_t>(length >> 8),
      type,                                 subtype,
  };
  for (uint8_t b : header) pos = put_escaped(out, pos, b);
  for (size_t k = 0; k < payload_len; ++k) pos = put_escaped(out, pos, payload[k]);
  out[pos++] = kFlag;
  out_len = pos;
  return out;
}

void DiagStreamParser::frame(uint8_t type, uint8_t subtype, const uint8_t* payload, size_t payload_len,
                             uint8_t*& out, size_t& out_len) {
  out = frame(0, type, subtype, payload, payload_len, out_len);
}

uint16_t smp_checksum(uint16_t length, uint8_t byte6, uint8_t byte7) {
  uint32_t s = uint32_t(length) + (uint32_t(byte6) + 256u * byte7) + 0x5A5Au;
  // Adds the carry back into the low 16 bits before inverting. Length 0xFFFF with both bytes 0
  // sums to 0x15A59, folds to 0x5A5A and gives 0xA5A5.
  uint32_t f = (s >> 16) + (s & 0xFFFFu);
  return static_cast<uint16_t>(~f);
}

// Needs at least 12 writable bytes. Multi-byte values go low byte first, and the 0x7E bytes here
// are written raw, without escaping.
void fill_smp_header(uint8_t* buf, uint16_t length, uint8_t byte6, uint8_t byte7) {
  buf[0] = buf[1] = buf[2] = buf[3] = kFlag;
  buf[4] = static_cast<uint8_t>(length);
  buf[5] = static_cast<uint8_t>(length >> 8);
  buf[6] = byte6;
  buf[7] = byte7;
  buf[8] = 0x5A;
  buf[9] = 0x5A;
  uint16_t sum = smp_checksum(length, byte6, byte7);
  buf[10] = static_cast<uint8_t>(sum);
  buf[11] = static_cast<uint8_t>(sum >> 8);
}
