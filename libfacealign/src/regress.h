// The numerical core: the regression cascade that moves a shape towards the
// face in the crop, the SVM score of the final shape, and the shape-space
// operations tracking needs (distance to a mean, model choice, start shape,
// mirroring, derived points).
#pragma once

#include <cstdint>
#include <type_traits>

#include "libfacealign/include/face_align.h"
#include "libfacealign/src/affine.h"
#include "libfacealign/src/build.h"
#include "libfacealign/src/feature.h"
#include "libfacealign/src/memblock.h"
#include "libfacealign/src/models.h"

namespace FA_NS {

// The public shape record of this build.
using FaShape = std::conditional_t<kPoints == 28, FA_SHAPE, FA_SHAPE7>;
static_assert(sizeof(FaShape) == sizeof(int32_t) * (kShapeValues + 1), "shape record layout");

// The handle: the arena, the eight models in getter order, and the number
// of eigenvectors kept when tracking starts.
struct AlignDetector {
  Memblock arena;
  const AsmModel* frontalAsm;
  const AsmModel* halfprofileAsm;
  const RegressModel* frontalDetect;
  const RegressModel* halfprofileDetect;
  const RegressModel* frontalTrack;
  const RegressModel* halfprofileTrack;
  const SvmModel* frontalSvm;
  const SvmModel* halfprofileSvm;
  int32_t eigenCount;
};

// One regression: what the interface fills and the cascade reads.
struct RegressContext {
  Memblock* arena;
  const AsmModel* shapeModel;
  const RegressModel* cascade;
  const SvmModel* svm;
  FeatureImage* features;
  Mat_t* shape;  // data points into the caller's output record
  int32_t score;
};

// Moves ctx->shape through every stage and scores the final shape (a
// failure of the scoring leaves ctx->score as it was). 0, or the arena's
// code.
int faceRegress(RegressContext* ctx);
// The SVM row's margin in Q7, clamped to −500..500.
int svmPredict(Memblock* mb, const SvmModel* svm, Mat16_t* features, int* score);
// Sum of the point distances (Q10) of the image-space shape to the mean
// after the best similarity; INT32_MAX when the shape's points coincide.
int getShapeDistance(Memblock* mb, const FaShape* shape, const Mat16_t* mean, int* distance);
// Frontal unless the shape is clearly closer to a half-profile mean; then
// flipped when it is at least as close to the mirrored one.
int getModelforTrack(AlignDetector* detector, const FaShape* shape, int* frontal, int* flip);
// The previous shape in crop coordinates (map: crop to image), mirrored when
// flip, constrained to the first eigenCount eigenvectors, written into out's
// points in Q3 and bound to ctx->shape (which must point at a header).
int initTrackShape(RegressContext* ctx, const FaShape* previous, const AffineMat* map, int flip, int eigenCount,
                   FaShape* out);
void mirrorLandmark(int width, Mat_t* shape);
void reversePointList(int* points, int first, int last);
Point getEyeLeft(const FaShape* shape);
Point getEyeRight(const FaShape* shape);
Point getMouthCenter(const FaShape* shape);
Point getEyeCenter(const FaShape* shape);
inline int getAsmEigNumForTrackInit() { return kTrackInitEigenvectors; }

}  // namespace FA_NS
