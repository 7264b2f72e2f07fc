// Face attributes: smile, eyes closed, infant and gender scores (-100..100)
// of one face in a grey frame, from its seven landmarks.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAR_API __attribute__((visibility("default")))

typedef struct {
  unsigned char* data;  // 8-bit grey pixels
  int32_t width;
  int32_t height;
  int32_t step;  // bytes per row
} FAR_IMAGE;

// 0 and 1 the outer and inner corner of the eye on the image's left, 2 and 3
// the inner and outer corner of the other eye, 4 the nose tip, 5 and 6 the
// left and right mouth corner.
typedef struct {
  int32_t x;
  int32_t y;
} FAR_POINT;

typedef struct {
  FAR_POINT landmarks[7];
} FAR_FACEINFO;

// Non-zero to compute.
typedef struct {
  unsigned char smile;
  unsigned char eyeClose;
  unsigned char infant;
  unsigned char gender;
} FAR_OPTION;

// 0 for a score not computed.
typedef struct {
  int32_t smile;
  int32_t eyeClose;
  int32_t infant;
  int32_t gender;
} FAR_ATTRIBUTE;

typedef void* FAR_RECOGNIZER;

FAR_API const char* FarGetVersion(void);
// 0; -1 for a null hFAR; -2 when memory cannot be had.
FAR_API int FarCreateRecognizerHandle(FAR_RECOGNIZER* hFAR);
// Always 0; *hFAR becomes null.
FAR_API int FarDeleteRecognizerHandle(FAR_RECOGNIZER* hFAR);
// 0 or a negative code; the checks go to standard error.
FAR_API int FarRecognize(FAR_RECOGNIZER hFAR, const FAR_IMAGE* grayImage, const FAR_FACEINFO* face,
                         const FAR_OPTION* option, FAR_ATTRIBUTE* attribute);

// Seven points (x, y) in Q10, centred on their centroid.
FAR_API extern const int32_t MeanShapeFrontal[14];
FAR_API extern const int32_t MeanShapeLeftHalfprofile[14];
FAR_API extern const int32_t MeanShapeRightHalfprofile[14];

#ifdef __cplusplus
}
#endif
