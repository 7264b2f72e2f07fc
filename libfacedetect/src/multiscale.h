// The multi-scale detection as the detector and the tracker ask for it: the
// single-thread driver or the threads' one, as the detector's thread count
// says. It sits above both drivers so that neither includes the other.
#pragma once

#include "libfacedetect/src/detector_record.h"
#include "libfacedetect/src/imfunc.h"
#include "libfacedetect/src/scan.h"

namespace fd {

// 0, or the driver's code, reported again here.
int Detector_detectMultiScale(Detector* d, const Image* image, const DetectParam* param);

}  // namespace fd
