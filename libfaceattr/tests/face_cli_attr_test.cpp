/*
 * Runs the attr command of face_cli as a child process and checks its exit code, standard output,
 * standard error and device log. A single rendered face serves both tests: as PGM bytes for the
 * tool, and as raw pixels with landmarks for a direct library call. The first test makes that call
 * itself and expects the tool to print the same four scores. The second gives the tool bad
 * arguments, a missing file and input that the library refuses, and expects an error message with
 * nothing on standard output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfaceattr/include/face_attr.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::TempDir;

// pgm and px hold the same pixels, so the tool and the direct call work on identical input.
struct Face {
  std::string pgm;
  std::vector<uint8_t> px;
  int width = 0, height = 0;
  FAR_FACEINFO landmarks{};
};

// A frontal held-out render and its first seven landmarks, rounded; drawn
// once.
const Face& renderedFace() {
  // The static is filled on the first call, so the reference returned stays valid for the whole
  // run and later tests skip the render.
  static const Face face = [] {
    facesynth::RenderRequest request;
    request.variation = facesynth::Variation::kMild;
    request.yaw = 0;
    const facesynth::Rendered r =
        facesynth::render_crop(facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 3), 5, 256, request);
    const facesynth::GreyImage grey = facesynth::luma(r.image);
    Face f;
    f.width = grey.width;
    f.height = grey.height;
    f.px = grey.pixels;
    // Binary PGM: a text header with 255 as the largest value, then one byte per pixel. The
    // iterator pair copies zero bytes too, where a C string would end at the first.
    f.pgm = "P5\n" + std::to_string(grey.width) + " " + std::to_string(grey.height) + "\n255\n" +
            std::string(grey.pixels.begin(), grey.pixels.end());
    const auto& p = r.faces.at(0).labels.points;
    // The points lie as x, y pairs, so point i is at 2i and 2i + 1. Rounding here, once, gives the
    // tool and the library the same whole numbers.
    for (size_t i = 0; i < 7; ++i) {
      f.landmarks.landmarks[i] = {static_cast<int32_t>(std::lround(p[2 * i])),
                                  static_cast<int32_t>(std::lround(p[2 * i + 1]))};
    }
    return f;
  }();
  return face;
}

// Each number brings its own leading space, so the result can be appended straight to a path.
std::string pointArgs(const FAR_FACEINFO& face) {
  std::string s;
  for (const FAR_POINT& p : face.landmarks) s += " " + std::to_string(p.x) + " " + std::to_string(p.y);
  return s;
}

// Runs face_cli with the Android log in a file; out gets standard output,
// err standard error.
int faceCli(const std::string& args, const TempDir& dir, std::string* out, std::string* err) {
  const std::string errFile = dir / "stderr.txt";
  out->clear();
  // The shell is there for the 2> redirection. It also splits args at spaces, so the paths in them
  // must contain none.
  const int rc = testing_support::run({"/bin/sh", "-c", std::string(FACE_CLI) + " " + args + " 2>" + errFile},
                                      {{"DEVICE_LOG", dir / "device.log"}}, out);
  *err = testing_support::read_file(errFile);
  return rc;
}

// The tool must hand the library the picture and the points as given: its
// line equals the scores of the same call made here.
TEST(FaceCliAttr, ScoresMatchTheLibrary) {
  TempDir dir;
  const Face& f = renderedFace();
  ASSERT_TRUE(testing_support::write_file(dir / "face.pgm", f.pgm));

  FAR_RECOGNIZER h = nullptr;
  ASSERT_EQ(FarCreateRecognizerHandle(&h), 0);
  const FAR_IMAGE im{const_cast<unsigned char*>(f.px.data()), f.width, f.height, f.width};
  const FAR_OPTION all{1, 1, 1, 1};
  FAR_ATTRIBUTE a{};
  ASSERT_EQ(FarRecognize(h, &im, &f.landmarks, &all, &a), 0);
  FarDeleteRecognizerHandle(&h);
  char expected[128];
  std::snprintf(expected, sizeof expected, "smile %d eyeClose %d infant %d gender %d\n", a.smile, a.eyeClose, a.infant,
                a.gender);

  std::string out, err;
  ASSERT_EQ(faceCli("attr " + (dir / "face.pgm") + pointArgs(f.landmarks), dir, &out, &err), 0) << err;
  EXPECT_EQ(out, expected);
  EXPECT_EQ(err, "");
  const std::string log = testing_support::read_file(dir / "device.log");
  for (const char* line : {"TULK FAR version", "Occlusion Score is", "Smile score is", "Eye close score is",
                           "Infant score is", "Gender score is"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing from\n" << log;
  }
}

TEST(FaceCliAttr, Failures) {
  TempDir dir;
  const Face& f = renderedFace();
  ASSERT_TRUE(testing_support::write_file(dir / "face.pgm", f.pgm));
  // 19 x 40 misses the minimum of 20 in width only, so the height cannot be what trips the
  // assertion.
  ASSERT_TRUE(testing_support::write_file(dir / "tiny.pgm", "P5\n19 40\n255\n" + std::string(19 * 40, '\x40')));
  const std::string points = pointArgs(f.landmarks);
  FAR_FACEINFO sameEyes = f.landmarks;
  // With all seven points in one place the eyes have no distance between them, which the last case
  // needs.
  for (FAR_POINT& p : sameEyes.landmarks) p = f.landmarks.landmarks[0];
  const std::string image = dir / "face.pgm";

  struct Case {
    std::string args;
    int rc;
    std::string err;  // a part of standard error
  };
  // Bad arguments and unreadable files give 2, a refusal by the library 1. Landmarks count from 0,
  // so the 13th and 14th numbers are landmark 6; 99999999999 does not fit in 32 bits.
  const Case cases[] = {
      {"attr", 2, "attr needs an IMAGE"},
      {"attr " + image + " 1 2 3", 2, "attr needs an IMAGE"},
      {"attr " + image + points + " 7", 2, "attr needs an IMAGE"},
      {"attr " + image + " 1 2 3 4 5 6 7 8 9 10 11 12 13 x", 2, "landmark 6 is not two whole numbers"},
      {"attr " + image + " 1 2 3 4 5 6 7 8 9 10 11 12 13 99999999999", 2, "landmark 6"},
      {"attr " + (dir / "missing.pgm") + points, 2, (dir / "missing.pgm") + ": No such file or directory"},
      {"attr " + (dir / "tiny.pgm") + points, 1, "Assertion: i_image->width >= 20 && i_image->height >= 20 failed"},
      {"attr " + image + pointArgs(sameEyes), 1, "Assertion: de > 0 failed"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(faceCli(c.args, dir, &out, &err), c.rc) << c.args;
    EXPECT_EQ(out, "") << c.args;
    EXPECT_NE(err.find(c.err), std::string::npos) << c.args << ": " << err;
  }
}

}  // namespace
