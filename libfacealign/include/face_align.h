// Landmark alignment: 28 landmarks with a score on a face in a grey frame,
// from a face box or from the previous frame's landmarks. The detector
// library carries a seven-landmark build of the same code under the FA_Fa
// names, whose shape record is FA_SHAPE7.
//
// Codes: 0 success, -1 a failed check or an arena too small, -2 out of
// memory, -3 null inputs, -4 null handle, -5 bad image. Failures are logged
// (Android log, tag "libfacealign", error priority).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FA_API __attribute__((visibility("default")))

typedef struct {
  uint8_t* data;  // first pixel of an 8-bit grey plane
  int32_t width;
  int32_t height;
  int32_t step;   // bytes per row
} FA_IMAGE;

// The first six fields of the detector's face record. The box is taken as
// a square of side width; height is not read.
typedef struct {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  int32_t yawAngle;   // degrees
  int32_t rollAngle;  // degrees
} FA_FACEINFO;

// 28 (x, y) pairs in image pixels, then the score (-500..500).
typedef struct {
  int32_t points[56];
  int32_t score;
} FA_SHAPE;

// The seven-landmark build's shape: eye corners 0-3, nose tip 4, mouth
// corners 5-6, then the score.
typedef struct {
  int32_t points[14];
  int32_t score;
} FA_SHAPE7;

typedef struct {
  int32_t pitch;
  int32_t yaw;
  int32_t roll;
} FA_POSE;

typedef void* FA_HANDLE;

// "1, 7, 6, 26".
FA_API const char* FaGetVersion(void);
// 0, -3 for a null out, -2 when memory cannot be had (a handle may then be
// left in *out; deleting it is safe).
FA_API int FaCreateAlignHandle(FA_HANDLE* out);
// Always 0; *inout becomes null.
FA_API int FaDeleteAlignHandle(FA_HANDLE* inout);
FA_API int FaFaceAlign(FA_HANDLE handle, const FA_IMAGE* image, const FA_FACEINFO* face, FA_SHAPE* out);
// previous and out may be the same record.
FA_API int FaFaceTrack(FA_HANDLE handle, const FA_IMAGE* image, const FA_SHAPE* previous, FA_SHAPE* out);
// Pitch, yaw and roll in whole degrees (truncated) from the first seven
// landmarks; -4 null handle, -3 null shape or pose, -1 when the points
// admit no pose (coincident, or no finite solution), the pose untouched.
FA_API int FaSolvePose(FA_HANDLE handle, FA_SHAPE* shape, FA_POSE* pose);

FA_API const char* FA_FaGetVersion(void);
FA_API int FA_FaCreateAlignHandle(FA_HANDLE* out);
FA_API int FA_FaDeleteAlignHandle(FA_HANDLE* inout);
FA_API int FA_FaFaceAlign(FA_HANDLE handle, const FA_IMAGE* image, const FA_FACEINFO* face, FA_SHAPE7* out);
FA_API int FA_FaFaceTrack(FA_HANDLE handle, const FA_IMAGE* image, const FA_SHAPE7* previous,
                          FA_SHAPE7* out);

#ifdef __cplusplus
}
#endif
