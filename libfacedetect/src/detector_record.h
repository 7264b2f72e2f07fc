// The detector's record: what the scan, the threads and the tracker read
// and write of a detector (options, classifier and view lists, face array,
// arenas, sub-detectors), apart from the object's own operations, so that
// those lower units never include the detector object that drives them.
#pragma once

#include <cstdint>

#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/src/classifier.h"
#include "libfacedetect/src/facearray.h"
#include "libfacedetect/src/imfunc.h"
#include "libfacedetect/src/memblock.h"

namespace fd {

// Direction bit of a roll: 1 about 0 degrees, 2 about +90, 8 about -90,
// 4 about 180.
inline int getDirectionByRoll(int roll) {
  if (roll >= -45 && roll <= 45) return 1;
  if (roll >= 46 && roll <= 135) return 2;
  if (roll >= -135 && roll <= -46) return 8;
  return 4;
}

// Components the face array holds: room for twice the faces reported.
inline int estimateFaceArrayCapacity(int maxFaceNum) { return 2 * maxFaceNum + 200; }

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

}  // namespace fd
