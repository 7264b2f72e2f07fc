/*
 * Aligns landmarks from a face box or from the previous frame's landmarks, and manages the handle
 * with its model pointers and scratch arena. Both calls check their inputs, choose frontal or
 * half-profile models, build a crop map and enter alignInCrop, which warps the crop, computes
 * features, has a callback set the starting shape, runs the regression and maps the result back.
 * The working shape lies in the caller's output record, so a call that fails late may leave it
 * changed. The arena is used without a lock, so calls on one handle must not overlap.
 */
#include "libfacealign/src/facealign.h"

#include <cstring>

#include "face_common/face_kit.h"
#include "face_common/heap.h"
#include "libfacealign/src/error.h"

namespace FA_NS {
namespace {

// Caller geometry beyond twice the largest frame would overflow the maps.
constexpr int kGeometryMin = -16384;
constexpr int kGeometryMax = 16383;

bool inRange(int v) { return v >= kGeometryMin && v <= kGeometryMax; }

// Height is left unchecked because the box is a square of side width.
int checkFaceInfo(const FA_FACEINFO* face) {
  if (!inRange(face->x) || !inRange(face->y) || face->width < 0 || face->width > kGeometryMax) {
    FA_REPORT(kErrFailed, "checkFaceInfo", "Assertion: face box within -16384..16383 failed", "facealign");
    return kErrFailed;
  }
  return kOk;
}

int checkShapePoints(const FaShape* shape) {
  for (int i = 0; i < kShapeValues; ++i) {
    if (!inRange(shape->points[i])) {
      FA_REPORT(kErrFailed, "checkShapePoints", "Assertion: shape points within -16384..16383 failed", "facealign");
      return kErrFailed;
    }
  }
  return kOk;
}

// Into −179..180.
int foldDegrees(int degrees) {
  // The remainder keeps the sign of degrees, so d is within -359..359 and one correction is
  // enough: 270 becomes -90, and -180 becomes 180.
  int d = degrees % 360;
  if (d > 180) d -= 360;
  if (d <= -180) d += 360;
  return d;
}

// A distance in Q10 from its square (whole pixels), exact where it matters.
int32_t distanceQ10(uint32_t q) {
  // Each branch scales q as far as 32 bits allow before the root and makes up the rest after it,
  // keeping the radicand of the first two within 2^30. For q = 2500 the root of 2560000 is 1600,
  // and 1600 << 5 is 51200, 50 pixels in Q10.
  if (q <= 1024) return fa::sqrtfix(q << 20);
  if (q <= (1u << 20)) return fa::sqrtfix(q * 1024) << 5;
  return fa::sqrtfix(q) << 10;
}

// Coordinates within the checked range differ by at most 32767, so the sum is at most 2147352578
// and fits.
uint32_t squared(Point p, Point q) {
  const int64_t dx = int64_t{p.x} - q.x, dy = int64_t{p.y} - q.y;
  return static_cast<uint32_t>(dx * dx + dy * dy);
}

const AsmModel* shapeModel(const AlignDetector* d, bool frontal) {
  return frontal ? d->frontalAsm : d->halfprofileAsm;
}
const SvmModel* svmModel(const AlignDetector* d, bool frontal) {
  return frontal ? d->frontalSvm : d->halfprofileSvm;
}

// The crop, its features, the cascade and the way back, shared by both
// flows. ctx carries the models and the working shape (bound to out);
// start fills the shape once the crop exists.
template <typename Start>
int alignInCrop(AlignDetector* d, const FA_IMAGE* image, const AffineMat* map, int flip, RegressContext* ctx,
                FaShape* out, const char* function, Start start) {
  Memblock* mb = &d->arena;
  Image_t* crop = nullptr;
  int rc = Image_create(mb, &crop, kCropSize, kCropSize, kCropSize);
  if (rc == kOk) {
    cropAffinedImage(image, crop, map, flip);
    rc = FeatureImage_create(mb, &ctx->features, crop);
  }
  // A step runs only if those before it succeeded, so rc holds the first failure.
  if (rc == kOk) rc = start();
  if (rc == kOk) rc = faceRegress(ctx);
  // Returns without releasing the crop or the features; the caller's ArenaScope takes them back.
  if (rc != kOk) {
    ::FA_NS::faError(rc, function, kInnerFailed, "libfacealign/src/facealign", __LINE__);
    return rc;
  }
  transShapeVecToOriginalImage(ctx->shape, map, flip);
  out->score = ctx->score;
  FeatureImage_release(mb, &ctx->features);
  Image_release(mb, &crop);
  return kOk;
}

// Checks shared by both calls; 0 or the code to return.
int checkCall(AlignDetector* d, const FA_IMAGE* image, const void* input, const void* out, const char* function) {
  // The order decides the code when several inputs are bad: a null handle wins over null pointers.
  // checkImage's own -1 is turned into -5 here.
  if (d == nullptr) {
    ::FA_NS::faError(kErrNullHandle, function, "NULL handle", "libfacealign/src/facealign", __LINE__);
    return kErrNullHandle;
  }
  if (image == nullptr || input == nullptr || out == nullptr) {
    ::FA_NS::faError(kErrNullInputs, function, "NULL inputs", "libfacealign/src/facealign", __LINE__);
    return kErrNullInputs;
  }
  if (checkImage(image) != kOk) {
    ::FA_NS::faError(kErrBadImage, function, "Bad input image", "libfacealign/src/facealign", __LINE__);
    return kErrBadImage;
  }
  return kOk;
}

// Every call gives the arena back whole, whatever happened inside.
class ArenaScope {
 public:
  // Must be made before the call's first arena allocation; whatever was allocated after it is gone
  // when the scope ends.
  explicit ArenaScope(Memblock* mb) : mb_(mb), top_(mb->top) {}
  ~ArenaScope() { mb_->top = top_; }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  Memblock* mb_;
  unsigned char* top_;
};

}  // namespace

int faceAlign_Create(AlignDetector** out) {
  if (out == nullptr) {
    FA_REPORT(kErrNullInputs, "faceAlign_Create", "NULL handle", "facealign");
    return kErrNullInputs;
  }
  auto* d = static_cast<AlignDetector*>(fa::heapCalloc(1, sizeof(AlignDetector)));
  if (d == nullptr) {
    FA_REPORT(kErrNoMemory, "faceAlign_Create", "Out of memory.", "facealign");
    return kErrNoMemory;
  }
  *out = d;
  d->frontalAsm = getFrontalAsmModel();
  d->halfprofileAsm = getHalfprofileAsmModel();
  d->frontalDetect = getFrontalDetectModel();
  d->halfprofileDetect = getHalfprofileDetectModel();
  d->frontalTrack = getFrontalTrackModel();
  d->halfprofileTrack = getHalfprofileTrackModel();
  d->frontalSvm = getFrontalSvmModel();
  d->halfprofileSvm = getHalfprofileSvmModel();
  d->eigenCount = getAsmEigNumForTrackInit();
  Memblock_init(&d->arena);
  // The handle is already in *out, so after a failure here the caller still has to delete it.
  const int rc = Memblock_create(&d->arena, kArenaRequest);
  if (rc != kOk) {
    FA_REPORT(rc, "faceAlign_Create", kInnerFailed, "facealign");
    return rc;
  }
  return kOk;
}

// Nulling the caller's variable makes a second release of it do nothing. The arena goes first, as
// its record lies inside the handle.
int faceAlign_Release(AlignDetector** inout) {
  if (inout == nullptr || *inout == nullptr) return kOk;
  Memblock_release(&(*inout)->arena);
  fa::heapFree(*inout);
  *inout = nullptr;
  return kOk;
}

// Expects a non-null image, which checkCall has made sure of. Only the first failed test is
// logged. The minimum of 64 also covers the two rows and columns that the warp needs.
int checkImage(const FA_IMAGE* image) {
  const char* failed = nullptr;
  if (!(image->width >= 64 && image->height >= 64)) {
    failed = "Assertion: i_image->width >= 64 && i_image->height >= 64 failed";
  } else if (!(image->width <= 8192 && image->height <= 8192)) {
    failed = "Assertion: i_image->width <= 8192 && i_image->height <= 8192 failed";
  } else if (!(image->width <= image->step)) {
    failed = "Assertion: i_image->width <= i_image->step failed";
  } else if (image->data == nullptr) {
    failed = "Assertion: i_image->data != NULL failed";
  }
  if (failed == nullptr) return kOk;
  FA_REPORT(kErrFailed, "checkImage", failed, "facealign");
  return kErrFailed;
}

void cropAffinedImage(const FA_IMAGE* image, Image_t* crop, const AffineMat* map, int flip) {
  const Image_t source{image->data, image->width, image->height, image->step};
  Affine_transformImage(&source, crop, map, flip);
}

void transShapeVecToOriginalImage(Mat_t* shape, const AffineMat* map, int flip) {
  // The warp mirrored the crop's columns after sampling, so the landmarks are mirrored back before
  // the map applies. Rounding comes last to keep the fraction bits through the map.
  if (flip != 0) mirrorLandmark(kCropSize, shape);
  Affine_transformShapeVec(shape, shape, map);
  Vector_round(shape);
}

int faceAlign(AlignDetector* d, const FA_IMAGE* image, const FA_FACEINFO* face, FaShape* out) {
  int rc = checkCall(d, image, face, out, "faceAlign");
  if (rc != kOk) return rc;
  if (checkFaceInfo(face) != kOk) {
    FA_REPORT(kErrFailed, "faceAlign", kInnerFailed, "facealign");
    return kErrFailed;
  }
  ArenaScope scope(&d->arena);
  // Yaw 40 is still frontal. Yaw 41 takes the half-profile models with a mirrored crop and -41
  // takes them unmirrored, so one set serves both sides.
  const bool frontal = face->yawAngle >= -40 && face->yawAngle <= 40;
  const int flip = face->yawAngle > 40 ? 1 : 0;
  AffineMat map;
  boxCropMap(face, &map);
  const AsmModel* model = shapeModel(d, frontal);
  Mat_t shape{1, model->mean.cols, model->mean.Q, out->points};
  RegressContext ctx{&d->arena, model, frontal ? d->frontalDetect : d->halfprofileDetect, svmModel(d, frontal),
                     nullptr, &shape, 0};
  return alignInCrop(d, image, &map, flip, &ctx, out, "faceAlign", [&] {
    // The regression starts from the model's mean shape, written straight into out->points.
    for (int i = 0; i < shape.cols; ++i) shape.data[i] = model->mean.data[i];
    return kOk;
  });
}

int trackCropMap(const FaShape* previous, int frontal, int flip, AffineMat* map) {
  const Point e1 = getEyeLeft(previous), e2 = getEyeRight(previous);
  const Point mc = getMouthCenter(previous), ec = getEyeCenter(previous);
  const int64_t de = distanceQ10(squared(e1, e2));
  const int64_t dm = distanceQ10(squared(ec, mc));
  // Both directions below divide by de, so coinciding eye centres cannot give a map.
  if (!(de > 0)) {
    FA_REPORT(kErrFailed, "faceTrack", "Assertion: de > 0 failed", "facealign");
    return kErrFailed;
  }
  // Image pixels per crop pixel in Q10: the larger distance is to span 40 crop pixels. Eyes 60
  // pixels apart give 61440 * 2 / 80 = 1536, or 1.5. When a turned head narrows the eye distance,
  // the distance to the mouth sets the scale.
  const int64_t s = ((de > dm ? de : dm) * 2) / 80;
  // Cosine and sine of the eye line in Q10: shifting by 20 cancels the Q10 of de and leaves ten
  // fraction bits.
  const int64_t c = ((int64_t{e2.x} - e1.x) * (int64_t{1} << 20)) / de;
  const int64_t n = ((int64_t{e2.y} - e1.y) * (int64_t{1} << 20)) / de;
  const int64_t a = (c * s) >> 10, b = (s * -n) >> 10;
  // The crop column where the eye centre lands, on row 56. Mirroring takes column 100 to 159 - 100
  // = 59, so flipped and unflipped half-profiles look nearly alike to the models.
  const int64_t x = frontal != 0 ? 80 : (flip != 0 ? 100 : 60);
  *map = AffineMat{{static_cast<int32_t>(a), static_cast<int32_t>(b),
                    static_cast<int32_t>(int64_t{ec.x} * 1024 - a * x - b * 56), static_cast<int32_t>(-b),
                    static_cast<int32_t>(a), static_cast<int32_t>(int64_t{ec.y} * 1024 + b * x - a * 56)}};
  return kOk;
}

void boxCropMap(const FA_FACEINFO* face, AffineMat* map) {
  const int half = face->width / 2;
  // The box centre goes to the crop's centre and the box width to 80 crop pixels, so the crop
  // covers twice the box: width 140 gives scale 1792, or 1.75, and 160 * 1.75 = 280 image pixels.
  Affine_getMapMatrix(map, Point{80, 80}, Point{face->x + half, face->y + half}, -foldDegrees(face->rollAngle),
                      face->width * 1024 / 80);
}

int faceTrack(AlignDetector* d, const FA_IMAGE* image, const FaShape* previous, FaShape* out) {
  int rc = checkCall(d, image, previous, out, "faceTrack");
  if (rc != kOk) return rc;
  if (checkShapePoints(previous) != kOk) {
    FA_REPORT(kErrFailed, "faceTrack", kInnerFailed, "facealign");
    return kErrFailed;
  }
  ArenaScope scope(&d->arena);
  int frontal = 0, flip = 0;
  // With no yaw angle at hand, the choice of models and flip comes from the previous landmarks.
  rc = getModelforTrack(d, previous, &frontal, &flip);
  if (rc != kOk) {
    FA_REPORT(rc, "faceTrack", kInnerFailed, "facealign");
    return rc;
  }
  AffineMat map;
  // Read from previous before out is written, as both may be one record. trackCropMap has already
  // logged its failure under this function's name.
  if (trackCropMap(previous, frontal, flip, &map) != kOk) return kErrFailed;
  const AsmModel* model = shapeModel(d, frontal != 0);
  Mat_t shape{1, model->mean.cols, model->mean.Q, out->points};
  RegressContext ctx{&d->arena, model, frontal != 0 ? d->frontalTrack : d->halfprofileTrack,
                     svmModel(d, frontal != 0), nullptr, &shape, 0};
  return alignInCrop(d, image, &map, flip, &ctx, out, "faceTrack", [&] {
    // Unlike faceAlign, the start comes from the previous landmarks, which need the crop's map and
    // flip to be brought into the crop.
    const int r = initTrackShape(&ctx, previous, &map, flip, d->eigenCount, out);
    if (r != kOk) FA_REPORT(r, "faceTrack", kInnerFailed, "facealign");
    return r;
  });
}

}  // namespace FA_NS
