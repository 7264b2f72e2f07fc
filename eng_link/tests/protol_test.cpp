// The PC link daemon's frame codec: frame check, unescaping, escaping, AT
// reply frames and SMP headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eng_link/protol.h"
#include "eng_link/tests/port_harness.h"
#include "platform/log_capture.h"

namespace {

using tolvd_test::B;
using tolvd_test::hex;
using tolvd_test::kATI;


// A diagnostic codec as a processing transfer sets it up, with its state in reach.
class Codec : public CProtolDiag {
 public:
  // No port is given, so the checks work on the buffers handed in and nothing is read or written.
  // Pass 0 for a codec without processing.
  explicit Codec(int ap = 1) { init("codec", nullptr, nullptr, DATA_DIAG, ap); }
  // encode() goes by the last result and the pending mark, which no transfer sets here. Tests of
  // AT replies have to set them by hand, after decoding the request.
  void setLastResult(int r) { m_nLastRet = r; }
  void setPending(bool p) { m_bPending = p; }
  std::string kept() const { return std::string(m_kept.get(), static_cast<size_t>(m_nKept)); }

  // Checks data as one read; returns the result, the buffer and the kept bytes.
  int check(const std::string& data, std::string* frame) {
    std::vector<char> buf(data.begin(), data.end());
    buf.resize(kBufSize + 1);
    int len = static_cast<int>(data.size());
    // checkframe changes both arguments: it moves the frame to the start of the buffer and sets
    // len to its size. 41 7E 01 02 with len 4 comes back as 7E 01 02 with len 3.
    int r = checkframe(buf.data(), len);
    frame->assign(buf.data(), static_cast<size_t>(len));
    return r;
  }
  // The requests of a processing transfer whose port reads `reads` one
  // after the other: kept bytes are checked first, then read by read until
  // the check stops waiting for more. A begun frame left at the end is not
  // counted.
  std::vector<std::string> requests(const std::vector<std::string>& reads) {
    std::vector<std::string> out;
    size_t next = 0;
    for (;;) {
      std::string have = kept(), frame;
      // The kept bytes were copied out above and are now used up. The check that follows may keep
      // new ones, so the count is reset before it and not after.
      m_nKept = 0;
      // With nothing kept, the search starts as if an empty frame had begun, and the loop below
      // then takes the first read.
      int r = have.empty() ? FRAME_BEGUN : check(have, &frame);
      while (r == FRAME_BEGUN && next < reads.size()) r = check(frame + reads[next++], &frame);
      if (r == FRAME_BEGUN) return out;
      out.push_back(frame);
      if (next == reads.size() && m_nKept == 0) return out;
    }
  }
  std::string decoded(const std::string& frame) {
    std::vector<char> buf(frame.begin(), frame.end());
    // Decoding works in place in a buffer no larger than the frame. That is enough, because
    // unescaping turns two bytes into one and cannot make the frame longer.
    int n = decode(buf.data(), static_cast<int>(buf.size()));
    return std::string(buf.data(), static_cast<size_t>(n));
  }
  std::string encoded(const std::string& rsp) {
    std::vector<char> buf(rsp.begin(), rsp.end());
    // Escaping and wrapping make the response longer, so the buffer gets its full size here while
    // encode() is told only the length of the response.
    buf.resize(kRspSize + 1);
    int n = encode(buf.data(), static_cast<int>(rsp.size()));
    return std::string(buf.data(), static_cast<size_t>(n));
  }
};

TEST(CodecTest, DecodesAndEncodesFrames) {
  platform::LogCapture quiet;
  Codec c;
  EXPECT_EQ(c.decoded(kATI), kATI);
  EXPECT_TRUE(c.isAT());
  EXPECT_TRUE(c.isFrame());

  const std::string plain = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x68, 0x00, 0x7D, 0x7E, 0x7E});
  // Between the flags 7D becomes 7D 5D and 7E becomes 7D 5E, so 12 bytes grow to 14. The length
  // field stays 0A: it counts the 8 header bytes and 2 payload bytes before escaping.
  const std::string wire = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x68, 0x00, 0x7D, 0x5D, 0x7D, 0x5E, 0x7E});
  EXPECT_EQ(hex(c.encoded(plain)), hex(wire));
  EXPECT_EQ(hex(c.decoded(wire)), hex(plain));

  // A header byte equal to a flag is escaped like a payload byte.
  std::string content = B({0x00, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x68, 0x00}) + std::string(0x76, 'A');
  // Room for the worst case: each byte escaped to two, plus the two flags, here 2 x 126 + 2 = 254.
  std::vector<char> out(2 * content.size() + 2);
  int n = CProtolDiag::translate_packet(out.data(), content.data(), static_cast<int>(content.size()));
  std::string framed(out.data(), static_cast<size_t>(n));
  EXPECT_EQ(hex(framed.substr(0, 11)), "7E 00 00 00 00 7D 5E 00 68 00 41");
  // Two flags and one escape byte are added: 126 + 3 = 129.
  EXPECT_EQ(framed.size(), content.size() + 3);
  EXPECT_EQ(hex(c.decoded(framed)), hex("\x7E" + content + "\x7E"));
}

TEST(CodecTest, WrapsAtRepliesIntoFrames) {
  platform::LogCapture quiet;
  struct Row {
    std::string reply;
    bool pending;
    std::string frame;
  };
  // The length is 8 plus the reply: "OK\r\n" gives 8 + 4 = 0C. A pending reply loses its closing
  // "\r\nPENDING\r\n" first, which leaves 7 bytes and 0F. "~}" gives 0A although it takes four
  // bytes on the wire, since the length is set before escaping.
  const Row rows[] = {
      {"OK\r\n", false, B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x9C, 0x00, 0x4F, 0x4B, 0x0D, 0x0A, 0x7E})},
      {"+P: 1\r\n\r\nPENDING\r\n", true,
       B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x9C, 0x00, 0x2B, 0x50, 0x3A, 0x20, 0x31, 0x0D, 0x0A, 0x7E})},
      {"~}", false, B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x9C, 0x00, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E})},
  };
  for (const Row& r : rows) {
    Codec c;
    // Decoding an AT request is what makes encode() wrap the reply; the last block of this test
    // shows the same result code without it.
    c.decoded(kATI);
    c.setLastResult(CTrans::RET_ANSWER);
    c.setPending(r.pending);
    EXPECT_EQ(hex(c.encoded(r.reply)), hex(r.frame)) << r.reply;
  }
  // Without an AT request the response is a frame already and is only escaped.
  Codec c;
  c.decoded(B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x38, 0x00, 0x7E}));
  c.setLastResult(CTrans::RET_ANSWER);
  // The first and last bytes are kept as flags; only the 7E between them is escaped.
  EXPECT_EQ(hex(c.encoded(B({0x7E, 0x01, 0x7E, 0x7E}))), "7E 01 7D 5E 7E");
}

TEST(CodecTest, FrameCheckFindsTheFirstWholeFrame) {
  struct Row {
    const char* what;
    std::string read;
    int result;
    std::string frame;
    std::string kept;
  };
  // Result 0 is a whole frame, 1 a begun one and 2 no flag at all. Text before a flag is dropped,
  // repeated opening flags shrink to one, and what follows the first whole frame is kept. In the
  // last row the middle flag closes the first frame, so the kept bytes start without one.
  const Row rows[] = {
      {"no flag", B({0x41, 0x42, 0x43}), 2, B({0x41, 0x42, 0x43}), ""},
      {"text before a begun frame", B({0x41, 0x7E, 0x01, 0x02}), 1, B({0x7E, 0x01, 0x02}), ""},
      {"frame and one more byte", kATI + B({0x42}), 0, kATI, B({0x42})},
      {"two frames", B({0x7E, 0x0A, 0x7E, 0x7E, 0x0B, 0x7E}), 0, B({0x7E, 0x0A, 0x7E}), B({0x7E, 0x0B, 0x7E})},
      {"flag alone", B({0x7E}), 1, B({0x7E}), ""},
      {"two flags", B({0x7E, 0x7E}), 1, B({0x7E}), ""},
      {"repeated opening flags", B({0x7E, 0x7E, 0x7E, 0x01, 0x02, 0x7E}), 0, B({0x7E, 0x01, 0x02, 0x7E}), ""},
      {"one flag between frames", B({0x7E, 0x0A, 0x7E, 0x0B, 0x7E}), 0, B({0x7E, 0x0A, 0x7E}), B({0x0B, 0x7E})},
  };
  for (const Row& r : rows) {
    Codec c;
    std::string frame;
    EXPECT_EQ(c.check(r.read, &frame), r.result) << r.what;
    EXPECT_EQ(hex(frame), hex(r.frame)) << r.what;
    EXPECT_EQ(hex(c.kept()), hex(r.kept)) << r.what;
    EXPECT_EQ(c.frameState(), r.result) << r.what;
  }
}

TEST(CodecTest, KeptBytesAreTheNextRequest) {
  Codec c;
  std::string frame;
  ASSERT_EQ(c.check(B({0x7E, 0x0A, 0x7E, 0x7E, 0x0B, 0x7E}), &frame), 0);
  ASSERT_EQ(c.check(c.kept(), &frame), 0);
  EXPECT_EQ(hex(frame), "7E 0B 7E");
  EXPECT_EQ(c.kept(), "");

  // In "7E a 7E b 7E" the b is text before a flag: dropped, and its flag opens a frame.
  ASSERT_EQ(c.check(B({0x7E, 0x0A, 0x7E, 0x0B, 0x7E}), &frame), 0);
  EXPECT_EQ(c.check(c.kept(), &frame), 1);
  EXPECT_EQ(hex(frame), "7E");
}

// The flag that opens f1 is also the first flag after the junk. If it were used up as the end of
// the junk, f1 would be left without an opening flag and be dropped as text, so the check has to
// let it open f1 as well, wherever the reads are cut.
TEST(CodecTest, FramesBehindJunkSurviveAnyCut) {
  const std::string f1 = tolvd_test::diag_frame(0x01, 0, "abc");
  const std::string f2 = tolvd_test::diag_frame(0x02, 0, "");
  struct Row {
    const char* what;
    std::string junk;
  };
  const Row rows[] = {
      {"open frame", B({0x7E, 0x01, 0x02})},
      {"escape at the end", B({0x7E, 0x01, 0x02, 0x7D})},
      {"header whose length does not fit", B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00})},
  };
  for (const Row& r : rows) {
    const std::string stream = r.junk + f1 + f2;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      Codec c;
      std::vector<std::string> got = c.requests({stream.substr(0, cut), stream.substr(cut)});
      // At least two, because the junk may come out as a request of its own; the two real frames
      // must then be the last ones.
      ASSERT_GE(got.size(), 2u) << r.what << ", cut " << cut;
      EXPECT_EQ(hex(got[got.size() - 2]), hex(f1)) << r.what << ", cut " << cut;
      EXPECT_EQ(hex(got.back()), hex(f2)) << r.what << ", cut " << cut;
    }
  }
}

TEST(CodecTest, FrameCutAnywhereComesTogether) {
  for (size_t cut = 1; cut < kATI.size(); ++cut) {
    Codec c;
    std::string frame;
    ASSERT_EQ(c.check(kATI.substr(0, cut), &frame), 1) << cut;
    // The begun frame is not among the kept bytes. The caller holds it and has to pass it in again
    // in front of the next read.
    ASSERT_EQ(c.check(frame + kATI.substr(cut), &frame), 0) << cut;
    EXPECT_EQ(hex(frame), hex(kATI)) << cut;
    EXPECT_EQ(c.kept(), "") << cut;
  }
}

TEST(CodecTest, WithoutProcessingEveryReadIsWhole) {
  Codec c(0);
  std::string frame;
  // With processing on, the leading 41 would be dropped and the result would be 1, a begun frame.
  EXPECT_EQ(c.check(B({0x41, 0x7E, 0x01}), &frame), 0);
  EXPECT_EQ(hex(frame), "41 7E 01");
}

TEST(CodecTest, DecodeLeavesWhatIsNoWholeFrame) {
  platform::LogCapture quiet;
  struct Row {
    std::string in;
    bool frame;
  };
  // Refused in turn: no opening flag, no closing flag, and 2 bytes where a header needs 8. The
  // last row is the smallest valid frame, a bare header with length 8. A refused buffer comes back
  // unchanged: in the second row 7D 5E is still escaped.
  const Row rows[] = {
      {B({0x41, 0x54, 0x0D, 0x0A, 0x7E, 0x7D}), false},
      {B({0x7E, 0x01, 0x7D, 0x5E}), false},
      {B({0x7E, 0x01, 0x02, 0x7E}), false},  // shorter than a header
      {B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x7E}), true},
  };
  for (const Row& r : rows) {
    Codec c;
    std::string out = c.decoded(r.in);
    EXPECT_EQ(c.isFrame(), r.frame) << hex(r.in);
    EXPECT_FALSE(c.isAT());
    EXPECT_EQ(hex(out), hex(r.in));
  }
}

// Gives access to the SMP encoder without a port. The data type chooses the last header byte, and
// the record count lives in the object, so each new one starts at 0.
class Smp : public CProtolSmp {
 public:
  explicit Smp(int dataType) { init("agdsp", nullptr, nullptr, dataType, 1); }
  std::string encoded(const std::string& data) {
    std::vector<char> buf(data.begin(), data.end());
    buf.resize(kRspSize + 1);
    int n = encode(buf.data(), static_cast<int>(data.size()));
    return std::string(buf.data(), static_cast<size_t>(n));
  }
};

TEST(CodecTest, SmpHeadersCountEveryRecord) {
  platform::LogCapture quiet;
  Smp pcm(DATA_AGDSP_PCM);
  std::string data = B({0x01, 0x02, 0x03, 0x04});
  // The header has 20 bytes. 14 is the size without the four 7E bytes, 24 - 4 = 20; 0C is the data
  // plus 8, 4 + 8 = 12. The checksum is stored low byte first: 0014 + 0000 + 5A5A = 5A6E, whose
  // complement is A591.
  EXPECT_EQ(hex(pcm.encoded(data)),
            "7E 7E 7E 7E 14 00 00 00 5A 5A 91 A5 00 00 00 00 0C 00 9D 41 01 02 03 04");
  // Bytes 12 to 15 are the record count, 0 in the first call and 1 in this second one on the same
  // codec.
  EXPECT_EQ(hex(pcm.encoded(data).substr(12, 4)), "01 00 00 00");

  Smp log(DATA_AGDSP_LOG);
  EXPECT_EQ(hex(log.encoded(std::string(16, 'x')).substr(0, 20)),
            "7E 7E 7E 7E 20 00 00 00 5A 5A 85 A5 00 00 00 00 18 00 9D 40");
  Smp mem(DATA_AGDSP_MEM);
  // Byte 19 is the last of the header and differs by data type: 41 for PCM, 40 for the log, 42 for
  // memory.
  EXPECT_EQ(static_cast<unsigned char>(mem.encoded("m")[19]), 0x42);

  // The checksum is the one's complement sum of the three header words.
  EXPECT_EQ(CProtolSmp::checksum(216, 0x01, 0x9D), 0x07CC);
}

}  // namespace
