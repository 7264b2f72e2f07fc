/*
 * Gives callers a plain C interface to the face detector. A call tests its pointers, then the
 * option record or the image where it takes one, and after that casts the handle to fd::Detector
 * and hands the work on. A code from an inner check is reported again at this level, so the
 * messages read as a call chain from the innermost outward. The detector behind the handle is the
 * one piece of state between calls: it is created from a checked option, run on images, asked for
 * its faces and finally deleted.
 */
#include "libfacedetect/src/tulkfdapi.h"

#include <cstdint>

#include "libfacedetect/src/detector.h"
#include "libfacedetect/src/report.h"

namespace fd {
namespace {

// Stands before the bracketed number in a report, as in libfacedetect/src/tulkfdapi(129) for a
// null handle pointer at creation. The numbers are constants, so moving code in this file does not
// change what a report says.
constexpr const char* kModule = "libfacedetect/src/tulkfdapi";
// Lines of the interface's own reports.
constexpr int kLineCreateNullHandle = 129;
constexpr int kLineCreateNullOption = 132;
constexpr int kLineCreateOption = 133;
constexpr int kLineCreateDetector = 135;
constexpr int kLineDetectNull = 166;
constexpr int kLineDetectImage = 167;
constexpr int kLineDetect = 175;
constexpr int kLineClearNull = 192;
constexpr int kLineExtNull = 247;
constexpr int kLineExtImage = 248;
constexpr int kLineExt = 256;
// Shared by both null checks of FdGetFaceInfo; the message text tells them apart.
constexpr int kLineInfoNull = 231;
constexpr int kLineInfo = 232;

// Every bound is compared on the value taken as unsigned, so a negative
// value is always refused.
bool within(int32_t v, uint32_t lo, uint32_t hi) {
  // As unsigned, -1 becomes 4294967295 and fails an upper bound such as 1024, even where lo is 0.
  const auto u = static_cast<uint32_t>(v);
  return u >= lo && u <= hi;
}

// One bound on the option: passes returns true when it is kept, otherwise message and line go
// unchanged into the report. A lambda used here must capture nothing, or it does not convert to
// this plain function pointer.
struct OptionCheck {
  bool (*passes)(const FD_OPTION&);
  const char* message;
  int line;
};

// The order decides which bound is reported when several are broken. The rows that compare two
// fields stand after the rows that bound those fields singly.
const OptionCheck kOptionChecks[] = {
    {[](const FD_OPTION& o) { return within(o.workMode, 0, 1); },
     "Assertion: i_opt->workMode == FD_WORKMODE_STILL || i_opt->workMode == FD_WORKMODE_MOVIE failed", 70},
    {[](const FD_OPTION& o) { return within(o.threadNum, 1, C_MAX_THREAD_NUM); },
     "Assertion: i_opt->threadNum > 0 && i_opt->threadNum <= C_MAX_THREAD_NUM failed", 71},
    {[](const FD_OPTION& o) { return within(o.maxFaceNum, 1, 1024); },
     "Assertion: i_opt->maxFaceNum > 0 && i_opt->maxFaceNum <= 1024 failed", 72},
    {[](const FD_OPTION& o) { return within(o.detectDensity, 3, 9); },
     "Assertion: i_opt->detectDensity >= 3 && i_opt->detectDensity < 10 failed", 73},
    // The smallest size is compared signed and the largest unsigned, so a
    // negative value of either fails here.
    {[](const FD_OPTION& o) { return o.minFaceSize >= 20 && static_cast<uint32_t>(o.maxFaceSize) <= 8192u; },
     "Assertion: i_opt->minFaceSize >= 20 && i_opt->maxFaceSize <= 8192 failed", 74},
    {[](const FD_OPTION& o) { return static_cast<uint32_t>(o.minFaceSize) <= static_cast<uint32_t>(o.maxFaceSize); },
     "Assertion: i_opt->minFaceSize <= i_opt->maxFaceSize failed", 75},
    {[](const FD_OPTION& o) { return within(o.directions, 1, FD_DIRECTION_ALL); },
     "Assertion: i_opt->directions > 0 && i_opt->directions <= FD_DIRECTION_ALL failed", 76},
    {[](const FD_OPTION& o) { return within(o.angleFrontal, FD_ANGLE_NONE, FD_ANGLE_RANGE_90); },
     "Assertion: i_opt->angleFrontal >= FD_ANGLE_NONE && i_opt->angleFrontal <= FD_ANGLE_RANGE_90 failed", 77},
    {[](const FD_OPTION& o) { return within(o.angleHalfProfile, FD_ANGLE_NONE, FD_ANGLE_RANGE_90); },
     "Assertion: i_opt->angleHalfProfile >= FD_ANGLE_NONE && i_opt->angleHalfProfile <= FD_ANGLE_RANGE_90 failed",
     78},
    {[](const FD_OPTION& o) { return within(o.angleFullProfile, FD_ANGLE_NONE, FD_ANGLE_RANGE_90); },
     "Assertion: i_opt->angleFullProfile >= FD_ANGLE_NONE && i_opt->angleFullProfile <= FD_ANGLE_RANGE_90 failed",
     79},
    {[](const FD_OPTION& o) { return within(o.scoreThreshold, 0, 1000); },
     "Assertion: i_opt->scoreThreshold >= 0 && i_opt->scoreThreshold <= 1000 failed", 80},
    {[](const FD_OPTION& o) { return within(o.detectInterval, 0, 50); },
     "Assertion: i_opt->detectInterval >= 0 && i_opt->detectInterval <= 50 failed", 83},
    {[](const FD_OPTION& o) { return within(o.trackDensity, 3, 10); },
     "Assertion: i_opt->trackDensity >= 3 && i_opt->trackDensity <= 10 failed", 84},
    {[](const FD_OPTION& o) { return within(o.lostHoldCount, 0, 10); },
     "Assertion: i_opt->lostHoldCount >= 0 && i_opt->lostHoldCount <= 10 failed", 85},
    {[](const FD_OPTION& o) { return within(o.lostRetryCount, 0, 10); },
     "Assertion: i_opt->lostRetryCount >= 0 && i_opt->lostRetryCount <= 10 failed", 86},
    {[](const FD_OPTION& o) {
       // Both counts have passed 0 to 10 by now, so unsigned and signed comparison agree: retry 2
       // with hold 3 is refused, 3 with 3 accepted.
       return static_cast<uint32_t>(o.lostRetryCount) >= static_cast<uint32_t>(o.lostHoldCount);
     },
     "Assertion: i_opt->lostRetryCount >= i_opt->lostHoldCount failed", 87},
    {[](const FD_OPTION& o) { return within(o.holdPositionRate, 0, 20); },
     "Assertion: i_opt->holdPositionRate >= 0 && i_opt->holdPositionRate <= 20 failed", 88},
    {[](const FD_OPTION& o) { return within(o.holdSizeRate, 0, 30); },
     "Assertion: i_opt->holdSizeRate >= 0 && i_opt->holdSizeRate <= 30 failed", 89},
    {[](const FD_OPTION& o) { return within(o.swapFaceRate, 0, 300); },
     "Assertion: i_opt->swapFaceRate >= 0 && i_opt->swapFaceRate <= 300 failed", 90},
    {[](const FD_OPTION& o) { return within(o.guessFaceDirection, 0, 1); },
     "Assertion: i_opt->guessFaceDirection == 0 || i_opt->guessFaceDirection == 1 failed", 91},
};

}  // namespace

// Walks the table from the top and returns at the first broken bound. The pointer is read without
// a null test, which FdCreateDetector makes beforehand.
int checkOption(const FD_OPTION* i_opt) {
  for (const OptionCheck& c : kOptionChecks) {
    if (!c.passes(*i_opt)) return report(FACE_ERR_FAILED, "checkOption", c.message, kModule, c.line);
  }
  return FACE_OK;
}

// Stops at the first broken bound, so an image with both a bad size and null data is reported for
// its size. The pointer must not be null; both detection calls test it first.
int checkImage(const FD_IMAGE* i_image) {
  if (!(i_image->width >= 64 && i_image->height >= 64)) {
    return report(FACE_ERR_FAILED, "checkImage", "Assertion: i_image->width >= 64 && i_image->height >= 64 failed",
                  kModule, 107);
  }
  if (!(i_image->width <= 8192 && i_image->height <= 8192)) {
    return report(FACE_ERR_FAILED, "checkImage",
                  "Assertion: i_image->width <= 8192 && i_image->height <= 8192 failed", kModule, 108);
  }
  // The step is the distance between row starts, so one below the width would make rows overlap.
  if (!(i_image->width <= i_image->step)) {
    return report(FACE_ERR_FAILED, "checkImage", "Assertion: i_image->width <= i_image->step failed", kModule, 109);
  }
  if (i_image->data == nullptr) {
    return report(FACE_ERR_FAILED, "checkImage", "Assertion: i_image->data != NULL failed", kModule, 110);
  }
  return FACE_OK;
}

}  // namespace fd

using fd::kInnerFailed;
using fd::kModule;
using fd::report;

extern "C" {

// Points at a string literal, so it stays valid for the whole program and the caller must not free
// it.
const char* FdGetVersion(void) { return "1, 7, 7, 13"; }

// The braces fill the fields in the order the record declares them, so reordering fields there
// changes what these values mean. A null option is ignored without a report.
void FdInitOption(FD_OPTION* option) {
  if (option == nullptr) return;
  *option = FD_OPTION{0, 1, 1024, 20, 8192, 1, 2, 2, 2, 5, 0, 5, 5, 3, 2, 5, 4, 100, 1};
}

// Once past the first test, a failure leaves *hDT null, because it is cleared at once and set at
// the very end. A handle already held there is overwritten, not released, so it has to be deleted
// beforehand.
int FdCreateDetector(FD_DETECTOR* hDT, const FD_OPTION* option) {
  if (hDT == nullptr) {
    return report(FACE_ERR_FAILED, "FdCreateDetector", "Assertion: hDT != NULL failed", kModule,
                  fd::kLineCreateNullHandle);
  }
  *hDT = nullptr;
  if (option == nullptr) {
    return report(FACE_ERR_FAILED, "FdCreateDetector", "Assertion: option != NULL failed", kModule,
                  fd::kLineCreateNullOption);
  }
  int rc = fd::checkOption(option);
  if (rc != FACE_OK) return report(rc, "FdCreateDetector", kInnerFailed, kModule, fd::kLineCreateOption);
  fd::Detector* d = nullptr;
  // Builds into a local pointer, so the caller gets no handle until creation has succeeded.
  rc = fd::Detector_create(&d, option, 1);
  if (rc != FACE_OK) {
    // A half-built detector would lead a caller that goes on to a missing
    // classifier or face array.
    fd::Detector_release(&d);
    // rc still holds the code of the failed creation, since the release does not touch it.
    return report(rc, "FdCreateDetector", kInnerFailed, kModule, fd::kLineCreateDetector);
  }
  *hDT = d;
  return FACE_OK;
}

// Takes the address of the handle so that it can be set to null, which makes a second call on the
// same variable do nothing.
void FdDeleteDetector(FD_DETECTOR* hDT) {
  if (hDT == nullptr || *hDT == nullptr) return;
  auto* d = static_cast<fd::Detector*>(*hDT);
  // The release wants the address of a typed pointer, so it works on a local copy and the caller's
  // handle is cleared separately.
  fd::Detector_release(&d);
  *hDT = nullptr;
}

int FdDetectFace(FD_DETECTOR hDT, const FD_IMAGE* grayImage) {
  if (hDT == nullptr || grayImage == nullptr) {
    return report(FACE_ERR_FAILED, "FdDetectFace", "Assertion: hDT != NULL && grayImage != NULL failed", kModule,
                  fd::kLineDetectNull);
  }
  int rc = fd::checkImage(grayImage);
  if (rc != FACE_OK) return report(rc, "FdDetectFace", kInnerFailed, kModule, fd::kLineDetectImage);
  fd::Image image;
  // Height comes before width in this call. The image refers to the caller's pixels without
  // copying them, so they must stay valid until detection returns.
  fd::Image_assign(&image, grayImage->data, grayImage->height, grayImage->width, grayImage->step);
  rc = fd::Detector_detectFace(static_cast<fd::Detector*>(hDT), &image);
  if (rc != FACE_OK) return report(rc, "FdDetectFace", kInnerFailed, kModule, fd::kLineDetect);
  return FACE_OK;
}

// Follows the path of FdDetectFace, with the smallest face size and the directions given to the
// detector as arguments of this call.
int FdDetectFaceExt(FD_DETECTOR hDT, const FD_IMAGE* grayImage, int minFaceSize, int directions) {
  if (hDT == nullptr || grayImage == nullptr) {
    return report(FACE_ERR_FAILED, "FdDetectFaceExt", "Assertion: hDT != NULL && grayImage != NULL failed", kModule,
                  fd::kLineExtNull);
  }
  int rc = fd::checkImage(grayImage);
  if (rc != FACE_OK) return report(rc, "FdDetectFaceExt", kInnerFailed, kModule, fd::kLineExtImage);
  fd::Image image;
  fd::Image_assign(&image, grayImage->data, grayImage->height, grayImage->width, grayImage->step);
  rc = fd::Detector_detectFaceExt(static_cast<fd::Detector*>(hDT), &image, minFaceSize, directions);
  if (rc != FACE_OK) return report(rc, "FdDetectFaceExt", kInnerFailed, kModule, fd::kLineExt);
  return FACE_OK;
}

// A null handle is the one error; nothing is read back from the clear call.
int FdClearFace(FD_DETECTOR hDT) {
  if (hDT == nullptr) {
    return report(FACE_ERR_FAILED, "FdClearFace", "Assertion: hDT != NULL failed", kModule, fd::kLineClearNull);
  }
  fd::Detector_clearFace(static_cast<fd::Detector*>(hDT));
  return FACE_OK;
}

// A null handle gives a negative code without a report, so test the result for below zero before
// using it as a count.
int FdGetFaceCount(FD_DETECTOR hDT) {
  if (hDT == nullptr) return FACE_ERR_FAILED;
  return fd::Detector_getFaceCount(static_cast<fd::Detector*>(hDT));
}

int FdGetFaceInfo(FD_DETECTOR hDT, int i_faceIndex, FD_FACEINFO* o_faceInfo) {
  if (hDT == nullptr) {
    return report(FACE_ERR_FAILED, "FdGetFaceInfo", "Assertion: hDT != NULL failed", kModule, fd::kLineInfoNull);
  }
  if (o_faceInfo == nullptr) {
    return report(FACE_ERR_FAILED, "FdGetFaceInfo", "Assertion: o_faceInfo != NULL failed", kModule,
                  fd::kLineInfoNull);
  }
  // The index is judged by the detector, and a code other than FACE_OK is reported and handed on.
  const int rc = fd::Detector_getFaceInfo(static_cast<fd::Detector*>(hDT), i_faceIndex, o_faceInfo);
  if (rc != FACE_OK) return report(rc, "FdGetFaceInfo", kInnerFailed, kModule, fd::kLineInfo);
  return FACE_OK;
}

}  // extern "C"
