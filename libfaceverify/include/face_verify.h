/* Face verification: a 512-value feature of a face in a YUV 4:2:0 frame, and
 * the cosine similarity of two features. Functions answer FACE_OK (0),
 * FACE_ERR_FAILED (-1) or FACE_ERR_NO_MEMORY (-2) and report failures on
 * standard error. A handle serves one thread at a time. */
#ifndef LIBFACEVERIFY_FACE_VERIFY_H
#define LIBFACEVERIFY_FACE_VERIFY_H

#ifdef __cplusplus
extern "C" {
#endif

#define FV_API __attribute__((visibility("default")))

#ifndef FACE_OK
#define FACE_OK 0
#define FACE_ERR_FAILED (-1)
#define FACE_ERR_NO_MEMORY (-2)
#endif

#define FV_FEATURE_LENGTH 512

typedef void *FV_HANDLE;

/* Semi-planar: luma rows of `width` bytes, then height / 2 rows of `width`
 * interleaved chroma bytes; uvOrder 0 puts U first in each pair (NV12), 1 V
 * first (NV21). */
typedef struct {
  unsigned char *yData;
  unsigned char *uvData;
  int width;
  int height;
  unsigned char uvOrder;
} FV_IMAGE_YUV420SP;

/* Three planes with their own strides; uvPixelStep is 1 for separate chroma
 * planes and 2 for interleaved ones. */
typedef struct {
  unsigned char *yData;
  unsigned char *uData;
  unsigned char *vData;
  int width;
  int height;
  int yStride;
  int uvStride;
  int uvPixelStep;
} FV_IMAGE_YUV420;

/* Seven points in full-frame pixels: 0 and 1 the corners of the eye on the
 * image's left, 2 and 3 the other eye's, 4 the nose (unused), 5 and 6 the
 * mouth corners. */
typedef struct {
  int x0, y0, x1, y1, x2, y2, x3, y3, x4, y4, x5, y5, x6, y6;
} FV_FACEINFO;

/* "0, 6, 2, 0". */
FV_API const char *FvGetVersion(void);
/* threadNum 1 to 4. On success *hFV holds the new handle; otherwise it is
 * null. */
FV_API int FvCreateFvHandle(FV_HANDLE *hFV, int threadNum);
/* Releases *hFV and sets it to null; nothing when either is null. */
FV_API void FvDeleteFvHandle(FV_HANDLE *hFV);
/* 512 values into featureVector; nothing is written on failure. Frames are
 * 32 to 8192 pixels on each side; points within -16384..16383. */
FV_API int FvExtractFeature_YUV420SP(FV_HANDLE hFV, const FV_IMAGE_YUV420SP *inImage, const FV_FACEINFO *face,
                                     short *featureVector);
FV_API int FvExtractFeature_YUV420(FV_HANDLE hFV, const FV_IMAGE_YUV420 *inImage, const FV_FACEINFO *face,
                                   short *featureVector);
/* Cosine similarity of two 512-value features; 0.0f for a null argument
 * (reported) or a feature of all zeros. */
FV_API float FvComputeSimilarity(const short *a, const short *b);

#ifdef __cplusplus
}
#endif

#endif
