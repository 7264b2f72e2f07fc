// The face helper kit, as each library's copy compiles it: one table per
// routine with a column of expected values per copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "face_common/face_kit.h"
#include "platform/testing/stderr_capture.h"

namespace {

using testing_support::StderrCapture;

// Column of this copy in the tables: verify, detect, align, attr.
#if defined(FACE_KIT_VERIFY)
constexpr int kColumn = 0;
#elif defined(FACE_KIT_DETECT)
constexpr int kColumn = 1;
#elif defined(FACE_KIT_ALIGN)
constexpr int kColumn = 2;
#else
constexpr int kColumn = 3;
#endif
constexpr int kNone = INT32_MIN;  // the copy takes no such argument

#if defined(FACE_KIT_DETECT) || defined(FACE_KIT_ALIGN)
// Tells which argument type sqrtfix has in this copy. It sets how far the random and near-square
// tests reach: 4294967295 here, 2147483647 in the signed copies.
constexpr bool kUnsignedSqrt = true;
// The argument is 64 bits wide so that one table can hold both -5 and 4294967295. The cast would
// turn -5 into 4294967291 here, which is why rows outside a copy's range must be marked kNone.
int Sqrt(int64_t x) { return FACE_KIT_NS::sqrtfix(static_cast<uint32_t>(x)); }
int Sin(int deg) { return FACE_KIT_NS::sinfix(deg); }
int Cos(int deg) { return FACE_KIT_NS::cosfix(deg); }
#else
constexpr bool kUnsignedSqrt = false;
int Sqrt(int64_t x) { return FACE_KIT_NAME(sqrtfix)(static_cast<int>(x)); }
int Sin(int deg) { return FACE_KIT_NAME(sinfix)(deg); }
int Cos(int deg) { return FACE_KIT_NAME(cosfix)(deg); }
#endif

// The reference answer. The double square root is only a first guess; the two loops then move it
// in whole numbers until r * r <= x < (r + 1) * (r + 1), so rounding in the double cannot reach
// the result.
int64_t FloorSqrt(int64_t x) {
  int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(x)));
  while (r * r > x) --r;
  while ((r + 1) * (r + 1) <= x) ++r;
  return r;
}

TEST(FaceKitSqrtfix, KnownValues) {
  struct Row {
    int64_t x;
    int expected[4];
  };
  // The large rows sit beside a change of the root: 65535 squared is 4294836225, so 4294836224
  // must still give 65534. The signed copies answer -1 to a negative argument.
  const Row rows[] = {
      {0, {0, 0, 0, 0}},
      {255, {15, 15, 15, 15}},
      {256, {16, 16, 16, 16}},
      {65535, {255, 255, 255, 255}},
      {65536, {256, 256, 256, 256}},
      {2147483647, {46340, 46340, 46340, 46340}},
      {-5, {-1, kNone, kNone, -1}},
      {4294836224, {kNone, 65534, 65534, kNone}},
      {4294901761, {kNone, 65535, 65535, kNone}},
      {4294967295, {kNone, 65535, 65535, kNone}},
  };
  for (const Row& row : rows) {
    if (row.expected[kColumn] == kNone) continue;
    EXPECT_EQ(Sqrt(row.x), row.expected[kColumn]) << "x = " << row.x;
  }
}

TEST(FaceKitSqrtfix, ExactBelow2To22) {
  for (int64_t x = 0; x < (int64_t{1} << 22); ++x) {
    // FAIL leaves the test at the first wrong value, so a broken routine gives one message and not
    // up to four million.
    if (Sqrt(x) != FloorSqrt(x)) FAIL() << "x = " << x << " gives " << Sqrt(x);
  }
}

TEST(FaceKitSqrtfix, ExactAtRandomValuesOfTheWholeRange) {
  // The fixed seed makes the generator repeat its sequence, so a failure can be run again.
  std::mt19937_64 rng(26);
  const int64_t top = kUnsignedSqrt ? int64_t{UINT32_MAX} : int64_t{INT32_MAX};
  std::uniform_int_distribution<int64_t> any(0, top);
  for (int i = 0; i < 1000000; ++i) {
    const int64_t x = any(rng);
    if (Sqrt(x) != FloorSqrt(x)) FAIL() << "x = " << x << " gives " << Sqrt(x);
  }
  // Just below, at and above the squares near the top of the range.
  for (int64_t r = 46000; r <= (kUnsignedSqrt ? 65535 : 46340); ++r) {
    // The floor changes exactly at a square, where random values seldom land. For r = 46340 the
    // three arguments are 2147395599, 2147395600 and 2147395601, with roots 46339, 46340 and
    // 46340.
    for (int64_t x : {r * r - 1, r * r, r * r + 1}) {
      if (x > top) continue;
      ASSERT_EQ(Sqrt(x), FloorSqrt(x)) << "x = " << x;
    }
  }
}

TEST(FaceKitTrig, KnownValues) {
  struct Row {
    int deg;
    int sin;
    int cos;
  };
  // Results are in 1024ths: the cosine of 30 degrees is 0.8660, and 886.8 rounds to 887. The rows
  // for -30 and 390 need the angle folded by whole turns.
  const Row rows[] = {{30, 512, 887}, {90, 1024, 0},     {180, 0, -1024}, {270, -1024, 0},
                      {-30, -512, 887}, {390, 512, 887}, {60, 887, 512},  {0, 0, 1024}};
  for (const Row& row : rows) {
    EXPECT_EQ(Sin(row.deg), row.sin) << row.deg;
    EXPECT_EQ(Cos(row.deg), row.cos) << row.deg;
  }
}

// round(1024 · sin) of the angle folded into 0..90 with its sign, in double.
int TableRule(int64_t deg) {
  const double pi = 3.14159265358979323846;
  // The % operator keeps the sign of a negative angle, so a turn is added before the second one:
  // -30 becomes 330, whose sine gives -512. INT32_MIN leaves -128 and becomes 232.
  const int64_t folded = ((deg % 360) + 360) % 360;
  const double value = std::sin(static_cast<double>(folded) * pi / 180.0);
  // lround takes halves away from zero, so an angle and its negative give values that differ only
  // in sign.
  return static_cast<int>(std::lround(1024.0 * value));
}

TEST(FaceKitTrig, EveryAngleFromMinus1080To1080FollowsTheTable) {
  for (int deg = -1080; deg <= 1080; ++deg) {
    ASSERT_EQ(Sin(deg), TableRule(deg)) << deg;
    ASSERT_EQ(Cos(deg), TableRule(90 - int64_t{deg})) << deg;
  }
  for (int deg : {INT32_MIN, INT32_MIN + 1, INT32_MAX}) {  // no overflow folding these
    EXPECT_EQ(Sin(deg), TableRule(deg)) << deg;
    // The cosine is checked as the sine of 90 - deg. The angle is widened first because 90 -
    // INT32_MIN is 2147483738, which does not fit in an int.
    EXPECT_EQ(Cos(deg), TableRule(90 - int64_t{deg})) << deg;
  }
}

#if !defined(FACE_KIT_ALIGN)

// Lets a table row choose the file and line that are reported, so the whole text can be compared.
void Report(int code, const char* function, const char* message, const char* file, int line) {
  FACE_KIT_REPORT(code, function, message, file, line);
}

TEST(FaceKitError, WritesTwoLines) {
  struct Row {
    int code;
    const char* function;
    const char* message;
    const char* file;
    int line;
    const char* text;
  };
  const Row rows[] = {
      {-1, nullptr, nullptr, nullptr, 7, "ERROR: code=-1 (no description)\n\tin function <unknown>, (7)\n"},
      {-2, "Memblock_create", "Out of memory.", "src/x.cpp", 54,
       "ERROR: code=-2 (Out of memory.)\n\tin function Memblock_create, src/x.cpp(54)\n"},
  };
  for (const Row& row : rows) {
    StderrCapture err;
    Report(row.code, row.function, row.message, row.file, row.line);
    EXPECT_EQ(err.text(), row.text);
  }
}

#endif

#if defined(FACE_KIT_VERIFY) || defined(FACE_KIT_ATTR)

#if defined(FACE_KIT_ATTR)
// Marks more than silence on stderr. The tests also use it for this copy's zero-filled blocks, for
// its Free accepting a block that is already given back, and for its images having no plane count.
constexpr bool kSilentArena = true;
// The cast turns a negative size into a huge one, -1 into 4294967295, so this copy must refuse it
// as too large and not as negative.
int Calloc(Memblock* mb, void** out, int n) { return _FAR_mbCalloc(mb, out, static_cast<unsigned>(n)); }
int Free(Memblock* mb, void** p) { return _FAR_mbFree(mb, p); }
// Gives both copies one argument order. This copy's own functions take the height before the
// width, so swapping them here would quietly transpose each image.
int CreateImage(Memblock* mb, Image** out, int planes, int width, int height, int step) {
  (void)planes;
  return _FAR_Image_create(mb, out, height, width, step);
}
void AssignImage(Image* image, void* data, int width, int height, int step) {
  _FAR_Image_assign(image, data, height, width, step);
}
#else
constexpr bool kSilentArena = false;
int Calloc(Memblock* mb, void** out, int n) { return mbCalloc(mb, out, n); }
int Free(Memblock* mb, void** p) { return mbFree(mb, p); }
int CreateImage(Memblock* mb, Image** out, int planes, int width, int height, int step) {
  return Image_create(mb, out, planes, width, height, step);
}
void AssignImage(Image* image, void* data, int width, int height, int step) {
  Image_assign(image, data, 1, width, height, step);
}
#endif

// Gives each test a fresh arena of 64 bytes. The sizes in the tests are chosen against that
// number, so a change to the 62 asked for in SetUp means reworking them.
class FaceKitArena : public ::testing::Test {
 protected:
  void SetUp() override {
    FACE_KIT_NAME(Memblock_init)(&mb_);
    ASSERT_EQ(FACE_KIT_NAME(Memblock_create)(&mb_, 62), FACE_OK);
  }
  void TearDown() override { FACE_KIT_NAME(Memblock_release)(&mb_); }
  // Bytes between the base and the top, which includes rounding and alignment padding as well as
  // what callers asked for.
  int64_t used() const { return mb_.top - mb_.base; }
  Memblock mb_;
};

TEST_F(FaceKitArena, CreateRoundsToFourAndReleaseEmpties) {
  EXPECT_EQ(mb_.size, 64);
  EXPECT_EQ(mb_.top, mb_.base);
  // TearDown releases the same arena again, so a second release has to be harmless.
  FACE_KIT_NAME(Memblock_release)(&mb_);
  EXPECT_EQ(mb_.base, nullptr);
  EXPECT_EQ(mb_.top, nullptr);
  EXPECT_EQ(mb_.size, 0);
}

TEST_F(FaceKitArena, BlocksRoundToFourUntilTheArenaIsFull) {
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  ASSERT_EQ(Calloc(&mb_, &a, 1), FACE_OK);
  EXPECT_EQ(used(), 4);
  ASSERT_EQ(Calloc(&mb_, &b, 60), FACE_OK);  // exactly fills it
  EXPECT_EQ(used(), 64);
  StderrCapture err;
  // All 64 bytes are taken by now, 4 for the first block and 60 for the second. The refusal must
  // leave the top where it was.
  EXPECT_EQ(Calloc(&mb_, &c, 1), FACE_ERR_FAILED);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(used(), 64);
  EXPECT_EQ(err.text().empty(), kSilentArena);
  if (!kSilentArena) {
    EXPECT_TRUE(err.contains("Space not enough in memory block")) << err.text();
  }
}

TEST_F(FaceKitArena, RequestsThatCannotFitFailWithoutMovingTheTop) {
  // Starts as a non-null value that is never read through, so the first refusal shows that the
  // call itself writes null.
  void* p = reinterpret_cast<void*>(1);
  StderrCapture err;
  // 65 is one byte too many. Rounding INT32_MAX up to four would overflow an int, and rounding -1
  // up would give 0, which would seem to fit; -4 is already a multiple of four.
  for (int n : {65, INT32_MAX, -1, -4}) {
    EXPECT_EQ(Calloc(&mb_, &p, n), FACE_ERR_FAILED) << n;
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(used(), 0);
  }
}

TEST_F(FaceKitArena, FreeGivesBackLaterBlocksAndRefusesThem) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(Calloc(&mb_, &a, 8), FACE_OK);
  ASSERT_EQ(Calloc(&mb_, &b, 8), FACE_OK);
  void* later = b;
  // Freeing the first block moves the top from 16 back to 0, which gives up the second block too,
  // although nobody freed it.
  EXPECT_EQ(Free(&mb_, &a), FACE_OK);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(used(), 0);
  StderrCapture err;
  // This block starts 8 bytes past the base, above the new top of 0. One copy reports that as an
  // error, the other accepts it.
  EXPECT_EQ(Free(&mb_, &later), kSilentArena ? FACE_OK : FACE_ERR_FAILED);
  EXPECT_EQ(err.text().empty(), kSilentArena);
  if (!kSilentArena) {
    EXPECT_TRUE(err.contains("already freed")) << err.text();
  }
  void* none = nullptr;
  EXPECT_EQ(Free(&mb_, &none), FACE_OK);
  EXPECT_EQ(Free(&mb_, nullptr), FACE_OK);
}

TEST_F(FaceKitArena, BlocksAreZeroFilledOnlyByTheAttributeCopy) {
  void* a = nullptr;
  ASSERT_EQ(Calloc(&mb_, &a, 16), FACE_OK);
  // Leaves a mark in the memory. Clearing the arena makes the same bytes available again, so the
  // next block shows whether allocation wiped them; 0xAB read back means that neither the clear
  // nor the allocation did.
  std::memset(a, 0xAB, 16);
  FACE_KIT_NAME(Memblock_clear)(&mb_);
  ASSERT_EQ(Calloc(&mb_, &a, 16), FACE_OK);
  const auto* bytes = static_cast<const unsigned char*>(a);
  EXPECT_EQ(bytes[0], kSilentArena ? 0x00 : 0xAB);
  EXPECT_EQ(bytes[15], kSilentArena ? 0x00 : 0xAB);
}

TEST(FaceKitArenaCreate, AnUnsatisfiableSizeIsOutOfMemory) {
  Memblock mb;
  FACE_KIT_NAME(Memblock_init)(&mb);
  StderrCapture err;
  EXPECT_EQ(FACE_KIT_NAME(Memblock_create)(&mb, -8), FACE_ERR_NO_MEMORY);
  EXPECT_EQ(mb.base, nullptr);
  EXPECT_EQ(err.text().empty(), kSilentArena);
  if (!kSilentArena) {
    EXPECT_TRUE(err.contains("Out of memory.")) << err.text();
  }
}

TEST_F(FaceKitArena, ImageCreateChecksInOrderAndAllocatesNothing) {
  struct Row {
    int planes, width, height, step;
    const char* message;  // null: the copy has no such check
  };
  // The first row breaks both the plane and the size rule, so getting the plane message proves
  // which check runs first. Each later row passes the checks before the one it names.
  const Row rows[] = {
      {0, 0, 0, 0, kSilentArena ? nullptr : "Assertion: i_planes > 0 failed"},
      {1, 0, 4, 4, "Assertion: i_width > 0 && i_height > 0 failed"},
      {1, 4, -1, 4, "Assertion: i_width > 0 && i_height > 0 failed"},
      {1, 5, 4, 4, "Assertion: i_step >= i_width failed"},
  };
  for (const Row& row : rows) {
    if (row.message == nullptr) continue;
    Image* image = nullptr;
    StderrCapture err;
    EXPECT_EQ(CreateImage(&mb_, &image, row.planes, row.width, row.height, row.step), FACE_ERR_FAILED);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(used(), 0);
    // Failed image checks are written to stderr even by the copy whose arena is silent. The file
    // and line are left out of the comparison.
    EXPECT_TRUE(err.contains(std::string("(") + row.message + ")\n\tin function Image_create, ")) << err.text();
  }
}

TEST_F(FaceKitArena, ImageRecordIsPointerAlignedAndReleaseGivesItBack) {
  void* odd = nullptr;
  ASSERT_EQ(Calloc(&mb_, &odd, 4), FACE_OK);  // the top now sits 4 bytes past the base
  Image* image = nullptr;
  ASSERT_EQ(CreateImage(&mb_, &image, 1, 3, 2, 4), FACE_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image) % alignof(Image), 0u);
  EXPECT_EQ(image->data, reinterpret_cast<unsigned char*>(image + 1));
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 2);
  EXPECT_EQ(image->step, 4);
  // The pixels need step x height = 4 x 2 = 8 bytes, and these must lie below the top.
  EXPECT_LE(image->data + 8, mb_.top);
  EXPECT_EQ(FACE_KIT_NAME(Image_release)(&mb_, &image), FACE_OK);
  EXPECT_EQ(image, nullptr);
  // Release may leave the alignment padding behind: the 4 bytes of the first block plus up to 4
  // that were skipped to align the record.
  EXPECT_LE(used(), 8);
}

TEST_F(FaceKitArena, AnImageThatDoesNotFitPassesTheFailureUp) {
  Image* image = nullptr;
  StderrCapture err;
  EXPECT_EQ(CreateImage(&mb_, &image, 1, 64, 64, 64), FACE_ERR_FAILED);
  EXPECT_EQ(image, nullptr);
  // The pixels alone need 64 x 64 = 4096 bytes. Whatever the call took before it failed must be
  // given back.
  EXPECT_EQ(used(), 0);
  EXPECT_TRUE(err.contains("(Inner function failed.)\n\tin function Image_create, ")) << err.text();
}

// A gradient source warped by the identity map and by its mirror.
class FaceKitWarp : public ::testing::Test {
 protected:
  static constexpr int kW = 7, kH = 5;
  void SetUp() override {
    // Seven rows' worth of 7 stays under the column step of 30, so all 35 pixels differ, and the
    // largest is 180 + 28 + 3 = 211. A wrong row or column therefore shows, and nothing wraps at
    // 255.
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) src_px_[y * kW + x] = static_cast<unsigned char>(30 * x + 7 * y + 3);
    AssignImage(&src_, src_px_, kW, kH, kW);
    AssignImage(&dst_, dst_px_, kW, kH, kW);
    // Maps (10, 20) onto itself with no turn. 1024 stands for 1, so each offset cancels: 10 x 1024
    // - 1024 x 10 = 0.
    FACE_KIT_NAME(Affine_getMapMatrix2)(&identity_, 10, 20, 10, 20, 1024, 0, 1024);
  }
  unsigned char src_px_[kW * kH];
  unsigned char dst_px_[kW * kH] = {};
  Image src_, dst_;
  AffineMat identity_;
};

TEST_F(FaceKitWarp, IdentityCopiesAllButTheLastRowAndColumn) {
  const AffineMat expected = {{1024, 0, 0, 0, 1024, 0}};
  EXPECT_EQ(std::memcmp(&identity_, &expected, sizeof expected), 0);
  FACE_KIT_NAME(Affine_transformImage)(&src_, &dst_, &identity_, 0);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // The last column and row sample 1/1024 of a pixel before the edge.
      const int fx = x == kW - 1 ? 1023 : 0, fy = y == kH - 1 ? 1023 : 0;
      const int x0 = x - (fx != 0), y0 = y - (fy != 0);
      auto at = [&](int xx, int yy) { return static_cast<int>(src_px_[yy * kW + xx]); };
      const int top = at(x0, y0) * (1024 - fx) + (fx ? at(x0 + 1, y0) : 0) * fx;
      const int bottom = fy ? at(x0, y0 + 1) * (1024 - fx) + (fx ? at(x0 + 1, y0 + 1) : 0) * fx : 0;
      // Each of the two weightings multiplies by 1024, hence the shift by 20, which drops the
      // fraction. At x = 6, y = 0 the pixels 153 and 183 give (153 x 1 + 183 x 1023) / 1024 =
      // 182.97, stored as 182.
      const int value = (top * (1024 - fy) + bottom * fy) >> 20;
      EXPECT_EQ(dst_px_[y * kW + x], value) << x << "," << y;
      if (x < kW - 1 && y < kH - 1) {
        EXPECT_EQ(dst_px_[y * kW + x], src_px_[y * kW + x]);
      }
    }
  }
}

TEST_F(FaceKitWarp, FlipMirrorsEachRow) {
  unsigned char plain[kW * kH];
  FACE_KIT_NAME(Affine_transformImage)(&src_, &dst_, &identity_, 0);
  // Kept because the second warp overwrites the output. The flip is compared with the plain warp
  // and not with the source, whose last row and column are not copied exactly.
  std::memcpy(plain, dst_px_, sizeof plain);
  FACE_KIT_NAME(Affine_transformImage)(&src_, &dst_, &identity_, 1);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) EXPECT_EQ(dst_px_[y * kW + x], plain[y * kW + kW - 1 - x]);
}

TEST_F(FaceKitWarp, RotationAndScaleFollowTheMap) {
  AffineMat mat;
  // Destination (2, 2) onto source (3, 2), a quarter turn at double scale.
  FACE_KIT_NAME(Affine_getMapMatrix)(&mat, 2, 2, 3, 2, 90, 2048);
  // The first three numbers give the source x and the last three the source y, in 1024ths. For
  // destination (3, 2), x = 2048 x 2 + 3072 - 4096 = 3072, column 3, and y = -2048 x 3 + 2048 +
  // 4096 = 0, row 0.
  const AffineMat expected = {{0, 2048, 3 * 1024 - 2048 * 2, -2048, 0, 2 * 1024 + 2048 * 2}};
  EXPECT_EQ(std::memcmp(&mat, &expected, sizeof expected), 0);
  FACE_KIT_NAME(Affine_transformImage)(&src_, &dst_, &mat, 0);
  EXPECT_EQ(dst_px_[2 * kW + 2], src_px_[2 * kW + 3]);  // the fixed point
  EXPECT_EQ(dst_px_[2 * kW + 3], src_px_[0 * kW + 3]);  // one step right reads two rows up
  EXPECT_EQ(dst_px_[1 * kW + 2], src_px_[2 * kW + 1]);  // one step up reads two columns left
}

#if defined(FACE_KIT_VERIFY)
TEST(FaceKitWarpPlanes, EveryPlaneIsWarped) {
  // Two planes of 3 rows of 4 bytes, one after the other, so plane 1 starts at byte 12. The values
  // rise by 9 to 207, so no two bytes are alike.
  unsigned char src_px[2 * 3 * 4];
  for (int i = 0; i < 24; ++i) src_px[i] = static_cast<unsigned char>(i * 9);
  unsigned char dst_px[2 * 3 * 4] = {};
  Image src, dst;
  Image_assign(&src, src_px, 2, 4, 3, 4);
  Image_assign(&dst, dst_px, 2, 4, 3, 4);
  AffineMat mat;
  Affine_getMapMatrix2(&mat, 0, 0, 0, 0, 1024, 0, 1024);
  Affine_transformImage(&src, &dst, &mat, 1);
  EXPECT_EQ(dst_px[3], src_px[0]);           // plane 0 mirrored
  EXPECT_EQ(dst_px[12 + 3], src_px[12 + 0]);  // plane 1 mirrored
  // Row 1 of plane 1: column 2 takes column 1, byte 17, which is 153. The checked pixels avoid
  // source column 3 and the last row, where interpolation would alter the value.
  EXPECT_EQ(dst_px[12 + 4 + 2], src_px[12 + 4 + 1]);
}
#endif

#endif

}  // namespace
