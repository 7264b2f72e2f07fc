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
#include "libfacedetect/src/feature.h"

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

}  // namespace fd

#include "libfacedetect/src/facearray.h"

namespace fd {

// One byte per coarse grid point of a level (grid from (x0, y0) in steps of
// 3 up to (xEnd, yEnd)); the cells around each known face are set, so the
// scan skips them. Made in the arena; 0 or the arena's code.
int createSearchMask(Memblock* mb, Image** out, const FaceArray& known, int x0, int y0, int xEnd, int yEnd,
                     int levelScale, int padLeft, int padTop);

}  // namespace fd
