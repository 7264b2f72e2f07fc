// The exported calls: argument checks and their log lines, the handle's
// life, the arena given back by every call, and the geometry of both flows
// with hand-made models whose results are exact.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <vector>

#include "face_common/heap.h"
#include "libfacealign/include/face_align.h"
#include "libfacealign/src/facealign.h"
#include "libfacealign/tests/test_models.h"
#include "platform/log_capture.h"

namespace FA_NS {
namespace {

#define FA_CALL(name) FA_EXPORT_NAME(name)

// A flat grey picture whose rows follow each other without padding. image points into the pixels
// vector, so it is usable only while this Frame lives, and a copied Frame would still point at the
// first one's pixels.
struct Frame {
  std::vector<uint8_t> pixels;
  FA_IMAGE image;
  Frame(int width, int height, uint8_t value = 100) : pixels(static_cast<size_t>(width) * height, value) {
    image = FA_IMAGE{pixels.data(), width, height, width};
  }
};

// Gives each test a fresh handle with the compiled models and deletes it afterwards. The handle is
// opaque to callers; detector() casts it back so that tests can look at the arena and change
// fields.
class AlignCalls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(FA_CALL(CreateAlignHandle)(&handle_), 0); }
  void TearDown() override { EXPECT_EQ(FA_CALL(DeleteAlignHandle)(&handle_), 0); }
  AlignDetector* detector() { return static_cast<AlignDetector*>(handle_); }
  // top back at base means that the call under test released all its scratch memory, on its error
  // paths too.
  bool arenaAtBase() { return detector()->arena.top == detector()->arena.base; }
  FA_HANDLE handle_ = nullptr;
};

// Fills the points and the score with one byte pattern, so that a later write to the record shows
// up.
FaShape marked() {
  FaShape s;
  std::memset(&s, 0x5a, sizeof s);
  return s;
}

// Comparing bytes is exact here: the record's size is asserted to be its int32 values and nothing
// more, so there is no padding.
bool untouched(const FaShape& s) { return std::memcmp(&s, &static_cast<const FaShape&>(marked()), sizeof s) == 0; }

// A frontal-looking previous shape in image pixels.
FaShape previousShape() {
  TestModels m;
  FaShape s{};
  // The mean is in Q3, so / 8 gives pixels; 100 then shifts both axes. A mean value of 640 becomes
  // 180.
  for (int i = 0; i < kShapeValues; ++i) s.points[i] = m.bound.shape[kFrontal].mean.data[i] / 8 + 100;
  return s;
}

TEST(AlignHandle, CreateAndDelete) {
  platform::LogCapture log;
  EXPECT_EQ(FA_CALL(CreateAlignHandle)(nullptr), -3);
  FA_HANDLE h = nullptr;
  ASSERT_EQ(FA_CALL(CreateAlignHandle)(&h), 0);
  ASSERT_NE(h, nullptr);
  // A fixed size: a change to what the arena must hold shows up here and has to be made on
  // purpose.
  EXPECT_EQ(static_cast<AlignDetector*>(h)->arena.size, 867684);
  EXPECT_EQ(static_cast<AlignDetector*>(h)->eigenCount, kTrackInitEigenvectors);
  EXPECT_EQ(FA_CALL(DeleteAlignHandle)(&h), 0);
  EXPECT_EQ(h, nullptr);
  // The first delete has set h to null, so a repeated delete finds nothing to do and still reports
  // success.
  EXPECT_EQ(FA_CALL(DeleteAlignHandle)(&h), 0);
  EXPECT_EQ(FA_CALL(DeleteAlignHandle)(nullptr), 0);
  EXPECT_STREQ(FA_CALL(GetVersion)(), "1, 7, 6, 26");
}

TEST(AlignHandle, HeapFailures) {
  platform::LogCapture log;
  FA_HANDLE h = nullptr;
  // The first allocation is the handle's own record. Without it there is nothing to hand out, so h
  // stays null.
  fa::heap_seam::failAllocation(1);
  EXPECT_EQ(FA_CALL(CreateAlignHandle)(&h), -2);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(log.contains("Out of memory."));
  // The arena fails: the record stays, a call on it fails, deleting is safe.
  log.clear();
  fa::heap_seam::failAllocation(2);
  EXPECT_EQ(FA_CALL(CreateAlignHandle)(&h), -2);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(log.contains("Inner function failed."));
  Frame f(64, 64);
  const FA_FACEINFO face{10, 10, 40, 40, 0, 0};
  FaShape out{};
  // The handle itself is not null, so the answer is -1 from the call's inner work and not the -4
  // of a null handle.
  EXPECT_EQ(FA_CALL(FaceAlign)(h, &f.image, &face, &out), -1);
  EXPECT_EQ(FA_CALL(DeleteAlignHandle)(&h), 0);
  EXPECT_EQ(h, nullptr);
}

// Each table row spoils a single argument and leaves the others good, so the code and the log line
// can be traced to one check. Every row must also leave the output record untouched and the arena
// empty.
TEST_F(AlignCalls, ArgumentChecks) {
  Frame ok(64, 64);
  const FA_FACEINFO face{10, 10, 40, 40, 0, 0};
  const FaShape previous = previousShape();
  struct Case {
    const char* name;
    int code;
    const char* line;  // the first log line's message
    std::function<int(FaShape*)> call;
  };
  auto image = [](int w, int h, int step, bool data) {
    // Large enough for the tallest image used, 8193 rows with a step of 64, and static so that the
    // returned image's pointer outlives the lambda call.
    static std::vector<uint8_t> pixels(8193 * 64);
    return FA_IMAGE{data ? pixels.data() : nullptr, w, h, step};
  };
  // Each image misses its limit by one: 63 against a minimum of 64, 8193 against a maximum of
  // 8192, and a width of 65 with a step of 64.
  FA_IMAGE narrow = image(63, 64, 64, true), tall = image(64, 8193, 64, true), shortStep = image(65, 64, 64, true),
           noData = image(64, 64, 64, false);
  FA_FACEINFO farBox = face, wideBox = face;
  // 2000000000 still fits an int32 but lies far outside the accepted range, so the box must be
  // refused before it is scaled.
  farBox.x = 2000000000;
  wideBox.width = 2000000000;
  FaShape sameEyes = previous;
  // Points 0 to 3 are the eye points. Moving 1 to 3 onto point 0 makes both eye centres equal,
  // which leaves no eye distance to derive a scale from.
  for (int p = 1; p < 4; ++p) {
    sameEyes.points[2 * p] = sameEyes.points[0];
    sameEyes.points[2 * p + 1] = sameEyes.points[1];
  }
  FaShape farShape = previous;
  // Index 9 is the y of point 4, which is not an eye point, so the range check has to look beyond
  // the eyes.
  farShape.points[9] = 20000;
  const Case cases[] = {
      {"null handle", -4, "NULL handle", [&](FaShape* o) { return FA_CALL(FaceAlign)(nullptr, &ok.image, &face, o); }},
      {"null image", -3, "NULL inputs", [&](FaShape* o) { return FA_CALL(FaceAlign)(handle_, nullptr, &face, o); }},
      {"null face", -3, "NULL inputs", [&](FaShape* o) { return FA_CALL(FaceAlign)(handle_, &ok.image, nullptr, o); }},
      {"null out", -3, "NULL inputs", [&](FaShape*) { return FA_CALL(FaceAlign)(handle_, &ok.image, &face, nullptr); }},
      {"null previous", -3, "NULL inputs",
       [&](FaShape* o) { return FA_CALL(FaceTrack)(handle_, &ok.image, nullptr, o); }},
      {"63 wide", -5, "Assertion: i_image->width >= 64 && i_image->height >= 64 failed",
       [&](FaShape* o) { return FA_CALL(FaceAlign)(handle_, &narrow, &face, o); }},
      {"8193 high", -5, "Assertion: i_image->width <= 8192 && i_image->height <= 8192 failed",
       [&](FaShape* o) { return FA_CALL(FaceTrack)(handle_, &tall, &previous, o); }},
      {"step below width", -5, "Assertion: i_image->width <= i_image->step failed",
       [&](FaShape* o) { return FA_CALL(FaceAlign)(handle_, &shortStep, &face, o); }},
      {"null data", -5, "Assertion: i_image->data != NULL failed",
       [&](FaShape* o) { return FA_CALL(FaceAlign)(handle_, &noData, &face, o); }},
      {"box far away", -1, "Assertion: face box within -16384..16383 failed",
       [&](FaShape* o) { return FA_CALL(FaceAlign)(handle_, &ok.image, &farBox, o); }},
      {"box too wide", -1, "Assertion: face box within -16384..16383 failed",
       [&](FaShape* o) { return FA_CALL(FaceAlign)(handle_, &ok.image, &wideBox, o); }},
      {"previous far away", -1, "Assertion: shape points within -16384..16383 failed",
       [&](FaShape* o) { return FA_CALL(FaceTrack)(handle_, &ok.image, &farShape, o); }},
      {"eyes at one point", -1, "Assertion: de > 0 failed",
       [&](FaShape* o) { return FA_CALL(FaceTrack)(handle_, &ok.image, &sameEyes, o); }},
  };
  for (const Case& c : cases) {
    // A new capture for each row, so that entries[0] is the first line of this call and not one
    // left by an earlier row.
    platform::LogCapture log;
    FaShape out = marked();
    EXPECT_EQ(c.call(&out), c.code) << c.name;
    EXPECT_TRUE(untouched(out)) << c.name;
    const auto entries = log.entries();
    ASSERT_FALSE(entries.empty()) << c.name;
    EXPECT_NE(entries[0].msg.find(c.line), std::string::npos) << c.name << ": " << entries[0].msg;
    EXPECT_EQ(entries[0].tag, "libfacealign");
    EXPECT_EQ(entries[0].prio, 6);
    if (c.code == -5) {
      EXPECT_EQ(entries.size(), 2u) << c.name << ": the check, then the call";
    }
    EXPECT_TRUE(arenaAtBase()) << c.name;
  }
  platform::LogCapture log;
  FaShape out{};
  EXPECT_EQ(FA_CALL(FaceTrack)(nullptr, &ok.image, &previous, &out), -4);
  ASSERT_EQ(log.entries().size(), 1u);
  // The whole message is fixed except the source line number, which may change with any edit.
  EXPECT_TRUE(std::regex_match(log.entries()[0].msg,
                               std::regex("ERROR: code=-4 \\(NULL handle\\)\n\tin function faceTrack, "
                                          "libfacealign/src/facealign\\([0-9]+\\)\n")))
      << log.entries()[0].msg;
  // The lower size limit is inclusive, and the handle still works after all the refused calls
  // above.
  EXPECT_EQ(FA_CALL(FaceAlign)(handle_, &ok.image, &face, &out), 0) << "64 x 64 is accepted";
  EXPECT_TRUE(arenaAtBase());
}

// With the hand-made models (no stages, zero SVM) the points are the mean
// mapped by the crop map and rounded.
class AlignGeometry : public AlignCalls {
 protected:
  void SetUp() override {
    // The handle must exist before models can be bound to it, so the base set-up comes first.
    AlignCalls::SetUp();
    models_.bindTo(detector());
  }
  // Computes the expected points separately from the code under test. Mirroring comes first
  // because it works in Q3 crop coordinates; after that / 8 gives pixels and the offset moves them
  // into the image. An x of 640 with dx = 60 ends at 140.
  std::vector<int32_t> mean(int pose, bool mirrored, int dx, int dy) {
    std::vector<int32_t> v(models_.bound.shape[pose].mean.data,
                           models_.bound.shape[pose].mean.data + kShapeValues);
    if (mirrored) mirrorShapeValues(v.data(), kCropSize, kShapeQ);
    for (int i = 0; i < kShapeValues; ++i) v[i] = v[i] / 8 + (i % 2 == 0 ? dx : dy);
    return v;
  }
  TestModels models_;
};

TEST_F(AlignGeometry, BoxFlowPlacesTheMeanOfTheYawClass) {
  Frame f(320, 240);
  struct Case {
    int yaw;
    int pose;
    bool mirrored;
  };
  // Yaw 40 is the last frontal angle on either side. From 41 on the half-profile mean is used,
  // mirrored for positive yaw and as it stands for negative.
  const Case cases[] = {{0, kFrontal, false},     {40, kFrontal, false},     {-40, kFrontal, false},
                        {41, kHalfProfile, true}, {-41, kHalfProfile, false}, {70, kHalfProfile, true}};
  for (const Case& c : cases) {
    // Box (100, 80, 80): crop (0, 0) lands on (60, 40).
    const FA_FACEINFO face{100, 80, 80, 80, c.yaw, 0};
    FaShape out = marked();
    ASSERT_EQ(FA_CALL(FaceAlign)(handle_, &f.image, &face, &out), 0);
    EXPECT_EQ(std::vector<int32_t>(out.points, out.points + kShapeValues), mean(c.pose, c.mirrored, 60, 40))
        << "yaw " << c.yaw;
    EXPECT_EQ(out.score, 0);
    EXPECT_TRUE(arenaAtBase());
  }
  // The frontal eye centre at crop (80, 56) lands on (140, 96).
  const FA_FACEINFO face{100, 80, 80, 80, 0, 0};
  FaShape out{};
  ASSERT_EQ(FA_CALL(FaceAlign)(handle_, &f.image, &face, &out), 0);
  EXPECT_EQ((out.points[0] + out.points[2] + out.points[4] + out.points[6]) / 4, 140);
  EXPECT_EQ((out.points[1] + out.points[3] + out.points[5] + out.points[7]) / 4, 96);
}

TEST_F(AlignGeometry, RollTurnsAndWidthZeroStillRuns) {
  Frame f(320, 240);
  // Roll 90: a crop point right of the centre lands below it.
  FA_FACEINFO face{100, 80, 80, 80, 0, 90};
  FaShape out{};
  ASSERT_EQ(FA_CALL(FaceAlign)(handle_, &f.image, &face, &out), 0);
  // The same box without roll, as the reference. A quarter turn about the box centre (140, 120)
  // takes (x, y) to (140 - (y - 120), 120 + (x - 140)), so the eye centre (140, 96) moves to (164,
  // 120).
  const std::vector<int32_t> upright = mean(kFrontal, false, 60, 40);
  for (int i = 0; i < kPoints; ++i) {
    EXPECT_EQ(out.points[2 * i], 140 - (upright[2 * i + 1] - 120)) << i;
    EXPECT_EQ(out.points[2 * i + 1], 120 + (upright[2 * i] - 140)) << i;
  }
  // Five full turns more must fold back to 90 degrees and give the same bytes.
  face.rollAngle = 90 + 360 * 5;
  FaShape folded{};
  ASSERT_EQ(FA_CALL(FaceAlign)(handle_, &f.image, &face, &folded), 0);
  EXPECT_EQ(std::memcmp(&folded, &out, sizeof out), 0);
  // With no width or height the box centre is its own corner, so each point's x must come out as
  // 100.
  face = FA_FACEINFO{100, 80, 0, 0, 0, 0};
  folded = marked();
  EXPECT_EQ(FA_CALL(FaceAlign)(handle_, &f.image, &face, &folded), 0);
  for (int i = 0; i < kPoints; ++i) EXPECT_EQ(folded.points[2 * i], 100) << "every point at the box centre";
  EXPECT_EQ(folded.score, 0);
}

TEST_F(AlignGeometry, TrackFlowPutsTheCropEyeCentreOnThePreviousOne) {
  Frame f(320, 240);
  // With no eigenvectors kept the start is the mean, and with no stages the
  // result is the mean through the track map, whose crop point (80, 56) is
  // the previous eye centre.
  detector()->eigenCount = 0;
  struct Case {
    int scale16;  // previous = mean × scale16 / 16 + shift
    int dx, dy;
  };
  for (const Case& c : {Case{16, 30, 20}, Case{24, 10, 5}, Case{8, 100, 90}}) {
    FaShape previous{};
    const Mat16_t& mean = models_.bound.shape[kFrontal].mean;
    for (int i = 0; i < kShapeValues; ++i) {
      // 128 is the 8 of Q3 times the 16 of scale16. With the second case, one and a half times the
      // size, an x of 640 becomes 640 * 24 / 128 + 10 = 130.
      previous.points[i] = mean.data[i] * c.scale16 / 128 + (i % 2 == 0 ? c.dx : c.dy);
    }
    const Point ec = getEyeCenter(&previous);
    FaShape out = marked();
    ASSERT_EQ(FA_CALL(FaceTrack)(handle_, &f.image, &previous, &out), 0);
    const Point got = getEyeCenter(&out);
    // One pixel of tolerance, because the points are whole pixels and the eye centre is rounded
    // down from their sum.
    EXPECT_NEAR(got.x, ec.x, 1) << c.scale16;
    EXPECT_NEAR(got.y, ec.y, 1) << c.scale16;
    EXPECT_EQ(out.score, 0);
    EXPECT_TRUE(arenaAtBase());
    // Tracking may write its result over its own input; it must match the run with two records
    // byte for byte.
    FaShape same = previous;
    ASSERT_EQ(FA_CALL(FaceTrack)(handle_, &f.image, &same, &same), 0);
    EXPECT_EQ(std::memcmp(&same, &out, sizeof out), 0) << "previous and out as one record";
  }
}

TEST_F(AlignCalls, ArenaHighWaterStaysBelowItsSize) {
  Frame f(640, 480, 0);
  // A varied picture instead of a flat one, so that the compiled models run on changing features.
  for (size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<uint8_t>((i * 37) ^ (i >> 7));
  Memblock& arena = detector()->arena;
  // Fills the idle arena with a known byte. After both calls, the last byte that differs marks how
  // far the scratch memory reached.
  std::memset(arena.base, 0xa5, arena.size);
  const FA_FACEINFO face{200, 150, 120, 120, 10, 5};
  FaShape out{};
  ASSERT_EQ(FA_CALL(FaceAlign)(handle_, &f.image, &face, &out), 0);
  ASSERT_EQ(FA_CALL(FaceTrack)(handle_, &f.image, &out, &out), 0);
  int high = arena.size;
  while (high > 0 && arena.base[high - 1] == 0xa5) --high;
  RecordProperty("arena_high_water", high);
  // At least the final byte must still hold the fill value, or the calls may have needed the whole
  // arena.
  EXPECT_LT(high, arena.size);
  // The lower bound shows that the large buffers really went through this arena: 8 * 161 * 161 * 4
  // is 829472 bytes, with the crop's pixels on top.
  EXPECT_GT(high, kCropSize * kCropSize + 8 * 161 * 161 * 4);
}

}  // namespace
}  // namespace FA_NS
