/*
 * Fits a face shape to an image crop in fixed-point arithmetic. faceRegress alternates between
 * measuring features at the current shape and moving the shape along the basis, then has
 * svmPredict score the place where it ends. For tracking, getModelforTrack compares the previous
 * shape with three means through getShapeDistance, and initTrackShape turns that shape into a
 * start for the cascade. Scratch vectors come from an arena and are released in reverse order of
 * creation.
 */
#include "libfacealign/src/regress.h"

#include <climits>
#include <cstdlib>

#include "libfacealign/src/error.h"

namespace FA_NS {
namespace {

// Keeps the low 32 bits, so a value out of range wraps instead of saturating: 2^31 becomes
// INT32_MIN.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

void setFeatures(const FeatureImage* features, const Mat_t* shape, Mat16_t* out) {
  FeatureVec_calc(features, shape, out->data);
  // 1024 is 1.0 in the vector's Q10, so the weight in this column acts as a constant term.
  out->data[kBiasColumn] = 1024;
}

// x or y of a point of the record.
int32_t at(const FaShape* s, int point, int c) { return s->points[2 * point + c]; }

}  // namespace

int faceRegress(RegressContext* ctx) {
  Memblock* mb = ctx->arena;
  Mat16_t* features = nullptr;
  Mat_t* step = nullptr;
  Mat_t* params = nullptr;
  int rc = Vector16_create(mb, &features, kFeatureColumns, 10);
  if (rc == kOk) rc = Mat_create(mb, &step, 1, kShapeValues, ctx->shape->Q);
  if (rc == kOk) rc = Mat_create(mb, &params, 1, kEigenvectors, 10);
  if (rc != kOk) {
    FA_REPORT(rc, "faceRegress", kInnerFailed, "facealign");
    return rc;
  }
  for (int i = 0; i < kEigenvectors; ++i) params->data[i] = 0;
  const Mat16_t* basis = &ctx->shapeModel->basis;
  for (int s = 0; s < ctx->cascade->stageCount; ++s) {
    // Measured anew in each stage, because the stage before has moved the shape. With a stage
    // count of 0 the shape is scored where it started.
    setFeatures(ctx->features, ctx->shape, features);
    SparseMat16_multiplyVector16(&ctx->cascade->stages[s], features, params);
    // The stage's output is a set of eigenvector coefficients; the basis turns them into a point
    // offset in the shape's own Q, which can then be added directly.
    Mat16_multiplyVector(basis, params, step);
    Vector_add(ctx->shape, step);
  }
  setFeatures(ctx->features, ctx->shape, features);
  int score = ctx->score;
  if (svmPredict(mb, ctx->svm, features, &score) == kOk) {
    ctx->score = score;
  } else {
    FA_REPORT(kErrFailed, "faceRegress", kInnerFailed, "facealign");
  }
  Mat_release(mb, &params);
  Mat_release(mb, &step);
  Vector16_release(mb, &features);
  return kOk;
}

int svmPredict(Memblock* mb, const SvmModel* svm, Mat16_t* features, int* score) {
  Mat_t* margin = nullptr;
  // In Q7 the limit of 500 is a margin of about 3.9; a raw 640, which is 5.0, is reported as 500.
  const int rc = Mat_create(mb, &margin, 1, 1, 7);
  if (rc != kOk) {
    FA_REPORT(rc, "svmPredict", kInnerFailed, "facealign");
    return rc;
  }
  SparseMat16_multiplyVector16(svm, features, margin);
  const int32_t v = margin->data[0];
  *score = v > 500 ? 500 : (v < -500 ? -500 : v);
  Mat_release(mb, &margin);
  return kOk;
}

// Centres both point sets, fits the rotation and scale that best carry the shape onto the mean,
// and sums |dx| + |dy| over the points.
int getShapeDistance(Memblock* mb, const FaShape* shape, const Mat16_t* mean, int* distance) {
  Mat_t* a = nullptr;
  Mat_t* b = nullptr;
  int rc = Mat_create(mb, &a, 1, kShapeValues, 10);
  if (rc == kOk) rc = Mat_create(mb, &b, 1, kShapeValues, 10);
  if (rc != kOk) {
    if (a != nullptr) Mat_release(mb, &a);
    FA_REPORT(rc, "getShapeDistance", kInnerFailed, "facealign");
    return rc;
  }
  // Both sets are compared in Q10. A Q3 mean gives up = 7, while the shape's whole pixels need the
  // full 10 bits.
  const int up = 10 - mean->Q;
  int64_t sum[2][2] = {};
  for (int i = 0; i < kShapeValues; ++i) {
    a->data[i] = shl(shape->points[i], 10);
    b->data[i] = shiftRight(mean->data[i], -up);
    // i & 1 is 0 for an x and 1 for a y, so each axis gets its own sum.
    sum[0][i & 1] += a->data[i];
    sum[1][i & 1] += b->data[i];
  }
  for (int i = 0; i < kShapeValues; ++i) {
    a->data[i] = low32(a->data[i] - sum[0][i & 1] / kPoints);
    b->data[i] = low32(b->data[i] - sum[1][i & 1] / kPoints);
  }
  int64_t dot = 0, cross = 0, norm = 0;
  for (int i = 0; i < kPoints; ++i) {
    const int64_t ax = a->data[2 * i], ay = a->data[2 * i + 1], bx = b->data[2 * i], by = b->data[2 * i + 1];
    // A product of two Q10 values is Q20; the shift brings it back to Q10.
    dot += ((ax * bx) >> 10) + ((ay * by) >> 10);
    cross += ((ax * by) >> 10) - ((ay * bx) >> 10);
    norm += ((ax * ax) >> 10) + ((ay * ay) >> 10);
  }
  int64_t total = INT32_MAX;
  if (norm != 0) {
    // Least-squares scale times cosine and sine, in Q10. A shape twice the mean's size has dot =
    // 2n and norm = 4n, so c = 512, a scale of one half.
    const int64_t c = dot * 1024 / norm, s = cross * 1024 / norm;
    total = 0;
    for (int i = 0; i < kPoints; ++i) {
      const int64_t ax = a->data[2 * i], ay = a->data[2 * i + 1];
      const int64_t x = ((c * ax) >> 10) - ((s * ay) >> 10);
      const int64_t y = ((c * ay) >> 10) + ((s * ax) >> 10);
      total += std::llabs(x - b->data[2 * i]) + std::llabs(y - b->data[2 * i + 1]);
    }
    if (total > INT32_MAX) total = INT32_MAX;
  }
  *distance = static_cast<int>(total);
  Mat_release(mb, &b);
  Mat_release(mb, &a);
  return kOk;
}

int getModelforTrack(AlignDetector* detector, const FaShape* shape, int* frontal, int* flip) {
  int d[3];
  const Mat16_t* means[3] = {&detector->frontalAsm->mean, &detector->halfprofileAsm->mean,
                             &detector->halfprofileAsm->mirror};
  for (int i = 0; i < 3; ++i) {
    const int rc = getShapeDistance(&detector->arena, shape, means[i], &d[i]);
    if (rc != kOk) {
      FA_REPORT(rc, "getModelforTrack", kInnerFailed, "facealign");
      return rc;
    }
  }
  const int64_t nearer = d[1] < d[2] ? d[1] : d[2];
  // 1131 / 1024 favours the frontal model by about a tenth: with nearer = 1000 the limit is 1104,
  // so 1103 is still frontal. The product needs 64 bits, as a distance can be INT32_MAX.
  if (int64_t{d[0]} < ((nearer * 1131) >> 10)) {
    *frontal = 1;
    *flip = 0;
  } else {
    *frontal = 0;
    *flip = d[1] >= d[2] ? 1 : 0;
  }
  return kOk;
}

int initTrackShape(RegressContext* ctx, const FaShape* previous, const AffineMat* map, int flip, int eigenCount,
                   FaShape* out) {
  const Mat16_t* basis = &ctx->shapeModel->basis;
  const Mat16_t* mean = &ctx->shapeModel->mean;
  Mat_t* shape = ctx->shape;
  *shape = Mat_t{1, basis->rows, kShapeQ, out->points};
  // Each value is read before the same index is written, so previous and out may be one record.
  for (int i = 0; i < basis->rows; ++i) shape->data[i] = shl(previous->points[i], kShapeQ);
  Affine_invTransformShapeVec(shape, shape, map);
  // Mirroring uses the crop's width, so it has to follow the mapping into the crop.
  if (flip != 0) mirrorLandmark(kCropSize, shape);
  Mat_t* params = nullptr;
  const int rc = Mat_create(ctx->arena, &params, 1, basis->rows, 10);
  if (rc != kOk) {
    FA_REPORT(rc, "initTrackShape", kInnerFailed, "facealign");
    return rc;
  }
  // The basis describes deviations from the mean, so the mean comes off before the projection and
  // goes back on after the rebuild.
  Vector_subtract_Vector16(shape, mean);
  Mat16trans_multiplyVector(basis, shape, params);
  // Dropping the later coefficients keeps the start plausible. A count of 0 or less leaves exactly
  // the mean; one of basis->cols or more drops nothing.
  for (int i = eigenCount < 0 ? 0 : eigenCount; i < basis->cols; ++i) params->data[i] = 0;
  Mat16_multiplyVector(basis, params, shape);
  Vector_add_Vector16(shape, mean);
  Mat_release(ctx->arena, &params);
  return kOk;
}

void mirrorLandmark(int width, Mat_t* shape) { mirrorShapeValues(shape->data, width, shape->Q); }

// Both ends are included: 2 and 5 swap points 2 with 5 and 3 with 4. Nothing happens when first is
// not below last.
void reversePointList(int* points, int first, int last) {
  for (; first < last; ++first, --last) {
    for (int c = 0; c < 2; ++c) {
      const int t = points[2 * first + c];
      points[2 * first + c] = points[2 * last + c];
      points[2 * last + c] = t;
    }
  }
}

Point getEyeLeft(const FaShape* s) {
  return {wrapAdd(at(s, 0, 0), at(s, 1, 0)) >> 1, wrapAdd(at(s, 0, 1), at(s, 1, 1)) >> 1};
}

Point getEyeRight(const FaShape* s) {
  return {wrapAdd(at(s, 2, 0), at(s, 3, 0)) >> 1, wrapAdd(at(s, 2, 1), at(s, 3, 1)) >> 1};
}

Point getMouthCenter(const FaShape* s) {
  return {wrapAdd(at(s, 5, 0), at(s, 6, 0)) >> 1, wrapAdd(at(s, 5, 1), at(s, 6, 1)) >> 1};
}

// One shift over the whole sum rounds once: x values 0, 1, 1, 2 give 1, while averaging the two
// rounded eye midpoints would give 0.
Point getEyeCenter(const FaShape* s) {
  int32_t sum[2] = {0, 0};
  for (int p = 0; p < 4; ++p) {
    for (int c = 0; c < 2; ++c) sum[c] = wrapAdd(sum[c], at(s, p, c));
  }
  return {sum[0] >> 2, sum[1] >> 2};
}

}  // namespace FA_NS
