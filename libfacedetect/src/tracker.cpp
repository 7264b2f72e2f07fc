#include "libfacedetect/src/tracker.h"

#include "libfacedetect/src/report.h"

namespace fd {

namespace {
constexpr int kLineUnavailable = 56;
}  // namespace

int Tracker_create(Tracker** out, Detector* /*detector*/) {
  *out = nullptr;
  return report(FACE_ERR_FAILED, "Tracker_create", "Movie mode is not available.", "libfacedetect/src/tracker",
                kLineUnavailable);
}

void Tracker_release(Tracker* /*tracker*/) {}

}  // namespace fd
