// Tensors: storage, sharing, views, conversions, normalisation and borders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "libfaceverify/engine/tensor.h"

namespace fv {
namespace {

// One element holding v as the stored number: q and mult describe it but are not applied. With q
// 13 and mult 3, a stored 5 stands for 5 * 3 / 8192.
Tensor scalar(int32_t type, int32_t q, int32_t mult, double v) {
  Tensor t(1, 1, 1, type, q, mult);
  switch (type) {
    case ELEM_FLOAT32: *t.ptr<float>() = static_cast<float>(v); break;
    case ELEM_INT16: *t.ptr<int16_t>() = static_cast<int16_t>(v); break;
    case ELEM_INT8: *t.ptr<int8_t>() = static_cast<int8_t>(v); break;
    default: *t.ptr<uint8_t>() = static_cast<uint8_t>(v); break;
  }
  return t;
}

// The stored number again, without q or mult, so a test compares exactly what a conversion wrote.
double value(const Tensor& t) {
  switch (t.elemtype) {
    case ELEM_FLOAT32: return *t.ptr<float>();
    case ELEM_INT16: return *t.ptr<int16_t>();
    case ELEM_INT8: return *t.ptr<int8_t>();
    default: return *t.ptr<uint8_t>();
  }
}

enum Target { TO_FLOAT, TO_INT16, TO_INT8 };

// One conversion and its expected result. to_q plays no part for TO_FLOAT, and the last three
// fields none when empty is set.
struct ConversionCase {
  const char* what;
  int32_t type, q, mult;
  double in;
  Target to;
  int32_t to_q;
  bool empty;
  double out;
  int32_t out_type, out_q;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// From float the stored number is in * 2^to_q, cut toward zero and saturated: 0.75 * 4 is 3, and
// 2.5 * 16384 is 40960, held to 32767. From int16 to int8 it shifts right by the difference in q:
// 1023 >> 2 is 255, held to 127, while -1 >> 2 stays -1. To float it is stored * mult / 2^q: -5 *
// 3 * 4 is -60.
const ConversionCase kConversions[] = {
    {"float 1.9999 to int16 q0 truncates", ELEM_FLOAT32, 0, 1, 1.9999, TO_INT16, 0, false, 1, ELEM_INT16, 0},
    {"float -1.9999 to int16 truncates toward zero", ELEM_FLOAT32, 0, 1, -1.9999, TO_INT16, 0, false, -1, ELEM_INT16, 0},
    {"float 40000 to int16 saturates", ELEM_FLOAT32, 0, 1, 40000.0, TO_INT16, 0, false, 32767, ELEM_INT16, 0},
    {"float 2.5 to int16 q14 saturates", ELEM_FLOAT32, 0, 1, 2.5, TO_INT16, 14, false, 32767, ELEM_INT16, 14},
    {"float -40000 to int16 saturates", ELEM_FLOAT32, 0, 1, -40000.0, TO_INT16, 0, false, -32768, ELEM_INT16, 0},
    {"float NaN to int16 gives 0", ELEM_FLOAT32, 0, 1, kNaN, TO_INT16, 0, false, 0, ELEM_INT16, 0},
    {"float 1e10 to int8 q3 saturates", ELEM_FLOAT32, 0, 1, 1e10, TO_INT8, 3, false, 127, ELEM_INT8, 3},
    {"float 0.75 to int8 q2", ELEM_FLOAT32, 0, 1, 0.75, TO_INT8, 2, false, 3, ELEM_INT8, 2},
    {"int16 q10 1023 to int8 q8 saturates", ELEM_INT16, 10, 1, 1023, TO_INT8, 8, false, 127, ELEM_INT8, 8},
    {"int16 q10 -1 to int8 q8 rounds down", ELEM_INT16, 10, 1, -1, TO_INT8, 8, false, -1, ELEM_INT8, 8},
    {"int16 q13 mult 3 to float", ELEM_INT16, 13, 3, 5, TO_FLOAT, 0, false, 15.0 / 8192.0, ELEM_FLOAT32, 0},
    {"int8 q-2 mult 3 to float", ELEM_INT8, -2, 3, -5, TO_FLOAT, 0, false, -60.0, ELEM_FLOAT32, 0},
    {"uint8 to float reads unsigned", ELEM_UINT8, 1, 1, 200, TO_FLOAT, 0, false, 100.0, ELEM_FLOAT32, 0},
    {"int8 to int16 keeps q", ELEM_INT8, 5, 1, -7, TO_INT16, 0, false, -7, ELEM_INT16, 5},
    {"uint8 to int16 is empty", ELEM_UINT8, 0, 1, 1, TO_INT16, 0, true, 0, 0, 0},
    {"uint8 to int8 is empty", ELEM_UINT8, 0, 1, 1, TO_INT8, 0, true, 0, 0, 0},
    {"float to int16 q31 is empty", ELEM_FLOAT32, 0, 1, 1.0, TO_INT16, 31, true, 0, 0, 0},
    {"float to int8 q-1 is empty", ELEM_FLOAT32, 0, 1, 1.0, TO_INT8, -1, true, 0, 0, 0},
    {"int16 to int8 of a larger q is empty", ELEM_INT16, 4, 1, 1, TO_INT8, 6, true, 0, 0, 0},
    {"int16 q31 to float is empty", ELEM_INT16, 31, 1, 1, TO_FLOAT, 0, true, 0, 0, 0},
    {"int16 q-31 whose scale overflows is empty", ELEM_INT16, -31, 1, 1, TO_FLOAT, 0, true, 0, 0, 0},
};

TEST(TensorConversion, TableOfCases) {
  for (const ConversionCase& k : kConversions) {
    SCOPED_TRACE(k.what);
    Tensor src = scalar(k.type, k.q, k.mult, k.in);
    Tensor dst = k.to == TO_FLOAT ? convert_to_float(src)
                 : k.to == TO_INT16 ? convert_to_int16(src, k.to_q)
                                    : convert_to_int8(src, k.to_q);
    // Ends the test on a mismatch, since value() would read through a null pointer if the tensor
    // were unexpectedly empty.
    ASSERT_EQ(k.empty, dst.empty());
    if (k.empty) continue;
    EXPECT_EQ(k.out_type, dst.elemtype);
    EXPECT_EQ(k.out_q, dst.q);
    // Exact equality is meant: each expected number, 15 / 8192 included, is held exactly by a
    // float.
    EXPECT_EQ(k.out, value(dst));
  }
}

// A tensor already of the wanted type comes back as a second owner of the same storage. The
// requested q of 9 is ignored, as applying it would need other elements, and 3 stays.
TEST(TensorConversion, SameTypeSharesStorage) {
  for (int32_t type : {ELEM_FLOAT32, ELEM_INT16, ELEM_INT8}) {
    Tensor src(4, 1, 1, type, 3, 1);
    Tensor dst = type == ELEM_FLOAT32 ? convert_to_float(src)
                 : type == ELEM_INT16 ? convert_to_int16(src, 9)
                                      : convert_to_int8(src, 9);
    EXPECT_EQ(src.data, dst.data);
    EXPECT_EQ(2, src.refcount->load());
    EXPECT_EQ(3, dst.q);
  }
}

// An int16 image of three channels, each holding 0..255.
Tensor ramp_image() {
  Tensor t(16, 16, 3, ELEM_INT16, 0, 1);
  for (int32_t k = 0; k < 3; k++) {
    for (int32_t i = 0; i < 256; i++) t.channel_ptr<int16_t>(k)[i] = static_cast<int16_t>(i);
  }
  return t;
}

// The shift is q + 7 - out_q, here 0 + 7 - 6 = 1, in step with a norm of 2^-7. Mean and half step
// together take 128 off before the shift: 0 gives -128 >> 1 = -64, and 255 gives 127 >> 1 = 63.
TEST(TensorMeanNormalize, FixedPointHalfStepIsSubtracted) {
  const float mean[3] = {127.5f, 127.5f, 127.5f};
  const float norm[3] = {1 / 128.0f, 1 / 128.0f, 1 / 128.0f};
  Tensor t = ramp_image();
  ASSERT_EQ(0, t.mean_normalize(mean, norm, 6));
  EXPECT_EQ(6, t.q);
  EXPECT_EQ(1, t.mult);
  for (int32_t k = 0; k < 3; k++) {
    const int16_t* p = t.channel_ptr<int16_t>(k);
    EXPECT_EQ(-64, p[0]);
    EXPECT_EQ(63, p[255]);
    for (int32_t x = 0; x < 256; x++) ASSERT_EQ((x - 128) >> 1, p[x]) << x;
  }
  // Without a mean the half step of 1 is still taken off, so 0 becomes -1 and 255 becomes 127.
  Tensor u = ramp_image();
  ASSERT_EQ(0, u.mean_normalize(nullptr, norm, 6));
  for (int32_t x = 0; x < 256; x++) ASSERT_EQ((x - 1) >> 1, u.channel_ptr<int16_t>(2)[x]) << x;
}

// A refusal must come before any element or q is changed, so that the caller still holds the
// tensor it passed in.
TEST(TensorMeanNormalize, ShiftOutOfRangeLeavesTensorUnchanged) {
  const float norm[3] = {1.0f, 1.0f, 1.0f};
  for (int32_t out_q : {8, -25}) {  // shifts of -1 and 32
    Tensor t = ramp_image();
    EXPECT_EQ(-1, t.mean_normalize(nullptr, norm, out_q));
    EXPECT_EQ(0, t.q);
    EXPECT_EQ(200, t.channel_ptr<int16_t>(1)[200]);
  }
}

// Without a norm only the mean is taken off, and the out_q of 0 is not applied: q stays 2. -126 -
// 4 is -130, held to -128, and 10 - 4 is 6. The float tensor goes through (3 - 1) * 2 = 4.
TEST(TensorMeanNormalize, MeanOnlyAndFloat) {
  const float mean[1] = {1.0f};
  const float norm[1] = {2.0f};
  Tensor fixed(2, 1, 1, ELEM_INT8, 2, 1);  // mean 1.0 is 4 in Q2
  fixed.ptr<int8_t>()[0] = -126;
  fixed.ptr<int8_t>()[1] = 10;
  ASSERT_EQ(0, fixed.mean_normalize(mean, nullptr, 0));
  EXPECT_EQ(-128, fixed.ptr<int8_t>()[0]);  // saturated
  EXPECT_EQ(6, fixed.ptr<int8_t>()[1]);
  EXPECT_EQ(2, fixed.q);
  Tensor f(1, 1, 1, ELEM_FLOAT32);
  *f.ptr<float>() = 3.0f;
  ASSERT_EQ(0, f.mean_normalize(mean, norm, 0));
  EXPECT_EQ(4.0f, *f.ptr<float>());
}

// q + 7 is beyond int32 here, yet the shift it leads to is 14, well in range. The sum must
// therefore be formed in a wider type for the call to answer 0.
TEST(TensorMeanNormalize, ExtremeExponentsStayDefined) {
  const float one[1] = {1.0f};
  Tensor t(2, 1, 1, ELEM_INT16, INT32_MAX - 3, 1);
  t.ptr<int16_t>()[0] = 1;
  t.ptr<int16_t>()[1] = -1;
  EXPECT_EQ(0, t.mean_normalize(one, one, INT32_MAX - 10));  // 2^(q+7) is infinite in float
  EXPECT_EQ(INT32_MAX - 10, t.q);
  Tensor z(1, 1, 1, ELEM_INT8, 0, 0);  // a zero scale cannot take a mean
  EXPECT_EQ(-1, z.mean_normalize(one, nullptr, 0));
}

TEST(TensorStorage, CountFollowsDataAndDataIsAligned) {
  for (int32_t type : {ELEM_FLOAT32, ELEM_INT16, ELEM_INT8, ELEM_UINT8}) {
    for (int32_t n : {1, 2, 3, 5, 17, 1000}) {
      Tensor t(n, 1, 1, type);
      ASSERT_FALSE(t.empty());
      // The data is rounded up to whole groups of four bytes and the count sits right behind it:
      // three int16 take 6 bytes, so the count starts at 8. The rounding keeps the count aligned.
      const size_t s = (n * elem_size(type) + 3) / 4 * 4;
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(t.data) % 16);
      EXPECT_EQ(static_cast<void*>(static_cast<char*>(t.data) + s), static_cast<void*>(t.refcount));
      EXPECT_EQ(1, t.refcount->load());
    }
  }
}

TEST(TensorStorage, EmptyShapesOwnNothing) {
  // The sides of -1, -1 and 1 multiply to 1, so a check of the product alone would let them
  // through; each side has to be looked at.
  for (auto dims : {std::vector<int32_t>{0, 3, 3}, {3, 0, 3}, {3, 3, 0}, {-1, -1, 1}}) {
    Tensor t(dims[0], dims[1], dims[2], ELEM_INT16, 4, 1);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(nullptr, t.data);
    EXPECT_EQ(nullptr, t.refcount);
    t.release();
    t.release();
  }
  // The 2^32 elements also wrap to 0 when counted in 32 bits.
  Tensor huge(65536, 65536, 1, ELEM_FLOAT32);  // more than a 32-bit process holds
  EXPECT_TRUE(huge.empty());
}

TEST(TensorStorage, SharingAndRelease) {
  Tensor a(4, 4, 2, ELEM_INT16, 5, 3);
  a.ptr<int16_t>()[0] = 42;
  Tensor b = a;
  EXPECT_EQ(2, a.refcount->load());
  // Self-assignment must neither free the storage nor count one owner twice.
  a = a;
  EXPECT_EQ(2, a.refcount->load());
  // Release gives up this tensor's share and its data but keeps its type and q. The storage lives
  // on for b, now its one owner.
  a.release();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(ELEM_INT16, a.elemtype);
  EXPECT_EQ(5, a.q);
  EXPECT_EQ(1, b.refcount->load());
  EXPECT_EQ(42, b.ptr<int16_t>()[0]);

  Tensor c = b.clone();
  EXPECT_NE(b.data, c.data);
  EXPECT_EQ(42, c.ptr<int16_t>()[0]);
  EXPECT_EQ(3, c.mult);
  EXPECT_TRUE(Tensor().clone().empty());
}

// 8 * 4 * 1 is the 32 elements of 4 * 4 * 2, so the storage is shared. 8 * 4 * 2 would be 64, and
// the refused reshape must not leave an owner behind in the count.
TEST(TensorStorage, ReshapeSharesOnlyTheSameCount) {
  Tensor t(4, 4, 2, ELEM_INT8);
  Tensor r = t.reshape(8, 4, 1);
  EXPECT_EQ(t.data, r.data);
  EXPECT_EQ(2, t.refcount->load());
  EXPECT_EQ(8, r.w);
  EXPECT_TRUE(t.reshape(8, 4, 2).empty());
  EXPECT_EQ(2, t.refcount->load());
}

// A view has no count and so never frees the memory, which must outlive it. Channels follow each
// other without a gap: channel 1 starts after 3 * 2 = 6 elements and inherits q.
TEST(TensorStorage, ChannelAndCallerMemoryAreViews) {
  int16_t buf[12] = {0};
  Tensor v(buf, 3, 2, 2, ELEM_INT16, 7, 1);
  EXPECT_EQ(nullptr, v.refcount);
  Tensor ch = v.channel(1);
  EXPECT_EQ(static_cast<void*>(buf + 6), ch.data);
  EXPECT_EQ(1, ch.c);
  EXPECT_EQ(7, ch.q);
  Tensor copy = ch;
  copy.release();  // frees nothing
  EXPECT_EQ(static_cast<void*>(buf + 6), ch.data);
}

// Numbers the elements from 1 across rows and then channels, so a 0 in a padded result can only
// come from the border. Types other than int16 are filled as bytes.
Tensor small_int16(int32_t w, int32_t h, int32_t c, int32_t type = ELEM_INT16) {
  Tensor t(w, h, c, type, 2, 1);
  for (size_t i = 0; i < t.total(); i++) {
    if (type == ELEM_INT16) t.ptr<int16_t>()[i] = static_cast<int16_t>(i + 1);
    else t.ptr<uint8_t>()[i] = static_cast<uint8_t>(i + 1);
  }
  return t;
}

TEST(TensorBorder, PadZeroAndReplicate) {
  Tensor src = small_int16(2, 2, 2);  // channel 0: 1 2 / 3 4; channel 1: 5 6 / 7 8
  Tensor dst;
  // The widths go top, bottom, left, right: 2 + 1 + 2 columns and 2 + 1 + 0 rows. Comparing a
  // whole channel at once also checks that its rows lie without gaps.
  pad_border(src, dst, 1, 0, 1, 2, BORDER_ZERO);
  ASSERT_EQ(5, dst.w);
  ASSERT_EQ(3, dst.h);
  EXPECT_EQ(2, dst.q);
  const int16_t zero1[15] = {0, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 7, 8, 0, 0};
  EXPECT_EQ(0, std::memcmp(zero1, dst.channel_ptr<int16_t>(1), sizeof zero1));

  // dst still holds the 5x3 result, so this also checks that an output of another shape is
  // replaced. Each border element repeats the nearest one inside, corners included.
  pad_border(src, dst, 1, 1, 2, 1, BORDER_REPLICATE);
  ASSERT_EQ(5, dst.w);
  ASSERT_EQ(4, dst.h);
  const int16_t rep0[20] = {1, 1, 1, 2, 2, 1, 1, 1, 2, 2, 3, 3, 3, 4, 4, 3, 3, 3, 4, 4};
  EXPECT_EQ(0, std::memcmp(rep0, dst.channel_ptr<int16_t>(0), sizeof rep0));

  // A negative width is refused by emptying dst, so the earlier result cannot be taken for the new
  // one.
  pad_border(src, dst, -1, 0, 0, 0, BORDER_ZERO);
  EXPECT_TRUE(dst.empty());
}

TEST(TensorBorder, CutWindowAndUnsignedBytes) {
  Tensor src = small_int16(4, 3, 2, ELEM_UINT8);
  Tensor dst;
  // What stays is 4 - 1 - 2 = 1 column and 3 - 1 = 2 rows. The first element is at row 1, column
  // 1, index 1 * 4 + 1 = 5, and so holds 6; the next row holds 10, and channel 1 lies 12 further
  // on, at 18.
  cut_border(src, dst, 1, 0, 1, 2);
  ASSERT_EQ(1, dst.w);
  ASSERT_EQ(2, dst.h);
  EXPECT_EQ(6, dst.channel_ptr<uint8_t>(0)[0]);
  EXPECT_EQ(10, dst.channel_ptr<uint8_t>(0)[1]);
  EXPECT_EQ(18, dst.channel_ptr<uint8_t>(1)[0]);
  // Cutting 2 and 2 from a width of 4 leaves no column, which gives an empty tensor.
  cut_border(src, dst, 0, 0, 2, 2);
  EXPECT_TRUE(dst.empty());
}

}  // namespace
}  // namespace fv
