// The PC link daemon's codecs: plain data, AT command text, diagnostic
// frames (flag 0x7E, 0x7D escapes, 8-byte header) and audio-DSP data behind
// a 20-byte SMP header.
#pragma once

#include <stdint.h>

#include "eng_link/trans.h"

namespace diag {
constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kEscapeXor = 0x20;
constexpr int kHeaderSize = 8;
constexpr uint8_t kTypeAt = 0x68;
constexpr uint8_t kTypeAtReply = 0x9C;
constexpr uint8_t kTypeAgdsp = 0x9D;
constexpr int kSmpHeaderSize = 20;
constexpr int kMaxFrameLength = 0xFFFF;  // the header's 16-bit length field
}  // namespace diag

class CProtol : public CTrans {
 public:
  int decode(char* buf, int len) override;
  int encode(char* buf, int len) override;
};

class CProtolAT : public CProtol {
 public:
  // Both give the length of the text up to its first zero byte.
  int decode(char* buf, int len) override;
  int encode(char* buf, int len) override;
};

class CProtolDiag : public CProtol {
 public:
  // Frame check results.
  enum { FRAME_WHOLE = 0, FRAME_BEGUN = 1, FRAME_NONE = 2 };

  // On a transfer that processes requests: finds the first whole frame in
  // buf and moves it to the start (len becomes its size); the bytes behind
  // it are kept for the next request. Without processing every read is whole.
  int checkframe(char* buf, int& len) override;
  // Removes the escapes of a whole frame in place, both flags kept.
  int decode(char* buf, int len) override;
  // Escapes a response frame in place; an AT reply text is first wrapped
  // into a frame of type 0x9C. buf needs room for the escaped frame.
  int encode(char* buf, int len) override;

  // 0x7E, the escaped input bytes, 0x7E; out needs 2 * len + 2 bytes.
  static int translate_packet(char* out, const char* in, int len);

  // The codec steps, without a transfer around them.
  // The first whole frame of buf, as checkframe; the bytes behind it are
  // copied to kept (room for len bytes) and counted in *keptLen. buf has
  // room for kBufSize bytes. *afterJunk (may be null) tells whether the
  // previous request was junk, content that is no whole frame, whose
  // closing flag may have opened the frame that follows; on return it tells
  // the same of this request.
  static int find_frame(char* buf, int& len, char* kept, int* keptLen, bool* afterJunk = nullptr);
  static int unescape_frame(char* buf, int len);
  // Escapes bytes 1 .. len - 2 in place; buf needs room for the result.
  static int escape_frame(char* buf, int len, CTrans* logger = nullptr);
  // Turns text at the start of buf into a reply frame in place (room for
  // textLen + 10 bytes).
  static int wrap_at_reply(char* buf, int textLen);

  bool isAT() const { return m_bAT; }
  bool isFrame() const { return m_bFrame; }
  int frameState() const { return m_nFrameState; }

 protected:
  bool m_bAT = false;
  bool m_bPending = false;
  int m_nFrameState = FRAME_NONE;
  // The last frame check closed junk (see find_frame).
  bool m_bAfterJunk = false;
  // The request is a whole frame with at least a full header.
  bool m_bFrame = false;
};

class CProtolSmp : public CProtol {
 public:
  int decode(char* buf, int len) override;
  // Moves the data 20 bytes up and puts an SMP header in front of it.
  int encode(char* buf, int len) override;
  // Writes the 20-byte header for a payload of len bytes of kind n (0 log,
  // 1 PCM, 2 memory) at buf; every header takes the next sequence number.
  int ag_dsplog_add_headers(char* buf, int len, int n);
  static uint16_t checksum(uint16_t length, uint8_t byte6, uint8_t byte7);

 protected:
  uint32_t m_nSeq = 0;
};
