// Stages of the detector on 640 x 480 frames of the renderer: the resize of
// the second scale phase, the halving, the feature planes of one level, the
// scan of one level with a fixed hand-built model, and a whole detection
// with the default options. The pixel loops run with their SSE2 paths
// (sse2:1) and without (sse2:0), so each run compares them. A whole
// detection also runs on 1, 2 and 4 threads, each pinned to as many of the
// processors the process may use (run it under taskset on idle cores), and
// a summary gives each speed-up beside the balance of the zig-zag dealing of
// the scale phases (all phases' pixels over the busiest thread's): an
// estimate from pixel counts, which a run can beat, since a phase's cost is
// not in proportion to its pixels.
//
// Movie mode runs on a held-out rendered sequence against still mode on the
// same frames, at 1 and 4 threads, its tracking and search frames apart.
//
// The Peer cases (--benchmark_filter=Peer) time the detector against
// OpenCV's LBP frontal cascade on the same rendered VGA frames at 1 and 4
// threads, and print a summary: frames per second of each, the ratio, each
// one's recall and false faces per frame on the frames' frontal faces.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/src/detector.h"
#include "libfacedetect/src/feature.h"
#include "libfacedetect/src/imresize.h"
#include "libfacedetect/src/multithread.h"
#include "libfacedetect/src/scan.h"
#include "libfacedetect/src/test_seams.h"
#include "platform/testing/bench_main.h"

namespace {

struct Frame {
  std::vector<uint8_t> px;
  fd::Image image{};
  Frame() : px(640 * 480) {
    const facesynth::Identity id = facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 3);
    const facesynth::RenderParams render = facesynth::make_render(9, facesynth::Variation::kMild);
    const facesynth::HeadMesh head = facesynth::build_head(id);
    const facesynth::GreyImage crop = facesynth::draw_grey(id, head, render, facesynth::place_in_crop(head, render, 320));
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) {
        const int cx = x - 160, cy = y - 80;
        const bool in = cx >= 0 && cy >= 0 && cx < crop.width && cy < crop.height;
        px[static_cast<size_t>(y * 640 + x)] = in ? crop.pixels[static_cast<size_t>(cy * crop.width + cx)] : crop.pixels[0];
      }
    }
    fd::Image_assign(&image, px.data(), 480, 640, 640);
  }
};

const Frame& frame() {
  static const Frame f;
  return f;
}

struct Arena {
  fd::Memblock mb{};
  Arena() { fd::Memblock_create(&mb, 8 << 20); }
  ~Arena() { fd::Memblock_release(&mb); }
};

void BM_Resize1171(benchmark::State& state) {
  fd::seam::setVectorRows(state.range(0) == 1);
  Arena a;
  for (auto _ : state) {
    fd::Image* out = nullptr;
    fd::Image_resize(&a.mb, &frame().image, &out, 1171);
    benchmark::DoNotOptimize(out->data[0]);
    fd::Image_release(&a.mb, &out);
  }
}
BENCHMARK(BM_Resize1171)->ArgName("sse2")->Arg(0)->Arg(1);

void BM_HalfSize(benchmark::State& state) {
  fd::seam::setVectorRows(state.range(0) == 1);
  Arena a;
  fd::Image* out = nullptr;
  fd::Image_create(&a.mb, &out, 240, 320, 320);
  for (auto _ : state) {
    fd::Image_halfSize(&frame().image, out);
    benchmark::DoNotOptimize(out->data[0]);
  }
}
BENCHMARK(BM_HalfSize)->ArgName("sse2")->Arg(0)->Arg(1);

void BM_FeaturePlanes(benchmark::State& state) {
  fd::seam::setVectorRows(state.range(0) == 1);
  Arena a;
  for (auto _ : state) {
    fd::FeatureImage* f = nullptr;
    fd::FeatureImage_create(&a.mb, &f, &frame().image, 0, 0, 0, 0);
    benchmark::DoNotOptimize(f->images[6].data[1000]);
    fd::FeatureImage_release(&a.mb, &f);
  }
}
BENCHMARK(BM_FeaturePlanes)->ArgName("sse2")->Arg(0)->Arg(1);

// One view whose first stage passes the windows with a sample cell of a
// label below 30 at either radius (about a third of a face picture's
// windows), and whose second stage refuses at once: the screening and the
// fine search are timed, not the grouping.
struct ScreeningModel {
  std::vector<uint8_t> data;
  fd::ViewModel view{};
  ScreeningModel() : data(2 * fd::kStage1RecordSize + fd::kStage2RecordSize, 0) {
    for (int k = 0; k < 2; ++k) {
      uint8_t* r = data.data() + k * fd::kStage1RecordSize;
      r[0] = static_cast<uint8_t>(k), r[1] = 12, r[2] = 12;
      for (int l = 0; l < 30; ++l) r[fd::kStage1Weights + l] = 1;
      fd::writeThreshold(r + fd::kStage1Threshold, 1);
    }
    fd::writeThreshold(data.data() + 2 * fd::kStage1RecordSize + fd::kStage2Threshold, 1);
    view = fd::ViewModel{0, 0, 2, 1, data.data(), data.data() + 2 * fd::kStage1RecordSize};
  }
};

void BM_ScanOneLevel(benchmark::State& state) {
  static ScreeningModel model;
  fd::seam::setViewTable(&model.view, 1, model.data.data());
  FD_OPTION o;
  FdInitOption(&o);
  FD_DETECTOR h = nullptr;
  FdCreateDetector(&h, &o);
  auto* d = static_cast<fd::Detector*>(h);
  fd::Memblock_create(&d->scratchArena, 8 << 20);
  fd::PyramidLevel level{frame().image, 1024, 0};
  fd::DetectParam p{};
  p.autoPad = 1;
  for (auto _ : state) {
    fd::FaceArray_clear(d->faceArray);
    fd::Detector_detectOneScale(d, &level, &p);
  }
  FdDeleteDetector(&h);
  fd::seam::setViewTable(nullptr, 0, nullptr);
}
BENCHMARK(BM_ScanOneLevel);

void BM_DetectFaceDefaults(benchmark::State& state) {
  FD_OPTION o;
  FdInitOption(&o);
  FD_DETECTOR h = nullptr;
  FdCreateDetector(&h, &o);
  FD_IMAGE im{const_cast<uint8_t*>(frame().px.data()), 640, 480, 640};
  for (auto _ : state) benchmark::DoNotOptimize(FdDetectFace(h, &im));
  FdDeleteDetector(&h);
}
BENCHMARK(BM_DetectFaceDefaults);

// --- Threads ------------------------------------------------------------------

// What a thread-count run measured, for the summary.
struct ThreadRun {
  double msPerFrame = 0;
  double balance = 0;  // all phases' pixels over the busiest thread's
  std::string cores;
};

std::map<int, ThreadRun>& threadRuns() {
  static std::map<int, ThreadRun> runs;
  return runs;
}

// Pixels of the pyramid of a phase starting at scale `start` (Q10): a
// phase's scan costs about as much as its pixels.
double phasePixels(int start, int maxScale) {
  const int64_t d = start > 1024 ? start : 1024;
  int64_t w = (int64_t{640} << 10) / d, h = (int64_t{480} << 10) / d;
  if (d > maxScale || w < 18 || h < 18) return 0;
  double pixels = double(w) * double(h);
  for (int64_t sc = d; 2 * sc <= maxScale && h / 2 >= 18 && w / 2 >= 18; sc *= 2) {
    w /= 2;
    h /= 2;
    pixels += double(w) * double(h);
  }
  return pixels;
}

// The balance of the zig-zag dealing of the phases on `threads` threads:
// all the phases' pixels over those of the busiest thread.
double zigZagBalance(FD_DETECTOR h, const FD_IMAGE& image) {
  auto* d = static_cast<fd::Detector*>(h);
  fd::Image im{};
  fd::Image_assign(&im, image.data, image.height, image.width, image.step);
  fd::DetectParam param{};
  param.density = d->option.detectDensity;
  param.minSize = d->option.minFaceSize;
  param.maxSize = d->option.maxFaceSize;
  fd::DetectThreadParam blocks[C_MAX_THREAD_NUM] = {};
  fd::buildDetectThreadParams(d, &im, &param, blocks);
  double total = 0, busiest = 0;
  for (int t = 0; t < d->option.threadNum; ++t) {
    double mine = 0;
    for (int k = 0; k < blocks[t].scaleCount; ++k) mine += phasePixels(blocks[t].scales[k], blocks[t].maxScale);
    total += mine;
    busiest = std::max(busiest, mine);
  }
  return busiest > 0 ? total / busiest : 0;
}

// Keeps the calling thread, and the workers a detector made meanwhile
// starts, on the first n processors the process may use; gives back the
// old set when it goes.
class Pinned {
 public:
  explicit Pinned(int n) {
    sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (!CPU_ISSET(cpu, &old_)) continue;
      CPU_SET(cpu, &set);
      cores_ += (taken++ == 0 ? "" : ",") + std::to_string(cpu);
    }
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Pinned() { sched_setaffinity(0, sizeof old_, &old_); }
  const std::string& cores() const { return cores_; }

 private:
  cpu_set_t old_;
  std::string cores_;
};

// The whole detection (density 5, every direction) with the screening
// model, on threadNum threads pinned to as many processors; wall-clock
// time.
void BM_DetectFaceThreads(benchmark::State& state) {
  static ScreeningModel model;
  fd::seam::setViewTable(&model.view, 1, model.data.data());
  FD_OPTION o;
  FdInitOption(&o);
  o.threadNum = static_cast<int>(state.range(0));
  o.directions = 15;
  const Pinned pinned(o.threadNum);
  FD_DETECTOR h = nullptr;
  FdCreateDetector(&h, &o);
  FD_IMAGE im{const_cast<uint8_t*>(frame().px.data()), 640, 480, 640};
  size_t n = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(FdDetectFace(h, &im));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++n;
  }
  ThreadRun& run = threadRuns()[o.threadNum];
  run.msPerFrame = n > 0 ? 1000 * seconds / static_cast<double>(n) : 0;
  run.balance = zigZagBalance(h, im);
  run.cores = pinned.cores();
  state.counters["zigzag_balance"] = run.balance;
  FdDeleteDetector(&h);
  fd::seam::setViewTable(nullptr, 0, nullptr);
}
BENCHMARK(BM_DetectFaceThreads)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void printThreadSummary(FILE* lines) {
  const std::map<int, ThreadRun>& runs = threadRuns();
  const auto one = runs.find(1);
  if (runs.empty() || one == runs.end() || one->second.msPerFrame <= 0) return;
  double load[3] = {};
  getloadavg(load, 3);
  std::fprintf(lines, "\nThreads summary: nproc %ld, load average %.2f %.2f %.2f while measuring\n",
               sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
  for (const auto& [threads, run] : runs) {
    const double speedUp = one->second.msPerFrame / run.msPerFrame;
    std::fprintf(lines,
                 "  %d thread(s) on cpu %-8s %8.2f ms per frame, speed-up %.2f, zig-zag balance %.2f (%.0f %% of it)\n",
                 threads, run.cores.c_str(), run.msPerFrame, speedUp, run.balance,
                 run.balance > 0 ? 100 * speedUp / run.balance : 0.0);
  }
}

// --- Movie mode ----------------------------------------------------------------

// A held-out rendered sequence, rendered before any timing, played back and
// forth so that the faces keep moving smoothly.
const std::vector<std::vector<uint8_t>>& sequenceFrames() {
  static const std::vector<std::vector<uint8_t>> frames = [] {
    facesynth::RenderRequest request;
    request.variation = facesynth::Variation::kMild;
    std::vector<std::vector<uint8_t>> out;
    for (const facesynth::Rendered& r :
         facesynth::render_sequence(facesynth::kFirstHeldOutIdentity + 17, 24, 640, 480, request)) {
      out.push_back(facesynth::luma(r.image).pixels);
    }
    return out;
  }();
  return frames;
}

size_t pingPong(size_t step, size_t n) {
  const size_t period = 2 * n - 2, k = step % period;
  return k < n ? k : period - k;
}

// One detection per frame in movie mode (state.range(1) 1) or still mode
// (0) on threadNum threads (state.range(0)); movie mode runs one round of
// the search interval first so that the timed frames are at steady state,
// and reports its tracking and search frames apart (wall clock).
void BM_SequenceFrame(benchmark::State& state) {
  const auto& frames = sequenceFrames();
  const bool movie = state.range(1) == 1;
  FD_OPTION o;
  FdInitOption(&o);
  o.threadNum = static_cast<int>(state.range(0));
  o.workMode = movie ? FD_WORKMODE_MOVIE : FD_WORKMODE_STILL;
  FD_DETECTOR h = nullptr;
  if (FdCreateDetector(&h, &o) != 0) {
    state.SkipWithError("no detector");
    return;
  }
  const int interval = o.detectInterval + 1;
  size_t step = 0;
  auto detect = [&] {
    const auto& px = frames[pingPong(step++, frames.size())];
    FD_IMAGE im{const_cast<uint8_t*>(px.data()), 640, 480, 640};
    return FdDetectFace(h, &im);
  };
  for (int k = 0; movie && k < interval; ++k) detect();
  double searchSeconds = 0, trackSeconds = 0;
  long searches = 0, tracks = 0, faces = 0;
  for (auto _ : state) {
    const bool search = !movie || static_cast<int>(step % static_cast<size_t>(interval)) == 0;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(detect());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (search ? searchSeconds : trackSeconds) += seconds;
    (search ? searches : tracks) += 1;
    faces += FdGetFaceCount(h);
  }
  FdDeleteDetector(&h);
  if (movie) {
    state.counters["track_ms"] = tracks > 0 ? 1e3 * trackSeconds / tracks : 0;
    state.counters["search_ms"] = searches > 0 ? 1e3 * searchSeconds / searches : 0;
  }
  state.counters["faces_per_frame"] = state.iterations() > 0 ? double(faces) / state.iterations() : 0;
}
BENCHMARK(BM_SequenceFrame)
    ->ArgNames({"threads", "movie"})
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- The peer comparison ---------------------------------------------------

constexpr int kPeerFrames = 16;
constexpr const char* kPeerCascade = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml";

struct Box {
  double x = 0, y = 0, side = 0;
  int score = 0;
};

double iou(const Box& a, const Box& b) {
  const double w = std::min(a.x + a.side, b.x + b.side) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.side, b.y + b.side) - std::max(a.y, b.y);
  if (w <= 0 || h <= 0) return 0;
  const double inter = w * h;
  return inter / (a.side * a.side + b.side * b.side - inter);
}

// Held-out identities, one to four faces a frame, rendered once; the truth
// is every frontal face (|yaw| <= 15) as the renderer boxes it.
struct PeerFrame {
  std::vector<uint8_t> px;
  std::vector<Box> truth;
};

const std::vector<PeerFrame>& peerFrames() {
  static const std::vector<PeerFrame> frames = [] {
    std::vector<PeerFrame> out;
    for (int k = 0; k < kPeerFrames; ++k) {
      facesynth::RenderRequest request;
      request.variation = facesynth::Variation::kMild;
      const facesynth::Identity id = facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 500 + static_cast<uint64_t>(k));
      const facesynth::Rendered r = facesynth::render_frame(id, 7000 + static_cast<uint64_t>(k), 640, 480, 1 + k % 4, 0, request);
      PeerFrame f;
      f.px = facesynth::luma(r.image).pixels;
      for (const facesynth::FaceRecord& face : r.faces) {
        if (face.is_face && std::abs(face.labels.pose.yaw) <= 15)
          f.truth.push_back({face.labels.box_x, face.labels.box_y, face.labels.box_side, 0});
      }
      out.push_back(std::move(f));
    }
    return out;
  }();
  return frames;
}

cv::CascadeClassifier& peerCascade() {
  static cv::CascadeClassifier c(kPeerCascade);
  return c;
}

std::vector<Box> peerRaw(const PeerFrame& f) {
  cv::Mat image(480, 640, CV_8UC1, const_cast<uint8_t*>(f.px.data()));
  std::vector<cv::Rect> rects;
  std::vector<int> neighbours;
  cv::CascadeClassifier& c = peerCascade();
  c.detectMultiScale(image, rects, neighbours, 1.1487, 3, 0, c.getOriginalWindowSize());
  std::vector<Box> out;
  for (size_t i = 0; i < rects.size(); ++i) out.push_back({double(rects[i].x), double(rects[i].y), double(rects[i].width), neighbours[i]});
  return out;
}

// The peer's boxes onto the renderer's convention: the median scale and
// centre offset, in box sides, of its boxes whose centre lies in a true
// face of a side within a factor 2.5 of theirs.
struct PeerFit {
  double scale = 1, dx = 0, dy = 0;
  Box map(const Box& b) const {
    const double cx = b.x + b.side / 2 + dx * b.side, cy = b.y + b.side / 2 + dy * b.side, side = b.side * scale;
    return {cx - side / 2, cy - side / 2, side, b.score};
  }
};

const PeerFit& peerFit() {
  static const PeerFit fit = [] {
    std::vector<double> s, x, y;
    for (const PeerFrame& f : peerFrames()) {
      for (const Box& d : peerRaw(f)) {
        for (const Box& t : f.truth) {
          const double cx = d.x + d.side / 2, cy = d.y + d.side / 2;
          const bool inside = cx >= t.x && cx < t.x + t.side && cy >= t.y && cy < t.y + t.side;
          if (!inside || t.side > 2.5 * d.side || d.side > 2.5 * t.side) continue;
          s.push_back(t.side / d.side);
          x.push_back((t.x + t.side / 2 - d.x - d.side / 2) / d.side);
          y.push_back((t.y + t.side / 2 - d.y - d.side / 2) / d.side);
        }
      }
    }
    auto median = [](std::vector<double> v, double none) {
      if (v.empty()) return none;
      std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
      return v[v.size() / 2];
    };
    return PeerFit{median(s, 1), median(x, 0), median(y, 0)};
  }();
  return fit;
}

// The smallest face the peer reports, in the renderer's convention.
int peerMinFace() {
  return std::max(20, static_cast<int>(std::lround(peerCascade().getOriginalWindowSize().width * peerFit().scale)));
}

// Recall and false faces per frame: greedy by score, one to one, IoU 0.5;
// true faces below the smallest size either reports are left out, and a
// detection on one of them counts neither way.
struct Accuracy {
  int truths = 0, found = 0, falses = 0, frames = 0;
  void add(const std::vector<Box>& detections, const std::vector<Box>& truth, int minFace) {
    ++frames;
    std::vector<Box> d = detections;
    std::stable_sort(d.begin(), d.end(), [](const Box& a, const Box& b) { return a.score > b.score; });
    std::vector<bool> taken(truth.size(), false);
    for (const Box& t : truth) truths += t.side >= minFace;
    for (const Box& b : d) {
      int best = -1;
      double bestIou = 0.5;
      for (size_t i = 0; i < truth.size(); ++i) {
        const double v = iou(b, truth[i]);
        if (!taken[i] && v >= bestIou) best = static_cast<int>(i), bestIou = v;
      }
      if (best < 0) {
        ++falses;
        continue;
      }
      taken[static_cast<size_t>(best)] = true;
      found += truth[static_cast<size_t>(best)].side >= minFace;
    }
  }
};

struct PeerResult {
  double fps = 0;
  Accuracy accuracy;
};
std::map<std::string, PeerResult>& peerResults() {
  static std::map<std::string, PeerResult> r;
  return r;
}

template <class Detect>
void runPeer(benchmark::State& state, const std::string& name, const Detect& detect) {
  const std::vector<PeerFrame>& frames = peerFrames();
  const int minFace = peerMinFace();
  PeerResult result;
  for (const PeerFrame& f : frames) result.accuracy.add(detect(f), f.truth, minFace);
  size_t n = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(detect(frames[n % frames.size()]));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++n;
  }
  result.fps = seconds > 0 ? static_cast<double>(n) / seconds : 0;
  state.counters["fps"] = result.fps;
  state.counters["recall"] = result.accuracy.truths ? double(result.accuracy.found) / result.accuracy.truths : 0;
  state.counters["false_per_frame"] = double(result.accuracy.falses) / result.accuracy.frames;
  state.counters["min_face"] = minFace;
  peerResults()[name] = result;
}

// The detector in still mode; frontal views only unless `defaults`.
void BM_PeerProject(benchmark::State& state, bool defaults) {
  const int threads = static_cast<int>(state.range(0));
  FD_OPTION o;
  FdInitOption(&o);
  if (!defaults) {
    o.directions = 1, o.angleFrontal = 1, o.angleHalfProfile = 0, o.angleFullProfile = 0;
    o.minFaceSize = peerMinFace();
  }
  o.threadNum = threads;
  FD_DETECTOR h = nullptr;
  if (FdCreateDetector(&h, &o) != 0) {
    state.SkipWithError("the detector refused its options");
    return;
  }
  runPeer(state, std::string(defaults ? "project defaults" : "project") + " " + std::to_string(threads), [h](const PeerFrame& f) {
    FD_IMAGE im{const_cast<uint8_t*>(f.px.data()), 640, 480, 640};
    FdDetectFace(h, &im);
    std::vector<Box> out;
    for (int i = 0; i < FdGetFaceCount(h); ++i) {
      FD_FACEINFO info;
      if (FdGetFaceInfo(h, i, &info) == 0) out.push_back({double(info.x), double(info.y), double(info.width), info.score});
    }
    return out;
  });
  FdDeleteDetector(&h);
}
BENCHMARK_CAPTURE(BM_PeerProject, frontal, false)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerProject, defaults, true)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PeerOpenCV(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  if (peerCascade().empty()) {
    state.SkipWithError("the cascade file is missing (Debian's opencv-data)");
    return;
  }
  cv::setNumThreads(threads);
  runPeer(state, "opencv " + std::to_string(threads), [](const PeerFrame& f) {
    std::vector<Box> out;
    for (const Box& b : peerRaw(f)) out.push_back(peerFit().map(b));
    return out;
  });
}
BENCHMARK(BM_PeerOpenCV)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void printPeerSummary(FILE* lines) {
  const std::map<std::string, PeerResult>& r = peerResults();
  if (r.empty()) return;
  const PeerFit& fit = peerFit();
  std::fprintf(lines, "\nPeer summary: %d frames, %zu frontal faces; nproc %ld; smallest face %d (peer window x %.3f, centre offset %.3f, %.3f)\n",
              kPeerFrames, [] { size_t n = 0; for (const PeerFrame& f : peerFrames()) n += f.truth.size(); return n; }(),
              sysconf(_SC_NPROCESSORS_ONLN), peerMinFace(), fit.scale, fit.dx, fit.dy);
  for (const char* key : {"project 1", "opencv 1", "project 4", "opencv 4", "project defaults 1", "project defaults 4"}) {
    const auto it = r.find(key);
    if (it == r.end()) continue;
    const Accuracy& a = it->second.accuracy;
    std::fprintf(lines, "  %-20s %8.2f fps  recall %5.1f %% (%d/%d)  false faces per frame %.2f\n", key, it->second.fps,
                a.truths ? 100.0 * a.found / a.truths : 0.0, a.found, a.truths, double(a.falses) / a.frames);
  }
  for (const char* t : {"1", "4"}) {
    const auto ours = r.find(std::string("project ") + t), peer = r.find(std::string("opencv ") + t);
    if (ours == r.end() || peer == r.end() || peer->second.fps <= 0) continue;
    std::fprintf(lines, "  %s thread(s): ours / peer frames per second %.2f (target 1.5)%s\n", t, ours->second.fps / peer->second.fps,
                std::string(t) == "4" ? "; the zig-zag dealing of the phases balances 4 threads' pixels near 3.1 to 1 at density 5" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("nproc", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  const int status = testing_support::run_benchmarks("face_detect_bench", argc, argv);
  if (status == 0) {
    FILE* lines = testing_support::benchmark_lines(argc, argv);
    printThreadSummary(lines);
    printPeerSummary(lines);
  }
  return status;
}
