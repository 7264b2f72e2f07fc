// Sizes and directions the detector object works out before a scan.
#pragma once

#include <cstdint>

namespace fd {

// Direction bit of a roll: 1 about 0 degrees, 2 about +90, 8 about -90,
// 4 about 180.
int getDirectionByRoll(int roll);

// The smallest face size the extended call searches from: never below 20.
int extMinFaceSize(int argument);

// Bytes of the scratch arena for one image: what the pyramid, the feature
// planes and the search mask of one scale phase need at smallest face size
// s (at least 20), plus 32 KB.
int64_t scratchArenaSize(int width, int height, int s);

// Components the face array holds: room for twice the faces reported.
inline int estimateFaceArrayCapacity(int maxFaceNum) { return 2 * maxFaceNum + 200; }

}  // namespace fd

#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/src/classifier.h"
#include "libfacedetect/src/facearray.h"
#include "libfacedetect/src/imfunc.h"
#include "libfacedetect/src/memblock.h"

namespace fd {

struct Tracker;
struct threadpool;

constexpr int kMaxSubDetectors = C_MAX_THREAD_NUM - 1;

// A detector owns all its memory: the main arena (classifier, face array,
// tracker) for its life and the scratch arena for what one call needs.
struct Detector {
  FD_OPTION option;
  Classifier* classifier;
  Classifier views;          // the models of some directions only (same shape as the classifier)
  Classifier* activeViews;   // what the scan uses: the classifier or views
  FaceArray* faceArray;      // the result of the last call
  Tracker* tracker;          // movie mode, main detector only
  Memblock mainArena;
  Memblock scratchArena;
  int32_t isMain;
  Detector* subDetectors[kMaxSubDetectors];
  threadpool* threadPool;    // threadNum - 1 workers, main detector only
};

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
