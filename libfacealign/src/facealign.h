// The library's interface operations: the handle, the image check, the two
// alignment flows (from a face box, from the previous frame's shape), the
// crop and the way back to image coordinates.
#pragma once

#include "libfacealign/include/face_align.h"
#include "libfacealign/src/regress.h"

namespace FA_NS {

// The arena of a handle: what one alignment call needs, and a margin.
inline int getAddMemorySize() { return 12288; }
constexpr unsigned kArenaRequest = 855393u + 12288u;

// 0; -3 for a null out; -2 when the record or the arena cannot be had (a
// record without arena then stays in *out).
int faceAlign_Create(AlignDetector** out);
// Always 0; *inout becomes null.
int faceAlign_Release(AlignDetector** inout);
// 0, or -1 with the failed condition logged under checkImage.
int checkImage(const FA_IMAGE* image);
// The 160 × 160 crop of image through map, mirrored when flip.
void cropAffinedImage(const FA_IMAGE* image, Image_t* crop, const AffineMat* map, int flip);
// The Q3 crop shape to whole image pixels: mirrored back when flip, mapped
// by map, rounded.
void transShapeVecToOriginalImage(Mat_t* shape, const AffineMat* map, int flip);
// The crop maps of the two flows: crop (80, 80) on the box centre, or crop
// (80, 56) (60 or 100 for the half-profile model) on the previous eye
// centre. The second refuses coincident eye points (-1, logged).
void boxCropMap(const FA_FACEINFO* face, AffineMat* map);
int trackCropMap(const FaShape* previous, int frontal, int flip, AffineMat* map);
int faceAlign(AlignDetector* detector, const FA_IMAGE* image, const FA_FACEINFO* face, FaShape* out);
int faceTrack(AlignDetector* detector, const FA_IMAGE* image, const FaShape* previous, FaShape* out);

}  // namespace FA_NS
