// The six exported calls: argument checks, then the recogniser.
#include <cmath>
#include <new>

#include "libfaceverify/include/face_verify.h"
#include "libfaceverify/src/recognizer.h"

namespace {

const char kFile[] = "libfaceverify/src/face_verify_api.cpp";

// Hands the code back, so a check can report and return in one statement.
int fail(const char* function, const char* message, int code, int line) {
  fdError(code, function, message, kFile, line);
  return code;
}

// Returns from the function that uses it, which must therefore return int. The condition's source
// text becomes part of the message, so rewording a condition changes what is reported.
#define FV_CHECK(function, cond)                                                           \
  do {                                                                                     \
    if (!(cond)) return fail(function, "Assertion: " #cond " failed", FACE_ERR_FAILED, __LINE__); \
  } while (0)

// The upper bound also keeps the arena size in recognizer.cpp within an int: 8192 × 8192 + 102400
// is 67,211,264.
int check_size(const char* function, int width, int height) {
  if (!(width >= 32 && height >= 32))
    return fail(function, "Assertion: i_image->width >= 32 && i_image->height >= 32 failed", -1, __LINE__);
  if (!(width <= 8192 && height <= 8192))
    return fail(function, "Assertion: i_image->width <= 8192 && i_image->height <= 8192 failed", -1, __LINE__);
  return FACE_OK;
}

int checkYUV420SP(const FV_IMAGE_YUV420SP* i_image) {
  if (check_size("checkYUV420SP", i_image->width, i_image->height) != FACE_OK) return FACE_ERR_FAILED;
  FV_CHECK("checkYUV420SP", i_image->yData != NULL);
  FV_CHECK("checkYUV420SP", i_image->uvData != NULL);
  return FACE_OK;
}

// Strides are checked too: a short or negative one would read outside the
// planes.
int checkYUV420(const FV_IMAGE_YUV420* i_image) {
  if (check_size("checkYUV420", i_image->width, i_image->height) != FACE_OK) return FACE_ERR_FAILED;
  FV_CHECK("checkYUV420", i_image->yData != NULL);
  FV_CHECK("checkYUV420", i_image->uData != NULL);
  FV_CHECK("checkYUV420", i_image->vData != NULL);
  FV_CHECK("checkYUV420", i_image->yStride >= i_image->width);
  // The last chroma sample of a row lies (width / 2 − 1) steps from its start. For a width of 640
  // the stride must be at least 320 with step 1 and 639 with step 2.
  FV_CHECK("checkYUV420", i_image->uvPixelStep > 0 &&
                              i_image->uvStride >= (i_image->width / 2 - 1) * i_image->uvPixelStep + 1);
  return FACE_OK;
}

// Within twice the largest frame every product of the crop fits 32 bits.
int checkFaceInfo(const FV_FACEINFO* face) {
  // Reads the structure as fourteen consecutive ints; halve_points asserts that its size agrees.
  const int* p = &face->x0;
  for (int k = 0; k < 14; ++k) {
    if (p[k] < -16384 || p[k] > 16383)
      return fail("checkFaceInfo", "Assertion: face points within -16384..16383 failed", -1, __LINE__);
  }
  return FACE_OK;
}

// One body for both frame formats: the check function and the planes_of overload make the
// difference. The null test has to come first, because both checks dereference their argument. A
// failure inside is reported there and once more here under the exported name.
template <typename ImageT>
int extract(const char* name, FV_HANDLE hFV, const ImageT* inImage, const FV_FACEINFO* face, short* featureVector,
            int (*check)(const ImageT*), int layout) {
  if (!((hFV != NULL) && (inImage != NULL) && (face != NULL) && (featureVector != NULL)))
    return fail(name,
                "Assertion: (hFV != NULL) && (inImage != NULL) && (face != NULL) && (featureVector != NULL) failed",
                -1, __LINE__);
  if (check(inImage) != FACE_OK) return fail(name, "Inner function failed.", FACE_ERR_FAILED, __LINE__);
  if (checkFaceInfo(face) != FACE_OK) return fail(name, "Inner function failed.", FACE_ERR_FAILED, __LINE__);
  // Without the optional steps argument, the arena is cleared again before the call returns. The
  // handle is cast unchecked, so it must come from FvCreateFvHandle and not have been deleted.
  const int code = fv::fvExtractFeature(static_cast<fv::Recognizer*>(hFV), fv::planes_of(*inImage), layout, *face,
                                        featureVector);
  if (code != FACE_OK) return fail(name, "Inner function failed.", code, __LINE__);
  return FACE_OK;
}

}  // namespace

extern "C" {

const char* FvGetVersion(void) { return "0, 6, 2, 0"; }

int FvCreateFvHandle(FV_HANDLE* hFV, int threadNum) {
  FV_CHECK("FvCreateFvHandle", hFV != NULL);
  FV_CHECK("FvCreateFvHandle", threadNum > 0 && threadNum <= 4);
  *hFV = NULL;
  // The caller's handle is already null here and is set only on success, so a failed creation
  // leaves nothing to delete.
  fv::Recognizer* r = nullptr;
  const int code = fv::Recognizer_create(&r, threadNum, fv::embedded_streams());
  if (code != FACE_OK) return fail("FvCreateFvHandle", "Inner function failed.", code, __LINE__);
  *hFV = r;
  return FACE_OK;
}

void FvDeleteFvHandle(FV_HANDLE* hFV) {
  // Deleting twice through the same variable does nothing the second time, but another copy of the
  // handle would still point at the freed object.
  if (hFV == NULL || *hFV == NULL) return;
  fv::Recognizer* r = static_cast<fv::Recognizer*>(*hFV);
  fv::Recognizer_release(&r);
  *hFV = NULL;
}

// featureVector needs room for 512 shorts and is written only once the network has succeeded.
int FvExtractFeature_YUV420SP(FV_HANDLE hFV, const FV_IMAGE_YUV420SP* inImage, const FV_FACEINFO* face,
                              short* featureVector) {
  return extract("FvExtractFeature_YUV420SP", hFV, inImage, face, featureVector, checkYUV420SP, 0);
}

int FvExtractFeature_YUV420(FV_HANDLE hFV, const FV_IMAGE_YUV420* inImage, const FV_FACEINFO* face,
                            short* featureVector) {
  return extract("FvExtractFeature_YUV420", hFV, inImage, face, featureVector, checkYUV420, 1);
}

float FvComputeSimilarity(const short* a, const short* b) {
  if (!((a != NULL) && (b != NULL))) {
    fail("FvComputeSimilarity", "Assertion: (a != NULL) && (b != NULL) failed", FACE_ERR_FAILED, __LINE__);
    return 0.0f;
  }
  // The cosine of the angle between the vectors, so length does not matter: if a is 2 × b, the
  // sums are 2n, 4n and n, and 2n / √(4n²) is 1. The sums are taken in 64 bits and rounded to
  // float only afterwards.
  const float dot = static_cast<float>(fv::dot_product64(a, b, FV_FEATURE_LENGTH));
  const float na = static_cast<float>(fv::dot_product64(a, a, FV_FEATURE_LENGTH));
  const float nb = static_cast<float>(fv::dot_product64(b, b, FV_FEATURE_LENGTH));
  if (na == 0.0f || nb == 0.0f) return 0.0f;  // no direction: no similarity (not NaN)
  return dot / std::sqrt(na * nb);
}

}  // extern "C"
