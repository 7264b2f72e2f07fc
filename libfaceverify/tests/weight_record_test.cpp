// Weight records from memory and from files: every kind, views and copies,
// and malformed records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "libfaceverify/engine/weight_record.h"
#include "libfaceverify/tools/stream_builder.h"
#include "platform/testing/test_support.h"

namespace fv {
namespace {

using fvtest::AlignedBuffer;

// Comparing bits rather than floats lets a NaN match itself and tells -0 from +0, which == would
// not do.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// binary16 by its arithmetic definition; NaNs by their bit pattern.
uint32_t reference_half_bits(uint16_t h) {
  const bool neg = h & 0x8000;
  const int exp = (h >> 10) & 0x1f;
  const int man = h & 0x3ff;
  // Infinities and NaNs keep their ten mantissa bits, moved up by 13 to the top of float's 23.
  if (exp == 31) {
    return (neg ? 0x80000000u : 0) | 0x7f800000u | (uint32_t(man) << 13);
  }
  // A normal value gets its implicit leading one back as 1024: 0x3c00 has exp 15 and man 0, giving
  // 1024 × 2^-10 = 1. Subnormals have no such bit, so 0x0001 is 2^-24. Each result fits a float
  // exactly, so the cast below does not round.
  double v = exp == 0 ? std::ldexp(man, -24) : std::ldexp(1024 + man, exp - 25);
  return bits_of(static_cast<float>(neg ? -v : v));
}

TEST(HalfWidening, EveryEncodingMatchesTheDefinition) {
  // The counter is wider than the encoding: a uint16_t would wrap to 0 before reaching 65536 and
  // the loop would not end.
  for (uint32_t h = 0; h < 65536; h++) {
    ASSERT_EQ(reference_half_bits(static_cast<uint16_t>(h)), bits_of(half_to_float(static_cast<uint16_t>(h))))
        << std::hex << h;
  }
}

TEST(WeightRecordMem, EveryKind) {
  const std::string stream = fvtest::weight_float({1.5f, -2.0f}) + fvtest::weight_int16(13, 3, {5, -6}) +
                             fvtest::weight_int8(4, 1, {-7, 8, 9}) +
                             fvtest::weight_half({0x3c00, 0x0001, 0xfc00}) +
                             fvtest::weight_codebook({0.5f, 7.0f}, {1, 0, 1});
  AlignedBuffer buf(stream);
  // One cursor walks all five records, so the reads below have to follow the order in which the
  // stream was joined.
  MemCursor c(buf.data(), buf.size());

  Tensor f = read_weight_record_mem(c, 1);
  ASSERT_EQ(2, f.w);
  EXPECT_EQ(ELEM_FLOAT32, f.elemtype);
  EXPECT_EQ(buf.data() + 12, f.data);  // a view of the stream
  EXPECT_EQ(nullptr, f.refcount);
  EXPECT_EQ(-2.0f, f.ptr<float>()[1]);

  Tensor i16 = read_weight_record_mem(c, 1);
  ASSERT_EQ(2, i16.w);
  EXPECT_EQ(ELEM_INT16, i16.elemtype);
  EXPECT_EQ(13, i16.q);
  EXPECT_EQ(3, i16.mult);
  EXPECT_EQ(nullptr, i16.refcount);
  EXPECT_EQ(-6, i16.ptr<int16_t>()[1]);

  Tensor i8 = read_weight_record_mem(c, 0);
  ASSERT_EQ(3, i8.w);
  EXPECT_NE(nullptr, i8.refcount);  // share 0 copies
  EXPECT_EQ(4, i8.q);
  EXPECT_EQ(9, i8.ptr<int8_t>()[2]);
  Tensor h = read_weight_record_mem(c, 1);
  ASSERT_EQ(3, h.w);
  EXPECT_NE(nullptr, h.refcount);  // always a new float tensor
  EXPECT_EQ(1.0f, h.ptr<float>()[0]);
  EXPECT_EQ(std::ldexp(1.0f, -24), h.ptr<float>()[1]);
  EXPECT_EQ(-INFINITY, h.ptr<float>()[2]);

  Tensor cb = read_weight_record_mem(c, 1);
  ASSERT_EQ(3, cb.w);
  // Indices 1, 0, 1 pick from the table {0.5, 7}.
  EXPECT_EQ(7.0f, cb.ptr<float>()[0]);
  EXPECT_EQ(0.5f, cb.ptr<float>()[1]);

  // The cursor ends here only if the reads together consumed exactly the records' lengths.
  EXPECT_EQ(buf.data() + buf.size(), c.pos);
}

TEST(WeightRecordMem, MisalignedPayloadIsCopied) {
  // The int8 record of 3 values ends 3 bytes past a word: the next payload
  // lies off its alignment.
  const std::string stream = fvtest::weight_int8(0, 1, {1, 2, 3}) + fvtest::weight_float({4.0f}) +
                             fvtest::weight_int16(0, 1, {5}, 1) + fvtest::weight_int16(0, 1, {6});
  AlignedBuffer buf(stream);
  MemCursor c(buf.data(), buf.size());
  // The int8 record takes 12 + 8 + 3 = 23 bytes, so the float payload starts at 23 + 12 = 35,
  // which is not a multiple of 4: the reader has to copy it although share is 1.
  read_weight_record_mem(c, 1);
  Tensor f = read_weight_record_mem(c, 1);
  EXPECT_NE(nullptr, f.refcount);
  EXPECT_EQ(4.0f, f.ptr<float>()[0]);
  read_weight_record_mem(c, 1);
  Tensor s = read_weight_record_mem(c, 1);  // padding of 1 byte puts it off by one more
  EXPECT_EQ(6, s.ptr<int16_t>()[0]);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(s.data) % 2);
}

struct MalformedCase {
  const char* what;
  std::string bytes;
};

TEST(WeightRecordMem, MalformedRecordsLeaveTheCursor) {
  // weight_raw takes byte_count, kind, count and body, and byte_count includes the 12-byte header.
  // So 11 is too small for the header alone, 16 leaves no room for two floats (12 + 8 = 20), and
  // 24 claims 4 bytes more than the 20 present.
  const MalformedCase cases[] = {
      {"byte_count 0", fvtest::weight_raw(0, 0, 0)},
      {"byte_count 11", fvtest::weight_raw(11, 0, 0)},
      {"fixed-point header cut", fvtest::weight_raw(16, 3, 0, fvtest::words({0}))},
      {"byte_count below payload", fvtest::weight_raw(16, 0, 2, fvtest::words({0, 0}))},
      {"past the end", fvtest::weight_raw(24, 0, 3, fvtest::words({0, 0}))},
      {"negative count", fvtest::weight_raw(12, 0, -1)},
      {"codebook without its table", fvtest::weight_raw(20, 2, 1, fvtest::words({0, 0}))},
      {"header cut", fvtest::words({12, 0})},
  };
  for (const MalformedCase& k : cases) {
    SCOPED_TRACE(k.what);
    AlignedBuffer buf(k.bytes);
    MemCursor c(buf.data(), buf.size());
    EXPECT_TRUE(read_weight_record_mem(c, 1).empty());
    // A refused record consumes nothing, unlike the unknown kind in the next test.
    EXPECT_EQ(buf.data(), c.pos);
  }
}

TEST(WeightRecordMem, UnknownKindIsSkipped) {
  AlignedBuffer buf(fvtest::weight_raw(20, 7, 2, fvtest::words({1, 2})) + fvtest::weight_float({3.0f}));
  MemCursor c(buf.data(), buf.size());
  EXPECT_TRUE(read_weight_record_mem(c, 1).empty());
  // The record's length is sound (12 + 8 = 20), so the cursor moves past it. The empty tensor
  // alone does not tell this case from a malformed record.
  EXPECT_EQ(buf.data() + 20, c.pos);
  EXPECT_EQ(3.0f, read_weight_record_mem(c, 1).ptr<float>()[0]);
}

TEST(WeightRecordFile, CopiesAndStopsAtShortRecords) {
  testing_support::TempDir dir;
  const std::string path = dir / "model.bin";
  // The 3 padding bytes after the int16 values have to be skipped, or the float record would be
  // read from the wrong place.
  const std::string stream = fvtest::weight_int16(9, 2, {-3, 4}, 3) + fvtest::weight_float({2.0f}) +
                             fvtest::weight_raw(1 << 30, 0, 1, fvtest::words({0}));
  ASSERT_TRUE(testing_support::write_file(path, stream));
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  Tensor a = read_weight_record(f);
  ASSERT_EQ(2, a.w);
  EXPECT_EQ(9, a.q);
  EXPECT_EQ(4, a.ptr<int16_t>()[1]);
  EXPECT_NE(nullptr, a.refcount);
  EXPECT_EQ(2.0f, read_weight_record(f).ptr<float>()[0]);
  EXPECT_TRUE(read_weight_record(f).empty());  // claims a GiB, holds 4 bytes
  EXPECT_TRUE(read_weight_record(f).empty());  // end of file
  std::fclose(f);
}

}  // namespace
}  // namespace fv
