// Diagnostic frames: the byte-stuffed packets exchanged with the CP's
// diagnostic channel, and the SMP header that goes in front of the modem
// version record of a modem log file.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Resumable decoder of a byte stream into frames, plus the frame encoders.
class DiagStreamParser {
 public:
  static constexpr unsigned kBufferSize = 65536;

  DiagStreamParser();
  DiagStreamParser(const DiagStreamParser&) = delete;
  DiagStreamParser& operator=(const DiagStreamParser&) = delete;

  void reset();

  // Feeds input. Returns 1 when a frame was completed (frame points to its
  // unescaped bytes, valid until the next call; consumed counts the input used,
  // closing flag included), else 0 with frame null, frame_len 0 and all input
  // consumed. A frame larger than the buffer is dropped whole and decoding
  // resumes at the next flag.
  int unescape(const uint8_t* data, size_t len, uint8_t*& frame, size_t& frame_len, size_t& consumed);

  // Builds a frame with sequence 0 into a new array of 2 * payload_len + 18
  // bytes (released with delete[]).
  void frame(uint8_t type, uint8_t subtype, const uint8_t* payload, size_t payload_len, uint8_t*& out,
             size_t& out_len);
  static uint8_t* frame(uint32_t sequence, uint8_t type, uint8_t subtype, const uint8_t* payload,
                        size_t payload_len, size_t& out_len);

 private:
  enum State { SEEK_START, AFTER_START, IN_FRAME, ESCAPE_PENDING };

  void append(uint8_t b);

  State state_;
  bool overflow_;  // the frame being assembled no longer fits: drop it
  uint32_t length_;
  uint8_t buffer_[kBufferSize];
};

// Size of an SMP header.
constexpr size_t kSmpHeaderSize = 20;

// Checksum of the SMP header words at offsets 4, 6 and 8.
uint16_t smp_checksum(uint16_t length, uint8_t byte6, uint8_t byte7);

// Writes bytes 0 to 11 of an SMP header (magic, length, the two given bytes,
// marker 0x5A5A, checksum); the caller writes bytes 12 to 19 and the payload.
void fill_smp_header(uint8_t* buf, uint16_t length, uint8_t byte6, uint8_t byte7);
