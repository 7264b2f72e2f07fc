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
