/*
 * Runs face detection for one image at a time and owns the memory this needs. Detector_create
 * builds a main detector with its arena, classifier and face array, then a tracker for movie mode,
 * sub-detectors and a pool. Each detection first sizes the scratch arenas, then either hands the
 * image to the tracker or picks the active views and runs the multi-scale scan. The result stays
 * in the main detector's face array, where the getters read it until the next call or a clear.
 */
#include "libfacedetect/src/detector.h"

#include "face_common/heap.h"
#include "libfacedetect/src/movie_mode.h"
#include "libfacedetect/src/multiscale.h"
#include "libfacedetect/src/report.h"
#include "libfacedetect/src/scan.h"
#include "libfacedetect/src/threadpool.h"

namespace fd {

// Below 20 the sizing divides by zero (0 and 1) or asks for gigabytes for a
// scan that starts at 20 anyway; a negative size would turn into negative
// scales.
int extMinFaceSize(int argument) { return argument < 20 ? 20 : argument; }

// Works out w and h, the image enlarged by 20 / m, where m is about nine tenths of s. A row takes
// w + 7 rounded up to 16, and there are 9 * (h + 7) rows. For 640 x 480 at s = 20, m is 17, w 752
// and h 564, so the result is 768 * 5139 + 32768 = 3979520 bytes. With s below 2, m would be 0 and
// the division would fail.
int64_t scratchArenaSize(int width, int height, int s) {
  const int64_t m = (static_cast<int64_t>(s) * 921) >> 10;
  const int64_t w = (20 * static_cast<int64_t>(width)) / m;
  const int64_t h = (20 * static_cast<int64_t>(height)) / m;
  return ((w + 22) & ~int64_t{15}) * (9 * h + 63) + 32768;
}

namespace {

constexpr const char* kModule = "libfacedetect/src/detector";
// The kLine constants are the position numbers handed to report, one for each place of failure, so
// a reported error can be told apart from the others.
constexpr int kLineOutOfMemory = 880;
constexpr int kLineMainArena = 900;
constexpr int kLineClassifier = 902;
constexpr int kLineFaceArray = 903;
constexpr int kLineTracker = 911;
constexpr int kLineSubDetector = 921;
constexpr int kLinePool = 922;
constexpr int kLineScratch = 1018;
constexpr int kLineSubScratch = 1029;
constexpr int kLineStill = 1057;
constexpr int kLineMovie = 1067;
constexpr int kLineExtScratch = 1154;
constexpr int kLineExtSubScratch = 1165;
constexpr int kLineExt = 1200;
// With this value FaceArray_postProcess drops a face that only one window found.
constexpr int kMinNeighbours = 2;

// Shared by all detectors of the process; 0 means no limit.
int64_t g_scratchLimit = 0;

// The calling thread's detector counts as one of threadNum, so 4 threads give 3 sub-detectors. A
// sub-detector gets 0, which ends the recursion of Detector_create and Detector_release after one
// level.
int subDetectorCount(const Detector* d) { return d->isMain != 0 ? d->option.threadNum - 1 : 0; }

// Grows the scratch arenas to what an image needs at smallest face size s;
// they never shrink.
int sizeScratch(Detector* d, const Image* image, int s, const char* name, int line, int subLine) {
  int64_t needed = scratchArenaSize(image->width, image->height, s);
  if (g_scratchLimit > 0 && needed > g_scratchLimit) needed = g_scratchLimit;
  if (d->scratchArena.base != nullptr && d->scratchArena.size >= needed) return FACE_OK;
  // The old arena goes before the new one is made, so nothing in scratch memory survives a growth
  // and nothing may point into it between calls.
  Memblock_release(&d->scratchArena);
  int rc = Memblock_create(&d->scratchArena, static_cast<int>(needed));
  if (rc != FACE_OK) return report(rc, name, kInnerFailed, kModule, line);
  for (int i = 0; i < subDetectorCount(d); ++i) {
    Memblock& sub = d->subDetectors[i]->scratchArena;
    Memblock_release(&sub);
    rc = Memblock_create(&sub, static_cast<int>(needed));
    if (rc != FACE_OK) return report(rc, name, kInnerFailed, kModule, subLine);
  }
  return FACE_OK;
}

// minSize is a parameter because the extended call brings its own, while the other limits come
// from the options.
DetectParam detectParam(const Detector* d, int minSize) {
  DetectParam p{};
  p.density = d->option.detectDensity;
  p.minSize = minSize;
  p.maxSize = d->option.maxFaceSize;
  p.knownFaces = nullptr;
  p.autoPad = 1;
  p.scoreThreshold = d->option.scoreThreshold;
  p.maxFaceNum = d->option.maxFaceNum;
  p.minNeighbours = kMinNeighbours;
  return p;
}

// The id is the position in the finished array, so this must run after the scan has filtered and
// ordered the faces.
void numberFaces(Detector* d) {
  for (int i = 0; i < d->faceArray->count; ++i) d->faceArray->items[i].face.id = i;
}

// The models of the directions asked for, in classifier order.
void selectViews(Detector* d, int directions) {
  if (directions == FD_DIRECTION_ALL) {
    d->activeViews = d->classifier;
    return;
  }
  // The list holds pointers to the classifier's own models, not copies. With directions 3, for
  // example, models at roll 0 (bit 1) and roll 90 (bit 2) stay, and one at roll -90 (bit 8) is
  // left out.
  d->views.count = 0;
  for (int i = 0; i < d->classifier->count; ++i) {
    HidModel* m = d->classifier->models[i];
    if ((getDirectionByRoll(m->roll) & directions) != 0) d->views.models[d->views.count++] = m;
  }
  d->activeViews = &d->views;
}

}  // namespace

int Detector_create(Detector** out, const FD_OPTION* option, int isMain) {
  auto* d = static_cast<Detector*>(heapCalloc(1, sizeof(Detector)));
  *out = d;
  if (d == nullptr) return report(FACE_ERR_NO_MEMORY, "Detector_create", "Out of memory.", kModule, kLineOutOfMemory);
  d->option = *option;
  d->isMain = isMain;
  Memblock_init(&d->mainArena);
  Memblock_init(&d->scratchArena);
  const int capacity = estimateFaceArrayCapacity(option->maxFaceNum);
  // Room for three face arrays is reserved although only one is made here: the tracker is created
  // later and keeps its data in the main arena too.
  const int mainBytes = 3 * FaceArray_calcMemSize(capacity) + Classifier_calcMemSize(option->directions) + 1024;
  int rc = Memblock_create(&d->mainArena, mainBytes);
  if (rc != FACE_OK) return report(rc, "Detector_create", kInnerFailed, kModule, kLineMainArena);
  rc = Classifier_create(&d->mainArena, &d->classifier, option->directions, option->angleFrontal,
                         option->angleHalfProfile, option->angleFullProfile);
  if (rc != FACE_OK) return report(rc, "Detector_create", kInnerFailed, kModule, kLineClassifier);
  rc = FaceArray_create(&d->mainArena, &d->faceArray, capacity);
  if (rc != FACE_OK) return report(rc, "Detector_create", kInnerFailed, kModule, kLineFaceArray);
  d->activeViews = d->classifier;
  if (isMain == 0) return FACE_OK;
  if (option->workMode == FD_WORKMODE_MOVIE) {
    // The tracker receives the detector itself, so this runs only once the arena, classifier and
    // face array exist.
    rc = Tracker_create(&d->tracker, d);
    if (rc != FACE_OK) return report(rc, "Detector_create", kInnerFailed, kModule, kLineTracker);
  }
  for (int i = 0; i < subDetectorCount(d); ++i) {
    // Passing 0 for isMain gives the sub-detector its own arenas, classifier and face array, but
    // no tracker, pool or further sub-detectors.
    rc = Detector_create(&d->subDetectors[i], option, 0);
    if (rc != FACE_OK) return report(rc, "Detector_create", kInnerFailed, kModule, kLineSubDetector);
  }
  if (subDetectorCount(d) > 0) {
    d->threadPool = threadpool_create(subDetectorCount(d));
    if (d->threadPool == nullptr) {
      return report(FACE_ERR_NO_MEMORY, "Detector_create", "Out of memory.", kModule, kLinePool);
    }
  }
  return FACE_OK;
}

void Detector_release(Detector** p) {
  if (p == nullptr || *p == nullptr) return;
  Detector* d = *p;
  // The loop bound is recomputed from isMain and threadNum, so neither may change after creation.
  // A slot that was never built must be null, which the check at the top then skips.
  for (int i = 0; i < subDetectorCount(d); ++i) Detector_release(&d->subDetectors[i]);
  threadpool_destory(d->threadPool);
  Tracker_release(d->tracker);
  Memblock_release(&d->mainArena);
  Memblock_release(&d->scratchArena);
  heapFree(d);
  *p = nullptr;
}

int Detector_detectFace(Detector* d, const Image* image) {
  int rc = sizeScratch(d, image, d->option.minFaceSize, "Detector_detectFace", kLineScratch, kLineSubScratch);
  // In movie mode the still scan below is never reached. A scratch failure skips this branch as
  // well and ends in the common clean-up.
  if (rc == FACE_OK && d->tracker != nullptr) {
    // The tracker numbers the faces itself and leaves an empty result when
    // its step fails.
    rc = Tracker_run(d->tracker, image);
    if (rc != FACE_OK) return report(rc, "Detector_detectFace", kInnerFailed, kModule, kLineMovie);
    return FACE_OK;
  }
  if (rc == FACE_OK) {
    const DetectParam param = detectParam(d, d->option.minFaceSize);
    // An earlier extended call may have left a narrowed view list active, here and in the
    // sub-detectors, so both are set back to the full classifier.
    d->activeViews = d->classifier;
    for (int i = 0; i < subDetectorCount(d); ++i) d->subDetectors[i]->activeViews = d->subDetectors[i]->classifier;
    rc = Detector_detectMultiScale(d, image, &param);
    if (rc != FACE_OK) rc = report(rc, "Detector_detectFace", kInnerFailed, kModule, kLineStill);
  }
  // A failed call leaves no half-finished faces to be read back.
  if (rc != FACE_OK) {
    FaceArray_clear(d->faceArray);
    return rc;
  }
  numberFaces(d);
  return FACE_OK;
}

int Detector_detectFaceExt(Detector* d, const Image* image, int minFaceSize, int directions) {
  const int s = extMinFaceSize(minFaceSize);
  // Scratch is sized for the smaller of the two sizes, so it also serves later calls at the
  // option's size. With an option of 40 and an argument of 60, the arenas are sized for 40 but the
  // scan starts at 60.
  const int sizing = s < d->option.minFaceSize ? s : d->option.minFaceSize;
  int rc = sizeScratch(d, image, sizing, "Detector_detectFaceExt", kLineExtScratch, kLineExtSubScratch);
  if (rc == FACE_OK) {
    const DetectParam param = detectParam(d, s);
    selectViews(d, directions);
    // The sub-detectors have classifiers of their own, so each one needs the same selection made
    // on its own models.
    for (int i = 0; i < subDetectorCount(d); ++i) selectViews(d->subDetectors[i], directions);
    // This scan runs directly even when a tracker exists, so the extended call works on the single
    // image in movie mode too.
    rc = Detector_detectMultiScale(d, image, &param);
    if (rc != FACE_OK) rc = report(rc, "Detector_detectFaceExt", kInnerFailed, kModule, kLineExt);
  }
  if (rc != FACE_OK) {
    FaceArray_clear(d->faceArray);
    return rc;
  }
  numberFaces(d);
  return FACE_OK;
}

void Detector_clearFace(Detector* d) {
  FaceArray_clear(d->faceArray);
  // The tracker holds faces of its own between calls, so emptying the result array alone would not
  // forget them.
  if (d->tracker != nullptr) Tracker_clearFaces(d->tracker);
}

int Detector_getFaceCount(const Detector* d) { return FaceArray_getCount(d->faceArray); }

int Detector_getFaceInfo(const Detector* d, int index, FD_FACEINFO* out) {
  return FaceArray_getFace(d->faceArray, index, out);
}

// The tests' seams, declared for them in test_seams.h; they reach these
// through the link.
namespace seam {

// Takes effect at the next sizing; an arena that is already large enough is kept as it is.
void setScratchArenaLimit(int64_t bytes) { g_scratchLimit = bytes; }

const Memblock* mainArena(FD_DETECTOR hDT) { return &static_cast<Detector*>(hDT)->mainArena; }

const Memblock* scratchArena(FD_DETECTOR hDT) { return &static_cast<Detector*>(hDT)->scratchArena; }

}  // namespace seam

}  // namespace fd
