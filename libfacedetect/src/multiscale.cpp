/*
 * Picks the scan driver by the detector's thread count, after showing the parameters to the
 * observer if one is set, and reports a failure under the line of the driver that ran. The
 * observer and its context are two globals that the setter writes and each detection reads.
 */
#include "libfacedetect/src/multiscale.h"

#include "libfacedetect/src/multithread.h"
#include "libfacedetect/src/report.h"

namespace fd {
namespace {

constexpr const char* kModule = "libfacedetect/src/detector";
constexpr int kLineSingleThread = 838;
constexpr int kLineMultiThread = 842;

void (*g_observer)(const DetectParam& param, void* context) = nullptr;
void* g_observerContext = nullptr;

}  // namespace

int Detector_detectMultiScale(Detector* d, const Image* image, const DetectParam* param) {
  if (g_observer != nullptr) g_observer(*param, g_observerContext);
  // A count of 0 or less also goes to the single-thread driver, which uses neither pool nor
  // sub-detectors.
  const bool single = d->option.threadNum <= 1;
  const int rc = single ? Detector_singleThread(d, image, param) : Detector_multiThread(d, image, param);
  if (rc != FACE_OK) {
    return report(rc, "Detector_detectMultiScale", kInnerFailed, kModule, single ? kLineSingleThread : kLineMultiThread);
  }
  return FACE_OK;
}

// The tests' seam, declared for them in test_seams.h; they reach it through
// the link.
namespace seam {

void setDetectParamObserver(void (*observer)(const DetectParam& param, void* context), void* context) {
  g_observer = observer;
  g_observerContext = context;
}

}  // namespace seam

}  // namespace fd
