// Movie mode: faces kept from frame to frame over scripted marker
// sequences, the local re-detection's window, sizes and views, the
// alignment fallback through an injected aligner, and a failed step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "libfacedetect/src/tracker.h"
#include "libfacedetect/tests/marker_frames.h"
#include "platform/testing/stderr_capture.h"

namespace {

using namespace marker_frames;
using testing_support::StderrCapture;

// An aligner that answers with a chosen code, score and points and counts
// its calls.
struct ScriptedAligner {
  static inline int code = 0;
  static inline int32_t score = 0;
  static inline int32_t points[14] = {};
  static inline int calls = 0;
  static inline int createCode = 0;
  static const fd::AlignerOps ops;
};
const fd::AlignerOps ScriptedAligner::ops = {
    [](void** h) {
      *h = nullptr;
      return ScriptedAligner::createCode;
    },
    [](void*, const fd::Image*, const FD_FACEINFO&, int32_t* pt, int32_t* s) {
      ++ScriptedAligner::calls;
      for (int k = 0; k < 14; ++k) pt[k] = ScriptedAligner::points[k];
      *s = ScriptedAligner::score;
      return ScriptedAligner::code;
    },
    [](void** h) { *h = nullptr; }};

class Tracking : public MarkerModel {
 protected:
  void SetUp() override {
    MarkerModel::SetUp();
    ScriptedAligner::code = 0;
    ScriptedAligner::score = 0;
    ScriptedAligner::calls = 0;
    ScriptedAligner::createCode = 0;
    fd::seam::setAligner(&ScriptedAligner::ops);
  }
  void TearDown() override {
    fd::seam::setAligner(nullptr);
    MarkerModel::TearDown();
  }
};

void movie(FD_OPTION& o) { o.workMode = FD_WORKMODE_MOVIE; }

// One frame with markers at the given corners.
std::vector<FD_FACEINFO> step(const Detector& d, std::vector<std::pair<int, int>> markers, int w = 200,
                              int h = 150) {
  Frame f(w, h);
  for (auto [x, y] : markers) f.marker(x, y);
  FD_IMAGE im = f.image();
  EXPECT_EQ(FdDetectFace(d.h, &im), 0);
  return faces(d.h);
}

TEST_F(Tracking, MovingMarkerKeepsItsId) {
  Detector d(movie);
  for (int frame = 0; frame < 30; ++frame) {
    const int x = 40 + 2 * frame, y = 50 + (frame % 5);
    const std::vector<FD_FACEINFO> got = step(d, {{x, y}});
    ASSERT_EQ(got.size(), 1u) << frame;
    EXPECT_EQ(got[0].id, 0) << frame;
    EXPECT_NEAR(got[0].x, x - 2, 3) << frame;
  }
}

void recordParam(const fd::DetectParam& p, void* context) {
  static_cast<std::vector<fd::DetectParam>*>(context)->push_back(p);
}

// Which frames search the whole image (minNeighbours 2; the local
// re-detections ask for 1).
std::vector<int> searchFrames(const std::vector<std::vector<fd::DetectParam>>& perFrame) {
  std::vector<int> frames;
  for (size_t f = 0; f < perFrame.size(); ++f)
    for (const auto& p : perFrame[f])
      if (p.minNeighbours == 2) frames.push_back(static_cast<int>(f));
  return frames;
}

TEST_F(Tracking, SearchesRunEveryIntervalPlusOneFrames) {
  const struct {
    int interval;
    std::vector<int> frames;
  } cases[] = {{5, {0, 6, 12}}, {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}}, {2, {0, 3, 6, 9, 12}}};
  for (const auto& c : cases) {
    static int interval;
    interval = c.interval;
    Detector d([](FD_OPTION& o) { o.workMode = FD_WORKMODE_MOVIE, o.detectInterval = interval; });
    std::vector<std::vector<fd::DetectParam>> perFrame(14);
    for (int frame = 0; frame < 14; ++frame) {
      fd::seam::setDetectParamObserver(recordParam, &perFrame[frame]);
      step(d, {{60, 40}});
    }
    fd::seam::setDetectParamObserver(nullptr, nullptr);
    EXPECT_EQ(searchFrames(perFrame), c.frames) << "interval " << c.interval;
  }
}

// The largest |yaw| and the number of models of the active views at each
// search.
struct ViewsSeen {
  fd::Detector* d;
  std::vector<std::pair<int, int>> searches;  // largest |yaw|, models
  std::vector<std::vector<std::vector<int>>> local;  // (yaw, stage2Active, stage2Count) per local detection
};

void recordViews(const fd::DetectParam& p, void* context) {
  auto* seen = static_cast<ViewsSeen*>(context);
  const fd::Classifier* v = seen->d->activeViews;
  if (p.minNeighbours == 2) {
    int largest = 0;
    for (int i = 0; i < v->count; ++i) largest = std::max(largest, std::abs(v->models[i]->yaw));
    seen->searches.push_back({largest, v->count});
    return;
  }
  std::vector<std::vector<int>> models;
  for (int i = 0; i < v->count; ++i)
    models.push_back({v->models[i]->yaw, v->models[i]->stage2Active, v->models[i]->stage2Count});
  seen->local.push_back(models);
}

TEST_F(Tracking, SearchViewsFollowTheSearchCountAndTheTrackedFaces) {
  Detector d([](FD_OPTION& o) { o.workMode = FD_WORKMODE_MOVIE, o.detectInterval = 0; });
  ViewsSeen seen{d.object(), {}, {}};
  fd::seam::setDetectParamObserver(recordViews, &seen);
  const int all = d.object()->classifier->count;
  for (int frame = 0; frame < 4; ++frame) step(d, {{60, 40}});
  Detector empty([](FD_OPTION& o) { o.workMode = FD_WORKMODE_MOVIE, o.detectInterval = 0; });
  seen.d = empty.object();
  for (int frame = 0; frame < 4; ++frame) step(empty, {});
  fd::seam::setDetectParamObserver(nullptr, nullptr);
  ASSERT_EQ(seen.searches.size(), 8u);
  int upTo45 = 0, frontal = 0;
  for (int i = 0; i < all; ++i) {
    const int yaw = std::abs(d.object()->classifier->models[i]->yaw);
    upTo45 += yaw <= 45;
    frontal += yaw == 0;
  }
  const std::vector<std::pair<int, int>> tracked = {{90, all}, {45, upTo45}, {45, upTo45}, {90, all}};
  const std::vector<std::pair<int, int>> none = {{90, all}, {0, frontal}, {0, frontal}, {90, all}};
  using Searches = std::vector<std::pair<int, int>>;
  EXPECT_EQ(Searches(seen.searches.begin(), seen.searches.begin() + 4), tracked);
  EXPECT_EQ(Searches(seen.searches.begin() + 4, seen.searches.end()), none);
}

TEST_F(Tracking, LocalRedetectionShortensTheNearViewsAndSetsThemBack) {
  Detector d(movie);
  ViewsSeen seen{d.object(), {}, {}};
  step(d, {{60, 40}});
  fd::seam::setDetectParamObserver(recordViews, &seen);
  step(d, {{61, 40}});
  fd::seam::setDetectParamObserver(nullptr, nullptr);
  ASSERT_EQ(seen.local.size(), 1u);
  std::set<int> shortened;
  for (const std::vector<int>& m : seen.local[0]) {
    EXPECT_LE(std::abs(m[0]), 60);
    EXPECT_EQ(m[1], std::abs(m[0]) < 46 ? (m[2] * 819) >> 10 : m[2]);
    shortened.insert(m[1]);
  }
  // The upright face's near views: yaw 0 at both rolls and yaw 45 upright,
  // (350, 392, 334) x 819 / 1024; the turned half profiles are too far.
  EXPECT_EQ(shortened, (std::set<int>{279, 313, 267}));
  const fd::Classifier* c = d.object()->classifier;
  for (int i = 0; i < c->count; ++i) EXPECT_EQ(c->models[i]->stage2Active, c->models[i]->stage2Count);
  EXPECT_EQ(d.object()->activeViews, c);
}

TEST(TrackerViews, NearViewsAndSearchViewsTakeTheirAngles) {
  const struct {
    int modelYaw, modelRoll, faceYaw, faceRoll;
    bool near;
  } cases[] = {
      {0, 0, 0, 0, true},      {-45, 0, -20, 0, true},  {-45, 0, 0, 45, false}, {-45, 30, 0, 45, true},
      {0, 30, 0, 75, true},    {0, 30, 0, 76, false},   {-90, 0, -30, 18, true}, {-90, 0, -30, 19, false},
      {0, 180, 0, -170, true}, {-90, 0, -29, 30, false}, {-90, 0, -30, 0, true},  {-90, 0, -29, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fd::isViewNearFace(c.modelYaw, c.modelRoll, c.faceYaw, c.faceRoll), c.near)
        << c.modelYaw << "/" << c.modelRoll << " against " << c.faceYaw << "/" << c.faceRoll;
  }
  EXPECT_TRUE(fd::isViewInSearch(-45, 30, 1, 45));
  EXPECT_FALSE(fd::isViewInSearch(-90, 0, 15, 45));
  EXPECT_FALSE(fd::isViewInSearch(0, 90, 1, 90));
  EXPECT_TRUE(fd::isViewInSearch(0, 90, 2, 90));
  EXPECT_FALSE(fd::isViewInSearch(-45, 0, 15, 1));
}

fd::FaceComp face(int x, int y, int w, int lost = 0, int link = -1) {
  fd::FaceComp c{};
  c.face = FD_FACEINFO{x, y, w, w, 0, 0, 50, 0};
  c.lost = lost;
  c.link = link;
  return c;
}

TEST(TrackerWindow, MarginSizesAndPaddingOfALocalRedetection) {
  std::vector<uint8_t> px(640 * 480);
  fd::Image image{px.data(), 640, 480, 640};
  // Width 100: margin 39, 58 once lost; sizes from the A and B columns.
  fd::LocalWindow w = fd::localWindow(face(200, 150, 100), image);
  EXPECT_EQ((std::vector<int>{w.x0, w.y0, w.x1, w.y1}), (std::vector<int>{161, 111, 338, 288}));
  w = fd::localWindow(face(200, 150, 100, 1), image);
  EXPECT_EQ((std::vector<int>{w.x0, w.y0, w.x1, w.y1}), (std::vector<int>{142, 92, 357, 307}));
  const int A[] = {1024, 939, 891, 861, 840, 825, 813, 803}, B[] = {1024, 1117, 1176, 1218, 1248, 1272, 1290, 1305};
  for (int density = 3; density <= 10; ++density) {
    fd::DetectParam p = fd::localDetectParam(face(200, 150, 100), w, density);
    EXPECT_EQ(p.minSize, (100 * A[density - 3]) >> 10) << density;
    EXPECT_EQ(p.maxSize, (100 * B[density - 3]) >> 10) << density;
    EXPECT_EQ(p.density, density);
    EXPECT_EQ((std::vector<int>{p.autoPad, p.scoreThreshold, p.maxFaceNum, p.minNeighbours}),
              (std::vector<int>{0, 0, 2, 1}));
    EXPECT_EQ(p.knownFaces, nullptr);
  }
  EXPECT_EQ(fd::localDetectParam(face(200, 150, 100), w, 5).minSize, 87);
  EXPECT_EQ(fd::localDetectParam(face(200, 150, 100), w, 5).maxSize, 114);
  EXPECT_EQ(fd::localDetectParam(face(200, 150, 20), w, 10).minSize, 20);  // never below 20

  // Sides beyond the image get their padding flag and are clipped.
  const struct {
    int x, y;
    std::vector<int> box, pads;
  } sides[] = {{10, 10, {0, 0, 148, 148}, {1, 1, 0, 0}},
               {560, 400, {521, 361, 639, 479}, {0, 0, 1, 1}},
               {300, 200, {261, 161, 438, 338}, {0, 0, 0, 0}}};
  for (const auto& s : sides) {
    w = fd::localWindow(face(s.x, s.y, 100), image);
    EXPECT_EQ((std::vector<int>{w.x0, w.y0, w.x1, w.y1}), s.box) << s.x;
    EXPECT_EQ((std::vector<int>(w.padFlags, w.padFlags + 4)), s.pads) << s.x;
  }
}

TEST(TrackerSteadying, SmallChangesKeepThePreviousBox) {
  // Width 100 with the default rates: size band 3, position band 4.
  const struct {
    const char* name;
    fd::FaceComp n;
    std::vector<int> box;  // x, y, width, height
  } cases[] = {
      {"same box", face(200, 100, 100), {200, 100, 100, 100}},
      {"width +3 keeps the size", face(199, 99, 103), {200, 100, 100, 100}},
      {"width +4 takes the mean, centred on the old centre", face(198, 98, 104), {199, 99, 102, 102}},
      {"centre moved 4 keeps the place", face(204, 96, 100), {200, 100, 100, 100}},
      {"centre moved 5 moves", face(205, 100, 100), {205, 100, 100, 100}},
      {"mean size re-centred on the old centre", face(199, 99, 106), {199, 99, 103, 103}},
  };
  for (const auto& c : cases) {
    fd::FaceComp n = c.n;
    fd::stabiliseFace(&n, face(200, 100, 100), 4, 5);
    EXPECT_EQ((std::vector<int>{n.face.x, n.face.y, n.face.width, n.face.height}), c.box) << c.name;
  }
}

fd::FaceArray* array(std::vector<fd::FaceComp>& storage, std::vector<fd::FaceComp> items, fd::FaceArray* a) {
  storage = items;
  storage.resize(16);
  a->items = storage.data();
  a->count = static_cast<int32_t>(items.size());
  a->capacity = 16;
  return a;
}

TEST(TrackerSearch, SizesAndTheAdvantageOfTrackedFaces) {
  FD_OPTION o;
  FdInitOption(&o);
  o.maxFaceNum = 1;
  o.minFaceSize = 20;
  o.maxFaceSize = 300;
  std::vector<fd::FaceComp> storage;
  fd::FaceArray a{};
  fd::SearchSizes s = fd::searchSizes(o, *array(storage, {}, &a));
  EXPECT_EQ((std::vector<int>{s.minSize, s.maxSize}), (std::vector<int>{20, 300}));
  // One tracked face of width 100 fills maxFaceNum 1: a new face must be
  // (100 x 200 x 5) >> 9 = 195 wide to be searched at all.
  s = fd::searchSizes(o, *array(storage, {face(0, 0, 100, 0, 0)}, &a));
  EXPECT_EQ((std::vector<int>{s.minSize, s.maxSize}), (std::vector<int>{195, 390}));
  o.maxFaceNum = 4;
  s = fd::searchSizes(o, *array(storage, {face(0, 0, 100, 0, 0)}, &a));
  EXPECT_EQ(s.minSize, 39);  // 40 % of the largest

  // A new face of 200 replaces the tracked one of 100 (key 195); 190 does not.
  array(storage, {face(0, 0, 100, 0, 0), face(300, 0, 200)}, &a);
  fd::keepLargest(&a, 1, 100);
  ASSERT_EQ(a.count, 1);
  EXPECT_EQ(a.items[0].face.width, 200);
  array(storage, {face(0, 0, 100, 0, 0), face(300, 0, 190)}, &a);
  fd::keepLargest(&a, 1, 100);
  EXPECT_EQ(a.items[0].face.width, 100);
  // Equal keys keep their order.
  array(storage, {face(0, 0, 50), face(100, 0, 60), face(200, 0, 50), face(300, 0, 50)}, &a);
  fd::keepLargest(&a, 3, 100);
  EXPECT_EQ((std::vector<int>{a.items[0].face.x, a.items[1].face.x, a.items[2].face.x}),
            (std::vector<int>{100, 0, 200}));
}

TEST(TrackerSearch, OverlapIsMoreThanAFifthOfTheSmallerBox) {
  std::vector<fd::FaceComp> storage;
  fd::FaceArray a{};
  array(storage, {face(0, 0, 100)}, &a);
  EXPECT_FALSE(fd::overlapsAny(FD_FACEINFO{80, 0, 100, 100, 0, 0, 0, 0}, a));  // exactly a fifth
  EXPECT_TRUE(fd::overlapsAny(FD_FACEINFO{79, 0, 100, 100, 0, 0, 0, 0}, a));
  EXPECT_TRUE(fd::overlapsAny(FD_FACEINFO{90, 90, 20, 20, 0, 0, 0, 0}, a));   // a small box mostly inside
  EXPECT_FALSE(fd::overlapsAny(FD_FACEINFO{100, 0, 100, 100, 0, 0, 0, 0}, a));
}

// The scripted loss: the marker is on frames 0..4, gone from frame 5 = k.
struct LossCase {
  const char* name;
  int hold, retry;
  int backAt;  // frame the marker comes back, or -1
  std::vector<int> reported;  // faces reported per frame from k on
  std::vector<int> ids;       // id of the face on the frames it is reported
};

TEST_F(Tracking, LostFacesAreHeldRememberedAndForgotten) {
  const LossCase cases[] = {
      {"held twice, then looked for", 2, 3, -1, {1, 1, 0, 0, 0}, {0, 0}},
      {"back while remembered keeps the id", 2, 3, 8, {1, 1, 0, 1, 1}, {0, 0, 0, 0}},
      {"back after it is forgotten is new", 2, 3, 9, {1, 1, 0, 0, 1}, {0, 0, 1}},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    static int hold, retry;
    hold = c.hold;
    retry = c.retry;
    Detector d([](FD_OPTION& o) {
      o.workMode = FD_WORKMODE_MOVIE, o.detectInterval = 0, o.lostHoldCount = hold, o.lostRetryCount = retry;
    });
    for (int frame = 0; frame < 5; ++frame) ASSERT_EQ(step(d, {{60, 40}}).size(), 1u);
    std::vector<int> reported, ids;
    for (int frame = 5; frame < 10; ++frame) {
      std::vector<FD_FACEINFO> got =
          step(d, c.backAt >= 0 && frame >= c.backAt ? std::vector<std::pair<int, int>>{{60, 40}}
                                                     : std::vector<std::pair<int, int>>{});
      reported.push_back(static_cast<int>(got.size()));
      for (const auto& f : got) {
        ids.push_back(f.id);
        // Tracked faces are scored by the shortened cascade: the box only.
        EXPECT_EQ((std::vector<int>{f.x, f.y, f.width}), (std::vector<int>{58, 38, 20}));
      }
    }
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(Tracking, AlignmentFallbackTakesScoresOfThirtyAndCentresTheBox) {
  ScriptedAligner::calls = 0;
  const int32_t pts[14] = {100, 100, 120, 100, 160, 100, 180, 100, 140, 130, 120, 170, 160, 170};
  std::copy(pts, pts + 14, ScriptedAligner::points);
  for (int score : {29, 30}) {
    ScriptedAligner::score = score;
    Detector d([](FD_OPTION& o) { o.workMode = FD_WORKMODE_MOVIE, o.lostHoldCount = 0, o.detectInterval = 50; });
    ASSERT_EQ(step(d, {{60, 40}}, 320, 240).size(), 1u);
    const int before = ScriptedAligner::calls;
    std::vector<FD_FACEINFO> got = step(d, {}, 320, 240);
    EXPECT_EQ(ScriptedAligner::calls, before + 1) << "aligned on the first frame it is missed";
    if (score == 29) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // The eye and mouth midpoints are (140, 100) and (140, 170): the box of
    // width 20 is centred on (140, 135).
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ((std::vector<int>{got[0].x, got[0].y, got[0].width, got[0].id}), (std::vector<int>{130, 125, 20, 0}));
  }
}

TEST_F(Tracking, AlignmentFailureAndHandleFailureAreReported) {
  Detector d([](FD_OPTION& o) { o.workMode = FD_WORKMODE_MOVIE, o.lostHoldCount = 0; });
  ASSERT_EQ(step(d, {{60, 40}}).size(), 1u);
  ScriptedAligner::code = -3;
  Frame blank(200, 150);
  FD_IMAGE im = blank.image();
  StderrCapture err;
  EXPECT_EQ(FdDetectFace(d.h, &im), -3);
  EXPECT_EQ(err.text(),
            "ERROR: code=-3 (Inner function failed.)\n\tin function trackByFaceAlignment, libfacedetect/src/tracker(541)\n"
            "ERROR: code=-3 (Inner function failed.)\n\tin function Tracker_trackFace, libfacedetect/src/tracker(608)\n"
            "ERROR: code=-3 (Inner function failed.)\n\tin function Tracker_run, libfacedetect/src/tracker(1086)\n"
            "ERROR: code=-3 (Inner function failed.)\n\tin function Detector_detectFace, libfacedetect/src/detector(1067)\n"
            "ERROR: code=-3 (Inner function failed.)\n\tin function FdDetectFace, libfacedetect/src/tulkfdapi(175)\n");
  EXPECT_EQ(FdGetFaceCount(d.h), 0);

  err.clear();
  ScriptedAligner::createCode = -2;
  FD_OPTION o;
  FdInitOption(&o);
  o.workMode = FD_WORKMODE_MOVIE;
  FD_DETECTOR h = nullptr;
  EXPECT_EQ(FdCreateDetector(&h, &o), -1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err.text(),
            "ERROR: code=-1 (Fail to create FA handle.)\n\tin function Tracker_create, libfacedetect/src/tracker(56)\n"
            "ERROR: code=-1 (Inner function failed.)\n\tin function Detector_create, libfacedetect/src/detector(911)\n"
            "ERROR: code=-1 (Inner function failed.)\n\tin function FdCreateDetector, libfacedetect/src/tulkfdapi(135)\n");
}

TEST_F(Tracking, ClearFaceMakesEveryFaceNew) {
  Detector d([](FD_OPTION& o) { o.workMode = FD_WORKMODE_MOVIE, o.detectInterval = 1; });
  EXPECT_EQ(step(d, {{60, 40}})[0].id, 0);
  EXPECT_EQ(step(d, {{60, 40}})[0].id, 0);
  EXPECT_EQ(FdClearFace(d.h), 0);
  EXPECT_EQ(FdGetFaceCount(d.h), 0);
  // Frame 2 searches: the marker comes back with a new id.
  std::vector<FD_FACEINFO> got = step(d, {{60, 40}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 1);
}

// A frame of another size than the last: nothing found in the other size is
// carried, held or remembered, so no box of it lies off the new picture and
// a face found again is new; a frame of the same size keeps its faces.
TEST_F(Tracking, ANewFrameSizeStartsTheTrackingAfresh) {
  struct Shape {
    int width, height;
    std::pair<int, int> marker;
  };
  const struct {
    const char* name;
    Shape first, second;
    std::vector<int> box;  // x, y, width, id of the one face on the second frame
  } cases[] = {
      {"larger then smaller", {320, 240, {190, 140}}, {200, 150, {60, 40}}, {58, 38, 20, 1}},
      {"smaller then larger", {200, 150, {60, 40}}, {320, 240, {60, 40}}, {58, 38, 20, 1}},
      {"same size keeps the id", {200, 150, {60, 40}}, {200, 150, {60, 40}}, {58, 38, 20, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A search on every frame, and a missed face held at its last box: only
    // a new start keeps the first frame's face off the second.
    Detector d([](FD_OPTION& o) { o.workMode = FD_WORKMODE_MOVIE, o.detectInterval = 0; });
    ASSERT_EQ(step(d, {c.first.marker}, c.first.width, c.first.height).size(), 1u);
    const std::vector<FD_FACEINFO> got = step(d, {c.second.marker}, c.second.width, c.second.height);
    ASSERT_EQ(got.size(), 1u) << show(got);
    EXPECT_EQ((std::vector<int>{got[0].x, got[0].y, got[0].width, got[0].id}), c.box);
  }
}

// Fills the scratch arena at the first local re-detection it sees, so that
// the step fails there.
struct Sabotage {
  fd::Detector* d;
  bool armed = false;
  unsigned char* savedTop = nullptr;
};

void sabotage(const fd::DetectParam& p, void* context) {
  auto* s = static_cast<Sabotage*>(context);
  if (!s->armed || p.minNeighbours != 1) return;
  s->armed = false;
  s->savedTop = s->d->scratchArena.top;
  s->d->scratchArena.top = s->d->scratchArena.base + s->d->scratchArena.size;
}

TEST_F(Tracking, FailedStepChangesNothingCarried) {
  auto frameMarkers = [](int frame) {
    std::vector<std::pair<int, int>> m = {{30 + 3 * frame, 40}};
    if (frame >= 3) m.push_back({140, 90});
    return m;
  };
  Detector failing([](FD_OPTION& o) { o.workMode = FD_WORKMODE_MOVIE, o.detectInterval = 2; });
  Detector clean([](FD_OPTION& o) { o.workMode = FD_WORKMODE_MOVIE, o.detectInterval = 2; });
  for (int frame = 0; frame < 5; ++frame) {
    step(failing, frameMarkers(frame));
    step(clean, frameMarkers(frame));
  }
  Sabotage s{failing.object(), true, nullptr};
  fd::seam::setDetectParamObserver(sabotage, &s);
  Frame f5(200, 150);
  for (auto [x, y] : frameMarkers(5)) f5.marker(x, y);
  FD_IMAGE im = f5.image();
  StderrCapture err;
  EXPECT_EQ(FdDetectFace(failing.h, &im), -1);
  fd::seam::setDetectParamObserver(nullptr, nullptr);
  failing.object()->scratchArena.top = s.savedTop;
  const std::string text = err.text();
  size_t at = 0;
  for (const char* line : {"trackByDetectInLocal, libfacedetect/src/tracker(341)",
                           "Tracker_trackFace, libfacedetect/src/tracker(594)", "Tracker_run, libfacedetect/src/tracker(1086)",
                           "Detector_detectFace, libfacedetect/src/detector(1067)"}) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << text;
  }
  EXPECT_EQ(FdGetFaceCount(failing.h), 0);
  const fd::Classifier* c = failing.object()->classifier;
  for (int i = 0; i < c->count; ++i) EXPECT_EQ(c->models[i]->stage2Active, c->models[i]->stage2Count);
  EXPECT_EQ(failing.object()->activeViews, c);

  // Frame 5 again and on: the same faces and ids as a tracker that never saw
  // the failed call, never two faces with one id.
  for (int frame = 5; frame <= 10; ++frame) {
    std::vector<FD_FACEINFO> a = step(failing, frameMarkers(frame)), b = step(clean, frameMarkers(frame));
    EXPECT_EQ(show(a), show(b)) << frame;
    std::set<int> ids;
    for (const auto& x : a) EXPECT_TRUE(ids.insert(x.id).second) << frame;
  }
}

// A marker that may lie partly or wholly outside the frame: only its
// visible pixels are drawn.
void clippedMarker(Frame* f, int x, int y) {
  const int side = fd_model::kMarkerSide;
  std::vector<uint8_t> m(static_cast<size_t>(side * side), fd_model::kMarkerDark);
  fd_model::drawMarker(m.data(), side, 0, 0);
  for (int r = 0; r < side; ++r) {
    for (int c = 0; c < side; ++c) {
      const int fx = x + c, fy = y + r;
      if (fx < 0 || fy < 0 || fx >= f->width || fy >= f->height) continue;
      f->px[static_cast<size_t>(fy) * static_cast<size_t>(f->width) + static_cast<size_t>(fx)] =
          m[static_cast<size_t>(r * side + c)];
    }
  }
}

// A tracked face walks out across an edge, and the boxes carried after it
// (held, re-aligned or remembered) end up beyond the frame: every later
// frame still runs, and a face that enters later is found and tracked.
TEST_F(Tracking, FaceLeavingAcrossAnEdgeLeavesLaterFramesRunning) {
  const struct {
    const char* name;
    int dx, dy;  // step per frame
    int x, y;    // start
    int hold, retry;
    int alignScore;
  } cases[] = {
      {"out across the left edge", -6, 0, 60, 60, 2, 3, 0},
      {"out across the right edge", 6, 0, 120, 60, 2, 3, 0},
      {"out across the top edge", 0, -6, 90, 50, 2, 3, 0},
      {"out across the bottom edge", 0, 6, 90, 80, 2, 3, 0},
      {"out at once, never held", -6, 0, 40, 60, 0, 0, 0},
      {"alignment keeps finding it beyond the left edge", -6, 0, 60, 60, 0, 10, 90},
      {"alignment keeps finding it beyond the right edge", 6, 0, 120, 60, 0, 10, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    static int hold, retry;
    hold = c.hold;
    retry = c.retry;
    ScriptedAligner::score = c.alignScore;
    Detector d([](FD_OPTION& o) {
      o.workMode = FD_WORKMODE_MOVIE, o.detectInterval = 3, o.lostHoldCount = hold, o.lostRetryCount = retry;
    });
    int x = c.x, y = c.y, frame = 0;
    for (; frame < 40; ++frame, x += c.dx, y += c.dy) {
      // The scripted alignment answers with the face's box moved on, past
      // the edge once it has left.
      const int32_t pts[14] = {x, y + 4, x + 5, y + 4, x + 11, y + 4, x + 16, y + 4, x + 8, y + 9,
                               x + 4, y + 14, x + 12, y + 14};
      std::copy(pts, pts + 14, ScriptedAligner::points);
      Frame f(200, 150);
      clippedMarker(&f, x, y);
      FD_IMAGE im = f.image();
      ASSERT_EQ(FdDetectFace(d.h, &im), 0) << "frame " << frame << " marker at " << x << ", " << y;
      const std::vector<FD_FACEINFO> got = faces(d.h);
      if (frame == 0) {
        ASSERT_EQ(got.size(), 1u);
      }
    }
    // A new face enters; a search frame comes within four frames.
    ScriptedAligner::score = 0;
    int seen = 0, id = -1;
    for (int k = 0; k < 12; ++k) {
      Frame f(200, 150);
      f.marker(100, 70);
      FD_IMAGE im = f.image();
      ASSERT_EQ(FdDetectFace(d.h, &im), 0) << "frame " << frame + k;
      const std::vector<FD_FACEINFO> got = faces(d.h);
      for (const auto& g : got) {
        if (std::abs(g.x - 98) > 3 || std::abs(g.y - 68) > 3) continue;
        if (seen == 0) id = g.id;
        EXPECT_EQ(g.id, id) << "the entering face keeps its id";
        ++seen;
      }
    }
    EXPECT_GE(seen, 8) << "the entering face is tracked";
  }
}

}  // namespace

namespace {

// The library's own seven-landmark alignment looks for a lost marker: the
// call succeeds and the step goes on, whatever the score.
TEST_F(MarkerModel, LostFaceGoesToTheCompiledInAlignment) {
  fd::seam::setAligner(nullptr);
  Detector d([](FD_OPTION& o) { o.workMode = FD_WORKMODE_MOVIE, o.lostHoldCount = 0, o.detectInterval = 50; });
  ASSERT_EQ(step(d, {{60, 40}}, 320, 240).size(), 1u);
  StderrCapture err;
  Frame blank(320, 240);
  FD_IMAGE im = blank.image();
  EXPECT_EQ(FdDetectFace(d.h, &im), 0);
  EXPECT_EQ(err.text(), "");
  EXPECT_LE(FdGetFaceCount(d.h), 1);
}

}  // namespace
