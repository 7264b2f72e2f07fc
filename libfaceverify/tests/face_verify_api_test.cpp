// The shared library through its six exports: what it exports, handles,
// the checks with their report chains, layouts and similarity.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "libfaceverify/tests/fv_api_fixture.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace {

using fvtest::Feature;
using fvtest::Handle;
using fvtest::Report;
using fvtest::YuvFrame;
using testing_support::StderrCapture;

// The symbols are compared as a set, so their order does not matter, but a missing call or an
// extra exported symbol fails.
TEST(FaceVerifyExports, ExactlyTheSixCalls) {
  EXPECT_EQ(testing_support::exported_symbols(FV_LIBRARY), (std::set<std::string>{"FvGetVersion", "FvCreateFvHandle", "FvDeleteFvHandle",
                                           "FvExtractFeature_YUV420SP", "FvExtractFeature_YUV420",
                                           "FvComputeSimilarity"}));
}

// The processor probe runs when the library is loaded. Loading must print
// nothing, on this machine's files and on a device tree where every file the
// probe reads is missing.
TEST(FaceVerifyExports, LoadingPrintsNothing) {
  testing_support::TempDir empty_root;
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {{"this machine", {}}, {"an empty device tree", {{"DEVICE_ROOT", empty_root.path()}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    testing_support::Process loader;
    // The load runs in a child process, so that the probe starts afresh under each case's own
    // environment.
    ASSERT_TRUE(loader.start({FV_LOAD_LIBRARY, FV_LIBRARY}, c.env, dir / "out", dir / "err"));
    EXPECT_EQ(0, loader.wait());
    EXPECT_EQ("", testing_support::read_file(dir / "out"));
    EXPECT_EQ("", testing_support::read_file(dir / "err"));
  }
}

TEST(FaceVerifyHandle, VersionCreateAndDelete) {
  EXPECT_STREQ(FvGetVersion(), "0, 6, 2, 0");
  struct Row {
    bool null_pointer;
    int threads;
    const char* message;
  };
  // Thread counts 1 to 4 are accepted, so 0 and 5 are the nearest refused values. The null row has
  // a valid count, which leaves the pointer as the only reason to refuse.
  const Row rows[] = {{true, 1, "Assertion: hFV != NULL failed"},
                      {false, 0, "Assertion: threadNum > 0 && threadNum <= 4 failed"},
                      {false, 5, "Assertion: threadNum > 0 && threadNum <= 4 failed"}};
  for (const Row& row : rows) {
    FV_HANDLE h = reinterpret_cast<FV_HANDLE>(&h);
    StderrCapture err;
    EXPECT_EQ(FvCreateFvHandle(row.null_pointer ? nullptr : &h, row.threads), FACE_ERR_FAILED);
    EXPECT_EQ(fvtest::reports(err.text()), (std::vector<Report>{{-1, row.message, "FvCreateFvHandle"}}));
  }
  // Both ends of the accepted range. Deletion takes the handle's address and sets the handle to
  // null, so the repeated call finds nothing to delete.
  for (int threads : {1, 4}) {
    FV_HANDLE h = nullptr;
    ASSERT_EQ(FvCreateFvHandle(&h, threads), FACE_OK);
    EXPECT_NE(h, nullptr);
    FvDeleteFvHandle(&h);
    EXPECT_EQ(h, nullptr);
    FvDeleteFvHandle(&h);  // the second call does nothing
  }
  FvDeleteFvHandle(nullptr);
}

TEST(FaceVerifyChecks, EachRefusalReportsItsChain) {
  Handle handle;
  ASSERT_EQ(handle.code(), FACE_OK);
  const std::string null_args =
      "Assertion: (hFV != NULL) && (inImage != NULL) && (face != NULL) && (featureVector != NULL) failed";
  const std::string inner = "Inner function failed.";
  const std::string sp = "FvExtractFeature_YUV420SP", pl = "FvExtractFeature_YUV420";
  // The one argument or field a row spoils after a valid call has been built; with kNone the frame
  // size alone decides the outcome.
  enum Field { kNone, kNullHandle, kNullImage, kNullFace, kNullFeature, kNullUv, kNullU, kNullV, kYStride,
               kUvStride, kUvStep, kPoint, kSameEyes };
  struct Row {
    bool planar;
    int width, height;
    Field field;
    int code;
    // Reports run from the check that failed outwards to the export. The accepted row has an empty
    // chain, so a successful call must print nothing.
    std::vector<Report> chain;
  };
  const std::vector<Row> rows = {
      {false, 31, 32, kNone, -1,
       {{-1, "Assertion: i_image->width >= 32 && i_image->height >= 32 failed", "checkYUV420SP"}, {-1, inner, sp}}},
      {false, 8193, 100, kNone, -1,
       {{-1, "Assertion: i_image->width <= 8192 && i_image->height <= 8192 failed", "checkYUV420SP"},
        {-1, inner, sp}}},
      {true, 32, 31, kNone, -1,
       {{-1, "Assertion: i_image->width >= 32 && i_image->height >= 32 failed", "checkYUV420"}, {-1, inner, pl}}},
      {false, 32, 32, kNone, 0, {}},
      {false, 32, 32, kNullHandle, -1, {{-1, null_args, sp}}},
      {false, 32, 32, kNullImage, -1, {{-1, null_args, sp}}},
      {true, 32, 32, kNullFace, -1, {{-1, null_args, pl}}},
      {true, 32, 32, kNullFeature, -1, {{-1, null_args, pl}}},
      {false, 32, 32, kNullUv, -1, {{-1, "Assertion: i_image->uvData != NULL failed", "checkYUV420SP"}, {-1, inner, sp}}},
      {true, 32, 32, kNullU, -1, {{-1, "Assertion: i_image->uData != NULL failed", "checkYUV420"}, {-1, inner, pl}}},
      {true, 32, 32, kNullV, -1, {{-1, "Assertion: i_image->vData != NULL failed", "checkYUV420"}, {-1, inner, pl}}},
      {true, 32, 32, kYStride, -1,
       {{-1, "Assertion: i_image->yStride >= i_image->width failed", "checkYUV420"}, {-1, inner, pl}}},
      {true, 32, 32, kUvStride, -1,
       {{-1,
         "Assertion: i_image->uvPixelStep > 0 && i_image->uvStride >= (i_image->width / 2 - 1) * "
         "i_image->uvPixelStep + 1 failed",
         "checkYUV420"},
        {-1, inner, pl}}},
      {true, 32, 32, kUvStep, -1,
       {{-1,
         "Assertion: i_image->uvPixelStep > 0 && i_image->uvStride >= (i_image->width / 2 - 1) * "
         "i_image->uvPixelStep + 1 failed",
         "checkYUV420"},
        {-1, inner, pl}}},
      {false, 32, 32, kPoint, -1,
       {{-1, "Assertion: face points within -16384..16383 failed", "checkFaceInfo"}, {-1, inner, sp}}},
      {true, 32, 32, kSameEyes, -1,
       {{-1, "Assertion: d > 0 failed", "affineCropFaceImage"}, {-1, inner, "fvExtractFeature"}, {-1, inner, pl}}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    YuvFrame f = YuvFrame::texture(row.width, row.height, 3);
    std::vector<uint8_t> bytes = f.semi_planar(true);
    FV_IMAGE_YUV420SP spi = fvtest::sp_image(bytes, f.width, f.height, true);
    FV_IMAGE_YUV420 pli = fvtest::planar_image(f);
    // Seven x, y pairs with no coordinate above 24: they fit inside the smallest frame of the
    // table, so the face passes unless a row changes it.
    FV_FACEINFO face = fvtest::points({4, 10, 8, 10, 20, 10, 24, 10, 16, 16, 12, 24, 20, 24});
    Feature feature(FV_FEATURE_LENGTH, 77);
    FV_HANDLE h = handle.get();
    // This holds the address of pli or spi, so the edits made to those structs below still reach
    // the call.
    const void* image = row.planar ? static_cast<const void*>(&pli) : static_cast<const void*>(&spi);
    const FV_FACEINFO* fp = &face;
    short* out = feature.data();
    switch (row.field) {
      case kNullHandle: h = nullptr; break;
      case kNullImage: image = nullptr; break;
      case kNullFace: fp = nullptr; break;
      case kNullFeature: out = nullptr; break;
      case kNullUv: spi.uvData = nullptr; break;
      case kNullU: pli.uData = nullptr; break;
      case kNullV: pli.vData = nullptr; break;
      case kYStride: pli.yStride = row.width - 1; break;
      // 32 / 2 - 2 gives 14. The check wants at least (16 - 1) * step + 1, which is 16 for a step
      // of 1 and more for larger ones, so no positive step lets this row through.
      case kUvStride: pli.uvStride = row.width / 2 - 2; break;
      // A step of 0 would lower the stride bound to 15 * 0 + 1 = 1, so the separate condition on
      // the step has to refuse it.
      case kUvStep: pli.uvPixelStep = 0; break;
      case kPoint: face.y6 = 16384; break;
      // The first four points coincide at (8, 10). They are within the coordinate range, so
      // checkFaceInfo lets them by and the refusal comes from deeper, in affineCropFaceImage:
      // three reports instead of two.
      case kSameEyes: face = fvtest::points({8, 10, 8, 10, 8, 10, 8, 10, 16, 16, 12, 24, 20, 24}); break;
      case kNone: break;
    }
    StderrCapture err;
    const int code = row.planar
        ? FvExtractFeature_YUV420(h, static_cast<const FV_IMAGE_YUV420*>(image), fp, out)
        : FvExtractFeature_YUV420SP(h, static_cast<const FV_IMAGE_YUV420SP*>(image), fp, out);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(fvtest::reports(err.text()), row.chain) << err.text();
    // A refused call must leave the caller's buffer untouched, still full of 77, even when it
    // fails as late as the crop.
    if (row.code != 0) {
      EXPECT_TRUE(std::all_of(feature.begin(), feature.end(), [](short v) { return v == 77; }));
    }
  }
}

// The sum is kept in double: one square can reach 2^30, so two of them could already overflow an
// int. Values 3 and 4 give 5.
float norm_of(const Feature& f) {
  double s = 0;
  for (short v : f) s += double(v) * v;
  return float(std::sqrt(s));
}

TEST(FaceVerifyLayouts, OneFrameInEveryLayoutGivesOneFeature) {
  Handle handle;
  YuvFrame f = YuvFrame::texture(256, 224, 21);
  const FV_FACEINFO face = fvtest::upright_face(7, 5);
  Feature nv21, nv12(FV_FEATURE_LENGTH), i420(FV_FEATURE_LENGTH), strided(FV_FEATURE_LENGTH);
  ASSERT_EQ(fvtest::extract_nv21(handle.get(), f, face, &nv21), FACE_OK);
  // Four all-zero features would also be equal, so the comparisons below mean something only if
  // this one is not zero.
  EXPECT_GT(norm_of(nv21), 0.0f);
  std::vector<uint8_t> b12 = f.semi_planar(false);
  FV_IMAGE_YUV420SP sp12 = fvtest::sp_image(b12, f.width, f.height, false);
  ASSERT_EQ(FvExtractFeature_YUV420SP(handle.get(), &sp12, &face, nv12.data()), FACE_OK);
  FV_IMAGE_YUV420 pl = fvtest::planar_image(f);
  ASSERT_EQ(FvExtractFeature_YUV420(handle.get(), &pl, &face, i420.data()), FACE_OK);
  std::vector<uint8_t> b21 = f.semi_planar(true);
  uint8_t* uv = b21.data() + f.y.size();
  // V comes first in each pair of this buffer, so U starts at uv + 1 and V at uv, both with a step
  // of 2. The stride of 256 meets the planar check, which asks for (128 - 1) * 2 + 1 = 255.
  FV_IMAGE_YUV420 three{b21.data(), uv + 1, uv, f.width, f.height, f.width, f.width, 2};
  ASSERT_EQ(FvExtractFeature_YUV420(handle.get(), &three, &face, strided.data()), FACE_OK);
  EXPECT_EQ(nv12, nv21);
  EXPECT_EQ(i420, nv21);
  EXPECT_EQ(strided, nv21);
}

TEST(FaceVerifyLayouts, OddSizesAndFrameSizeChangesOnOneHandle) {
  Handle reused, fresh;
  YuvFrame odd = YuvFrame::gradient(641, 481);
  Feature f;
  EXPECT_EQ(fvtest::extract_nv21(reused.get(), odd, fvtest::upright_face(200, 100), &f), FACE_OK);
  // The large frame goes first, so that anything the reused handle kept from it would show in the
  // small frame's feature when compared with that of a fresh handle.
  YuvFrame big = YuvFrame::texture(1920, 1080, 5), small = YuvFrame::texture(640, 480, 6);
  Feature first, second, expected;
  ASSERT_EQ(fvtest::extract_nv21(reused.get(), big, fvtest::upright_face(900, 400), &first), FACE_OK);
  ASSERT_EQ(fvtest::extract_nv21(reused.get(), small, fvtest::upright_face(100, 50), &second), FACE_OK);
  ASSERT_EQ(fvtest::extract_nv21(fresh.get(), small, fvtest::upright_face(100, 50), &expected), FACE_OK);
  EXPECT_EQ(second, expected);
  // Guards against a pass by constant output: the two frames must give different features.
  EXPECT_NE(first, second);
}

TEST(FaceVerifySimilarity, CosineOfTwoFeatures) {
  Handle handle;
  YuvFrame f = YuvFrame::texture(192, 192, 9);
  Feature a;
  ASSERT_EQ(fvtest::extract_nv21(handle.get(), f, fvtest::upright_face(), &a), FACE_OK);
  Feature neg(a), zero(FV_FEATURE_LENGTH, 0);
  for (short& v : neg) v = static_cast<short>(-v);
  EXPECT_NEAR(FvComputeSimilarity(a.data(), a.data()), 1.0f, 1e-6f);
  EXPECT_NEAR(FvComputeSimilarity(a.data(), neg.data()), -1.0f, 1e-6f);
  StderrCapture err;
  // A zero vector has no direction, so the cosine is undefined and 0 is returned without a report.
  // A null argument also returns 0 but does report, which is why the captured text is checked
  // between the two.
  EXPECT_EQ(FvComputeSimilarity(a.data(), zero.data()), 0.0f);
  EXPECT_EQ(FvComputeSimilarity(zero.data(), zero.data()), 0.0f);
  EXPECT_TRUE(err.text().empty());
  EXPECT_EQ(FvComputeSimilarity(nullptr, a.data()), 0.0f);
  EXPECT_EQ(fvtest::reports(err.text()),
            (std::vector<Report>{{-1, "Assertion: (a != NULL) && (b != NULL) failed", "FvComputeSimilarity"}}));
  // A hand-made pair: (3, 4, 0...) against (4, 3, 0...) is 24 / 25.
  Feature x(FV_FEATURE_LENGTH, 0), y(FV_FEATURE_LENGTH, 0);
  // The dot product is 3 * 4 + 4 * 3 = 24 and both lengths are 5, hence the divisor 25.
  x[0] = 3, x[1] = 4, y[0] = 4, y[1] = 3;
  EXPECT_FLOAT_EQ(FvComputeSimilarity(x.data(), y.data()), 24.0f / 25.0f);
}

}  // namespace
