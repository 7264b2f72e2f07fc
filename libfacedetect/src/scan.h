// The multi-scale scan: the detection parameters, the scale phases, the
// padding and geometry of one level, the search mask around known faces,
// the scan of one level and the drivers over all phases.
#pragma once

#include <cstdint>

#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/src/facearray.h"
#include "libfacedetect/src/feature.h"
#include "libfacedetect/src/impyramid.h"

namespace fd {

constexpr int kMaxDensity = 11;

// Q10 step between neighbouring scale phases: 1024 x 2^(1/density) rounded.
int getScaleFactorImgPyr(int density);

// Start scales of the density phases (Q10) and the largest scale of a
// multi-scale search.
struct ScalePhases {
  int32_t start[kMaxDensity];
  int32_t count;
  int32_t maxScale;
};
ScalePhases computeScalePhases(int density, int minSize, int maxSize);

// Paddings left, top, right, bottom of a level: 3 pixels on the sides where
// it is narrower than 72 (automatic) or whose flag is set.
void decidePadding(int width, int height, const int32_t padFlags[4], int autoPad, int32_t padding[4]);

// The four-point contrast test of the window whose top-left corner is
// (x, y) in the padded planes.
bool passesContrast(const FeatureImage& f, int x, int y);

// The face box of a window accepted at fine position (fx, fy) of a level of
// scale levelScale by a view of the given yaw and roll; the score is still
// to be set.
FD_FACEINFO candidateFace(int fx, int fy, int padLeft, int padTop, int levelScale, int yaw, int roll);

// One byte per coarse grid point of a level (grid from (x0, y0) in steps of
// 3 up to (xEnd, yEnd)); the cells around each known face are set, so the
// scan skips them. Made in the arena; 0 or the arena's code.
int createSearchMask(Memblock* mb, Image** out, const FaceArray& known, int x0, int y0, int xEnd, int yEnd,
                     int levelScale, int padLeft, int padTop);

// The parameters of one multi-scale detection.
struct DetectParam {
  int32_t density;  // scale phases per octave
  int32_t minSize;
  int32_t maxSize;
  const FaceArray* knownFaces;  // whose surroundings are not searched; null for none
  int32_t padFlags[4];          // left, top, right, bottom: 3 pixels when set (autoPad off)
  int32_t autoPad;              // 3 pixels on the sides of a level narrower than 72
  int32_t scoreThreshold;
  int32_t maxFaceNum;
  int32_t minNeighbours;
};

struct Detector;

// Scans one pyramid level with the detector's active views and adds its
// candidates to the detector's face array; uses and empties the scratch
// arena.
int Detector_detectOneScale(Detector* d, const PyramidLevel* level, const DetectParam* param);
// The whole detection on the calling thread: the phases' pyramids, every
// level, then the face array's post-processing.
int Detector_singleThread(Detector* d, const Image* image, const DetectParam* param);

}  // namespace fd
