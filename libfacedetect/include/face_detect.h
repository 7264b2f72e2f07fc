// Public interface of the face detector library: a camera host creates a
// detector from an option record, hands it 8-bit grey images and reads back
// face boxes with yaw, roll, score and id.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FD_API __attribute__((visibility("default")))

#define FD_WORKMODE_STILL 0
#define FD_WORKMODE_MOVIE 1
#define C_MAX_THREAD_NUM 4
#define FD_DIRECTION_ALL 15
#define FD_ANGLE_NONE 0
#define FD_ANGLE_RANGE_30 1
#define FD_ANGLE_RANGE_90 2

typedef struct {
  int32_t workMode;
  int32_t threadNum;
  int32_t maxFaceNum;
  int32_t minFaceSize;
  int32_t maxFaceSize;
  int32_t directions;
  int32_t angleFrontal;
  int32_t angleHalfProfile;
  int32_t angleFullProfile;
  int32_t detectDensity;
  int32_t scoreThreshold;
  int32_t detectInterval;
  int32_t trackDensity;
  int32_t lostRetryCount;
  int32_t lostHoldCount;
  int32_t holdPositionRate;
  int32_t holdSizeRate;
  int32_t swapFaceRate;
  int32_t guessFaceDirection;
} FD_OPTION;

typedef struct {
  unsigned char* data;
  int32_t width;
  int32_t height;
  int32_t step;
} FD_IMAGE;

typedef struct {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  int32_t yawAngle;
  int32_t rollAngle;
  int32_t score;
  int32_t id;
} FD_FACEINFO;

typedef void* FD_DETECTOR;

FD_API const char* FdGetVersion(void);
FD_API void FdInitOption(FD_OPTION* option);
FD_API int FdCreateDetector(FD_DETECTOR* hDT, const FD_OPTION* option);
FD_API void FdDeleteDetector(FD_DETECTOR* hDT);
FD_API int FdDetectFace(FD_DETECTOR hDT, const FD_IMAGE* grayImage);
FD_API int FdDetectFaceExt(FD_DETECTOR hDT, const FD_IMAGE* grayImage, int minFaceSize, int directions);
FD_API int FdClearFace(FD_DETECTOR hDT);
FD_API int FdGetFaceCount(FD_DETECTOR hDT);
FD_API int FdGetFaceInfo(FD_DETECTOR hDT, int i_faceIndex, FD_FACEINFO* o_faceInfo);

// The library's error report: two lines on standard error; returns what the
// second print returns.
FD_API int fdError(int code, const char* function, const char* message, const char* file, int line);

#ifdef __cplusplus
}
static_assert(sizeof(FD_OPTION) == 76, "FD_OPTION is 19 int32");
static_assert(sizeof(FD_FACEINFO) == 32, "FD_FACEINFO is 8 int32");
#endif
