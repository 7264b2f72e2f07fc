// The recogniser through its calls: scores and the occlusion gate on bound
// models, checks and their reports, the crop's geometry and the pose class.
#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "face_common/heap.h"
#include "libfaceattr/src/boost.h"
#include "libfaceattr/src/models.h"
#include "libfaceattr/src/recognizer.h"
#include "platform/log_capture.h"
#include "platform/testing/stderr_capture.h"

namespace {

using far_internal::AttrModels;

// Models told apart by their counts; the runner hands each a set raw sum
// and counts how often each was run.
struct Recording {
  // Indexed by a model's count, as runs is. Both are static and keep their values from test to
  // test.
  static inline int sums[6];
  static inline int runs[6];
  static inline std::vector<unsigned char> crop;  // as the last model saw it
  // The count is the index into both arrays, so it must lie in 0..5. The learners are never read,
  // and the sum is overwritten rather than added to.
  static void run(const BoostModel* model, const FeatureImage* features, int* sum) {
    const int k = model->count;
    ++runs[k];
    crop.assign(features->planes[0]->data, features->planes[0]->data + 128 * 128);
    *sum = sums[k];
  }
};
// The learner pointers are null, so these models can be run only by a runner like Recording::run,
// which looks at nothing but the count.
const BoostModel kModels[6] = {{0, nullptr}, {1, nullptr}, {2, nullptr}, {3, nullptr}, {4, nullptr}, {5, nullptr}};
// The order must match the enum below, whose names index sums and runs.
const AttrModels kBound = {&kModels[0], &kModels[1], &kModels[2], &kModels[3], &kModels[4], &kModels[5]};
enum { kOcclusion, kSmileFrontal, kSmileProfile, kEye, kInfant, kGender };

class BoundModels : public ::testing::Test {
 protected:
  // Clears what earlier tests left in the static arrays. An occlusion sum of -100 opens the gate,
  // so the smile model runs unless a test changes it.
  void SetUp() override {
    far_internal::bind_models(&kBound);
    far_internal::bind_runner(&Recording::run);
    std::fill(std::begin(Recording::runs), std::end(Recording::runs), 0);
    std::fill(std::begin(Recording::sums), std::end(Recording::sums), 0);
    Recording::sums[kOcclusion] = -100;
    ASSERT_EQ(FarCreateRecognizerHandle(&handle_), 0);
  }
  // The bindings are not held by the fixture object, so they would otherwise stay in force for
  // later tests in this process.
  void TearDown() override {
    FarDeleteRecognizerHandle(&handle_);
    far_internal::bind_models(nullptr);
    far_internal::bind_runner(nullptr);
  }
  FAR_RECOGNIZER handle_ = nullptr;
};

// A frame that is not symmetric, so that a mirrored crop shows.
std::vector<unsigned char> g_pixels = [] {
  std::vector<unsigned char> p(320 * 240);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>((i % 320) * 5 + (i / 320) * 3);
  return p;
}();
// Width comes before height, and the last field is the row step.
FAR_IMAGE frame() { return FAR_IMAGE{g_pixels.data(), 320, 240, 320}; }

// A frontal face: eyes level, 64 pixels apart, mouth below.
FAR_FACEINFO frontal_face() {
  return FAR_FACEINFO{{{84, 100}, {116, 100}, {148, 100}, {180, 100}, {132, 132}, {108, 160}, {156, 160}}};
}

// The table fits a smile score of the sum over 8 and the others over 5, cut toward zero and
// limited to -100..100: -15 / 8 gives -1, 12 / 5 gives 2, and 900 / 8 = 112 gives 100. Occlusion
// is divided by 5 as well, so -50 is a score of -10 and shuts the gate, while -55 is -11 and
// leaves it open.
TEST_F(BoundModels, ScoresAreLimitedSumsAndTheGateSkipsTheSmile) {
  const struct {
    const char* name;
    int occlusion, smile, other;  // raw sums
    int smile_score, other_score, smile_runs;
  } cases[] = {
      {"inside", -100, -15, 12, -1, 2, 1},
      {"high", -100, 900, 600, 100, 100, 1},
      {"low", -100, -801, -501, -100, -100, 1},
      {"gate closed at -50", -50, 800, 0, 0, 0, 0},
      {"gate open at -55", -55, 800, 0, 100, 0, 1},
  };
  FAR_IMAGE image = frame();
  FAR_FACEINFO face = frontal_face();
  FAR_OPTION all{1, 1, 1, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(std::begin(Recording::runs), std::end(Recording::runs), 0);
    Recording::sums[kOcclusion] = c.occlusion;
    Recording::sums[kSmileFrontal] = c.smile;
    Recording::sums[kEye] = Recording::sums[kInfant] = Recording::sums[kGender] = c.other;
    FAR_ATTRIBUTE out{};
    ASSERT_EQ(FarRecognize(handle_, &image, &face, &all, &out), 0);
    EXPECT_EQ(out.smile, c.smile_score);
    EXPECT_EQ(out.eyeClose, c.other_score);
    EXPECT_EQ(out.infant, c.other_score);
    EXPECT_EQ(out.gender, c.other_score);
    // A score of 0 would not tell a skipped model from one that summed to 0, so the run count is
    // checked too.
    EXPECT_EQ(Recording::runs[kSmileFrontal], c.smile_runs);
    EXPECT_EQ(Recording::runs[kSmileProfile], 0);
  }
}

TEST_F(BoundModels, LogLinesFollowTheOptions) {
  FAR_IMAGE image = frame();
  FAR_FACEINFO face = frontal_face();
  Recording::sums[kOcclusion] = -100;
  Recording::sums[kSmileFrontal] = 400;
  {
    platform::LogCapture log;
    FAR_OPTION none{0, 0, 0, 0};
    // Filled with 7 so that a score left unwritten would show; with its option off, a score must
    // be set to 0.
    FAR_ATTRIBUTE out{7, 7, 7, 7};
    ASSERT_EQ(FarRecognize(handle_, &image, &face, &none, &out), 0);
    EXPECT_EQ(out.smile | out.eyeClose | out.infant | out.gender, 0);
    EXPECT_TRUE(log.entries().empty());
    // This includes the occlusion model: with the smile option off, the gate is not worked out
    // either.
    for (int runs : Recording::runs) EXPECT_EQ(runs, 0);
  }
  platform::LogCapture log;
  FAR_OPTION all{1, 1, 1, 1};
  FAR_ATTRIBUTE out{};
  ASSERT_EQ(FarRecognize(handle_, &image, &face, &all, &out), 0);
  // Occlusion has no option of its own and logs first, with -100 / 5 = -20; the smile follows with
  // 400 / 8 = 50. The other sums are still 0 from SetUp.
  const char* const lines[] = {"Occlusion Score is: -20", "Smile score is: 50", "Eye close score is: 0",
                               "Infant score is: 0", "Gender score is: 0"};
  std::vector<platform::LogEntry> entries = log.entries();
  ASSERT_EQ(entries.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i].tag, "libfaceattr");
    EXPECT_EQ(entries[i].prio, 4);  // information
    // With position 0, rfind can match only at the start, so this is a prefix test.
    EXPECT_EQ(entries[i].msg.rfind("[_FAR_boostClassify,", 0), 0u) << entries[i].msg;
    EXPECT_NE(entries[i].msg.find(std::string("]: ") + lines[i] + "\n"), std::string::npos) << entries[i].msg;
  }
}

TEST(AttrInterface, ChecksAndTheirReports) {
  testing_support::StderrCapture err;
  EXPECT_STREQ(FarGetVersion(), "LIBVER[1.16.11.4][Dec 20 2018][15:51:07]");
  EXPECT_EQ(FarCreateRecognizerHandle(nullptr), -1);
  EXPECT_TRUE(err.contains("ERROR: code=-1 (Assertion: hFAR != NULL failed)\n\tin function FarCreateRecognizerHandle, "
                           "libfaceattr/src/recognizer.cpp("));
  FAR_RECOGNIZER h = nullptr;
  {
    platform::LogCapture log;
    ASSERT_EQ(FarCreateRecognizerHandle(&h), 0);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].msg.rfind("[FarCreateRecognizerHandle,", 0), 0u);
    EXPECT_NE(log.entries()[0].msg.find("]: TULK FAR version: LIBVER[1.16.11.4][Dec 20 2018][15:51:07]\n"),
              std::string::npos);
  }
  // The handle begins with its arena, so this cast can read it, but only until the handle is
  // deleted below.
  Memblock* arena = static_cast<Memblock*>(h);
  EXPECT_EQ(arena->size, 165888);

  std::vector<unsigned char> pixels(20 * 20, 0);
  FAR_IMAGE image{pixels.data(), 20, 20, 20};
  FAR_FACEINFO face{{{2, 5}, {6, 5}, {12, 5}, {16, 5}, {9, 10}, {6, 15}, {13, 15}}};
  FAR_OPTION option{1, 1, 1, 1};
  FAR_ATTRIBUTE out{};
  const std::string nulls =
      "Assertion: (hFAR != NULL) && (grayImage != NULL) && (face != NULL) && (option != NULL) && (attribute != NULL) "
      "failed";
  const struct {
    const char* name;
    FAR_RECOGNIZER h;
    const FAR_IMAGE* image;
    const FAR_FACEINFO* face;
    const FAR_OPTION* option;
    FAR_ATTRIBUTE* out;
  } null_cases[] = {{"handle", nullptr, &image, &face, &option, &out},
                    {"image", h, nullptr, &face, &option, &out},
                    {"face", h, &image, nullptr, &option, &out},
                    {"option", h, &image, &face, nullptr, &out},
                    {"attribute", h, &image, &face, &option, nullptr}};
  for (const auto& c : null_cases) {
    err.clear();
    EXPECT_EQ(FarRecognize(c.h, c.image, c.face, c.option, c.out), -1) << c.name;
    EXPECT_TRUE(err.contains(nulls + ")\n\tin function FarRecognize, ")) << c.name << err.text();
  }

  std::vector<unsigned char> wide(8193 * 20, 0);
  // The coincident eyes have both centres at (5, 5), so their distance is 0 and gives no scale,
  // even with the mouth elsewhere. The far-away point is turned down by the range check instead.
  const struct {
    const char* name;
    FAR_IMAGE image;
    FAR_FACEINFO face;
    const char* report;  // null: accepted
  } cases[] = {
      {"20 x 20", image, face, nullptr},
      {"19 wide", {pixels.data(), 19, 20, 20}, face, "Assertion: i_image->width >= 20 && i_image->height >= 20 failed"},
      {"8193 wide", {wide.data(), 8193, 20, 8193}, face,
       "Assertion: i_image->width <= 8192 && i_image->height <= 8192 failed"},
      {"step below width", {pixels.data(), 20, 20, 19}, face, "Assertion: i_image->width <= i_image->step failed"},
      {"no pixels", {nullptr, 20, 20, 20}, face, "Assertion: i_image->data != NULL failed"},
      {"coincident eyes", image, {{{5, 5}, {5, 5}, {5, 5}, {5, 5}, {9, 10}, {6, 15}, {13, 15}}},
       "Assertion: de > 0 failed)\n\tin function Recognizer_run"},
      {"seven coincident points", image, {{{5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}}},
       "Assertion: de > 0 failed"},
      {"far-away point", image, {{{2000000000, 5}, {6, 5}, {12, 5}, {16, 5}, {9, 10}, {6, 15}, {13, 15}}},
       "Assertion: face points within -16384..16383 failed)\n\tin function checkFaceInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err.clear();
    out = FAR_ATTRIBUTE{};
    const int rc = FarRecognize(h, &c.image, &c.face, &option, &out);
    EXPECT_EQ(arena->top, arena->base);  // nothing is left in the arena
    if (c.report == nullptr) {
      EXPECT_EQ(rc, 0) << err.text();
      continue;
    }
    EXPECT_EQ(rc, -1);
    const std::string text = err.text();
    EXPECT_NE(text.find(c.report), std::string::npos) << text;
    // A failure inside is reported twice, by the function that found it and by FarRecognize
    // passing it on. The null arguments above are reported by FarRecognize itself.
    EXPECT_NE(text.find("ERROR: code=-1 (Inner function failed.)\n\tin function FarRecognize, "), std::string::npos)
        << text;
  }
  EXPECT_EQ(FarDeleteRecognizerHandle(&h), 0);
  // Deleting nulls the caller's variable, so a second delete finds nothing to free and still
  // returns 0, as does a null argument.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(FarDeleteRecognizerHandle(&h), 0);
  EXPECT_EQ(FarDeleteRecognizerHandle(nullptr), 0);
}

TEST(AttrInterface, MemoryThatCannotBeHad) {
  testing_support::StderrCapture err;
  const struct {
    long fail;  // which allocation fails
    // Whether the caller gets a handle in spite of the error. If the second allocation fails,
    // inside Recognizer_create, the handle already exists and the caller has to delete it.
    bool handle_left;
    const char* report;
  } cases[] = {{1, false, "ERROR: code=-2 (Out of memory.)\n\tin function FarCreateRecognizerHandle"},
               {2, true, "ERROR: code=-2 (Inner function failed.)\n\tin function Recognizer_create"}};
  for (const auto& c : cases) {
    err.clear();
    FAR_RECOGNIZER h = nullptr;
    far_heap::heap_seam::failAllocation(c.fail);
    EXPECT_EQ(FarCreateRecognizerHandle(&h), -2);
    far_heap::heap_seam::failAllocation(0);
    EXPECT_EQ(h != nullptr, c.handle_left);
    EXPECT_TRUE(err.contains(c.report)) << err.text();
    EXPECT_EQ(FarDeleteRecognizerHandle(&h), 0);
    EXPECT_EQ(h, nullptr);
  }
}

// The crop maps crop (64, 32) onto the eye centre with the larger of the eye
// and eye-mouth distances spanning 64 pixels.
TEST(AttrGeometry, CropIsTheFaceLevelledAndScaled) {
  std::vector<unsigned char> pixels(320 * 240);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) pixels[y * 320 + x] = static_cast<unsigned char>(x * 3 + y * 7);
  Image image;
  // Rows come before columns here, unlike in FAR_IMAGE: height 240, width 320, step 320.
  _FAR_Image_assign(&image, pixels.data(), 240, 320, 320);
  // Eyes at (100, 100) and (164, 100), mouth centre (132, 164).
  FAR_FACEINFO face{{{90, 100}, {110, 100}, {154, 100}, {174, 100}, {132, 130}, {112, 164}, {152, 164}}};
  std::vector<unsigned char> out(128 * 128);
  Image crop;
  _FAR_Image_assign(&crop, out.data(), 128, 128, 128);
  Image* cropp = &crop;
  for (int flip = 0; flip <= 1; ++flip) {
    ASSERT_EQ(_FAR_affineCropFaceImage(&image, &face, &cropp, flip), 0);
    for (int i = 0; i < 128; ++i)
      for (int j = 0; j < 128; ++j) {
        // Both distances are 64, so the scale is 1 and pixels are copied unblended. The eye centre
        // (132, 100) goes to crop (64, 32), which makes both offsets 68. The furthest source row
        // and column is 127 + 68 = 195, still inside the frame.
        const int column = flip ? 127 - j : j;
        ASSERT_EQ(out[i * 128 + column], pixels[(i + 68) * 320 + j + 68]) << flip << " " << i << " " << j;
      }
  }
}

// Shape and scale are both Q10, so the product is Q20 and the shift leaves whole pixels: 10240 (10
// units) times 2048 is 20971520, and shifted by 20 that is 20. The 64-bit product keeps large
// shapes from overflowing; negative values round down.
FAR_FACEINFO face_from(const int32_t* shape, int scale_q10, int cx, int cy) {
  FAR_FACEINFO face;
  for (int p = 0; p < 7; ++p) {
    face.landmarks[p].x = cx + static_cast<int>((int64_t{shape[2 * p]} * scale_q10) >> 20);
    face.landmarks[p].y = cy + static_cast<int>((int64_t{shape[2 * p + 1]} * scale_q10) >> 20);
  }
  return face;
}

TEST(AttrGeometry, PoseClassMirrorsRightHalfProfiles) {
  far_internal::bind_runner(&Recording::run);
  far_internal::bind_models(&kBound);
  Recording::sums[kOcclusion] = -100;
  FAR_RECOGNIZER h = nullptr;
  ASSERT_EQ(FarCreateRecognizerHandle(&h), 0);
  FAR_IMAGE image = frame();
  FAR_OPTION smile{1, 0, 0, 0};
  const struct {
    const char* name;
    const int32_t* shape;
    int profile_runs;
  } cases[] = {{"frontal", MeanShapeFrontal, 0},
               {"left half profile", MeanShapeLeftHalfprofile, 1},
               {"right half profile", MeanShapeRightHalfprofile, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(std::begin(Recording::runs), std::end(Recording::runs), 0);
    FAR_FACEINFO face = face_from(c.shape, 2048, 160, 120);
    // Rounding to whole pixels moves the face off its shape a little, but
    // never nearer another.
    for (const auto& other : cases) {
      if (other.shape != c.shape) {
        EXPECT_LT(_FAR_shapeDistance(&face, c.shape), _FAR_shapeDistance(&face, other.shape)) << other.name;
      }
    }
    FAR_ATTRIBUTE out{};
    ASSERT_EQ(FarRecognize(h, &image, &face, &smile, &out), 0);
    // Both half profiles share one smile model, so the run counts cannot tell left from right; the
    // crop comparison below does that.
    EXPECT_EQ(Recording::runs[kSmileProfile], c.profile_runs);
    EXPECT_EQ(Recording::runs[kSmileFrontal], 1 - c.profile_runs);
    // Only the right half profile is scored mirrored.
    Image source;
    _FAR_Image_assign(&source, image.data, image.height, image.width, image.step);
    std::vector<unsigned char> expected(128 * 128);
    Image crop;
    _FAR_Image_assign(&crop, expected.data(), 128, 128, 128);
    Image* cropp = &crop;
    // The expected crop comes from the same function, so only the choice of flip is tested here;
    // the geometry has its own test above.
    _FAR_affineCropFaceImage(&source, &face, &cropp, c.shape == MeanShapeRightHalfprofile ? 1 : 0);
    EXPECT_EQ(Recording::crop, expected);
  }
  FarDeleteRecognizerHandle(&h);
  far_internal::bind_models(nullptr);
  far_internal::bind_runner(nullptr);
}

// The pose rule at its edges, on hand-made shapes whose distances are
// exact: the face's nose tip sits on its centroid, and each shape differs
// from the face only in the nose tip's y, so the distance is that
// difference (Q10). Frontal needs dF below min(dL, dR) x 1200 / 1024; a
// half profile is mirrored unless it is strictly closer to the left shape.
TEST(AttrGeometry, PoseRuleBoundaries) {
  far_internal::bind_runner(&Recording::run);
  far_internal::bind_models(&kBound);
  Recording::sums[kOcclusion] = -100;
  FAR_RECOGNIZER h = nullptr;
  ASSERT_EQ(FarCreateRecognizerHandle(&h), 0);
  FAR_IMAGE image = frame();
  const FAR_OPTION smile{1, 0, 0, 0};
  // The x values add up to 0, and so do the y values: four times -10 against twice 20. Point 4,
  // the nose tip at (0, 0), is therefore the centroid.
  const int base[14] = {-40, -10, -20, -10, 20, -10, 40, -10, 0, 0, -15, 20, 15, 20};
  FAR_FACEINFO face;
  for (int p = 0; p < 7; ++p) face.landmarks[p] = {160 + base[2 * p], 120 + base[2 * p + 1]};
  auto shape = [&base](int nose) {
    std::array<int32_t, 14> out{};
    for (int i = 0; i < 14; ++i) out[static_cast<size_t>(i)] = base[i] * 1024;
    // Index 9 is 2 * 4 + 1, the y of point 4. The shift is in Q10, so 1024 is one pixel.
    out[9] += nose;
    return out;
  };
  const struct {
    const char* name;
    // The first two rows straddle the bound, 1024 * 1200 / 1024 = 1200: 1199 is frontal and 1200
    // is not. In the third the smaller distance, 1024, gives the same bound although dL is 2048.
    int dF, dL, dR;
    bool frontal, flipped;
  } cases[] = {
      {"frontal just inside the bound", 1199, 1024, 1024, true, false},
      {"the bound itself is not frontal", 1200, 1024, 1024, false, true},
      {"the bound follows the nearer half profile", 1199, 2048, 1024, true, false},
      {"closer to the right is mirrored", 4096, 2048, 1024, false, true},
      {"closer to the left is not", 4096, 1024, 2048, false, false},
      {"equally close to both is mirrored", 4096, 1024, 1024, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The right shape moves the nose the other way, so left and right remain different shapes even
    // when their distances are equal; the distance ignores the sign.
    const std::array<int32_t, 14> f = shape(c.dF), l = shape(c.dL), r = shape(-c.dR);
    const far_internal::PoseShapes shapes{f.data(), l.data(), r.data()};
    // PoseShapes only points at the three arrays, which end with this pass, so each pass binds its
    // own.
    far_internal::bind_shapes(&shapes);
    ASSERT_EQ(_FAR_shapeDistance(&face, f.data()), c.dF);
    ASSERT_EQ(_FAR_shapeDistance(&face, l.data()), c.dL);
    ASSERT_EQ(_FAR_shapeDistance(&face, r.data()), c.dR);
    std::fill(std::begin(Recording::runs), std::end(Recording::runs), 0);
    FAR_ATTRIBUTE out{};
    ASSERT_EQ(FarRecognize(h, &image, &face, &smile, &out), 0);
    EXPECT_EQ(Recording::runs[kSmileFrontal], c.frontal ? 1 : 0);
    EXPECT_EQ(Recording::runs[kSmileProfile], c.frontal ? 0 : 1);
    Image source;
    _FAR_Image_assign(&source, image.data, image.height, image.width, image.step);
    std::vector<unsigned char> expected(128 * 128);
    Image crop;
    _FAR_Image_assign(&crop, expected.data(), 128, 128, 128);
    Image* cropp = &crop;
    _FAR_affineCropFaceImage(&source, &face, &cropp, c.flipped ? 1 : 0);
    EXPECT_EQ(Recording::crop, expected);
  }
  far_internal::bind_shapes(nullptr);
  FarDeleteRecognizerHandle(&h);
  far_internal::bind_models(nullptr);
  far_internal::bind_runner(nullptr);
}

}  // namespace
