/*
 * Checks the detector library at its outer boundary: the symbols it exports, the version and
 * default options it reports, and the options and images it accepts. The two bounds tests are
 * tables of near-miss and just-valid inputs, each run with stderr captured. A refusal must return
 * -1 and print a report naming the source line of the failed check. The tables therefore hold line
 * numbers of tulkfdapi, and moving lines there means updating them here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/src/tulkfdapi.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::StderrCapture;

// Compares whole sets, so an extra exported symbol fails the test just as a missing one does.
TEST(FaceDetectExports, OnlyTheInterfaceTheErrorReportAndTheSevenPointAlignment) {
  EXPECT_EQ(testing_support::exported_symbols(FD_LIBRARY),
            (std::set<std::string>{"FdGetVersion", "FdInitOption", "FdCreateDetector", "FdDeleteDetector",
                                   "FdDetectFace", "FdDetectFaceExt", "FdClearFace", "FdGetFaceCount",
                                   "FdGetFaceInfo", "fdError", "FA_FaGetVersion", "FA_FaCreateAlignHandle",
                                   "FA_FaDeleteAlignHandle", "FA_FaFaceAlign", "FA_FaFaceTrack"}));
}

TEST(FaceDetectCalls, VersionDefaultsAndErrorReport) {
  EXPECT_STREQ(FdGetVersion(), "1, 7, 7, 13");
  FD_OPTION o;
  // Fills the struct with a pattern first, so that a field FdInitOption leaves unwritten shows up
  // as 0x5A5A5A5A and cannot pass for a default by luck.
  std::memset(&o, 0x5A, sizeof o);
  FdInitOption(&o);
  // Reads the options as 19 consecutive int32_t values starting at workMode. The expected list is
  // thus in declaration order, and inserting or reordering a field shifts it.
  const int32_t* f = &o.workMode;
  EXPECT_EQ(std::vector<int32_t>(f, f + 19),
            (std::vector<int32_t>{0, 1, 1024, 20, 8192, 1, 2, 2, 2, 5, 0, 5, 5, 3, 2, 5, 4, 100, 1}));
  // A null option must be tolerated; the test passes this step simply by the call returning.
  FdInitOption(nullptr);
  StderrCapture err;
  // Three null texts go in: the description and the function get a substitute wording, while the
  // file part is left empty, giving ", (5)".
  fdError(-1, nullptr, nullptr, nullptr, 5);
  EXPECT_EQ(err.text(), "ERROR: code=-1 (no description)\n\tin function <unknown>, (5)\n");
}

TEST(FaceDetectCalls, OptionBounds) {
  struct Case {
    const char* name;
    void (*change)(FD_OPTION&);
    // Otherwise the line that checkOption must name in its report.
    int line;  // 0: accepted
  };
  // Rows that break two rules pin the order of the checks: density 2 with minimum size 19 must
  // report 73, not 74, and hold 11 with retry 1 must report 85, not 87. The pair 100 and 50 is in
  // range value by value, so only the comparison at 75 can refuse it.
  const Case cases[] = {
      {"threadNum 0", [](FD_OPTION& o) { o.threadNum = 0; }, 71},
      {"threadNum 5", [](FD_OPTION& o) { o.threadNum = 5; }, 71},
      {"maxFaceNum 0", [](FD_OPTION& o) { o.maxFaceNum = 0; }, 72},
      {"maxFaceNum 1025", [](FD_OPTION& o) { o.maxFaceNum = 1025; }, 72},
      {"detectDensity 2", [](FD_OPTION& o) { o.detectDensity = 2; }, 73},
      {"detectDensity 2, minFaceSize 19", [](FD_OPTION& o) { o.detectDensity = 2, o.minFaceSize = 19; }, 73},
      {"detectDensity 10", [](FD_OPTION& o) { o.detectDensity = 10; }, 73},
      {"minFaceSize 19", [](FD_OPTION& o) { o.minFaceSize = 19; }, 74},
      {"minFaceSize -5", [](FD_OPTION& o) { o.minFaceSize = -5; }, 74},
      {"maxFaceSize -5", [](FD_OPTION& o) { o.maxFaceSize = -5; }, 74},
      {"maxFaceSize 8193", [](FD_OPTION& o) { o.maxFaceSize = 8193; }, 74},
      {"min 100 max 50", [](FD_OPTION& o) { o.minFaceSize = 100, o.maxFaceSize = 50; }, 75},
      {"directions 0", [](FD_OPTION& o) { o.directions = 0; }, 76},
      {"directions 16", [](FD_OPTION& o) { o.directions = 16; }, 76},
      {"angleFrontal 3", [](FD_OPTION& o) { o.angleFrontal = 3; }, 77},
      {"angleHalfProfile 3", [](FD_OPTION& o) { o.angleHalfProfile = 3; }, 78},
      {"angleFullProfile 3", [](FD_OPTION& o) { o.angleFullProfile = 3; }, 79},
      {"angleFrontal -1", [](FD_OPTION& o) { o.angleFrontal = -1; }, 77},
      {"scoreThreshold 1001", [](FD_OPTION& o) { o.scoreThreshold = 1001; }, 80},
      {"detectInterval 51", [](FD_OPTION& o) { o.detectInterval = 51; }, 83},
      {"trackDensity 11", [](FD_OPTION& o) { o.trackDensity = 11; }, 84},
      {"lostHoldCount 11", [](FD_OPTION& o) { o.lostHoldCount = 11; }, 85},
      {"lostHoldCount 11 retry 1", [](FD_OPTION& o) { o.lostHoldCount = 11, o.lostRetryCount = 1; }, 85},
      {"lostRetryCount 11", [](FD_OPTION& o) { o.lostRetryCount = 11; }, 86},
      {"retry 1 hold 2", [](FD_OPTION& o) { o.lostRetryCount = 1, o.lostHoldCount = 2; }, 87},
      {"holdPositionRate 21", [](FD_OPTION& o) { o.holdPositionRate = 21; }, 88},
      {"holdSizeRate 31", [](FD_OPTION& o) { o.holdSizeRate = 31; }, 89},
      {"swapFaceRate 301", [](FD_OPTION& o) { o.swapFaceRate = 301; }, 90},
      {"guessFaceDirection 2", [](FD_OPTION& o) { o.guessFaceDirection = 2; }, 91},
      {"workMode 2", [](FD_OPTION& o) { o.workMode = 2; }, 70},
      {"defaults", [](FD_OPTION&) {}, 0},
      {"threadNum 4", [](FD_OPTION& o) { o.threadNum = 4; }, 0},
      {"maxFaceNum 1024, maxFaceSize 8192", [](FD_OPTION& o) { o.maxFaceNum = 1024, o.maxFaceSize = 8192; }, 0},
      {"detectDensity 9", [](FD_OPTION& o) { o.detectDensity = 9; }, 0},
      {"trackDensity 10", [](FD_OPTION& o) { o.trackDensity = 10; }, 0},
      {"directions 15", [](FD_OPTION& o) { o.directions = 15; }, 0},
      {"scoreThreshold 1000", [](FD_OPTION& o) { o.scoreThreshold = 1000; }, 0},
      {"detectInterval 50", [](FD_OPTION& o) { o.detectInterval = 50; }, 0},
      {"lost counts 10", [](FD_OPTION& o) { o.lostRetryCount = 10, o.lostHoldCount = 10; }, 0},
      {"swapFaceRate 300", [](FD_OPTION& o) { o.swapFaceRate = 300; }, 0},
      {"upper bounds",
       [](FD_OPTION& o) {
         o.threadNum = 4, o.maxFaceNum = 1024, o.detectDensity = 9, o.trackDensity = 10;
         // Equal minimum and maximum sizes must be accepted, here at 8192 and in the lower row at
         // 20.
         o.minFaceSize = 8192, o.maxFaceSize = 8192, o.directions = 15, o.scoreThreshold = 1000;
         o.detectInterval = 50, o.lostRetryCount = 10, o.lostHoldCount = 10, o.swapFaceRate = 300;
         o.holdPositionRate = 20, o.holdSizeRate = 30, o.guessFaceDirection = 0;
       },
       0},
      {"lower bounds",
       [](FD_OPTION& o) {
         o.threadNum = 1, o.maxFaceNum = 1, o.detectDensity = 3, o.trackDensity = 3, o.minFaceSize = 20;
         o.maxFaceSize = 20, o.angleFrontal = 0, o.angleHalfProfile = 0, o.angleFullProfile = 0;
         o.lostRetryCount = 0, o.lostHoldCount = 0, o.detectInterval = 0, o.swapFaceRate = 0;
       },
       0},
  };
  // FdCreateDetector adds its own report after that of the failed check, so every refusal ends
  // with this line.
  const std::string created = "\tin function FdCreateDetector, libfacedetect/src/tulkfdapi(133)\n";
  for (const Case& c : cases) {
    FD_OPTION o;
    FdInitOption(&o);
    c.change(o);
    // Starts from a non-null value that is no detector, so that a null handle after a refusal
    // proves FdCreateDetector cleared it.
    FD_DETECTOR h = reinterpret_cast<FD_DETECTOR>(&o);
    StderrCapture err;
    const int rc = FdCreateDetector(&h, &o);
    // Taken before the detector is deleted, so only what creation printed is compared.
    const std::string text = err.text();
    if (c.line == 0) {
      EXPECT_EQ(rc, 0) << c.name;
      EXPECT_EQ(text, "") << c.name;
      EXPECT_NE(h, nullptr) << c.name;
      // Takes the address of the handle because it also resets it to null, which the next line
      // checks.
      FdDeleteDetector(&h);
      EXPECT_EQ(h, nullptr);
      continue;
    }
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_EQ(h, nullptr) << c.name;
    const std::string check = "\tin function checkOption, libfacedetect/src/tulkfdapi(" + std::to_string(c.line) + ")\n";
    const size_t first = text.find(check);
    // Must stop the test here: with npos the offset computed below would wrap around and compare
    // the wrong part of the text.
    ASSERT_NE(first, std::string::npos) << c.name << ": " << text;
    // Everything after the check's line must be the outer report and nothing else, which rules out
    // a second failed check being printed.
    EXPECT_EQ(text.substr(first + check.size()), "ERROR: code=-1 (Inner function failed.)\n" + created) << c.name;
    // Searches backwards from the check's line for the nearest report header. Finding it at 0
    // means no other report was printed earlier.
    EXPECT_EQ(text.rfind("ERROR: code=", first), 0u) << c.name << ": the check's report comes first";
  }
  // The table skips the condition's wording, so one refusal is compared in full, from the
  // assertion text to the outer report.
  FD_OPTION o;
  FdInitOption(&o);
  o.minFaceSize = -5;
  FD_DETECTOR h = nullptr;
  StderrCapture err;
  EXPECT_EQ(FdCreateDetector(&h, &o), -1);
  EXPECT_EQ(err.text(),
            "ERROR: code=-1 (Assertion: i_opt->minFaceSize >= 20 && i_opt->maxFaceSize <= 8192 failed)\n"
            "\tin function checkOption, libfacedetect/src/tulkfdapi(74)\n"
            "ERROR: code=-1 (Inner function failed.)\n" + created);
}

TEST(FaceDetectCalls, ImageBounds) {
  // One byte stands behind sizes up to 8192 x 8192. This works only as long as checkImage tests
  // the pointer and reads no pixels.
  unsigned char px[1];
  struct Case {
    unsigned char* data;
    int w, h, step;
    int line;
    // The condition as spelled in the report, so rewording the assertion changes the expected
    // text.
    const char* condition;
  };
  // Each refused row breaks a single condition: width 8193 comes with step 8193, so the step rule
  // still holds. The two accepted rows are the smallest and largest square, both with step equal
  // to width.
  const Case cases[] = {
      {px, 63, 64, 64, 107, "i_image->width >= 64 && i_image->height >= 64"},
      {px, 64, 63, 64, 107, "i_image->width >= 64 && i_image->height >= 64"},
      {px, 8193, 100, 8193, 108, "i_image->width <= 8192 && i_image->height <= 8192"},
      {px, 100, 8193, 100, 108, "i_image->width <= 8192 && i_image->height <= 8192"},
      {px, 100, 100, 99, 109, "i_image->width <= i_image->step"},
      {nullptr, 100, 100, 100, 110, "i_image->data != NULL"},
      {px, 64, 64, 64, 0, ""},
      {px, 8192, 8192, 8192, 0, ""},
  };
  for (const Case& c : cases) {
    FD_IMAGE im{c.data, c.w, c.h, c.step};
    StderrCapture err;
    // Called directly and not through a detector, so the report has no outer part and can be
    // compared whole.
    const int rc = fd::checkImage(&im);
    if (c.line == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(err.text(), "");
      continue;
    }
    EXPECT_EQ(rc, -1) << c.w << "x" << c.h;
    EXPECT_EQ(err.text(), std::string("ERROR: code=-1 (Assertion: ") + c.condition +
                              " failed)\n\tin function checkImage, libfacedetect/src/tulkfdapi(" +
                              std::to_string(c.line) + ")\n");
  }
}

}  // namespace
