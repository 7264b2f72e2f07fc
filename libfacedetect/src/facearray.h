// Face components: the candidates of one face merged while the scan runs.
#pragma once

#include <cstdint>

#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/src/memblock.h"

namespace fd {

struct FaceComp {
  int32_t sumX, sumY, sumWidth, sumHeight;
  int32_t sumYaw;
  int32_t sumRoll;      // unwrapped, so a mean near 180 stays near it
  int32_t firstScore;   // of the first candidate, not read again
  int32_t firstId;
  FD_FACEINFO face;     // as reported; score is the best window's
  int32_t count;        // windows merged
  int32_t removed;      // 1 when suppressed or filtered
  int32_t lost;         // tracker: frames missed
  int32_t link;         // tracker: matching face in the other list, -1 none
  int32_t sortKey;      // tracker: key of the swap ranking
};
static_assert(sizeof(FaceComp) == 84, "FaceComp is 21 int32");

// Yaw within 70 and roll within 45 degrees, sizes within 40 % and centres
// within 45 % of the larger size.
bool isSameFace(const FD_FACEINFO& c, const FD_FACEINFO& f);

struct FaceArray {
  FaceComp* items;  // in the same arena block, right after the header
  int32_t count;
  int32_t capacity;
};

int FaceArray_calcMemSize(int n);
// One arena block; 0 or the arena's code.
int FaceArray_create(Memblock* mb, FaceArray** out, int capacity);
void FaceArray_clear(FaceArray* a);
int FaceArray_getCount(const FaceArray* a);
// 0, or -1 for an index outside 0..count-1.
int FaceArray_getFace(const FaceArray* i_faceArray, int i_faceIndex, FD_FACEINFO* o_face);
// Groups a candidate into the first component it matches, or starts one.
void FaceArray_addFace(FaceArray* a, const FD_FACEINFO& candidate);
// 1 when appended, 0 when the array is full.
int FaceArray_addComp(FaceArray* a, const FaceComp& comp);
void FaceArray_cleanup(FaceArray* a);
void FaceArray_copy(FaceArray* dst, const FaceArray* src);
void FaceArray_finishComp(FaceComp* c);
void FaceArray_mergeFaceComp(FaceArray* a, const FaceComp& g);
void FaceArray_merge(FaceArray* dst, const FaceArray* src);
void FaceArray_resolveOverlaps(FaceArray* a);
// Largest width first; equal widths keep their order.
void FaceArray_sortBySize(FaceArray* a);
void FaceArray_postProcess(FaceArray* a, int scoreThreshold, int maxFaceNum, int minNeighbours);

}  // namespace fd
