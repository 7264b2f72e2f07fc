/*
 * Estimates a face's attributes from a grey image and seven landmarks. A handle from
 * FarCreateRecognizerHandle is the arena that FarRecognize works in. FarRecognize validates its
 * input, then the run compares the landmarks with three mean shapes to choose frontal or half
 * profile, warps the face into a 128 x 128 crop and passes that to _FAR_boostClassify. The arena
 * is cleared at the end of a run, so one handle must not serve two runs at once.
 * FarDeleteRecognizerHandle gives the arena and its record back.
 */
#include "libfaceattr/src/recognizer.h"

#include <android/log.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "face_common/heap.h"
#include "libfaceattr/src/boost.h"
#include "libfaceattr/src/models.h"

namespace {

const char kFile[] = "libfaceattr/src/recognizer.cpp";
const char kVersion[] = "LIBVER[1.16.11.4][Dec 20 2018][15:51:07]";
const char kInner[] = "Inner function failed.";

int checkImage(const FAR_IMAGE* image) {
  const char* failed = nullptr;
  // Holds the line of the test that failed, so the shared report below points at that test and not
  // at itself.
  int line = 0;
  if (!(image->width >= 20 && image->height >= 20)) {
    failed = "Assertion: i_image->width >= 20 && i_image->height >= 20 failed", line = __LINE__;
  } else if (!(image->width <= 8192 && image->height <= 8192)) {
    failed = "Assertion: i_image->width <= 8192 && i_image->height <= 8192 failed", line = __LINE__;
  } else if (!(image->width <= image->step)) {
    failed = "Assertion: i_image->width <= i_image->step failed", line = __LINE__;
  } else if (image->data == nullptr) {
    failed = "Assertion: i_image->data != NULL failed", line = __LINE__;
  }
  if (failed == nullptr) return FACE_OK;
  _FAR_farError(FACE_ERR_FAILED, "checkImage", failed, kFile, line);
  return FACE_ERR_FAILED;
}

// Within this range every square and product of the crop and the shape
// distance fits its integers.
int checkFaceInfo(const FAR_FACEINFO* face) {
  for (const FAR_POINT& p : face->landmarks) {
    // Two coordinates then differ by at most 32767, and the sum of two such squares is 2147352578,
    // just under the int limit of 2147483647. Widening the range would overflow eyes() and the
    // crop.
    if (p.x < -16384 || p.x > 16383 || p.y < -16384 || p.y > 16383) {
      _FAR_farError(FACE_ERR_FAILED, "checkFaceInfo", "Assertion: face points within -16384..16383 failed", kFile,
                    __LINE__);
      return FACE_ERR_FAILED;
    }
  }
  return FACE_OK;
}

// The midpoints of landmarks 0 and 1 and of landmarks 2 and 3, and the distance de between them.
// The crop divides by de, so the run rejects values of 0 or less.
struct Eyes {
  int e1x, e1y, e2x, e2y, de;
};

Eyes eyes(const FAR_FACEINFO* face) {
  const FAR_POINT* p = face->landmarks;
  Eyes e;
  e.e1x = (p[0].x + p[1].x) / 2, e.e1y = (p[0].y + p[1].y) / 2;
  e.e2x = (p[2].x + p[3].x) / 2, e.e2y = (p[2].y + p[3].y) / 2;
  const int dx = e.e2x - e.e1x, dy = e.e2y - e.e1y;
  e.de = _FAR_sqrtfix(dx * dx + dy * dy);
  return e;
}

}  // namespace

extern "C" {

const char* FarGetVersion(void) { return kVersion; }

void setLogColor(unsigned short, unsigned short) {}

// If the arena cannot be created, the record is still left in *hFAR, so after that failure the
// caller has a handle to delete. Null in *hFAR means the record itself could not be allocated.
int _FAR_Recognizer_create(FAR_RECOGNIZER* hFAR) {
  *hFAR = nullptr;
  Memblock* mb = static_cast<Memblock*>(far_heap::heapCalloc(1, sizeof(Memblock)));
  if (mb == nullptr) return FACE_ERR_NO_MEMORY;
  *hFAR = mb;
  _FAR_Memblock_init(mb);
  const int rc = _FAR_Memblock_create(mb, kFarArenaBytes);
  if (rc != FACE_OK) {
    _FAR_farError(rc, "Recognizer_create", kInner, kFile, __LINE__);
    return rc;
  }
  return FACE_OK;
}

int _FAR_Recognizer_release(FAR_RECOGNIZER* hFAR) {
  // Since *hFAR is nulled below, releasing the same variable twice is accepted.
  if (hFAR == nullptr || *hFAR == nullptr) return FACE_OK;
  Memblock* mb = static_cast<Memblock*>(*hFAR);
  // The arena's memory goes first, because the record that describes it is freed next.
  _FAR_Memblock_release(mb);
  far_heap::heapFree(mb);
  *hFAR = nullptr;
  return FACE_OK;
}

int FarCreateRecognizerHandle(FAR_RECOGNIZER* hFAR) {
  if (hFAR == nullptr) {
    _FAR_farError(FACE_ERR_FAILED, "FarCreateRecognizerHandle", "Assertion: hFAR != NULL failed", kFile, __LINE__);
    return FACE_ERR_FAILED;
  }
  const int rc = _FAR_Recognizer_create(hFAR);
  if (rc != FACE_OK) {
    // Without even the record there is no handle to report through.
    if (*hFAR == nullptr)
      _FAR_farError(rc, "FarCreateRecognizerHandle", "Out of memory.", kFile, __LINE__);
    else
      _FAR_farError(rc, "FarCreateRecognizerHandle", kInner, kFile, __LINE__);
    return rc;
  }
  __android_log_print(ANDROID_LOG_INFO, "libfaceattr", "[%s,%d]: TULK FAR version: %s\n", "FarCreateRecognizerHandle",
                      __LINE__, kVersion);
  return FACE_OK;
}

int FarDeleteRecognizerHandle(FAR_RECOGNIZER* hFAR) { return _FAR_Recognizer_release(hFAR); }

// Input refused by the tests here leaves *attribute untouched; once the run starts, its fields are
// zeroed before anything else.
int FarRecognize(FAR_RECOGNIZER hFAR, const FAR_IMAGE* grayImage, const FAR_FACEINFO* face, const FAR_OPTION* option,
                 FAR_ATTRIBUTE* attribute) {
  if (hFAR == nullptr || grayImage == nullptr || face == nullptr || option == nullptr || attribute == nullptr) {
    _FAR_farError(FACE_ERR_FAILED, "FarRecognize",
                  "Assertion: (hFAR != NULL) && (grayImage != NULL) && (face != NULL) && (option != NULL) && "
                  "(attribute != NULL) failed",
                  kFile, __LINE__);
    return FACE_ERR_FAILED;
  }
  int rc = checkImage(grayImage);
  if (rc == FACE_OK) rc = checkFaceInfo(face);
  if (rc != FACE_OK) {
    _FAR_farError(rc, "FarRecognize", kInner, kFile, __LINE__);
    return rc;
  }
  rc = _FAR_Recognizer_run(static_cast<Memblock*>(hFAR), grayImage, face, option, attribute);
  if (rc != FACE_OK) {
    _FAR_farError(rc, "FarRecognize", kInner, kFile, __LINE__);
    return rc;
  }
  return FACE_OK;
}

// Returns how far the landmarks are from a mean shape once position, size and in-plane rotation
// are removed; smaller is closer. The result is a sum of absolute coordinate differences in Q10.
int _FAR_shapeDistance(const FAR_FACEINFO* face, const int32_t* meanShape) {
  int64_t ax[7], ay[7], cx = 0, cy = 0;
  for (int i = 0; i < 7; ++i) {
    ax[i] = int64_t{face->landmarks[i].x} * 1024;
    ay[i] = int64_t{face->landmarks[i].y} * 1024;
    cx += ax[i], cy += ay[i];
  }
  // Subtracting the centroid removes the position. The mean shape must be centred already, which
  // far_model::check tests.
  cx /= 7, cy /= 7;
  int64_t dot = 0, cross = 0, norm = 0;
  for (int i = 0; i < 7; ++i) {
    ax[i] -= cx, ay[i] -= cy;
    const int64_t mx = meanShape[2 * i], my = meanShape[2 * i + 1];
    // dot and cross over the squared norm are the least-squares scale-and-rotation that carries
    // the landmarks onto the mean shape.
    dot += ax[i] * mx + ay[i] * my;
    cross += ax[i] * my - ay[i] * mx;
    norm += ax[i] * ax[i] + ay[i] * ay[i];
  }
  // Dividing the norm by 1024 puts c and s in Q10: an upright face twice the mean shape's size
  // gives c of about 512 and s of 0.
  norm >>= 10;
  if (norm == 0) return INT32_MAX;  // seven coincident points; the run refuses them first
  const int64_t c = dot / norm, s = cross / norm;
  int64_t distance = 0;
  for (int i = 0; i < 7; ++i) {
    // A Q10 factor times a Q10 coordinate is Q20, so each product is shifted back by 10.
    const int64_t x = ((c * ax[i]) >> 10) - ((s * ay[i]) >> 10);
    const int64_t y = ((c * ay[i]) >> 10) + ((s * ax[i]) >> 10);
    distance += std::llabs(x - meanShape[2 * i]) + std::llabs(y - meanShape[2 * i + 1]);
  }
  return static_cast<int>(std::min<int64_t>(distance, INT32_MAX));
}

// Needs de above 0 and *crop already created; the run sees to both before calling.
int _FAR_affineCropFaceImage(const Image* image, const FAR_FACEINFO* face, Image** crop, int flip) {
  const FAR_POINT* p = face->landmarks;
  const Eyes e = eyes(face);
  const int ecx = (e.e2x + e.e1x) / 2, ecy = (e.e2y + e.e1y) / 2;
  const int mcx = (p[5].x + p[6].x) / 2, mcy = (p[5].y + p[6].y) / 2;
  // On a turned head the eyes appear closer together, so the eye-mouth distance keeps the scale
  // from depending on them alone.
  const int dm = _FAR_sqrtfix((mcx - ecx) * (mcx - ecx) + (mcy - ecy) * (mcy - ecy));
  // The larger of the eye distance and the eye-mouth distance spans 64 crop
  // pixels, the eye line level, the eye centre at (64, 32).
  const int cosine = ((e.e2x - e.e1x) * 1024) / e.de;
  const int sine = ((e.e2y - e.e1y) * -1024) / e.de;
  // Source pixels per crop pixel in Q10: a distance of 64 gives 1024, one to one, and 128 gives
  // 2048.
  const int scale = (std::max(e.de, dm) * 2048) >> 7;
  AffineMat m;
  _FAR_Affine_getMapMatrix2(&m, 64, 32, ecx, ecy, cosine, sine, scale);
  _FAR_Affine_transformImage(image, *crop, &m, flip);
  return FACE_OK;
}

int _FAR_Recognizer_run(Memblock* arena, const FAR_IMAGE* image, const FAR_FACEINFO* face, const FAR_OPTION* option,
                        FAR_ATTRIBUTE* attribute) {
  *attribute = FAR_ATTRIBUTE{0, 0, 0, 0};
  Image source;
  _FAR_Image_assign(&source, image->data, image->height, image->width, image->step);
  Image* crop = nullptr;
  // The step equals the width because _FAR_runClassification addresses rows by width.
  int rc = _FAR_Image_create(arena, &crop, 128, 128, 128);
  if (rc == FACE_OK && eyes(face).de <= 0) {
    // Coincident eyes give no scale or direction to crop by.
    _FAR_farError(FACE_ERR_FAILED, "Recognizer_run", "Assertion: de > 0 failed", kFile, __LINE__);
    rc = FACE_ERR_FAILED;
  }
  if (rc == FACE_OK) {
    const far_internal::PoseShapes& shapes = far_internal::bound_shapes();
    // Held in 64 bits because a distance can be as large as INT32_MAX and is multiplied by 1200
    // below.
    const int64_t dF = _FAR_shapeDistance(face, shapes.frontal);
    const int64_t dL = _FAR_shapeDistance(face, shapes.left);
    const int64_t dR = _FAR_shapeDistance(face, shapes.right);
    // Frontal is favoured by a factor of 1200 / 1024, about 1.17: if the nearer half profile is at
    // 1000, the bound is 1171, so a frontal distance of 1170 still counts as frontal.
    const bool frontal = dF < ((std::min(dL, dR) * 1200) >> 10);
    // Right half profiles are scored as the left ones they mirror.
    const int flip = !frontal && dL >= dR ? 1 : 0;
    // When the left and right distances tie on a non-frontal face, flip is 1.
    _FAR_affineCropFaceImage(&source, face, &crop, flip);
    rc = _FAR_boostClassify(arena, crop, option, attribute, frontal ? 1 : 0);
    _FAR_Image_release(arena, &crop);
  }
  // Runs on the failure paths too, so blocks left by a failed step, such as the crop of a face
  // with coincident eyes, do not pile up across calls.
  _FAR_Memblock_clear(arena);
  if (rc != FACE_OK) _FAR_farError(rc, "Recognizer_run", kInner, kFile, __LINE__);
  return rc;
}

}  // extern "C"
