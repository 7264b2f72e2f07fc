/*
 * Follows faces from frame to frame. A step re-detects each face of the previous array near its
 * old place, or holds it or tries landmark alignment when that finds nothing, and gathers the
 * results in the current array. At intervals it then searches the whole frame, and finally
 * steadies the linked boxes, gives ids, fills the detector's face array and makes current the next
 * previous. Links are indexes between the two arrays and hold within one step only. The detector's
 * face array also carries the result of each detection, so it must be read before the next one
 * runs.
 */
#include "libfacedetect/src/tracker.h"

#include <algorithm>
#include <cstdlib>

#include "libfacealign/include/face_align.h"
#include "libfacedetect/src/detector_record.h"
#include "libfacedetect/src/multiscale.h"
#include "libfacedetect/src/report.h"
#include "libfacedetect/src/scan.h"

namespace fd {

namespace {

constexpr const char* kModule = "libfacedetect/src/tracker";
constexpr int kLineRecord = 41;
constexpr int kLineCurrent = 49;
constexpr int kLinePrevious = 50;
constexpr int kLineAlignHandle = 56;
constexpr int kLineSubRect = 339;
constexpr int kLineLocalDetect = 341;
constexpr int kLineAlign = 541;
constexpr int kLineTrackLocal = 594;
constexpr int kLineTrackAlign = 608;
constexpr int kLineSearch = 986;
constexpr int kLineRunTrack = 1086;
constexpr int kLineRunSearch = 1087;
constexpr int kMinAlignScore = 30;

// Smallest and largest size factors (Q10) of a local re-detection, by
// trackDensity 3..10.
constexpr int kLocalMin[8] = {1024, 939, 891, 861, 840, 825, 813, 803};
constexpr int kLocalMax[8] = {1024, 1117, 1176, 1218, 1248, 1272, 1290, 1305};

const AlignerOps* g_aligner = nullptr;

int centreX(const FD_FACEINFO& f) { return f.x + (f.width >> 1); }
int centreY(const FD_FACEINFO& f) { return f.y + (f.height >> 1); }

// Goes the short way round the circle: 170 and -170 differ by 340, which becomes 20.
int rollDistance(int a, int b) {
  int d = std::abs(a - b) % 360;
  return d > 180 ? 360 - d : d;
}

// The main detector and its sub-detectors, which all scan with the views
// the tracker chooses.
template <typename Fn>
void forEachDetector(Detector* d, Fn fn) {
  fn(d);
  for (int i = 0; i < d->option.threadNum - 1; ++i) fn(d->subDetectors[i]);
}

// Fills the detector's own view list with the models close to the face's last pose. The list holds
// pointers to the classifier's models, so a shortened model stays short until restoreViews runs.
// With no view near, the list is empty.
void selectNearViews(Detector* d, const FD_FACEINFO& face) {
  d->views.count = 0;
  for (int i = 0; i < d->classifier->count; ++i) {
    HidModel* m = d->classifier->models[i];
    if (!isViewNearFace(m->yaw, m->roll, face.yawAngle, face.rollAngle)) continue;
    // Views with a yaw below 46 either way keep about 80 percent of their second stage active: 20
    // becomes 15.
    if (std::abs(m->yaw) < 46) m->stage2Active = (m->stage2Count * 819) >> 10;
    d->views.models[d->views.count++] = m;
  }
  d->activeViews = &d->views;
}

void selectSearchViews(Detector* d, int directions, int largestYaw) {
  d->views.count = 0;
  for (int i = 0; i < d->classifier->count; ++i) {
    HidModel* m = d->classifier->models[i];
    if (isViewInSearch(m->yaw, m->roll, directions, largestYaw)) d->views.models[d->views.count++] = m;
  }
  d->activeViews = &d->views;
}

// Every model whole again and the full classifier active, on every path.
void restoreViews(Detector* d) {
  // Goes over the full classifier, not the chosen list, so it need not know which models were
  // shortened.
  for (int i = 0; i < d->classifier->count; ++i) {
    HidModel* m = d->classifier->models[i];
    m->stage2Active = m->stage2Count;
  }
  d->activeViews = d->classifier;
}

// Runs the detector over the window around p; the faces found are left in
// the detector's face array, in image coordinates.
int trackByDetectInLocal(Tracker* t, const Image* image, const FaceComp& p) {
  Detector* d = t->detector;
  const LocalWindow w = localWindow(p, *image);
  Image sub{};
  int rc = Image_getSubRect(image, &sub, w.x0, w.y0, w.x1 - w.x0 + 1, w.y1 - w.y0 + 1);
  if (rc != FACE_OK) return report(rc, "trackByDetectInLocal", kInnerFailed, kModule, kLineSubRect);
  const DetectParam param = localDetectParam(p, w, d->option.trackDensity);
  forEachDetector(d, [&](Detector* x) { selectNearViews(x, p.face); });
  rc = Detector_detectMultiScale(d, &sub, &param);
  // Comes before the check of rc, so that a failed detection cannot leave shortened models or a
  // reduced view list behind.
  forEachDetector(d, restoreViews);
  if (rc != FACE_OK) return report(rc, "trackByDetectInLocal", kInnerFailed, kModule, kLineLocalDetect);
  for (int i = 0; i < d->faceArray->count; ++i) {
    // The scan saw the window as its whole image: a box at 12 in a window starting at 80 lies at
    // 92 in the frame.
    d->faceArray->items[i].face.x += w.x0;
    d->faceArray->items[i].face.y += w.y0;
  }
  return FACE_OK;
}

// Looks for a lost face with the landmark alignment; on a score of at
// least 30 its box, centred between the eyes and the mouth, is put in the
// detector's face array.
int trackByFaceAlignment(Tracker* t, const Image* image, const FaceComp& p) {
  Detector* d = t->detector;
  int32_t pt[14] = {};
  int32_t score = 0;
  int rc = t->aligner->align(t->alignHandle, image, p.face, pt, &score);
  if (rc != FACE_OK) return report(rc, "trackByFaceAlignment", kInnerFailed, kModule, kLineAlign);
  // An empty array tells the caller that alignment did not find the face; that is not an error.
  FaceArray_clear(d->faceArray);
  if (score < kMinAlignScore) return FACE_OK;
  // Size, angles and id come from the old face; the landmarks change only the position.
  FaceComp found = p;
  found.lost = 0;
  found.link = -1;
  // The points are x, y pairs: the first four are averaged as the eyes, the last two as the mouth,
  // and the fifth is not used. Eye x values 40, 60, 80, 100 give 70, mouth values 60 and 84 give
  // 72, so cx is 71.
  const int cx = ((pt[10] + pt[12]) / 2 + (pt[0] + pt[2] + pt[4] + pt[6]) / 4) / 2;
  const int cy = ((pt[11] + pt[13]) / 2 + (pt[1] + pt[3] + pt[5] + pt[7]) / 4) / 2;
  found.face.x = cx - found.face.width / 2;
  found.face.y = cy - found.face.height / 2;
  // Landmarks placed beyond the frame do not bring a face back.
  if (outsideImage(found.face, *image)) return FACE_OK;
  FaceArray_addComp(d->faceArray, found);
  return FACE_OK;
}

// Appends n to current as the face of previous[index], linking both ways.
void carry(Tracker* t, int index, const FaceComp& n) {
  FaceComp c = n;
  c.link = index;
  // If the face was not added, the previous entry keeps its link of -1 and is treated as not found
  // in this step.
  if (FaceArray_addComp(t->current, c) == 1) t->previous->items[index].link = t->current->count - 1;
}

// The face found nearest to p's centre; the first on ties.
const FaceComp& nearest(const FaceArray& found, const FaceComp& p) {
  // The list must not be empty, as entry 0 is returned even when the loop never runs. Distance is
  // the sum of the horizontal and vertical offsets between centres.
  int best = 0, bestDistance = 0;
  for (int i = 0; i < found.count; ++i) {
    const FD_FACEINFO& f = found.items[i].face;
    int distance = std::abs(centreX(f) - centreX(p.face)) + std::abs(centreY(f) - centreY(p.face));
    if (i == 0 || distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return found.items[best];
}

// A face whose surroundings have left the frame is dropped at once: it is
// neither carried nor remembered, and the step goes on with the others.
int Tracker_trackFace(Tracker* t, const Image* image, int index) {
  Detector* d = t->detector;
  const FaceComp p = t->previous->items[index];
  if (localWindow(p, *image).empty()) {
    // This count makes rememberLost pass the face over, which is what drops it.
    t->previous->items[index].lost = d->option.lostRetryCount;
    return FACE_OK;
  }
  int rc = trackByDetectInLocal(t, image, p);
  if (rc != FACE_OK) return report(rc, "Tracker_trackFace", kInnerFailed, kModule, kLineTrackLocal);
  if (d->faceArray->count > 0) {
    FaceComp n = nearest(*d->faceArray, p);
    n.lost = 0;
    carry(t, index, n);
    return FACE_OK;
  }
  // A missed face is first repeated at its old place. With lostHoldCount 2 that lasts for two
  // misses, lost going from 0 to 2; the third miss goes on to alignment.
  if (p.lost < d->option.lostHoldCount) {
    FaceComp held = p;
    held.lost += 1;
    carry(t, index, held);
    return FACE_OK;
  }
  rc = trackByFaceAlignment(t, image, p);
  if (rc != FACE_OK) return report(rc, "Tracker_trackFace", kInnerFailed, kModule, kLineTrackAlign);
  // Without a result here the face stays unlinked, and rememberLost decides whether it gets
  // another try.
  if (d->faceArray->count > 0) carry(t, index, d->faceArray->items[0]);
  return FACE_OK;
}

// Gives a carried face an advantage over a newcomer, so that faces of similar size do not keep
// replacing each other. At swapFaceRate 20 a carried width of 100 counts as 60000 >> 9 = 117,
// while a newcomer counts with its plain width.
int keyOf(const FaceComp& c, int swapFaceRate) {
  return c.link < 0 ? c.face.width : ((swapFaceRate + 100) * c.face.width * 5) >> 9;
}

// Largest key first; equal keys keep their order. The arrays are short and
// the arena is the only memory, so an insertion sort.
void sortByKey(FaceArray* a) {
  for (int i = 1; i < a->count; ++i) {
    FaceComp c = a->items[i];
    int j = i;
    for (; j > 0 && a->items[j - 1].sortKey < c.sortKey; --j) a->items[j] = a->items[j - 1];
    a->items[j] = c;
  }
}

}  // namespace

SearchSizes searchSizes(const FD_OPTION& o, const FaceArray& current) {
  // Searches from about 5 percent below the wanted minimum: 60 becomes 56. Tracker_searchNewFace
  // later drops the boxes that really are smaller than 60.
  SearchSizes s{(o.minFaceSize * 972) >> 10, o.maxFaceSize};
  if (s.minSize < 20) s.minSize = 20;
  if (current.count == 0) return s;
  int largest = current.items[0].face.width, smallest = largest;
  for (int i = 1; i < current.count; ++i) {
    const int w = current.items[i].face.width;
    if (w > largest) largest = w;
    if (w < smallest) smallest = w;
  }
  // Newcomers below about 40 percent of the largest carried face are not looked for: 200 raises
  // the minimum to 79.
  const int byLargest = (largest * 409) >> 10;
  if (byLargest > s.minSize) s.minSize = byLargest;
  // With all places taken, only a face that could displace the smallest one is worth finding, so
  // this uses the weighting of keyOf: width 80 at rate 20 gives 93.
  if (current.count >= o.maxFaceNum) {
    const int bySwap = (smallest * (o.swapFaceRate + 100) * 5) >> 9;
    if (bySwap > s.minSize) s.minSize = bySwap;
  }
  // Keeps the range at least one doubling wide: a minimum of 79 lifts a maximum of 100 to 158.
  if (2 * s.minSize > s.maxSize) s.maxSize = 2 * s.minSize;
  return s;
}

namespace {

int searchDirections(const Tracker& t) {
  const FD_OPTION& o = t.detector->option;
  // Guessing needs carried faces to learn from; without them, on the first frame or with the
  // option off, all configured directions are searched. Otherwise the directions of the carried
  // faces are joined.
  if (t.frameCount == 0 || o.guessFaceDirection != 1 || t.current->count == 0) return o.directions;
  int bits = 0;
  for (int i = 0; i < t.current->count; ++i) bits |= getDirectionByRoll(t.current->items[i].face.rollAngle);
  return bits;
}

// The carried faces that were not found again, remembered unseen while
// there is room and they neither ran out of retries nor cover a face of
// this frame.
void rememberLost(Tracker* t) {
  const FD_OPTION& o = t->detector->option;
  for (int i = 0; i < t->previous->count && t->current->count < o.maxFaceNum; ++i) {
    FaceComp& p = t->previous->items[i];
    // Faces added by this loop are in current too, so of two overlapping lost faces only the first
    // is remembered. With lostRetryCount 5 a face is kept until its count reaches 5 and dropped at
    // the next miss.
    if (p.link >= 0 || p.lost >= o.lostRetryCount || overlapsAny(p.face, *t->current)) continue;
    p.lost += 1;
    FaceComp c = p;
    c.link = -1;
    FaceArray_addComp(t->current, c);
  }
}

// Must run while links still point into previous, and before rememberLost: remembered faces have
// no link and would get a new id here, whereas now they keep the old one for when they return.
void giveIds(Tracker* t) {
  for (int i = 0; i < t->current->count; ++i) {
    FaceComp& n = t->current->items[i];
    n.face.id = n.link < 0 ? t->nextId++ : t->previous->items[n.link].face.id;
  }
}

// Boxes found in a frame of another size say nothing of this one: a new size
// starts afresh, as FdClearFace does, so that no face of the other size is
// carried, held or remembered here.
void startStep(Tracker* t, const Image& image) {
  if (image.width != t->frameWidth || image.height != t->frameHeight) {
    Tracker_clearFaces(t);
    t->frameWidth = image.width;
    t->frameHeight = image.height;
  }
  FaceArray_clear(t->current);
  // A failed step can leave links behind in previous; a stale one would make rememberLost take a
  // lost face for a found one.
  for (int i = 0; i < t->previous->count; ++i) t->previous->items[i].link = -1;
}

int stepFailed(Tracker* t, int rc, const char* function, int line) {
  // Empties both arrays, so that no half-built result or leftover of a local detection passes for
  // this frame's faces.
  FaceArray_clear(t->current);
  FaceArray_clear(t->detector->faceArray);
  return report(rc, function, kInnerFailed, kModule, line);
}

}  // namespace

void keepLargest(FaceArray* a, int maxFaceNum, int swapFaceRate) {
  if (a->count <= maxFaceNum) return;
  for (int i = 0; i < a->count; ++i) a->items[i].sortKey = keyOf(a->items[i], swapFaceRate);
  sortByKey(a);
  // A carried face cut off here keeps its link in previous, so rememberLost does not bring it
  // back.
  a->count = maxFaceNum;
}

LocalWindow localWindow(const FaceComp& p, const Image& image) {
  const FD_FACEINFO& f = p.face;
  const int L = f.width > f.height ? f.width : f.height;
  // The margin is about 39 percent of the longer side, or 58 once the face has been missed, as it
  // may have moved further. A side of 100 gives 39 or 58 pixels.
  const int margin = ((p.lost > 0 ? 60 : 40) * L * 10) >> 10;
  LocalWindow w{f.x - margin, f.y - margin, f.x + f.width + margin - 1, f.y + f.height + margin - 1, {}};
  // The flags must be taken before the clipping hides which sides crossed the frame. A face at x
  // 30 of width 100 gives x0 = -9: flagged, then clipped to 0. A window wholly outside ends with
  // its far edge before its near one.
  w.padFlags[0] = w.x0 < 0;
  w.padFlags[1] = w.y0 < 0;
  w.padFlags[2] = w.x1 > image.width - 1;
  w.padFlags[3] = w.y1 > image.height - 1;
  if (w.x0 < 0) w.x0 = 0;
  if (w.y0 < 0) w.y0 = 0;
  if (w.x1 > image.width - 1) w.x1 = image.width - 1;
  if (w.y1 > image.height - 1) w.y1 = image.height - 1;
  return w;
}

DetectParam localDetectParam(const FaceComp& p, const LocalWindow& w, int trackDensity) {
  const int L = p.face.width > p.face.height ? p.face.width : p.face.height;
  DetectParam param{};
  param.density = trackDensity;
  // Indexes the table directly, so trackDensity must lie within 3 to 10. At density 5 a face of
  // 100 is looked for from 87 to 114 pixels.
  param.minSize = (L * kLocalMin[trackDensity - 3]) >> 10;
  if (param.minSize < 20) param.minSize = 20;
  param.maxSize = (L * kLocalMax[trackDensity - 3]) >> 10;
  param.knownFaces = nullptr;
  for (int k = 0; k < 4; ++k) param.padFlags[k] = w.padFlags[k];
  // Only the sides cut by the frame are padded, through the flags; at the others the window
  // already has image around the face.
  param.autoPad = 0;
  param.scoreThreshold = 0;
  // More lenient than the full search, with no score threshold and one neighbour, since a face is
  // expected here; the caller picks the nearest result.
  param.maxFaceNum = 2;
  param.minNeighbours = 1;
  return param;
}

bool isViewNearFace(int modelYaw, int modelRoll, int faceYaw, int faceRoll) {
  const int dy = std::abs(modelYaw - faceYaw);
  const int dr = rollDistance(modelRoll, faceRoll);
  // Allows a wide roll range with a close yaw, or a wide yaw range with a close roll. For a
  // frontal upright face a view at yaw 60, roll 0 is near, but one at yaw 60, roll 30 is not.
  return (dy <= 25 && dr < 46) || (dy <= 60 && dr <= 18);
}

bool isViewInSearch(int modelYaw, int modelRoll, int directions, int largestYaw) {
  return (getDirectionByRoll(modelRoll) & directions) != 0 && std::abs(modelYaw) <= largestYaw;
}

bool outsideImage(const FD_FACEINFO& f, const Image& image) {
  return f.x + f.width <= 0 || f.y + f.height <= 0 || f.x >= image.width || f.y >= image.height;
}

bool overlapsAny(const FD_FACEINFO& p, const FaceArray& list) {
  for (int i = 0; i < list.count; ++i) {
    const FD_FACEINFO& q = list.items[i].face;
    int iw = std::min(p.x + p.width, q.x + q.width) - std::max(p.x, q.x);
    int ih = std::min(p.y + p.height, q.y + q.height) - std::max(p.y, q.y);
    // Two negative extents would multiply to a positive area, so each is cut to 0 first.
    if (iw < 0) iw = 0;
    if (ih < 0) ih = 0;
    const int64_t smaller = std::min(static_cast<int64_t>(p.width) * p.height, static_cast<int64_t>(q.width) * q.height);
    // True above a fifth of the smaller box. Two 100 x 100 boxes 80 apart share 2000, and 5 x 2000
    // does not exceed 10000; 79 apart they overlap.
    if (5 * static_cast<int64_t>(iw) * ih > smaller) return true;
  }
  return false;
}

void stabiliseFace(FaceComp* nc, const FaceComp& pc, int holdSizeRate, int holdPositionRate) {
  FD_FACEINFO& n = nc->face;
  const FD_FACEINFO& p = pc.face;
  int width = p.width, height = p.height;
  // Small size changes are ignored and larger ones taken halfway. At width 100 and holdSizeRate 10
  // the limit is 5000 >> 9 = 9, so 109 stays 100 while 120 becomes 110.
  if (std::abs(n.width - p.width) > ((p.width * holdSizeRate * 5) >> 9)) {
    width = (p.width + n.width) >> 1;
    height = (n.height + p.height) >> 1;
  }
  // Puts the steadied size around the centre of the newly found box, so that changing the size
  // does not move the face.
  n.x += (n.width - width) >> 1;
  n.y += (n.height - height) >> 1;
  n.width = width;
  n.height = height;
  const int band = (p.width * holdPositionRate * 5) >> 9;
  // Outside the band the face takes its new position in full; inside it the old centre is kept,
  // which stops jitter.
  if (std::abs(centreX(n) - centreX(p)) > band || std::abs(centreY(n) - centreY(p)) > band) return;
  // With the width unchanged the old corner is copied, avoiding another round of halving.
  if (n.width == p.width) {
    n.x = p.x;
    n.y = p.y;
  } else {
    n.x = centreX(p) - (n.width >> 1);
    n.y = centreY(p) - (n.height >> 1);
  }
}

int Tracker_create(Tracker** out, Detector* d) {
  *out = nullptr;
  void* block = nullptr;
  int rc = mbMalloc(&d->mainArena, &block, sizeof(Tracker), 1);
  if (rc != FACE_OK) return report(rc, "Tracker_create", kInnerFailed, kModule, kLineRecord);
  auto* t = static_cast<Tracker*>(block);
  t->detector = d;
  t->aligner = g_aligner != nullptr ? g_aligner : &defaultAligner();
  // One capacity for both arrays, because each step copies current into previous.
  const int capacity = estimateFaceArrayCapacity(d->option.maxFaceNum);
  rc = FaceArray_create(&d->mainArena, &t->current, capacity);
  if (rc != FACE_OK) return report(rc, "Tracker_create", kInnerFailed, kModule, kLineCurrent);
  rc = FaceArray_create(&d->mainArena, &t->previous, capacity);
  if (rc != FACE_OK) return report(rc, "Tracker_create", kInnerFailed, kModule, kLinePrevious);
  *out = t;
  // The tracker has already been handed out at this point, so this failure, unlike the earlier
  // ones, returns a code together with a non-null tracker.
  if (t->aligner->create(&t->alignHandle) != 0) {
    return report(FACE_ERR_FAILED, "Tracker_create", "Fail to create FA handle.", kModule, kLineAlignHandle);
  }
  return FACE_OK;
}

void Tracker_release(Tracker* t) {
  if (t == nullptr) return;
  t->aligner->destroy(&t->alignHandle);
}

// Clearing previous is enough, as current is left empty between steps. The id counter goes on, so
// faces found later do not reuse old ids.
void Tracker_clearFaces(Tracker* t) { FaceArray_clear(t->previous); }

int Tracker_searchNewFace(Tracker* t, const Image* image) {
  Detector* d = t->detector;
  const FD_OPTION& o = d->option;
  // The count rises after a successful step, so detectInterval 4 searches on frames 0, 5, 10; 0
  // searches on every frame.
  if (t->frameCount % (o.detectInterval + 1) != 0) return FACE_OK;
  const SearchSizes sizes = searchSizes(o, *t->current);
  const int directions = searchDirections(*t);
  t->searchCount += 1;
  // Searches 1, 4, 7 and so on take in views up to full profile. Those between stop at yaw 45
  // while faces are carried, and at 1 when there are none, which keeps them cheap.
  const int largestYaw = t->searchCount % 3 == 1 ? 90 : (t->current->count > 0 ? 45 : 1);
  DetectParam param{};
  param.density = o.detectDensity;
  param.minSize = sizes.minSize;
  param.maxSize = sizes.maxSize;
  // The scan leaves out the surroundings of these faces, so current must not change until the
  // detection has returned.
  param.knownFaces = t->current;
  param.autoPad = 1;
  param.scoreThreshold = o.scoreThreshold;
  param.maxFaceNum = o.maxFaceNum;
  param.minNeighbours = 2;
  forEachDetector(d, [&](Detector* x) { selectSearchViews(x, directions, largestYaw); });
  int rc = Detector_detectMultiScale(d, image, &param);
  forEachDetector(d, restoreViews);
  if (rc != FACE_OK) return report(rc, "Tracker_searchNewFace", kInnerFailed, kModule, kLineSearch);
  for (int i = 0; i < d->faceArray->count; ++i) {
    FaceComp c = d->faceArray->items[i];
    // The overlap test also sees faces added earlier in this loop, so the first of two overlapping
    // finds is kept.
    if (c.face.width < o.minFaceSize || overlapsAny(c.face, *t->current)) continue;
    c.lost = 0;
    c.link = -1;
    FaceArray_addComp(t->current, c);
  }
  keepLargest(t->current, o.maxFaceNum, o.swapFaceRate);
  return FACE_OK;
}

int Tracker_run(Tracker* t, const Image* image) {
  Detector* d = t->detector;
  startStep(t, *image);
  for (int i = 0; i < t->previous->count; ++i) {
    int rc = Tracker_trackFace(t, image, i);
    if (rc != FACE_OK) return stepFailed(t, rc, "Tracker_run", kLineRunTrack);
  }
  // Two carried faces can be re-detected on the same face, so overlaps are settled before current
  // sets the mask, sizes and directions of the search.
  FaceArray_resolveOverlaps(t->current);
  FaceArray_cleanup(t->current);
  int rc = Tracker_searchNewFace(t, image);
  if (rc != FACE_OK) return stepFailed(t, rc, "Tracker_run", kLineRunSearch);
  for (int i = 0; i < t->current->count; ++i) {
    FaceComp& n = t->current->items[i];
    if (n.link >= 0) stabiliseFace(&n, t->previous->items[n.link], d->option.holdSizeRate, d->option.holdPositionRate);
  }
  giveIds(t);
  // Copied before rememberLost, so the caller sees found and held faces but not those merely
  // remembered for another try.
  FaceArray_copy(d->faceArray, t->current);
  rememberLost(t);
  // The links point into a previous array that the next line replaces.
  for (int i = 0; i < t->current->count; ++i) t->current->items[i].link = -1;
  FaceArray_copy(t->previous, t->current);
  FaceArray_clear(t->current);
  t->frameCount += 1;
  return FACE_OK;
}

// The seven-landmark alignment compiled into this library.
const AlignerOps& defaultAligner() {
  // Static, so that trackers can keep a pointer to it; the lambdas capture nothing and therefore
  // convert to plain function pointers.
  static const AlignerOps ops = {
      [](void** handle) { return FA_FaCreateAlignHandle(handle); },
      [](void* handle, const Image* image, const FD_FACEINFO& face, int32_t points[14], int32_t* score) {
        const FA_IMAGE im{image->data, image->width, image->height, image->step};
        const FA_FACEINFO box{face.x, face.y, face.width, face.height, face.yawAngle, face.rollAngle};
        // Zeroed because the points are copied out before the code is looked at, even after a
        // failed call.
        FA_SHAPE7 shape{};
        const int rc = FA_FaFaceAlign(handle, &im, &box, &shape);
        for (int k = 0; k < 14; ++k) points[k] = shape.points[k];
        *score = shape.score;
        return rc;
      },
      [](void** handle) { FA_FaDeleteAlignHandle(handle); }};
  return ops;
}

// The tests' seam, declared for them in test_seams.h; they reach it through
// the link.
namespace seam {
// Only the pointer is kept, so the table must outlive the trackers created with it.
void setAligner(const AlignerOps* ops) { g_aligner = ops; }
}  // namespace seam

}  // namespace fd
