// The bit writer and the stream headers.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/headers.h"
#include "mpeg4_encoder/tests/encoder_fixture.h"

namespace {

using enc_test::pattern;
using enc_test::written_bits;

// A writer over an output buffer of exactly the given size, placed at the
// end of its own allocation so that AddressSanitizer sees any byte past it.
struct Writer {
  // vop and bs are zeroed here and tied together in the constructor. A Writer has to stay where it
  // was built, because vop.bitstrm_ptr holds the address of its own bs; moving it would leave that
  // pointer on the old object.
  Mp4EncVopMode vop = {};
  Mp4EncBitstream bs = {};
  std::unique_ptr<uint8_t[]> out;
  explicit Writer(uint32_t size = 8192) : out(new uint8_t[size]) {
    // Mp4Enc_InitBitstrm gets nothing but the vop, so the bit writer, the buffer and its size must
    // be in place before the call.
    vop.bitstrm_ptr = &bs;
    vop.one_frm_bitstrm_ptr = out.get();
    vop.one_frm_bitstrm_size = size;
    Mp4Enc_InitBitstrm(&vop);
  }
  void put(uint32_t value, uint32_t n) { Mp4Enc_OutputBits(&bs, value, n); }
};

// The obvious bit-at-a-time writer.
struct BitList {
  // Bits fill each byte from its top: put(5, 3) on an empty list gives the single byte 0xA0. A
  // zero byte is added whenever n reaches a multiple of 8, so the last byte is zero-padded until
  // more bits come.
  std::vector<uint8_t> bytes;
  uint32_t n = 0;
  void put(uint32_t value, uint32_t len) {
    for (int b = static_cast<int>(len) - 1; b >= 0; --b, ++n) {
      if (n % 8 == 0) bytes.push_back(0);
      if (value >> b & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    }
  }
};

TEST(EncWriter, RandomCodesMatchABitAtATimeWriter) {
  std::mt19937 rng(99);
  Writer w(1 << 16);
  BitList ref;
  // The loop ends at most 31 bits past 480000, which is 60004 bytes once padded. That stays below
  // the 65536 of the buffer, so the overflow check at the end must find 0.
  while (ref.n < 8 * 60000) {
    const uint32_t len = 1 + rng() % 32;
    // BitList looks only at the low len bits, so the value is masked first to give both writers
    // the same code.
    const uint32_t value = static_cast<uint32_t>(rng()) & g_msk[len];
    w.put(value, len);
    ref.put(value, len);
  }
  // Matches the zero stuffing of Mp4Enc_ByteAlign_H263: 3 bits in the last byte ask for 5 more.
  // The outer % 8 turns the 8 of an aligned list into 0, since H.263 adds nothing there.
  ref.put(0, (8 - ref.n % 8) % 8);
  Mp4Enc_ByteAlign_H263(&w.bs);
  // The flush has to come before the comparison: the tail of the stream is still in the staging
  // words until then.
  ASSERT_EQ(Mp4Enc_OutputLeftBits(&w.bs), static_cast<int32_t>(ref.bytes.size()));
  EXPECT_EQ(0, memcmp(w.out.get(), ref.bytes.data(), ref.bytes.size()));
  EXPECT_EQ(w.bs.overflow, 0);
}

// MPEG-4 stuffing is a 0 and then ones up to the byte boundary, and a whole byte 01111111 when
// already aligned. H.263 adds zeros, and none when aligned. After 29 bits, 3 are missing, hence
// 011.
TEST(EncWriter, Stuffing) {
  struct {
    const char* name;
    uint32_t bits_before;
    bool h263;
    const char* added;
  } const cases[] = {
      {"MPEG-4 aligned", 0, false, "01111111"},
      {"MPEG-4 after 3 bits", 3, false, "01111"},
      {"MPEG-4 after 7 bits", 7, false, "0"},
      {"MPEG-4 after 29 bits", 29, false, "011"},
      {"H.263 after 3 bits", 3, true, "00000"},
      {"H.263 after 31 bits", 31, true, "0"},
      {"H.263 aligned", 8, true, ""},
  };
  for (const auto& c : cases) {
    Writer w;
    std::string before;
    for (uint32_t i = 0; i < c.bits_before; ++i) {
      w.put(1, 1);
      before += '1';
    }
    if (c.h263) {
      Mp4Enc_ByteAlign_H263(&w.bs);
    } else {
      Mp4Enc_ByteAlign(&w.bs);
    }
    EXPECT_EQ(w.bs.free_bits % 8, 0) << c.name;
    EXPECT_EQ(written_bits(&w.bs), before + c.added) << c.name;
  }
}

TEST(EncWriter, FillingTheFreeBitsLeavesAnEmptyNextWord) {
  Writer w;
  w.put(0xABCDE, 20);
  w.put(0xF12, 12);
  // A word filled exactly leaves 32 free bits in the next word, not 0 in the old one: 20 + 12 bits
  // end the first word.
  EXPECT_EQ(w.bs.free_bits, 32);
  EXPECT_EQ(w.bs.cur_word, &w.bs.words[1]);
  EXPECT_EQ(w.bs.words[1], 0u);
  const uint8_t* staged = reinterpret_cast<const uint8_t*>(w.bs.words);
  EXPECT_EQ(enc_test::hex_bytes(staged, 4), "AB CD EF 12");  // big-endian
  EXPECT_EQ(w.bs.bits_written, 32u);
}

TEST(EncWriter, StagingIsCopiedEvery512BytesAndAtTheFlush) {
  Writer w;
  // 127 words are 508 bytes, one word short of the 512-byte staging area, so nothing has reached
  // the output yet.
  for (uint32_t i = 0; i < 127; ++i) w.put(i, 32);
  EXPECT_EQ(w.bs.bytes_out, 0);
  w.put(0x12345678, 32);  // the 128th word is left: entering the 129th copies
  EXPECT_EQ(w.bs.bytes_out, 512);
  EXPECT_EQ(w.bs.cur_word, w.bs.words);
  EXPECT_EQ(enc_test::hex_bytes(w.out.get() + 4, 4), "00 00 00 01");
  EXPECT_EQ(enc_test::hex_bytes(w.out.get() + 508, 4), "12 34 56 78");
  w.put(0xA, 4);
  w.put(0xBCD, 12);  // two whole bytes staged
  EXPECT_EQ(Mp4Enc_OutputLeftBits(&w.bs), 514);
  EXPECT_EQ(enc_test::hex_bytes(w.out.get() + 512, 2), "AB CD");
  EXPECT_EQ(w.bs.free_bits, 16);  // the flush keeps the count
}

TEST(EncWriter, BitsSpillingPastTheStagingAreaReachTheNextBlock) {
  Writer w;
  for (uint32_t i = 0; i < 127; ++i) w.put(0, 32);
  w.put(0, 20);
  w.put(0xFFFFFF, 24);  // 12 bits end the staging area, 12 go to the spill word
  EXPECT_EQ(w.bs.bytes_out, 512);
  EXPECT_EQ(enc_test::hex_bytes(w.out.get() + 510, 2), "0F FF");
  EXPECT_EQ(w.bs.free_bits, 20);
  // The 12 spilled bits hold one whole byte. The flush counts that byte and not the 4 bits after
  // it, so a stream must be aligned before it is flushed.
  EXPECT_EQ(Mp4Enc_OutputLeftBits(&w.bs), 513);
  EXPECT_EQ(w.out[512], 0xFF);
}

TEST(EncWriter, NeverWritesPastTheOutputBuffer) {
  // 1024 bytes fill the buffer to its last byte through two block copies.
  Writer w(1024);
  for (uint32_t i = 0; i < 256; ++i) w.put(0xC0DE0000 | i, 32);
  EXPECT_EQ(w.bs.bytes_out, 1024);
  EXPECT_EQ(w.bs.overflow, 0);
  EXPECT_EQ(enc_test::hex_bytes(w.out.get() + 1020, 4), "C0 DE 00 FF");
  w.put(0x5A, 8);
  // The flush would need byte 1025. It returns the 1024 already out and sets the mark, while
  // bits_written still counts the 8 refused bits.
  EXPECT_EQ(Mp4Enc_OutputLeftBits(&w.bs), 1024);  // the flush would pass the end
  EXPECT_EQ(w.bs.overflow, 1);
  EXPECT_EQ(w.bs.bits_written, 1024u * 8 + 8);

  // A block copy that would pass the end copies nothing, and nothing after it.
  Writer small(1000);
  // 300 words are 1200 bytes. The first block brings 512 out; the second would end at 1024, past
  // the 1000 available.
  for (uint32_t i = 0; i < 300; ++i) small.put(i, 32);
  EXPECT_EQ(small.bs.bytes_out, 512);
  EXPECT_EQ(small.bs.overflow, 1);
  EXPECT_EQ(Mp4Enc_OutputLeftBits(&small.bs), 512);
  EXPECT_EQ(small.bs.bits_written, 300u * 32);

  // A flush that ends exactly at the last byte is no overflow.
  Writer exact(600);
  // 128 words leave as a block of 512 bytes and the other 22 as 88 at the flush: 600 in all. The
  // last word is 149, or 0x95.
  for (uint32_t i = 0; i < 150; ++i) exact.put(i, 32);
  EXPECT_EQ(Mp4Enc_OutputLeftBits(&exact.bs), 600);
  EXPECT_EQ(exact.bs.overflow, 0);
  EXPECT_EQ(enc_test::hex_bytes(exact.out.get() + 596, 4), "00 00 00 95");

  // A fresh start clears the mark.
  Mp4Enc_InitBitstrm(&small.vop);
  EXPECT_EQ(small.bs.overflow, 0);
}

// VOP headers of an instance of 176 x 144 at a time resolution.
class VopHeaders : public ::testing::Test {
 protected:
  void SetUp() override {}
  void start(int32_t resolution) {
    ASSERT_EQ(inst_.init({176, 144, resolution}), 0);
    vop_ = inst_.vop();
  }
  // The writer restarts on each call, so the string holds one header alone. last_seconds stays in
  // vop_ between calls, which makes the order of calls within a test matter.
  std::string vop_header(int type, int32_t t, int qp = 8) {
    Mp4Enc_InitBitstrm(vop_);
    vop_->vop_coding_type = static_cast<uint8_t>(type);
    vop_->step_size = static_cast<uint8_t>(qp);
    Mp4Enc_EncVopHeader(inst_.ctx(), t);
    return written_bits(vop_->bitstrm_ptr);
  }
  // The modulo_time_base of a VOP at t: the bits after the start code and
  // the coding type, up to and without the marker.
  std::string time_base(int32_t t) {
    const std::string bits = vop_header(0, t);
    // The fields after modulo_time_base in an I-VOP: marker, time increment, marker, coded bit, 3
    // bits of DC threshold and 5 of quantiser. At resolution 30 that makes 16. The 34 bits in
    // front are the start code and the type.
    const size_t tail = 1 + vop_->time_inc_len + 1 + 1 + 3 + 5;
    return bits.substr(34, bits.size() - 34 - tail);
  }
  enc_test::Instance inst_;
  Mp4EncVopMode* vop_ = nullptr;
};

TEST_F(VopHeaders, IAndPVops) {
  start(30);
  const std::string start_code = "00000000 00000000 00000001 10110110";
  EXPECT_EQ(vop_header(0, 0), pattern(start_code + "00 0 1 00000 1 1 000 01000"));
  EXPECT_EQ(vop_->last_seconds, 0);
  // 65 ticks at 30 a second are 2 seconds and 5 ticks: 110, then 00101. A P-VOP also has a
  // rounding bit before the DC threshold and a 3-bit fcode at the end.
  EXPECT_EQ(vop_header(1, 65), pattern(start_code + "01 110 1 00101 1 1 0 000 01000 001"));
  EXPECT_EQ(vop_->last_seconds, 2);
}

TEST_F(VopHeaders, TimeIncrementLength) {
  // The length must hold 0 to resolution - 1 and is at least 1 bit: 30 needs 5 bits for 29, and 1
  // still takes one.
  struct {
    int32_t resolution;
    uint8_t bits;
  } const cases[] = {{30, 5}, {1000, 10}, {1, 1}, {2, 1}, {3, 2}, {65535, 16}};
  for (const auto& c : cases) {
    enc_test::Instance inst;
    ASSERT_EQ(inst.init({176, 144, c.resolution}), 0);
    EXPECT_EQ(inst.vop()->time_inc_len, c.bits) << c.resolution;
  }
}

TEST_F(VopHeaders, ModuloTimeBase) {
  start(30);
  EXPECT_EQ(time_base(0), "0");
  EXPECT_EQ(time_base(29), "0");
  EXPECT_EQ(time_base(60), "110");  // seconds 0 to 2
  EXPECT_EQ(time_base(30), "0");    // back to second 1: nothing, last seconds kept
  EXPECT_EQ(vop_->last_seconds, 2);
  EXPECT_EQ(time_base(90), "10");
  EXPECT_EQ(time_base(90 + 40 * 30), std::string(40, '1') + "0");
  EXPECT_EQ(vop_->last_seconds, 43);
  // One header carries at most 255 seconds. Of the 300 due, 255 are written and last_seconds moves
  // from 43 to 298 only, so the same timestamp given again writes the other 45.
  EXPECT_EQ(time_base(90 + 40 * 30 + 300 * 30), std::string(255, '1') + "0");
  EXPECT_EQ(time_base(90 + 40 * 30 + 300 * 30), std::string(45, '1') + "0");
  EXPECT_EQ(vop_->last_seconds, 343);
  EXPECT_EQ(time_base(90 + 40 * 30 + 300 * 30), "0");
}

TEST_F(VopHeaders, TimestampBeforeZeroKeepsTheIncrementInRange) {
  start(30);
  // t = -1 lies in second -1 at increment 29: no seconds are written.
  const std::string bits = vop_header(0, -1);
  // C++ division would truncate -1 / 30 to second 0 with remainder -1, which does not fit the
  // unsigned field. Rounding down gives 29, or 11101.
  EXPECT_EQ(bits.substr(32), pattern("00 0 1 11101 1 1 000 01000"));
  EXPECT_EQ(vop_->last_seconds, 0);
}

TEST(EncH263Headers, PictureAndGobHeaders) {
  enc_test::Instance inst;
  ASSERT_EQ(inst.init({176, 144, 30, 1}), 0);
  Mp4EncVopMode* vop = inst.vop();
  vop->step_size = 8;
  vop->vop_coding_type = 0;
  Mp4Enc_InitBitstrm(vop);
  Mp4Enc_EncH263PicHeader(vop);
  // 22 bits of start code, 8 of temporal reference, 13 of picture type, 5 of quantiser, then CPM
  // and PEI. The last two lie past the six whole bytes, so they are compared as bits.
  EXPECT_EQ(vop->bitstrm_ptr->bits_written, 50u);
  const std::string pic = written_bits(vop->bitstrm_ptr);
  EXPECT_EQ(enc_test::hex_bytes(vop->one_frm_bitstrm_ptr, 6), "00 00 80 02 08 08");
  EXPECT_EQ(pic.substr(48), "00");

  vop->h263_temporal_ref = 257;  // TR is 8 bits
  vop->vop_coding_type = 1;
  Mp4Enc_InitBitstrm(vop);
  Mp4Enc_EncH263PicHeader(vop);
  EXPECT_EQ(written_bits(vop->bitstrm_ptr).substr(22, 21), pattern("00000001 1 0 000 010 1 0000"));

  vop->gob_num = 3;
  Mp4Enc_InitBitstrm(vop);
  Mp4Enc_EncGobHeader(vop);
  // The 17-bit start code, group number 3, frame ID 0 and the quantiser, still 8 from step_size
  // above.
  EXPECT_EQ(written_bits(vop->bitstrm_ptr), std::string(16, '0') + pattern("1 00011 00 01000"));
}

TEST(EncH263Headers, SourceFormatFollowsTheCodedWidth) {
  struct {
    int32_t w, h;
    uint8_t format;
  } const cases[] = {{128, 96, 1}, {176, 144, 2}, {352, 288, 3}};
  for (const auto& c : cases) {
    enc_test::Instance inst;
    ASSERT_EQ(inst.init({c.w, c.h, 30, 1}), 0);
    EXPECT_EQ(inst.vop()->h263_source_format, c.format);
    EXPECT_EQ(inst.vop()->gob_header_enable, 1);
  }
  enc_test::Instance mpeg4;
  ASSERT_EQ(mpeg4.init({176, 144}), 0);
  EXPECT_EQ(mpeg4.vop()->gob_header_enable, 0);
}

struct StreamHeaderCase {
  // The resolution goes to init and the profile to MP4EncSetConf; the profile shows up as the byte
  // after B0.
  int32_t width, height, resolution, profile;
  const char* bytes;
};

TEST(EncStreamHeader, ThroughThePublicInterface) {
  const StreamHeaderCase cases[] = {
      {176, 144, 30, 0x08,
       "00 00 01 B0 08 00 00 01 B5 09 00 00 01 00 00 00 01 20 00 84 40 07 A8 2C 20 90 A3 1F"},
      {1280, 720, 1000, 0x03,
       "00 00 01 B0 03 00 00 01 B5 09 00 00 01 00 00 00 01 20 00 84 40 FA 29 40 22 D0 A3 1F"},
  };
  for (const auto& c : cases) {
    enc_test::Instance inst;
    ASSERT_EQ(inst.init({c.width, c.height, c.resolution}), 0);
    Mp4EncConfig conf = {0, 0, 30, 7, 0, 8, 8, 0, c.profile};
    ASSERT_EQ(MP4EncSetConf(inst.handle(), &conf), 0);
    Mp4EncStreamOut out = {};
    ASSERT_EQ(MP4EncGenHeader(inst.handle(), &out), 0);
    ASSERT_EQ(out.strm_size, 28u);
    EXPECT_EQ(out.p_out_buf, inst.vop()->one_frm_bitstrm_ptr);
    EXPECT_EQ(enc_test::hex_bytes(out.p_out_buf, out.strm_size), c.bytes);
    // A second call writes the header again behind the first.
    ASSERT_EQ(MP4EncGenHeader(inst.handle(), &out), 0);
    // The size counts from the start of the buffer, not from this call: 2 x 28 bytes.
    ASSERT_EQ(out.strm_size, 56u);
    EXPECT_EQ(enc_test::hex_bytes(out.p_out_buf + 28, 28), c.bytes);
  }
  enc_test::Instance h263;
  ASSERT_EQ(h263.init({176, 144, 30, 1}), 0);
  // Preset to a null pointer and 99 to show that the call writes both fields even for H.263, which
  // has no stream header.
  Mp4EncStreamOut out = {nullptr, 99, 0};
  ASSERT_EQ(MP4EncGenHeader(h263.handle(), &out), 0);
  EXPECT_EQ(out.strm_size, 0u);
  EXPECT_EQ(out.p_out_buf, h263.vop()->one_frm_bitstrm_ptr);
}

}  // namespace
