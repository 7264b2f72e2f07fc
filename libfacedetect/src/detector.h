// The detector object: creation and release with its arenas, classifier,
// face array, tracker, sub-detectors and pool, the scratch arena's sizing,
// and the still and extended detections (movie mode hands each call to the
// tracker).
#pragma once

#include <cstdint>

#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/src/detector_record.h"
#include "libfacedetect/src/imfunc.h"

namespace fd {

// The smallest face size the extended call searches from: never below 20.
int extMinFaceSize(int argument);

// Bytes of the scratch arena for one image: what the pyramid, the feature
// planes and the search mask of one scale phase need at smallest face size
// s (at least 20), plus 32 KB.
int64_t scratchArenaSize(int width, int height, int s);

// The object goes into *out at once; after a later failure *out keeps what
// was built, which Detector_release releases.
int Detector_create(Detector** out, const FD_OPTION* option, int isMain);
void Detector_release(Detector** d);
int Detector_detectFace(Detector* d, const Image* image);
int Detector_detectFaceExt(Detector* d, const Image* image, int minFaceSize, int directions);
void Detector_clearFace(Detector* d);
int Detector_getFaceCount(const Detector* d);
int Detector_getFaceInfo(const Detector* d, int index, FD_FACEINFO* out);

}  // namespace fd
