/*
 * Deals the scale phases of one image into blocks, scans block 0 on the calling thread and the
 * others on pool workers, then merges the sub-detectors' faces into the main array and
 * post-processes them once. Each block works with its own detector's scratch arena and face array,
 * so the merge has to come after the wait.
 */
#include "libfacedetect/src/multithread.h"

#include <cstring>

#include "libfacedetect/src/detector_record.h"
#include "libfacedetect/src/facearray.h"
#include "libfacedetect/src/impyramid.h"
#include "libfacedetect/src/report.h"
#include "libfacedetect/src/threadpool.h"

namespace fd {
namespace {

constexpr const char* kModule = "libfacedetect/src/detector";
constexpr int kLineThreadPyramid = 627;
constexpr int kLineThreadScanLevel = 635;
constexpr int kLineThreadFreePyramid = 638;
constexpr int kLineThreadError = 741;
// Same value as in scan.cpp, so that both drivers end a phase's pyramid at the same level size.
constexpr int kSmallestLevelSide = 18;

int scanPhases(DetectThreadParam* b) {
  Detector* d = b->detector;
  Memblock* mb = &d->scratchArena;
  for (int i = 0; i < b->scaleCount; ++i) {
    ImagePyramid* pyramid = nullptr;
    int rc = ImagePyramid_create(mb, &pyramid, b->image, b->scales[i], b->maxScale, b->minSide);
    if (rc != FACE_OK) return report(rc, "Detector_threadFunc", kInnerFailed, kModule, kLineThreadPyramid);
    // The thread's later phases start at larger scales: empty too.
    if (pyramid == nullptr) break;
    for (int j = 0; j < pyramid->count; ++j) {
      rc = Detector_detectOneScale(d, &pyramid->levels[j], b->param);
      if (rc != FACE_OK) {
        ImagePyramid_release(mb, &pyramid);
        return report(rc, "Detector_threadFunc", kInnerFailed, kModule, kLineThreadScanLevel);
      }
    }
    rc = ImagePyramid_release(mb, &pyramid);
    if (rc != FACE_OK) return report(rc, "Detector_threadFunc", kInnerFailed, kModule, kLineThreadFreePyramid);
  }
  return FACE_OK;
}

// Fits a block to the pool's task signature; the outcome travels in the block's result, as the
// worker drops the return value.
void* runBlock(void* block) {
  Detector_threadFunc(static_cast<DetectThreadParam*>(block));
  return nullptr;
}

}  // namespace

void buildDetectThreadParams(Detector* d, const Image* image, const DetectParam* param, DetectThreadParam* blocks) {
  const int n = d->option.threadNum;
  const ScalePhases phases = computeScalePhases(param->density, param->minSize, param->maxSize);
  for (int t = 0; t < n; ++t) {
    DetectThreadParam& b = blocks[t];
    b.detector = t == 0 ? d : d->subDetectors[t - 1];
    b.image = image;
    b.param = param;
    b.scaleCount = 0;
    b.maxScale = phases.maxScale;
    b.minSide = kSmallestLevelSide;
    b.result = FACE_OK;
  }
  int t = 0;
  int direction = 1;
  for (int i = 0; i < phases.count; ++i) {
    DetectThreadParam& b = blocks[t];
    // There are at most 11 phases for 12 slots, so even a single thread taking them all fits.
    if (b.scaleCount < kMaxThreadScales) b.scales[b.scaleCount++] = phases.start[i];
    // At either end the direction turns and the end thread deals again.
    const int next = t + direction;
    // With three threads and eleven phases, block 0 gets phases 0, 5, 6, block 1 gets 1, 4, 7, 10
    // and block 2 gets 2, 3, 8, 9.
    if (next < 0 || next >= n) {
      direction = -direction;
    } else {
      t = next;
    }
  }
}

int Detector_threadFunc(DetectThreadParam* block) {
  // A block may have no phases when there are more threads than phases; without this its detector
  // would hand an earlier image's faces to the merge.
  FaceArray_clear(block->detector->faceArray);
  block->result = scanPhases(block);
  return 0;
}

int Detector_multiThread(Detector* d, const Image* image, const DetectParam* param) {
  const int n = d->option.threadNum;
  DetectThreadParam blocks[C_MAX_THREAD_NUM];
  std::memset(blocks, 0, sizeof(blocks));
  buildDetectThreadParams(d, image, param, blocks);
  // At most one task per worker is ever queued, so the ring has room.
  int queued = 1;
  for (; queued < n; ++queued) {
    if (threadpool_schedule_task(d->threadPool, runBlock, &blocks[queued]) != 0) break;
  }
  // Blocks the ring refused are run here rather than lost.
  for (int t = queued; t < n; ++t) Detector_threadFunc(&blocks[t]);
  Detector_threadFunc(&blocks[0]);
  // The workers write into blocks on this stack frame, so no return may come before this wait.
  threadpool_wait_all_tasks_done(d->threadPool);
  // The code reported is that of the lowest failing block, not of the earliest failure in time.
  for (int t = 0; t < n; ++t) {
    if (blocks[t].result != FACE_OK) {
      return report(blocks[t].result, "Detector_multiThread", "error in thread.", kModule, kLineThreadError);
    }
  }
  for (int t = 1; t < n; ++t) FaceArray_merge(d->faceArray, d->subDetectors[t - 1]->faceArray);
  FaceArray_postProcess(d->faceArray, param->scoreThreshold, param->maxFaceNum, param->minNeighbours);
  return FACE_OK;
}

}  // namespace fd
