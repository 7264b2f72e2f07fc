// The detector's worker pool and the scan of one image on several threads.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "face_common/heap.h"
#include "face_common/renderer/synthetic_face.h"
#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/models/model_file.h"
#include "libfacedetect/src/classifier.h"
#include "libfacedetect/src/detector.h"
#include "libfacedetect/src/multithread.h"
#include "libfacedetect/src/scan.h"
#include "libfacedetect/src/test_seams.h"
#include "libfacedetect/src/threadpool.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::StderrCapture;

std::string show(FD_DETECTOR h) {
  std::string r;
  for (int i = 0; i < FdGetFaceCount(h); ++i) {
    FD_FACEINFO f;
    EXPECT_EQ(FdGetFaceInfo(h, i, &f), 0);
    r += std::to_string(f.x) + "," + std::to_string(f.y) + "," + std::to_string(f.width) + "," +
         std::to_string(f.yawAngle) + "," + std::to_string(f.rollAngle) + "," + std::to_string(f.score) + "," +
         std::to_string(f.id) + ";";
  }
  return r;
}

// Threads of this process. A sanitizer may start a helper thread of its own
// when the process creates its first thread, so one is created and joined
// before anything is counted.
int threadsOfProcess() {
  static const bool settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)settled;
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// The marker model in place of the compiled views for a test's life.
class MarkerModel : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fd_model::marker();
    fd::makeViewTable(data_.data(), table_);
    fd::seam::setViewTable(table_, fd::kViewCount, data_.data());
  }
  void TearDown() override {
    fd::seam::setViewTable(nullptr, 0, nullptr);
    fd::seam::setDetectParamObserver(nullptr, nullptr);
  }

 private:
  std::vector<uint8_t> data_;
  fd::ViewModel table_[fd::kViewCount];
};

// A rendered VGA frame with markers of several sizes on dark patches, so
// that faces turn up in several scale phases and pyramid levels.
struct VgaFrame {
  static constexpr int kWidth = 640, kHeight = 480;
  std::vector<uint8_t> px;
  explicit VgaFrame(uint64_t seed) {
    const facesynth::Identity id = facesynth::make_identity(facesynth::kFirstHeldOutIdentity + seed);
    const facesynth::RenderParams render = facesynth::make_render(seed, facesynth::Variation::kMild);
    const facesynth::HeadMesh head = facesynth::build_head(id);
    const facesynth::FaceLabels labels = facesynth::place_in_crop(head, render, 128);
    const facesynth::GreyImage c = facesynth::draw_grey(id, head, render, labels);
    px.assign(static_cast<size_t>(kWidth * kHeight), c.pixels[0]);
    const int ox = (kWidth - c.width) / 2, oy = (kHeight - c.height) / 2;
    for (int y = 0; y < c.height; ++y) {
      std::memcpy(&px[static_cast<size_t>((oy + y) * kWidth + ox)], &c.pixels[static_cast<size_t>(y * c.width)],
                  static_cast<size_t>(c.width));
    }
  }
  // The marker enlarged k times (nearest pixel) on a dark patch.
  void marker(int x, int y, double k) {
    const int side = static_cast<int>(std::lround(fd_model::kMarkerSide * k));
    const int margin = static_cast<int>(std::lround(8 * k));
    std::vector<uint8_t> m(fd_model::kMarkerSide * fd_model::kMarkerSide);
    fd_model::drawMarker(m.data(), fd_model::kMarkerSide, 0, 0);
    for (int r = -margin; r < side + margin; ++r) {
      for (int c = -margin; c < side + margin; ++c) {
        uint8_t v = fd_model::kMarkerDark;
        if (r >= 0 && r < side && c >= 0 && c < side) {
          v = m[static_cast<size_t>(static_cast<int>(r / k) * fd_model::kMarkerSide + static_cast<int>(c / k))];
        }
        px[static_cast<size_t>((y + r) * kWidth + x + c)] = v;
      }
    }
  }
  FD_IMAGE image() { return FD_IMAGE{px.data(), kWidth, kHeight, kWidth}; }
};

// Markers the upright view finds in different scale phases: at 1 x in phase
// 0, 2.287 x on the halving of phase 1, 1.312 x in phase 2, 3.014 x on the
// halving of phase 3 and 1.730 x in phase 4 (density 5, smallest size 20;
// a largest size of 64 spares the scan of the levels above them).
// The resize blurs an enlarged marker, so only some placements are found;
// these are.
struct Placement {
  int x, y;
  double k;
};
VgaFrame frameWith(uint64_t seed, const std::vector<Placement>& markers) {
  VgaFrame f(seed);
  for (const Placement& m : markers) f.marker(m.x, m.y, m.k);
  return f;
}
const std::vector<Placement> kSpread = {{40, 400, 1.0}, {193, 21, 1312 / 1024.0}, {269, 32, 2342 / 1024.0},
                                        {210, 81, 1772 / 1024.0}};
const std::vector<Placement> kLarge = {{228, 126, 3086 / 1024.0}, {193, 21, 1312 / 1024.0}, {520, 300, 1.0}};

TEST(ThreadPool, RingCapacityRunsAndRefusals) {
  for (int n : {0, 1, 3}) {
    fd::threadpool* pool = fd::threadpool_create(n);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->queue->capacity, 10 * std::max(n, 1)) << n;
    fd::threadpool_destory(pool);
  }
  // With no worker nothing leaves the ring: the eleventh task does not fit
  // and must not count as pending, or a wait would never end.
  fd::threadpool* idle = fd::threadpool_create(0);
  ASSERT_NE(idle, nullptr);
  auto nothing = [](void*) -> void* { return nullptr; };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fd::threadpool_schedule_task(idle, nothing, nullptr), 0);
  EXPECT_EQ(fd::threadpool_schedule_task(idle, nothing, nullptr), -1);
  EXPECT_EQ(idle->pending, 10);
  EXPECT_EQ(idle->queue->used, 10);
  EXPECT_EQ(idle->queue->tail, 0);
  fd::threadpool_destory(idle);
  fd::threadpool_destory(nullptr);

  // Workers wake for every round, run every task once, and the wait ends
  // when the last has finished.
  fd::threadpool* pool = fd::threadpool_create(3);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> runs{0};
  auto count = [](void* a) -> void* {
    static_cast<std::atomic<int>*>(a)->fetch_add(1);
    return nullptr;
  };
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 30; ++i) ASSERT_EQ(fd::threadpool_schedule_task(pool, count, &runs), 0);
    fd::threadpool_wait_all_tasks_done(pool);
    EXPECT_EQ(runs.load(), 30 * round);
  }
  fd::threadpool_destory(pool);
}

TEST(MultiThreadDetection, PhasesAreDealtInZigZag) {
  struct Case {
    int threads, density;
    std::vector<std::vector<int>> phases;  // per thread
  };
  const Case cases[] = {
      {1, 5, {{0, 1, 2, 3, 4}}},
      {2, 5, {{0, 3, 4}, {1, 2}}},
      {3, 9, {{0, 5, 6}, {1, 4, 7}, {2, 3, 8}}},
      {4, 9, {{0, 7, 8}, {1, 6}, {2, 5}, {3, 4}}},
      {4, 3, {{0}, {1}, {2}, {}}},
  };
  for (const Case& c : cases) {
    fd::Detector main{};
    fd::Detector subs[fd::kMaxSubDetectors]{};
    main.option.threadNum = c.threads;
    for (int i = 0; i < fd::kMaxSubDetectors; ++i) main.subDetectors[i] = &subs[i];
    fd::Image image{};
    fd::DetectParam param{};
    param.density = c.density, param.minSize = 20, param.maxSize = 8192;
    fd::DetectThreadParam blocks[C_MAX_THREAD_NUM]{};
    fd::buildDetectThreadParams(&main, &image, &param, blocks);
    const fd::ScalePhases phases = fd::computeScalePhases(c.density, 20, 8192);
    for (int t = 0; t < c.threads; ++t) {
      const fd::DetectThreadParam& b = blocks[t];
      EXPECT_EQ(b.detector, t == 0 ? &main : &subs[t - 1]);
      EXPECT_EQ(b.image, &image);
      EXPECT_EQ(b.param, &param);
      EXPECT_EQ(b.maxScale, 442680);
      EXPECT_EQ(b.minSide, 18);
      EXPECT_EQ(b.result, 0);
      std::vector<int> got;
      for (int i = 0; i < b.scaleCount; ++i) {
        const int* at = std::find(phases.start, phases.start + phases.count, b.scales[i]);
        got.push_back(static_cast<int>(at - phases.start));
      }
      EXPECT_EQ(got, c.phases[static_cast<size_t>(t)]) << c.threads << " threads, density " << c.density << ", thread " << t;
    }
  }
}

void record(const fd::DetectParam& p, void* context) { *static_cast<fd::DetectParam*>(context) = p; }

// The same blocks run one after the other on this thread by a second
// detector, then merged and post-processed as the driver does.
std::string emulate(const FD_OPTION& o, FD_IMAGE* im, const fd::DetectParam& param, int* blocksWithFaces) {
  FD_DETECTOR h = nullptr;
  EXPECT_EQ(FdCreateDetector(&h, &o), 0);
  EXPECT_EQ(FdDetectFace(h, im), 0);  // sizes the scratch arenas
  auto* d = static_cast<fd::Detector*>(h);
  fd::Image image;
  fd::Image_assign(&image, im->data, im->height, im->width, im->step);
  fd::DetectThreadParam blocks[C_MAX_THREAD_NUM]{};
  fd::buildDetectThreadParams(d, &image, &param, blocks);
  *blocksWithFaces = 0;
  for (int t = 0; t < o.threadNum; ++t) {
    EXPECT_EQ(fd::Detector_threadFunc(&blocks[t]), 0);
    EXPECT_EQ(blocks[t].result, 0);
    *blocksWithFaces += blocks[t].detector->faceArray->count > 0;
  }
  for (int t = 1; t < o.threadNum; ++t) fd::FaceArray_merge(d->faceArray, blocks[t].detector->faceArray);
  fd::FaceArray_postProcess(d->faceArray, param.scoreThreshold, param.maxFaceNum, param.minNeighbours);
  for (int i = 0; i < d->faceArray->count; ++i) d->faceArray->items[i].face.id = i;
  const std::string r = show(h);
  FdDeleteDetector(&h);
  return r;
}

TEST_F(MarkerModel, ThreadsGiveTheFacesOfTheSameBlocksRunInTurn) {
  VgaFrame frames[] = {frameWith(3, kSpread), frameWith(4, kLarge)};
  for (VgaFrame& f : frames) {
    FD_IMAGE im = f.image();
    const int runs = &f == &frames[0] ? 10 : 1;
    for (int threads = 2; threads <= 4; ++threads) {
      FD_OPTION o;
      FdInitOption(&o);
      o.threadNum = threads;
      o.maxFaceSize = 64;
      o.angleFrontal = 1, o.angleHalfProfile = 0, o.angleFullProfile = 0;  // the marker's view only
      FD_DETECTOR h = nullptr;
      ASSERT_EQ(FdCreateDetector(&h, &o), 0);
      fd::DetectParam param{};
      fd::seam::setDetectParamObserver(record, &param);
      ASSERT_EQ(FdDetectFace(h, &im), 0);
      fd::seam::setDetectParamObserver(nullptr, nullptr);
      const std::string first = show(h);
      EXPECT_GE(FdGetFaceCount(h), 2) << first;
      // Every sub-detector's scratch arena is sized with the main one's.
      auto* d = static_cast<fd::Detector*>(h);
      for (int i = 0; i < threads - 1; ++i) EXPECT_EQ(d->subDetectors[i]->scratchArena.size, d->scratchArena.size);
      int blocksWithFaces = 0;
      EXPECT_EQ(emulate(o, &im, param, &blocksWithFaces), first) << threads << " threads";
      EXPECT_GE(blocksWithFaces, 2) << "the frame spreads its faces over the threads";
      for (int run = 1; run < runs; ++run) {
        ASSERT_EQ(FdDetectFace(h, &im), 0);
        EXPECT_EQ(show(h), first) << threads << " threads, run " << run;
      }
      FdDeleteDetector(&h);
    }
  }
}

TEST_F(MarkerModel, WorkerOutOfArenaFailsAfterEveryBlockFinished) {
  VgaFrame f = frameWith(3, kSpread);
  FD_IMAGE im = f.image();
  FD_OPTION o;
  FdInitOption(&o);
  o.threadNum = 4;
  o.angleFrontal = 1, o.angleHalfProfile = 0, o.angleFullProfile = 0;
  FD_DETECTOR h = nullptr;
  ASSERT_EQ(FdCreateDetector(&h, &o), 0);
  ASSERT_EQ(FdDetectFace(h, &im), 0);
  auto* d = static_cast<fd::Detector*>(h);
  // Threads 2 and 3 scan phases 2, 3 and 4, where markers are.
  const int found2 = d->subDetectors[1]->faceArray->count;
  const int found3 = d->subDetectors[2]->faceArray->count;
  ASSERT_GT(found2, 0);
  ASSERT_GT(found3, 0);
  // The first worker's arena is made too small; the main one is large
  // enough, so the call does not grow it back.
  fd::Memblock* small = &d->subDetectors[0]->scratchArena;
  fd::Memblock_release(small);
  ASSERT_EQ(fd::Memblock_create(small, 4096), 0);
  StderrCapture err;
  EXPECT_EQ(FdDetectFace(h, &im), -1);
  const std::string text = err.text();
  EXPECT_EQ(text.find("ERROR: code=-1 (Space not enough in memory block)"), 0u) << text;
  const std::string tail =
      "ERROR: code=-1 (error in thread.)\n\tin function Detector_multiThread, libfacedetect/src/detector(741)\n"
      "ERROR: code=-1 (Inner function failed.)\n\tin function Detector_detectMultiScale, libfacedetect/src/detector(842)\n"
      "ERROR: code=-1 (Inner function failed.)\n\tin function Detector_detectFace, libfacedetect/src/detector(1057)\n"
      "ERROR: code=-1 (Inner function failed.)\n\tin function FdDetectFace, libfacedetect/src/tulkfdapi(175)\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_NE(text.find("in function Detector_threadFunc, libfacedetect/src/detector(627)\n"), std::string::npos) << text;
  EXPECT_EQ(FdGetFaceCount(h), 0);
  // The other blocks ran to their end: the same candidates as before, and
  // every arena back at its base.
  EXPECT_EQ(d->subDetectors[1]->faceArray->count, found2);
  EXPECT_EQ(d->subDetectors[2]->faceArray->count, found3);
  EXPECT_EQ(d->scratchArena.top, d->scratchArena.base);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d->subDetectors[i]->scratchArena.top, d->subDetectors[i]->scratchArena.base);
  FdDeleteDetector(&h);
}

TEST(MultiThreadDetection, WorkersLiveAsLongAsTheDetector) {
  const int before = threadsOfProcess();
  FD_OPTION o;
  FdInitOption(&o);
  o.threadNum = 4;
  FD_DETECTOR h = nullptr;
  ASSERT_EQ(FdCreateDetector(&h, &o), 0);
  EXPECT_EQ(threadsOfProcess(), before + 3);
  FdDeleteDetector(&h);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(testing_support::wait_until([before] { return threadsOfProcess() == before; }));
}

TEST(MultiThreadDetection, FailedCreationLeavesNoHandleAndNoThread) {
  struct Case {
    int threads;
    long failHeap;   // the n-th heap allocation fails
    long failStart;  // the n-th worker fails to start
    int line;
  };
  // Heap allocations: object and main arena of the detector, the same for
  // each sub-detector, then the pool and its ring.
  const Case cases[] = {
      {2, 1, 0, 880}, {2, 2, 0, 900}, {2, 3, 0, 880}, {2, 4, 0, 900}, {2, 5, 0, 922},
      {2, 6, 0, 922}, {3, 0, 2, 922}, {4, 0, 3, 922}, {2, 0, 1, 922},
  };
  const int before = threadsOfProcess();
  for (const Case& c : cases) {
    FD_OPTION o;
    FdInitOption(&o);
    o.threadNum = c.threads;
    fd::heap_seam::failAllocation(c.failHeap);
    fd::seam::failThreadStart(c.failStart);
    FD_DETECTOR h = &o;
    StderrCapture err;
    EXPECT_EQ(FdCreateDetector(&h, &o), -2);
    fd::heap_seam::failAllocation(0);
    fd::seam::failThreadStart(0);
    const std::string label = std::to_string(c.threads) + " threads, heap " + std::to_string(c.failHeap) +
                              ", start " + std::to_string(c.failStart);
    EXPECT_EQ(h, nullptr) << label;
    const std::string text = err.text();
    EXPECT_EQ(text.find("ERROR: code=-2 (Out of memory.)"), 0u) << label << "\n" << text;
    EXPECT_NE(text.find("in function Detector_create, libfacedetect/src/detector(" + std::to_string(c.line) + ")\n"),
              std::string::npos)
        << label << "\n" << text;
    EXPECT_NE(text.find("FdCreateDetector, libfacedetect/src/tulkfdapi(135)\n"), std::string::npos) << label;
    EXPECT_TRUE(testing_support::wait_until([before] { return threadsOfProcess() == before; })) << label;
  }
  FD_OPTION o;
  FdInitOption(&o);
  o.threadNum = 2;
  FD_DETECTOR h = nullptr;
  ASSERT_EQ(FdCreateDetector(&h, &o), 0);
  FdDeleteDetector(&h);
}

TEST(DetectorThreads, HandlesOnSeveralThreadsAtOnce) {
  const std::vector<uint8_t> data = fd_model::marker();
  fd::ViewModel table[fd::kViewCount];
  fd::makeViewTable(data.data(), table);
  fd::seam::setViewTable(table, fd::kViewCount, data.data());
  std::vector<uint8_t> px(160 * 120, fd_model::kMarkerDark);
  fd_model::drawMarker(px.data(), 160, 40, 30);
  fd_model::drawMarker(px.data(), 160, 100, 80);
  const FD_IMAGE image{px.data(), 160, 120, 160};
  std::vector<std::string> results(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &image, &results] {
      FD_OPTION o;
      FdInitOption(&o);
      o.threadNum = 1 + t % 2;
      FD_DETECTOR h = nullptr;
      if (FdCreateDetector(&h, &o) != 0) return;
      for (int round = 0; round < 2; ++round) {
        if (FdDetectFace(h, &image) != 0) break;
        std::string r;
        for (int i = 0; i < FdGetFaceCount(h); ++i) {
          FD_FACEINFO f;
          FdGetFaceInfo(h, i, &f);
          r += std::to_string(f.x) + "," + std::to_string(f.y) + "," + std::to_string(f.id) + ";";
        }
        results[static_cast<size_t>(t)] = r;
      }
      FdDeleteDetector(&h);
    });
  }
  for (std::thread& th : threads) th.join();
  fd::seam::setViewTable(nullptr, 0, nullptr);
  for (const std::string& r : results) EXPECT_EQ(r, "38,28,0;98,78,1;");
}

}  // namespace

// Movie mode on four threads: the local re-detections and searches run on
// the pool; every run of the sequence gives the same faces and ids.
TEST_F(MarkerModel, MovieModeOnFourThreadsRepeatsItsFacesAndIds) {
  VgaFrame frame = frameWith(3, kSpread);
  FD_IMAGE im = frame.image();
  std::vector<std::string> first;
  for (int run = 0; run < 3; ++run) {
    FD_OPTION o;
    FdInitOption(&o);
    o.workMode = FD_WORKMODE_MOVIE;
    o.threadNum = 4;
    o.detectInterval = 2;
    o.maxFaceSize = 64;
    o.angleFrontal = 1, o.angleHalfProfile = 0, o.angleFullProfile = 0;
    FD_DETECTOR h = nullptr;
    ASSERT_EQ(FdCreateDetector(&h, &o), 0);
    std::vector<std::string> frames;
    for (int f = 0; f < 6; ++f) {
      ASSERT_EQ(FdDetectFace(h, &im), 0);
      frames.push_back(show(h));
    }
    FdDeleteDetector(&h);
    if (run == 0) {
      first = frames;
      EXPECT_GE(std::count(first[0].begin(), first[0].end(), ';'), 2) << first[0];
      continue;
    }
    EXPECT_EQ(frames, first) << "run " << run;
  }
}
