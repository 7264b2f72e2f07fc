// The compiled models and shapes, the models file's parser through
// far_model, and what the shared library exports.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "libfaceattr/models/model_file.h"
#include "libfaceattr/models/sha256.h"
#include "libfaceattr/src/boost.h"
#include "platform/testing/test_support.h"

namespace {

TEST(AttrModels, GettersCountsAndShapes) {
  const BoostModel* models[] = {getOcclusionFrontalModel(), getSmileFrontalModel(), getSmileProfileModel(),
                                getEyeFrontalModel(),       getInfantFrontalModel(), getGenderFrontalModel()};
  const int counts[] = {400, 400, 400, 175, 210, 400};
  std::vector<const BoostModel*> all(std::begin(models), std::end(models));
  for (int k = 0; k < 6; ++k) EXPECT_EQ(models[k]->count, counts[k]) << k;
  // The first classifier's 210 is the infant model's count again, since the two getters return the
  // same object, as checked below. That model therefore enters the list twice.
  const int classify[] = {210, 317, 400, 400, 400, 400}, regress[] = {336, 400, 400, 400, 400, 400};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(getAgeClassifyModels()[k]->count, classify[k]) << k;
    EXPECT_EQ(getAgeRegressModels()[k]->count, regress[k]) << k;
    all.push_back(getAgeClassifyModels()[k]);
    all.push_back(getAgeRegressModels()[k]);
  }
  EXPECT_EQ(getAgeClassifyModels()[0], getInfantFrontalModel());
  const std::vector<int32_t> ages(getAgeTypeValues(), getAgeTypeValues() + 18);
  EXPECT_EQ(ages, (std::vector<int32_t>{0, 320, 192, 0, 1024, 544, 512, 1600, 1056, 1024, 2560, 1792, 1920, 4352,
                                        3040, 3520, 5120, 4191}));
  // Leaves that are all zero would add nothing to a sum, whatever the face, so each model needs at
  // least one that is not. The search stops at the first learner that has one.
  for (const BoostModel* m : all) {
    bool nonzero = false;
    for (int n = 0; n < m->count && !nonzero; ++n)
      for (int8_t leaf : m->learners[n].leaves) nonzero |= leaf != 0;
    EXPECT_TRUE(nonzero);
  }
  const int32_t* shapes[] = {MeanShapeFrontal, MeanShapeLeftHalfprofile, MeanShapeRightHalfprofile};
  for (const int32_t* s : shapes) {
    // The coordinates lie as x, y pairs, and a centred shape sums to zero on each axis. The slack
    // of 7 allows one unit of rounding for each of the seven points.
    int sx = 0, sy = 0;
    for (int p = 0; p < 7; ++p) sx += s[2 * p], sy += s[2 * p + 1];
    EXPECT_LE(std::abs(sx), 7);
    EXPECT_LE(std::abs(sy), 7);
  }
  const int32_t* left = MeanShapeLeftHalfprofile;
  EXPECT_LT(left[8], (left[0] + left[2] + left[4] + left[6]) / 4);  // nose tip left of the eyes' centre
  // Mirroring negates x, keeps y and swaps left and right points, so point p is compared with its
  // partner kMirror[p] and not with itself. The tolerance of 1 leaves room for rounding.
  for (int p = 0; p < 7; ++p) {
    EXPECT_NEAR(MeanShapeRightHalfprofile[2 * p], -left[2 * far_model::kMirror[p]], 1);
    EXPECT_NEAR(MeanShapeRightHalfprofile[2 * p + 1], left[2 * far_model::kMirror[p] + 1], 1);
  }
}

// Each malformed file is refused with exit 1 and its field named; one
// longer than the fixed layout is refused by the tool's reader (exit 2),
// which never reads past that size.
TEST(AttrModels, FarModelRefusesMalformedFiles) {
  testing_support::TempDir dir;
  const std::string good = dir.path() + "/good.farm";
  // The tool must accept a well-formed file first; otherwise the refusals below would prove
  // nothing.
  ASSERT_EQ(testing_support::run({FAR_MODEL_TOOL, "placeholder", "--out", good}), 0);
  ASSERT_EQ(testing_support::run({FAR_MODEL_TOOL, "check", good}), 0);
  const std::vector<uint8_t> bytes = far_model::placeholder(1);
  // Writes the value lowest byte first. The cast to unsigned keeps the shifts well defined for
  // negative values.
  auto put32 = [](std::vector<uint8_t>& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  };
  // The eye model is the fourth in the file, so reaching its errors also requires the parser to
  // step correctly over the models before it.
  const size_t eyes = far_model::model_offset(3);
  // A model is a 4-byte count followed by learners of 40 bytes: four comparisons of 6 bytes, then
  // 16 leaves. A comparison holds plane, x, y for a, then the same for b. So 4 + 40 * 2 + 6 + 3
  // reaches plane b of comparison 1 in learner 2, and 4 + 1 reaches x a of the very first
  // comparison.
  const struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* field;
    // The defaults fit the cases that the parser itself refuses. Only the overlong file, stopped
    // earlier by the tool's reader, sets its own status and message.
    int toolStatus = 1;
    std::string toolSays = "";
  } cases[] = {
      {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, "occlusion: count cut short"},
      {"count", [&](std::vector<uint8_t>& b) { put32(b, eyes, 176); }, "eyes: count 176, expected 175"},
      {"plane", [&](std::vector<uint8_t>& b) { b[eyes + 4 + 40 * 2 + 6 + 3] = 6; },
       "eyes: learner 2 comparison 1 plane b 6 above 5"},
      {"coordinate", [&](std::vector<uint8_t>& b) { b[eyes + 4 + 1] = 128; },
       "eyes: learner 0 comparison 0 x a 128 above 127"},
      {"cut learners", [&](std::vector<uint8_t>& b) { b.resize(eyes + 100); }, "eyes: learners cut short"},
      {"cut shapes", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }, "mean shapes cut short"},
      {"long", [](std::vector<uint8_t>& b) { b.push_back(0); }, "1 bytes after the mean shapes", 2,
       "more than 249756 bytes, larger than any attribute models file can be"},
      {"off centre", [&](std::vector<uint8_t>& b) { put32(b, far_model::shape_offset(0), 1 << 20); },
       "frontal mean shape: not centred"},
      {"not a mirror",
       [&](std::vector<uint8_t>& b) {
         // Moves a right-shape point and its partner so it stays centred.
         const size_t at = far_model::shape_offset(2);
         // Point 0 moves by 5 in x and point 1, eight bytes on, by -5. The sum stays the same, so
         // the centring check passes and the mirror check is the one that fails.
         put32(b, at, static_cast<int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24) + 5);
         put32(b, at + 8, static_cast<int32_t>(b[at + 8] | b[at + 9] << 8 | b[at + 10] << 16 | b[at + 11] << 24) - 5);
       },
       "right half-profile mean shape: point 0 is not the mirror of the left one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils a fresh copy, so the damage never adds up from one case to the next.
    std::vector<uint8_t> b = bytes;
    c.spoil(b);
    const std::string path = dir.path() + "/bad.farm";
    ASSERT_TRUE(testing_support::write_file(path, std::string(b.begin(), b.end())));
    std::string out;
    // The shell joins standard error to standard output, so the message is found on whichever
    // stream the tool writes it.
    EXPECT_EQ(testing_support::run({"/bin/sh", "-c", std::string(FAR_MODEL_TOOL) + " check " + path + " 2>&1"}, {}, &out),
              c.toolStatus);
    EXPECT_NE(out.find(c.toolSays.empty() ? c.field : c.toolSays), std::string::npos) << out;
    // The same bytes go to the parser directly, where the test is stricter: position 0 means that
    // the message must begin with the expected text. This also covers the overlong file, which the
    // tool never hands to the parser.
    EXPECT_EQ(far_model::check(b.data(), b.size()).find(c.field), 0u);
  }
}

// The array is not among the exported names listed below, so the test has to be linked with the
// object that defines it, not with the shared library alone.
extern "C" const unsigned char far_compiled_model_data[];

// The committed models file passes the parser and is the one its SHA-256
// names; when the build embeds it, the library holds exactly its bytes.
TEST(AttrModels, CommittedFileMatchesItsDigest) {
  // The digest itself, on the standard's own examples.
  EXPECT_EQ(far_model::sha256_hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(far_model::sha256_hex(abc, 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string file = testing_support::read_file(FAR_COMMITTED_MODEL);
  const std::string digest = testing_support::read_file(std::string(FAR_COMMITTED_MODEL) + ".sha256");
  ASSERT_FALSE(file.empty());
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  EXPECT_EQ(far_model::check(bytes, file.size()), "");
  // A SHA-256 is 64 hexadecimal digits; whatever follows them in the digest file, such as a file
  // name or line end, is ignored.
  EXPECT_EQ(digest.substr(0, 64), far_model::sha256_hex(bytes, file.size()));
  if (FAR_EMBEDS_COMMITTED) {
    // The array is declared without a length, so kFileSize bounds the read. Passing the length
    // also keeps zero bytes in the string, which would otherwise end at the first one.
    ASSERT_EQ(file.size(), far_model::kFileSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(far_compiled_model_data), far_model::kFileSize), file);
  }
}

TEST(AttrModels, SharedLibraryExportsExactlyTheInterface) {
  // The sets must be equal, so a symbol that leaks out fails the test just as a missing one does.
  // A function or table added to the interface has to be added here too; the mean shapes are
  // listed because exported data counts as well.
  const std::set<std::string> expected = {
      "FarGetVersion", "FarCreateRecognizerHandle", "FarDeleteRecognizerHandle", "FarRecognize",
      "_FAR_Recognizer_create", "_FAR_Recognizer_release", "_FAR_Recognizer_run", "_FAR_shapeDistance",
      "_FAR_affineCropFaceImage", "setLogColor", "_FAR_FeatureImage_create", "_FAR_FeatureImage_release",
      "_FAR_boxSmooth", "_FAR_runClassification", "_FAR_boostClassify", "_FAR_clarityDetect",
      "getOcclusionFrontalModel", "getSmileFrontalModel", "getSmileProfileModel", "getEyeFrontalModel",
      "getInfantFrontalModel", "getGenderFrontalModel", "getAgeClassifyModels", "getAgeRegressModels",
      "getAgeTypeValues", "MeanShapeFrontal", "MeanShapeLeftHalfprofile", "MeanShapeRightHalfprofile",
      "_FAR_sqrtfix", "_FAR_Image_create", "_FAR_Image_release", "_FAR_Image_assign", "_FAR_Memblock_init",
      "_FAR_Memblock_create", "_FAR_Memblock_release", "_FAR_Memblock_clear", "_FAR_mbCalloc", "_FAR_mbFree",
      "_FAR_Affine_getMapMatrix2", "_FAR_Affine_transformImage", "_FAR_farError"};
  EXPECT_EQ(testing_support::exported_symbols(FAR_LIBRARY), expected);
}

}  // namespace
