/*
 * Checks the framing of diagnostic messages in both directions, and the checksummed header that
 * can precede them. Frames are delimited by 0x7E, with 0x7E and 0x7D inside them escaped. The
 * parser keeps its state between calls, so one helper feeds it a stream in chosen pieces and
 * collects the frames, while another builds frames to feed in. A fresh parser for each stream
 * keeps a half-read frame from leaking into the next case.
 */
#include "modem_log/src/storage/diag_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds input in pieces of the given sizes (the rest in one piece) and
// collects every frame.
std::vector<Bytes> decode(DiagStreamParser& p, const Bytes& in, const std::vector<size_t>& cuts = {}) {
  std::vector<Bytes> frames;
  size_t pos = 0, cut = 0;
  while (pos < in.size()) {
    size_t piece = cut < cuts.size() ? cuts[cut++] : in.size() - pos;
    piece = std::min(piece, in.size() - pos);
    size_t off = 0;
    // A call stops at the end of a completed frame, so the rest of the piece is offered again. A
    // call that completes nothing must have used up the whole piece, keeping any partial frame
    // inside the parser.
    while (off < piece) {
      uint8_t* f;
      size_t flen, used;
      int r = p.unescape(in.data() + pos + off, piece - off, f, flen, used);
      EXPECT_GT(used, 0u);
      off += used;
      if (r == 1) frames.emplace_back(f, f + flen);
      else EXPECT_EQ(off, piece);
    }
    pos += piece;
  }
  return frames;
}

Bytes build(uint32_t seq, uint8_t type, uint8_t sub, const Bytes& payload) {
  size_t n;
  uint8_t* f = DiagStreamParser::frame(seq, type, sub, payload.data(), payload.size(), n);
  Bytes out(f, f + n);
  // The array from frame() belongs to the caller, who releases it with delete[] once it is copied.
  delete[] f;
  return out;
}

TEST(DiagFrame, VersionQueryIsTenBytes) {
  DiagStreamParser p;
  uint8_t* f;
  size_t n;
  p.frame(0, 0, nullptr, 0, f, n);
  // Between the flags are four sequence bytes, the length 08 00 with its low byte first, then type
  // and subtype. The length counts this 8-byte header as well as the payload.
  EXPECT_EQ(Bytes(f, f + n), (Bytes{0x7E, 0, 0, 0, 0, 0x08, 0, 0, 0, 0x7E}));
  delete[] f;
}

TEST(DiagFrame, DecodesTableOfStreams) {
  struct Case {
    const char* what;
    Bytes in;
    std::vector<Bytes> frames;
  };
  // A closing flag does not open the next frame as well. With a single flag in between, 0x0B lies
  // outside a frame and is skipped, and the last flag merely opens a new one.
  const Case cases[] = {
      {"repeated opening flags", {0x7E, 0x7E, 0x7E, 0x01, 0x02, 0x7E}, {{0x01, 0x02}}},
      {"one flag between frames drops the second", {0x7E, 0x0A, 0x7E, 0x0B, 0x7E}, {{0x0A}}},
      {"two flags between frames", {0x7E, 0x0A, 0x7E, 0x7E, 0x0B, 0x7E}, {{0x0A}, {0x0B}}},
      {"bytes before the first flag", {0x33, 0x44, 0x7E, 0x05, 0x7E}, {{0x05}}},
      {"escapes", {0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}, {{0x7E, 0x7D}}},
      {"unfinished frame", {0x7E, 0x01, 0x02}, {}},
  };
  for (const Case& c : cases) {
    DiagStreamParser p;
    EXPECT_EQ(decode(p, c.in), c.frames) << c.what;
  }
}

TEST(DiagFrame, CompletedFrameReportsBytesUpToItsFlag) {
  DiagStreamParser p;
  Bytes in = {0x01, 0x7E, 0x0A, 0x7E, 0x7E, 0x0B};
  uint8_t* f;
  size_t flen, used;
  ASSERT_EQ(p.unescape(in.data(), in.size(), f, flen, used), 1);
  // The stray 0x01, the opening flag, 0x0A and the closing flag make 4. The two bytes left open a
  // frame without ending it, so the next call uses both and returns no frame.
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(Bytes(f, f + flen), Bytes{0x0A});
  EXPECT_EQ(p.unescape(in.data() + used, in.size() - used, f, flen, used), 0);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(flen, 0u);
  EXPECT_EQ(used, 2u);
}

TEST(DiagFrame, EverySplitGivesTheSameFrames) {
  // Flag and escape values sit in the sequence number, the subtype and the payload, so some of the
  // cuts fall between an escape byte and the byte it protects.
  Bytes in = build(0x7E7D0001, 0x68, 0x7D, {'A', 0x7D, 'T', 0x7E, 0x7E});
  Bytes second = build(7, 0x9C, 0, {0x7D});
  in.insert(in.end(), second.begin(), second.end());
  DiagStreamParser whole;
  std::vector<Bytes> expected = decode(whole, in);
  ASSERT_EQ(expected.size(), 2u);
  for (size_t a = 1; a < in.size(); ++a) {
    for (size_t b = 1; a + b < in.size(); ++b) {
      DiagStreamParser p;
      ASSERT_EQ(decode(p, in, {a, b}), expected) << "split at " << a << " and " << a + b;
    }
  }
}

TEST(DiagFrame, PayloadRoundTripsAndHeaderBytesAreEscaped) {
  Bytes payload(118, 0x41);
  payload[0] = 0x7D;
  payload[1] = 0x7E;
  payload[117] = 0x7E;
  Bytes f = build(0, 0x68, 0x00, payload);
  // Length 118 + 8 = 0x7E: sent escaped.
  EXPECT_EQ(f[5], 0x7D);
  // The opening flag is f[0] and the sequence number f[1] to f[4]. Escaping the low length byte
  // takes two places and moves the high byte to f[7].
  EXPECT_EQ(f[6], 0x5E);
  EXPECT_EQ(f[7], 0x00);
  DiagStreamParser p;
  std::vector<Bytes> frames = decode(p, f);
  ASSERT_EQ(frames.size(), 1u);
  Bytes header = {0, 0, 0, 0, 0x7E, 0x00, 0x68, 0x00};
  Bytes expect = header;
  expect.insert(expect.end(), payload.begin(), payload.end());
  EXPECT_EQ(frames[0], expect);
}

TEST(DiagFrame, OversizedFrameIsDroppedAndTheNextDecodes) {
  Bytes in = {0x7E};
  in.insert(in.end(), 70000, 0x55);
  in.push_back(0x7E);
  in.push_back(0x7E);
  in.push_back(0x42);
  in.push_back(0x7E);
  DiagStreamParser p;
  // The cuts spread the long frame over three reads, so the parser has to remember that it is
  // dropping it. Its closing flag ends the dropping, and the next pair of flags is read normally.
  EXPECT_EQ(decode(p, in, {1000, 65000}), (std::vector<Bytes>{{0x42}}));
}

TEST(DiagFrame, FrameThatFillsTheBufferExactlyIsKept) {
  Bytes in = {0x7E};
  // Exactly full is still allowed: the frame may be given up only when one more byte arrives, not
  // when the last place is taken.
  in.insert(in.end(), DiagStreamParser::kBufferSize, 0x11);
  in.push_back(0x7E);
  DiagStreamParser p;
  std::vector<Bytes> frames = decode(p, in);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), DiagStreamParser::kBufferSize);
}

TEST(SmpHeader, ChecksumTable) {
  struct Case {
    uint16_t length;
    uint8_t lo, hi;
  } cases[] = {{216, 0xCC, 0x07}, {23, 0x8D, 0x08}};
  // The expected values are the inverted sum of the three 16-bit words in bytes 4 to 9, low byte
  // first. For 216 that is 0x00D8 + 0x9D01 + 0x5A5A = 0xF833, inverted 0x07CC, stored as CC 07.
  for (const Case& c : cases) {
    uint8_t h[kSmpHeaderSize] = {};
    fill_smp_header(h, c.length, 0x01, 0x9D);
    EXPECT_EQ(h[10], c.lo) << c.length;
    EXPECT_EQ(h[11], c.hi) << c.length;
  }
}

TEST(SmpHeader, FirstTwelveBytesOfThePlaceholder) {
  uint8_t h[kSmpHeaderSize] = {};
  fill_smp_header(h, 216, 0x01, 0x9D);
  EXPECT_EQ(Bytes(h, h + 12), (Bytes{0x7E, 0x7E, 0x7E, 0x7E, 0xD8, 0x00, 0x01, 0x9D, 0x5A, 0x5A, 0xCC, 0x07}));
}

}  // namespace
