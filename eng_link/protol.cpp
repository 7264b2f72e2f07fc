#include "eng_link/protol.h"

#include <string.h>

using namespace diag;

namespace {

bool needs_escape(uint8_t c) { return c == kFlag || c == kEscape; }

void put16(char* p, uint32_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>((v >> 8) & 0xFF);
}

void put32(char* p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

}  // namespace

int CProtol::decode(char*, int len) { return len; }
int CProtol::encode(char*, int len) { return len; }

int CProtolAT::decode(char* buf, int len) {
  info("CProtolAT decode: buff = %s, len = %d", buf, len);
  return static_cast<int>(strnlen(buf, kBufSize));
}

int CProtolAT::encode(char* buf, int len) {
  info("CProtolAT encode: buff = %s, len = %d", buf, len);
  return static_cast<int>(strnlen(buf, kBufSize));
}

namespace {

// Walks escaped frame content: the unescaped byte count, the header's length
// field once six bytes are known (-1 before), and whether an escape is left
// open at the end.
struct ContentShape {
  int count = 0;
  int length = -1;
  bool openEscape = false;
};

ContentShape shape_of(const uint8_t* p, int n) {
  ContentShape s;
  uint8_t header[6];
  for (int i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c == kEscape) {
      if (i + 1 == n) {
        s.openEscape = true;
        break;
      }
      c = p[++i] ^ kEscapeXor;
    }
    if (s.count < 6) header[s.count] = c;
    ++s.count;
  }
  if (s.count >= 6) s.length = header[4] | (header[5] << 8);
  return s;
}

// A whole frame: its content unescapes to exactly the length its header gives.
bool whole_frame_content(const uint8_t* p, int n) {
  ContentShape s = shape_of(p, n);
  return !s.openEscape && s.count >= kHeaderSize && s.length == s.count;
}

// Content that more bytes could still make a whole frame.
bool frame_content_so_far(const uint8_t* p, int n) {
  ContentShape s = shape_of(p, n);
  return s.length < 0 || (s.length >= kHeaderSize && s.count <= s.length);
}

}  // namespace

int CProtolDiag::find_frame(char* buf, int& len, char* kept, int* keptLen, bool* afterJunk) {
  *keptLen = 0;
  auto* b = reinterpret_cast<uint8_t*>(buf);
  bool flagBefore = afterJunk && *afterJunk;
  if (afterJunk) *afterJunk = false;
  int start = 0;
  while (start < len && b[start] != kFlag) ++start;
  // The flag that closed junk may also have opened the frame that follows
  // it: bytes ahead of the first flag that make (or may still make) a whole
  // frame get that flag back in front of them.
  if (flagBefore && start > 0 && len < CTrans::kBufSize &&
      (start < len ? whole_frame_content(b, start) : frame_content_so_far(b, len))) {
    memmove(buf + 1, buf, static_cast<size_t>(len));
    b[0] = kFlag;
    ++len;
    start = 0;
  }
  if (start >= len) return FRAME_NONE;
  // A run of flags counts as one: the frame opens at the last of them.
  while (start + 1 < len && b[start + 1] == kFlag) ++start;
  int end = start + 1;
  while (end < len && b[end] != kFlag) ++end;
  if (end >= len) {
    len -= start;
    memmove(buf, buf + start, static_cast<size_t>(len));
    return FRAME_BEGUN;
  }
  // The frame ends at the first flag after its content; what follows is the next request.
  if (afterJunk) *afterJunk = !whole_frame_content(b + start + 1, end - start - 1);
  *keptLen = len - end - 1;
  if (*keptLen > 0) memcpy(kept, buf + end + 1, static_cast<size_t>(*keptLen));
  len = end - start + 1;
  memmove(buf, buf + start, static_cast<size_t>(len));
  return FRAME_WHOLE;
}

int CProtolDiag::checkframe(char* buf, int& len) {
  if (m_ap != 1) return FRAME_WHOLE;
  int before = len;
  // The kept store is free here: the transfer has put what it held in front of buf.
  m_nFrameState = find_frame(buf, len, m_kept.get(), &m_nKept, &m_bAfterJunk);
  if (len < before) memset(buf + len, 0, static_cast<size_t>(before - len));
  return m_nFrameState;
}

int CProtolDiag::unescape_frame(char* buf, int len) {
  if (len < 4) return len;
  auto* b = reinterpret_cast<uint8_t*>(buf);
  int last = len - 2;  // the last content byte
  int out = 1;
  for (int i = 1; i <= last;) {
    if (needs_escape(b[i]) && i < last) {
      b[out++] = b[i + 1] ^ kEscapeXor;
      i += 2;
    } else {
      b[out++] = b[i++];
    }
  }
  b[out++] = b[len - 1];
  memset(buf + out, 0, static_cast<size_t>(len - out));
  return out;
}

int CProtolDiag::escape_frame(char* buf, int len, CTrans* logger) {
  if (len < 3) return len;
  auto* b = reinterpret_cast<uint8_t*>(buf);
  int extra = 0;
  for (int i = 1; i <= len - 2; ++i) extra += needs_escape(b[i]);
  if (!extra) return len;
  int out = len + extra - 1;
  b[out--] = b[len - 1];
  for (int i = len - 2; i >= 1; --i) {
    if (needs_escape(b[i])) {
      uint8_t c = b[i];
      b[out--] = c ^ kEscapeXor;
      b[out--] = kEscape;
      if (logger) logger->info("%s: tmp=%x, buf[%d]=%x", "encode", c, i, c ^ kEscapeXor);
    } else {
      b[out--] = b[i];
    }
  }
  return len + extra;
}

int CProtolDiag::wrap_at_reply(char* buf, int textLen) {
  memmove(buf + 1 + kHeaderSize, buf, static_cast<size_t>(textLen));
  buf[0] = static_cast<char>(kFlag);
  put32(buf + 1, 0);
  put16(buf + 5, static_cast<uint32_t>(textLen + kHeaderSize));
  buf[7] = static_cast<char>(kTypeAtReply);
  buf[8] = 0;
  buf[1 + kHeaderSize + textLen] = static_cast<char>(kFlag);
  return textLen + kHeaderSize + 2;
}

int CProtolDiag::translate_packet(char* out, const char* in, int len) {
  int n = 0;
  out[n++] = static_cast<char>(kFlag);
  for (int i = 0; i < len; ++i) {
    auto c = static_cast<uint8_t>(in[i]);
    if (needs_escape(c)) {
      out[n++] = static_cast<char>(kEscape);
      out[n++] = static_cast<char>(c ^ kEscapeXor);
    } else {
      out[n++] = static_cast<char>(c);
    }
  }
  out[n++] = static_cast<char>(kFlag);
  return n;
}

int CProtolDiag::decode(char* buf, int len) {
  info("%s: len=%d", "decode", len);
  m_bAT = false;
  m_bFrame = false;
  // Only a whole frame is decoded; anything else is handled as it was read.
  if (len < 4 || static_cast<uint8_t>(buf[0]) != kFlag || static_cast<uint8_t>(buf[len - 1]) != kFlag) return len;
  int n = unescape_frame(buf, len);
  info("%s: retlen=%d", "decode", n);
  m_bFrame = n >= kHeaderSize + 2;
  m_bAT = m_bFrame && static_cast<uint8_t>(buf[7]) == kTypeAt;
  return n;
}

int CProtolDiag::encode(char* buf, int len) {
  info("%s: len=%d", "encode", len);
  if ((m_nLastRet == RET_ANSWER || m_nLastRet == RET_ANSWER_AND_FORWARD) && m_bAT) {
    int textLen = len - (m_bPending ? 11 : 0);
    if (textLen < 0) textLen = 0;
    len = wrap_at_reply(buf, textLen);
    info("%s: new len=%d", "encode", len);
  }
  len = escape_frame(buf, len, this);
  info("%s: retlen=%d", "encode", len);
  return len;
}

int CProtolSmp::decode(char*, int len) {
  info("decode");
  return len;
}

uint16_t CProtolSmp::checksum(uint16_t length, uint8_t byte6, uint8_t byte7) {
  uint32_t s = length + (byte6 + 256u * byte7) + 0x5A5Au;
  uint32_t f = (s >> 16) + (s & 0xFFFF);
  return static_cast<uint16_t>(~f & 0xFFFF);
}

int CProtolSmp::ag_dsplog_add_headers(char* buf, int len, int n) {
  uint16_t length = static_cast<uint16_t>(len + 16);
  memset(buf, kFlag, 4);
  put16(buf + 4, length);
  buf[6] = 0;
  buf[7] = 0;
  buf[8] = 0x5A;
  buf[9] = 0x5A;
  put16(buf + 10, checksum(length, 0, 0));
  put32(buf + 12, m_nSeq++);
  put16(buf + 16, static_cast<uint32_t>(len + kHeaderSize));
  buf[18] = static_cast<char>(kTypeAgdsp);
  buf[19] = static_cast<char>(0x40 + n);
  return kSmpHeaderSize;
}

int CProtolSmp::encode(char* buf, int len) {
  info("encode: type = %d", m_dataType);
  int n = 0;
  if (m_dataType == DATA_AGDSP_PCM) n = 1;
  if (m_dataType == DATA_AGDSP_MEM) n = 2;
  memmove(buf + kSmpHeaderSize, buf, static_cast<size_t>(len));
  ag_dsplog_add_headers(buf, len, n);
  return len + kSmpHeaderSize;
}
