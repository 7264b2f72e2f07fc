// fd_boxes: where the detector's boxes lie against the true faces of the
// held-out frames, for every window a view model accepts and for every face
// the face array reports. It runs the scan of the library's units window by
// window (checked against the public detection), so that a loose box can be
// told apart as a window off the face, a merge that pulled it away, or a
// face no window found.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "face_common/image_io/face_image_io.h"
#include "face_common/renderer/synthetic_face.h"
#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/models/model_file.h"
#include "libfacedetect/src/classifier.h"
#include "libfacedetect/src/detector.h"
#include "libfacedetect/src/facearray.h"
#include "libfacedetect/src/feature.h"
#include "libfacedetect/src/impyramid.h"
#include "libfacedetect/src/memblock.h"
#include "libfacedetect/src/scan.h"
#include "libfacedetect/src/test_seams.h"
#include "libfacedetect/training/held_out_frames.h"
#include "libfacedetect/training/matching.h"
#include "libfacedetect/training/real_lists.h"
#include "platform/command_line.h"
#include "platform/output_file.h"

namespace {

using fd_eval::Box;
using fd_eval::Frame;
using fd_eval::Truth;

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_exit;

const char kUsage[] =
    "usage: fd_boxes [--frames N] [--empty N] [--threads T] [--model FILE] [--no-check] [--dump N]\n"
    "                [--without 1|2|3] [--oversize RATIO] [--real-faces FILE]\n";

// A component of -1 marks a window that the full face array did not take. Otherwise the index
// stays good for Scan::components too, which run() copies from the array in the same order.
struct Window {
  FD_FACEINFO face;
  int model;      // index in the classifier
  int component;  // index in the face array before post-processing
};

// components and suppressed run in parallel, one entry per group of windows. reported and
// reportedComponent run in parallel as well, so reportedComponent[k] leads from the k-th reported
// face back to its component and from there to its windows.
struct Scan {
  std::vector<Window> windows;
  // The removed field covers two cases here: components that lost to an overlapping one and those
  // with fewer than two windows. suppressed tells the two apart.
  std::vector<fd::FaceComp> components;  // finished, overlaps resolved, removed marked
  std::vector<uint8_t> suppressed;       // per component: removed by an overlapping one
  std::vector<FD_FACEINFO> reported;
  std::vector<int> reportedComponent;
};

// The still detection at the default options, as the library runs it on
// one thread, keeping every accepted window and the component it joined.
class Scanner {
 public:
  // The scratch arena holds the pyramid of a picture of up to this size.
  explicit Scanner(int width = 640, int height = 640) {
    // The arenas must exist first, since the classifier and the face array are both made in main_.
    makeArenas(width, height);
    if (fd::Classifier_create(&main_, &classifier_, 1, 2, 2, 2) != 0) tool_exit(kExitFailed, "cannot build the classifier");
    if (fd::FaceArray_create(&main_, &faces_, fd::estimateFaceArrayCapacity(1024)) != 0) tool_exit(kExitFailed, "face array");
  }
  // The classifier and the face array were made in main_ and get no release of their own.
  ~Scanner() {
    fd::Memblock_release(&main_);
    fd::Memblock_release(&scratch_);
  }
  const fd::Classifier& classifier() const { return *classifier_; }

  // Windows for which drop() holds are left out, as if no model had
  // accepted them.
  std::function<bool(const FD_FACEINFO&)> drop;

  // Scans the picture at each scale phase, one pyramid per phase, and lets scanLevel feed the
  // accepted windows into faces_. The post-processing then runs on the finished array. A scanner
  // can be used for picture after picture, but for one at a time, because the array and the
  // scratch arena are shared by the calls.
  Scan run(const fd_eval::Grey& g) {
    Scan out;
    fd::Image image;
    // The call takes a writable pointer, hence the cast. Height comes before width here, the
    // reverse of the FD_IMAGE filled in main, and the rows are packed, so the width is also the
    // step.
    fd::Image_assign(&image, const_cast<uint8_t*>(g.pixels.data()), g.height, g.width, g.width);
    // The array must be emptied together with a fresh counts: join() finds the component of a
    // window by comparing the two entry by entry.
    fd::FaceArray_clear(faces_);
    std::vector<int> counts;
    const fd::ScalePhases phases = fd::computeScalePhases(5, 20, 8192);
    for (int i = 0; i < phases.count; ++i) {
      fd::ImagePyramid* pyr = nullptr;
      if (fd::ImagePyramid_create(&scratch_, &pyr, &image, phases.start[i], phases.maxScale, 18) != 0) tool_exit(kExitFailed, "arena");
      // A null pyramid without an error code ends the scan, and the remaining phases are not
      // tried.
      if (pyr == nullptr) break;
      for (int j = 0; j < pyr->count; ++j) scanLevel(pyr->levels[j], &out, &counts);
      // Each phase gives its pyramid back before the next one is made, so the scratch arena has to
      // hold one pyramid at a time, plus the feature image of the level in work.
      fd::ImagePyramid_release(&scratch_, &pyr);
    }
    // Post-processing step by step, to see which component survives.
    for (int i = 0; i < faces_->count; ++i) fd::FaceArray_finishComp(&faces_->items[i]);
    // Overlaps are resolved before the small components are dropped, so a component of a single
    // window still takes part in this step.
    fd::FaceArray_resolveOverlaps(faces_);
    for (int i = 0; i < faces_->count; ++i) {
      // Must be read before the next line, which sets the same removed field for another reason.
      // Swapped, a lone window would look as if an overlapping component had beaten it.
      out.suppressed.push_back(static_cast<uint8_t>(faces_->items[i].removed));
      if (faces_->items[i].count < 2) faces_->items[i].removed = 1;
    }
    // A copy is kept because the next run() clears the array.
    out.components.assign(faces_->items, faces_->items + faces_->count);
    for (int i = 0; i < faces_->count; ++i) {
      if (faces_->items[i].removed) continue;
      out.reported.push_back(faces_->items[i].face);
      out.reportedComponent.push_back(i);
    }
    return out;
  }

 private:
  void makeArenas(int width, int height) {
    fd::Memblock_init(&main_);
    fd::Memblock_init(&scratch_);
    // The capacity has to be the one the constructor passes to FaceArray_create. Change both
    // together, or the array may no longer fit the arena.
    const int mainBytes = fd::Classifier_calcMemSize(1) + fd::FaceArray_calcMemSize(fd::estimateFaceArrayCapacity(1024)) + 4096;
    if (fd::Memblock_create(&main_, mainBytes) != 0) tool_exit(kExitFailed, "out of memory");
    if (fd::Memblock_create(&scratch_, static_cast<int>(fd::scratchArenaSize(width, height, 20))) != 0) tool_exit(kExitFailed, "out of memory");
  }

  // Scans one level in two passes. On a grid of every third position the models are screened, and
  // only where at least one passes are the grid point and its neighbours evaluated in full, by the
  // models that passed. The accepted windows go through join() and into out.
  void scanLevel(const fd::PyramidLevel& level, Scan* out, std::vector<int>* counts) {
    const int32_t flags[4] = {0, 0, 0, 0};
    int32_t pad[4];
    fd::decidePadding(level.image.width, level.image.height, flags, 1, pad);
    fd::FeatureImage* f = nullptr;
    if (fd::FeatureImage_create(&scratch_, &f, &level.image, pad[0], pad[1], pad[2], pad[3]) != 0) tool_exit(kExitFailed, "arena");
    fd::Classifier_setImage(classifier_, f);
    const int W = f->images[0].width, H = f->images[0].height, step = f->images[0].step;
    // The last position at which a whole window still fits. It is negative for a level smaller
    // than the window, which the next test skips.
    const int xEnd = W - fd::kWindowSide, yEnd = H - fd::kWindowSide;
    if (xEnd >= 0 && yEnd >= 0) {
      // Starting at 1 with a step of 3 lets the blocks of three by three positions meet without
      // overlapping. With xEnd 7 the grid takes X = 1, 4, 7, and the fine pass covers 0 to 2, 3 to
      // 5 and 6 to 7. A level exactly as wide as the window has only position 0, so it starts
      // there.
      const int x0 = W > fd::kWindowSide ? 1 : 0, y0 = H > fd::kWindowSide ? 1 : 0;
      const uint8_t* origin = f->images[0].data;
      std::vector<int> noted;
      for (int Y = y0; Y <= yEnd; Y += 3) {
        for (int X = x0; X <= xEnd; X += 3) {
          // The contrast test at the grid point decides for its whole block: if it fails, none of
          // the neighbours is looked at.
          if (!fd::passesContrast(*f, X, Y)) continue;
          noted.clear();
          for (int m = 0; m < classifier_->count; ++m) {
            // Models are noted in classifier order, which matters below, where the first one to
            // accept a position takes it.
            if (fd::HidModel_screen(classifier_->models[m], origin + static_cast<int64_t>(Y) * step + X)) noted.push_back(m);
          }
          if (noted.empty()) continue;
          // Clamped to the positions where a window fits, since the grid point may lie on the edge
          // of the level.
          for (int fy = std::max(Y - 1, 0); fy <= std::min(Y + 1, yEnd); ++fy) {
            for (int fx = std::max(X - 1, 0); fx <= std::min(X + 1, xEnd); ++fx) {
              const uint8_t* w = origin + static_cast<int64_t>(fy) * step + fx;
              for (int m : noted) {
                const fd::HidModel* model = classifier_->models[m];
                int32_t sum = 0;
                if (!fd::HidModel_evaluate(model, w, &sum)) continue;
                // The position is one in the padded level. The padding and the level's scale go in
                // so that the face comes out in picture coordinates, as the comparisons with the
                // true boxes need.
                FD_FACEINFO face = fd::candidateFace(fx, fy, pad[0], pad[1], level.scale, model->yaw, model->roll);
                face.score = fd::HidModel_score(model, sum);
                // Leaves the loop over the models, so a dropped window is not offered to the later
                // models at this position either.
                if (drop && drop(face)) break;
                out->windows.push_back({face, m, join(face, counts)});
                // At most one window comes from each position: once a model has accepted it, the
                // later ones are not asked.
                break;
              }
            }
          }
        }
      }
    }
    fd::FeatureImage_release(&scratch_, &f);
  }

  // Groups the window as the face array does and tells which component
  // took it.
  int join(const FD_FACEINFO& face, std::vector<int>* counts) {
    // The array does not say where a window went, so it is read off the counts. If the array grew,
    // the window opened the last component. If not, the one entry whose count differs from the
    // copy took it: with a copy of 3, 1 and array counts of 3, 2 the answer is 1, and the copy is
    // brought up to date. This works only while every window added since the array was cleared has
    // come through here.
    const int before = faces_->count;
    fd::FaceArray_addFace(faces_, face);
    if (faces_->count > before) {
      counts->push_back(1);
      return faces_->count - 1;
    }
    for (int i = 0; i < faces_->count; ++i) {
      if (faces_->items[i].count != (*counts)[static_cast<size_t>(i)]) {
        (*counts)[static_cast<size_t>(i)] = faces_->items[i].count;
        return i;
      }
    }
    return -1;  // the array was full
  }

  // main_ holds what lives as long as the scanner, scratch_ the pyramids and feature images that
  // are made and released within one run().
  fd::Memblock main_{}, scratch_{};
  fd::Classifier* classifier_ = nullptr;
  fd::FaceArray* faces_ = nullptr;
};

// Boxes are treated as squares with the width as the side; the height of the reported face is not
// used.
Box boxOf(const FD_FACEINFO& f) { return {static_cast<double>(f.x), static_cast<double>(f.y), static_cast<double>(f.width)}; }

// Where a box lies against a true one: centre offset in true sides, side
// ratio, IoU.
struct Offset {
  double dx, dy, ratio, iou;
};
// Measured from centre to centre, so size and position errors stay apart. A box at 10, 10 of side
// 50 against a true one at 0, 0 of side 40 has its centre at 35 against 20: dx and dy are 15 / 40
// = 0.375 and the ratio is 1.25.
Offset offsetOf(const Box& b, const Box& t) {
  return {(b.x + b.side / 2 - t.x - t.side / 2) / t.side, (b.y + b.side / 2 - t.y - t.side / 2) / t.side,
          b.side / t.side, fd_eval::iou(b, t)};
}

// The true face a box lies on: the largest IoU, at least 0.1; -1 for none.
int faceUnder(const Box& b, const std::vector<Truth>& faces, double* best) {
  // Faces marked as don't care compete as well. On equal IoU the later face wins, and without any
  // face *best is left at 0.1, so callers must test the index and not the IoU.
  int k = -1;
  *best = 0.1;
  for (size_t i = 0; i < faces.size(); ++i) {
    const double v = fd_eval::iou(b, faces[i].box);
    if (v >= *best) {
      *best = v;
      k = static_cast<int>(i);
    }
  }
  return k;
}

struct Stats {
  std::vector<Offset> v;
  void add(const Offset& o) { v.push_back(o); }
  // Takes its argument by value because it sorts it. For an even number of values it gives the
  // upper of the two middle ones: index 2 of 4.
  static double median(std::vector<double> x) {
    if (x.empty()) return 0;
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  }
  std::string line() const {
    if (v.empty()) return "n 0";
    std::vector<double> dx, dy, lr, io;
    int tight = 0, oversized = 0;
    for (const Offset& o : v) {
      // A concentric box of ratio 1.25 has an IoU of 1 / 1.5625 = 0.64 and counts as tight. One of
      // ratio 1.5 has 1 / 2.25 = 0.44 and counts as oversized.
      oversized += o.iou < 0.5 && o.ratio >= 1.25 ? 1 : 0;
      dx.push_back(o.dx);
      dy.push_back(o.dy);
      // Ratios are averaged as logarithms so that twice and half the size cancel out. For 0.5 and
      // 2 the printed mean is 1, and the spread is printed as a factor, here x2.00.
      lr.push_back(std::log(o.ratio));
      io.push_back(o.iou);
      tight += o.iou >= 0.5 ? 1 : 0;
    }
    auto mean = [](const std::vector<double>& x) {
      double s = 0;
      for (double a : x) s += a;
      return s / static_cast<double>(x.size());
    };
    // Divides by the full count, so a single value gives 0. The early return above keeps both
    // lambdas from dividing by zero.
    auto sd = [&](const std::vector<double>& x) {
      const double m = mean(x);
      double s = 0;
      for (double a : x) s += (a - m) * (a - m);
      return std::sqrt(s / static_cast<double>(x.size()));
    };
    char text[320];
    std::snprintf(text, sizeof text,
                  "n %6zu  IoU med %.2f  >=0.5 %5.1f%%  oversized %5.1f%%  dx %+.3f (med %+.3f, sd %.3f)  dy %+.3f (med %+.3f, sd %.3f)  "
                  "ratio %.3f (sd x%.2f)",
                  v.size(), median(io), 100.0 * tight / static_cast<double>(v.size()),
                  100.0 * oversized / static_cast<double>(v.size()), mean(dx), median(dx), sd(dx),
                  mean(dy), median(dy), sd(dy), std::exp(mean(lr)), std::exp(sd(lr)));
    return text;
  }
};

// Left and right turns share a band. The text is both the key of the result maps and the printed
// label, so the bands come out in the order of their text.
const char* yawBand(double yaw) {
  const double a = std::fabs(yaw);
  return a <= 22.5 ? "yaw 0-22.5" : a <= 67.5 ? "yaw 22.5-67.5" : "yaw 67.5-90";
}
const char* sizeBand(double side) { return side < 40 ? "side 20-40" : side < 80 ? "side 40-80" : "side 80+"; }

// Picks the faces the figures are about. The others stay in the frame's list: they still take
// windows in faceUnder and boxes in the matching, so a detection on one of them is not booked as
// apart from every face.
bool counted(const Truth& t) { return !t.dontCare && t.box.side >= 40 && t.covered < 7; }

// The pictures of the hand-measured faces list as frames. Their yaw is not
// measured, so every face falls in the first yaw band.
std::vector<Frame> realFrames(const std::string& path) {
  // The first list or picture that cannot be read ends the program. Each group of list entries
  // becomes one frame, with the picture turned to grey and don't-care marks carried over.
  std::vector<fd_eval::RealFace> faces;
  std::string error;
  if (!fd_eval::readRealFacesFile(path, &faces, &error)) tool_exit(kExitBadInput, error);
  std::vector<Frame> out;
  for (const fd_eval::RealPicture& p : fd_eval::groupByPicture(faces)) {
    faceio::Picture picture;
    if (!faceio::read_png(facesynth::images_dir() + "/" + p.image, &picture, &error)) {
      tool_exit(kExitBadInput, error + " (run scripts/face_images.sh)");
    }
    const faceio::Picture g = faceio::to_grey(picture);
    Frame f;
    f.image = {g.width, g.height, g.pixels};
    for (const fd_eval::RealFace& rf : p.faces) {
      Truth t;
      t.box = rf.box;
      t.dontCare = rf.dontCare;
      f.faces.push_back(t);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Works in stages: options and model file, the set of frames, a threaded scan of every frame with
// a check against the public detector, a threaded scan of frames without faces, and then one
// single-threaded pass that sorts windows, components and reported boxes by true face. Printing
// comes last, partly from maps that the pass has filled. Because the pass goes through the frames
// in order, the order of the dumped faces does not depend on the number of threads.
int main(int argc, char** argv) {
  platform::set_tool_name("fd_boxes");
  int frames = 200, threads = 2, dump = 0, empty = 0;
  // Leaves out the windows on a face that a trainer could make negatives
  // of: 1 those larger than the face by this ratio with an IoU below 0.5,
  // 2 every window with an IoU of 0.3 to 0.5, 3 every window with 0.1 to 0.5.
  int without = 0;
  std::string modelPath, realFaces;
  double oversize = 1.25;
  bool check = true, help = false;
  platform::CommandLine cl;
  cl.number("--frames", 1, 100000, &frames)
      .number("--threads", 1, 64, &threads)
      .flag("--no-check", [&check] { check = false; })
      .number("--empty", 0, 100000, &empty)
      .text("--model", &modelPath)
      .text("--real-faces", &realFaces)
      .number("--dump", 0, 100000, &dump)
      .number("--without", 0, 3, &without)
      .number("--oversize", 1.0, 10.0, &oversize)
      .flag("--help", &help);
  if (int rc = cl.parse(argc, argv)) return rc;
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (int rc = cl.refuse_more_than(0)) return rc;
  // Another model file in the compiled one's place, for the replica and the
  // public detector alike.
  std::vector<uint8_t> modelData;
  // Both modelData and table are declared in main itself, outside the block that fills them, so
  // they outlive all the scanners and detectors that run on them.
  fd::ViewModel table[fd::kViewCount];
  if (!modelPath.empty()) {
    const std::string why = fd_model::readFile(modelPath, &modelData);
    if (!why.empty()) tool_exit(kExitBadInput, why);
    fd::makeViewTable(modelData.data(), table);
    // Has to happen before the first Scanner or detector is built, including the one called names
    // below, so that all of them work with the same models.
    fd::seam::setViewTable(table, fd::kViewCount, modelData.data());
  }
  // The renders, or the real pictures in their place.
  std::vector<Frame> set;
  // The largest width and the largest height are taken separately, so one arena size fits every
  // picture. They never go below 640, the size the scanner assumes by default.
  int maxWidth = 640, maxHeight = 640;
  if (!realFaces.empty()) {
    set = realFrames(realFaces);
    // The number of pictures replaces whatever --frames asked for.
    frames = static_cast<int>(set.size());
    for (const Frame& f : set) {
      maxWidth = std::max(maxWidth, f.image.width);
      maxHeight = std::max(maxHeight, f.image.height);
    }
  } else {
    set.resize(static_cast<size_t>(frames));
  }
  // Every frame and every thread has its own slot in these vectors, and none of them is resized
  // while the threads run, so no lock is needed.
  std::vector<Scan> scans(static_cast<size_t>(frames));
  std::vector<std::thread> pool;
  std::vector<int> mismatch(static_cast<size_t>(threads), 0);
  std::vector<std::string> modelNames;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // One scanner per thread, since its arenas, face array and drop function change with every
      // frame.
      Scanner scanner(maxWidth, maxHeight);
      FD_DETECTOR h = nullptr;
      FD_OPTION o;
      FdInitOption(&o);
      if (check && FdCreateDetector(&h, &o) != 0) tool_exit(kExitFailed, "cannot create a detector");
      // Frames are dealt out in turn: with 3 threads, thread 1 takes 1, 4, 7 and so on.
      for (int i = t; i < frames; i += threads) {
        // A render is made from its frame number and kept in the set, because the tally after the
        // scan needs its true faces again.
        if (realFaces.empty()) set[static_cast<size_t>(i)] = fd_eval::makeFrame(static_cast<uint64_t>(i), true);
        const fd_eval::Grey& g = set[static_cast<size_t>(i)].image;
        const std::vector<Truth>& truth = set[static_cast<size_t>(i)].faces;
        if (without != 0) {
          // Set anew for each frame, as it refers to that frame's true faces. One face is enough
          // to drop a window, even if the window lies tightly on another. The public detector does
          // not know of this filter, so with --without a frame may differ in the check below for
          // that reason alone.
          scanner.drop = [&](const FD_FACEINFO& f) {
            const Box b = boxOf(f);
            for (const Truth& t : truth) {
              const double v = fd_eval::iou(b, t.box);
              // A window of IoU 0.5 or more with this face is no candidate for dropping on its
              // account, so in mode 1 a concentric window of 1.25 times the side (IoU 0.64) stays,
              // while one of 1.5 times (IoU 0.44) goes.
              if (v >= 0.5) continue;
              if (without == 1 && v >= 0.1 && b.side >= oversize * t.box.side) return true;
              if (without == 2 && v >= 0.3) return true;
              if (without == 3 && v >= 0.1) return true;
            }
            return false;
          };
        }
        scans[static_cast<size_t>(i)] = scanner.run(g);
        if (!check) continue;
        // The replica must report what the library reports.
        FD_IMAGE im{const_cast<uint8_t*>(g.pixels.data()), g.width, g.height, g.width};
        if (FdDetectFace(h, &im) != 0) tool_exit(kExitFailed, "detection failed");
        const Scan& s = scans[static_cast<size_t>(i)];
        // The counts are compared first, then the faces pairwise in the order both report them, up
        // to the first difference. Score and roll are not compared.
        bool same = FdGetFaceCount(h) == static_cast<int>(s.reported.size());
        for (int k = 0; same && k < FdGetFaceCount(h); ++k) {
          FD_FACEINFO f;
          FdGetFaceInfo(h, k, &f);
          const FD_FACEINFO& r = s.reported[static_cast<size_t>(k)];
          same = f.x == r.x && f.y == r.y && f.width == r.width && f.yawAngle == r.yawAngle;
        }
        mismatch[static_cast<size_t>(t)] += same ? 0 : 1;
      }
      // With --no-check no detector was created and the handle is still null.
      if (h != nullptr) FdDeleteDetector(&h);
    });
  }
  // The tally reads set and scans, so all threads must have finished writing them.
  for (auto& th : pool) th.join();
  // Frames without faces: every reported face is a false one.
  std::vector<int> emptyFalse(static_cast<size_t>(threads), 0);
  // The joined threads have to leave the pool before it is used again, or the second round of
  // joins would meet them once more and throw.
  pool.clear();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // The default size will do even when real pictures are measured, as these frames are
      // renders. No drop function is set: there are no true faces to drop windows around.
      Scanner scanner;
      for (int i = t; i < empty; i += threads) {
        const Frame f = fd_eval::makeFrame(static_cast<uint64_t>(i), false);
        emptyFalse[static_cast<size_t>(t)] += static_cast<int>(scanner.run(f.image).reported.size());
      }
    });
  }
  for (auto& th : pool) th.join();
  int bad = 0;
  for (int m : mismatch) bad += m;
  std::printf("frames %d, frames where the replica differs from the library: %d\n", frames, bad);

  // A scanner that never scans. It is built only for the yaw and roll of each model, by the same
  // index that Window::model holds.
  Scanner names;
  auto modelName = [&](int m) {
    const fd::HidModel* h = names.classifier().models[m];
    char text[64];
    // The last report line cuts off the first six characters, "model ", so the prefix and that
    // offset have to change together.
    std::snprintf(text, sizeof text, "model yaw %+3d roll %+3d", h->yaw, h->roll);
    return std::string(text);
  };

  // Windows on a counted face, by the model that accepted them and by the
  // face's class; reported faces likewise; the fate of each counted face.
  std::map<std::string, Stats> byModel, atScale, byFace, reported, reportedBySize;
  int falseOnFace = 0, falseApart = 0;
  int looseKind[3] = {0, 0, 0};
  // Missed faces with a loose box / without a box: their best component of
  // IoU 0.5 or more was none, suppressed by an overlapping one, a single
  // window, or reported but matched to another face.
  int tightFate[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
  // Who suppressed it: more windows (one side under 3), a similar width
  // and a smaller |yaw|, or the larger width.
  int winnerRule[3] = {0, 0, 0};
  Stats winnerStats[3];
  std::map<int, int> winnerWindows;  // windows of the winning components, by model  // the loose box larger, smaller, about the same size
  int nCounted = 0, matched = 0, loose = 0, looseWithTightWindow = 0, looseWithTightComp = 0, noBoxButWindows = 0,
      noWindow = 0, tightWindowNoReport = 0;
  std::map<std::string, std::pair<int, int>> fate;  // band -> (counted, loose)
  std::map<std::string, int> found;
  // Accepted windows on counted faces by side ratio (steps of 2^(1/5), the
  // scale phases) and by centre offset.
  std::map<int, int> ratioHist, dxHist, dyHist;
  // For each frame, windows are first credited to true faces, then reported boxes are matched and
  // the unmatched ones booked as false, and last each counted face is followed to its outcome. The
  // last step needs bestWindow from the first and match from the second.
  for (int i = 0; i < frames; ++i) {
    const Frame& f = set[static_cast<size_t>(i)];
    const Scan& s = scans[static_cast<size_t>(i)];
    std::vector<int> bestWindow(f.faces.size(), -1);
    std::vector<double> bestWindowIou(f.faces.size(), 0);
    for (size_t w = 0; w < s.windows.size(); ++w) {
      const Box b = boxOf(s.windows[w].face);
      double v;
      // A window is credited to one face only, the one it overlaps most, even where it also lies
      // on a neighbour.
      const int k = faceUnder(b, f.faces, &v);
      if (k < 0) continue;
      const Truth& t = f.faces[static_cast<size_t>(k)];
      if (v > bestWindowIou[static_cast<size_t>(k)]) {
        bestWindowIou[static_cast<size_t>(k)] = v;
        bestWindow[static_cast<size_t>(k)] = static_cast<int>(w);
      }
      if (!counted(t)) continue;
      const Offset o = offsetOf(b, t.box);
      // The bin is the nearest fifth of an octave. A ratio of 1.32 has a log2 of 0.4, times 5
      // gives bin 2, and the printout turns this back with 2^(2/5) = 1.320.
      ++ratioHist[static_cast<int>(std::lround(5 * std::log2(o.ratio)))];
      // Twenty bins to a true side: an offset of 0.12 gives 2.4, so bin 2, which is printed as
      // +0.10.
      ++dxHist[static_cast<int>(std::lround(o.dx * 20))];
      ++dyHist[static_cast<int>(std::lround(o.dy * 20))];
      byModel[modelName(s.windows[w].model)].add(o);
      // The limits are about 2^(-1/5) and 2^(1/5), one scale phase down and up. Within them the
      // offsets show how well a model centres, without the effect of a wrong size.
      if (o.ratio >= 0.87 && o.ratio <= 1.15) atScale[modelName(s.windows[w].model)].add(o);
      byFace[std::string(yawBand(t.yaw)) + ", " + sizeBand(t.box.side)].add(o);
      // Sums over the size bands under a key of its own in the same map, so each window counts
      // twice there and the rows must not be added up.
      byFace[std::string("all windows, ") + yawBand(t.yaw)].add(o);
    }
    std::vector<Box> truthBoxes, boxes;
    std::vector<double> scores;
    for (const Truth& t : f.faces) truthBoxes.push_back(t.box);
    for (const FD_FACEINFO& r : s.reported) {
      boxes.push_back(boxOf(r));
      scores.push_back(r.score);
    }
    // One entry per true face: the index of the box it got, or a negative number for none. All
    // faces take part, not just the counted ones, so a box may go to a face that is left out of
    // the figures.
    const std::vector<int> match = fd_eval::matchByScore(truthBoxes, boxes, scores);
    std::vector<int> used(boxes.size(), 0);
    for (int m : match) {
      if (m >= 0) used[static_cast<size_t>(m)] = 1;
    }
    for (size_t r = 0; r < boxes.size(); ++r) {
      // What remains are the boxes no face was given: loose ones, second boxes on a found face,
      // and those on nothing. The first two are booked as false on a face as long as the IoU
      // reaches 0.1.
      if (used[r]) continue;
      double v;
      (faceUnder(boxes[r], f.faces, &v) >= 0 ? falseOnFace : falseApart) += 1;
    }
    for (size_t k = 0; k < f.faces.size(); ++k) {
      const Truth& t = f.faces[k];
      if (!counted(t)) continue;
      ++nCounted;
      auto& band = fate[yawBand(t.yaw)];
      ++band.first;
      // The reported face that lies most on this one.
      int best = -1;
      // The same floor as in faceUnder, but seen from the face: one box may be the best for two
      // neighbouring faces, and it may already be matched to the other.
      double bestIou = 0.1;
      for (size_t r = 0; r < boxes.size(); ++r) {
        const double v = fd_eval::iou(boxes[r], t.box);
        if (v >= bestIou) {
          bestIou = v;
          best = static_cast<int>(r);
        }
      }
      if (best >= 0) {
        const Offset o = offsetOf(boxes[static_cast<size_t>(best)], t.box);
        reported[std::string("reported, ") + yawBand(t.yaw)].add(o);
        reportedBySize[std::string("reported, ") + yawBand(t.yaw) + ", " + sizeBand(t.box.side)].add(o);
      }
      // Everything below this block concerns missed faces only. Each ends up in exactly one of
      // loose, noBoxButWindows and noWindow, so these three add up to nCounted - matched.
      if (match[k] >= 0) {
        ++matched;
        ++found[yawBand(t.yaw)];
        continue;
      }
      // The missed face's best component that alone would have matched,
      // and what became of it.
      {
        int tightComp = -1;
        // Starts at the IoU a match needs. All components are searched, removed ones included,
        // since the question is what happened to a good one.
        double tightIou = 0.5;
        for (size_t c = 0; c < s.components.size(); ++c) {
          const double v = fd_eval::iou(boxOf(s.components[c].face), t.box);
          if (v >= tightIou) {
            tightIou = v;
            tightComp = static_cast<int>(c);
          }
        }
        // The order of the tests matters: a component of one window may also have been suppressed,
        // and is then booked under the overlap. The name hides the map fate inside this block; the
        // map is reached through band, taken before.
        const int fate = tightComp < 0 ? 0
                         : s.suppressed[static_cast<size_t>(tightComp)] ? 1
                         : s.components[static_cast<size_t>(tightComp)].count < 2 ? 2
                                                                                   : 3;
        ++tightFate[best >= 0 ? 0 : 1][fate];
        if (fate == 1) {
          // The survivor that overlaps the suppressed component most, and
          // which of the face array's rules let it win.
          const fd::FaceComp& b = s.components[static_cast<size_t>(tightComp)];
          int winner = -1;
          double most = 0;
          for (size_t c = 0; c < s.components.size(); ++c) {
            // Tests suppressed and not removed, so the survivor may itself be a single window that
            // was not reported in the end.
            if (s.suppressed[c]) continue;
            const Box a = boxOf(s.components[c].face), bb = boxOf(b.face);
            // Each extent is cut off at 0 before they are multiplied. Without that, boxes apart in
            // both directions, say by 5 and 4, would seem to share an area of 20.
            const double ix = std::max(0.0, std::min(a.x + a.side, bb.x + bb.side) - std::max(a.x, bb.x));
            const double iy = std::max(0.0, std::min(a.y + a.side, bb.y + bb.side) - std::max(a.y, bb.y));
            // Compares the shared area and not the IoU, so size is not held against a large
            // survivor. With no shared area at all winner stays -1 and no rule is counted.
            if (ix * iy > most) {
              most = ix * iy;
              winner = static_cast<int>(c);
            }
          }
          if (winner >= 0) {
            const fd::FaceComp& a = s.components[static_cast<size_t>(winner)];
            // Tried in order, the first that holds is booked. The widths are similar if they
            // differ by at most 122/1024 of the smaller, about 12 percent: against 100, a width of
            // 111 passes (11264 <= 12200) and 112 does not (12288).
            const int rule = std::min(a.count, b.count) < 3 ? 0
                             : std::abs(a.face.width - b.face.width) * 1024 <= 122 * std::min(a.face.width, b.face.width) &&
                                       std::abs(a.face.yawAngle) < std::abs(b.face.yawAngle)
                                 ? 1
                                 : 2;
            ++winnerRule[rule];
            winnerStats[rule].add(offsetOf(boxOf(a.face), t.box));
            // Every window of the winner counts, whichever model accepted it, so a winner of
            // several models adds to several entries.
            for (const Window& w : s.windows) {
              if (w.component == winner) ++winnerWindows[w.model];
            }
          }
        }
      }
      if (best >= 0) {
        ++loose;
        ++band.second;
        const double ratio = boxes[static_cast<size_t>(best)].side / t.box.side;
        // Size is looked at first. Only boxes between 0.8 and 1.25 times the side are put down to
        // being off centre.
        ++looseKind[ratio >= 1.25 ? 0 : ratio <= 0.8 ? 1 : 2];
        if (bestWindowIou[k] >= 0.5) ++looseWithTightWindow;
        // Did the component behind the loose box hold a window that alone
        // would have matched?
        const int comp = s.reportedComponent[static_cast<size_t>(best)];
        bool tight = false;
        // If such a window is there, the grouping pulled the box away from the face. If not, the
        // component consisted of loose windows from the start.
        for (const Window& w : s.windows) tight = tight || (w.component == comp && fd_eval::iou(boxOf(w.face), t.box) >= 0.5);
        looseWithTightComp += tight ? 1 : 0;
        if (dump > 0) {
          // The allowance is shared by all frames, so only the first N missed faces with a loose
          // box are printed, each with all components of IoU 0.1 or more on it, removed ones too.
          --dump;
          std::printf("frame %d face %zu side %.0f yaw %+.0f roll %+.0f: reported IoU %.2f\n", i, k, t.box.side, t.yaw,
                      t.roll, bestIou);
          for (size_t c = 0; c < s.components.size(); ++c) {
            const fd::FaceComp& fc = s.components[c];
            const Box cb = boxOf(fc.face);
            if (fd_eval::iou(cb, t.box) < 0.1) continue;
            const Offset o = offsetOf(cb, t.box);
            int tightIn = 0, n = 0;
            double lo = 9, hi = 0;
            for (const Window& w : s.windows) {
              if (w.component != static_cast<int>(c)) continue;
              ++n;
              tightIn += fd_eval::iou(boxOf(w.face), t.box) >= 0.5 ? 1 : 0;
              lo = std::min(lo, w.face.width / t.box.side);
              hi = std::max(hi, w.face.width / t.box.side);
            }
            std::printf("   comp %3zu count %3d removed %d yaw %+3d roll %+4d score %4d IoU %.2f dx %+.2f dy %+.2f ratio %.2f"
                        "  windows %d (IoU>=0.5: %d, ratios %.2f-%.2f)\n",
                        c, fc.count, fc.removed, fc.face.yawAngle, fc.face.rollAngle, fc.face.score, o.iou, o.dx, o.dy,
                        o.ratio, n, tightIn, lo, hi);
          }
        }
      } else if (bestWindow[k] >= 0) {
        // No reported box reaches an IoU of 0.1 with the face, yet some accepted window was
        // credited to it: it was lost after the models, in grouping, overlap removal or the
        // minimum of two windows.
        ++noBoxButWindows;
        if (bestWindowIou[k] >= 0.5) ++tightWindowNoReport;
      } else {
        // No accepted window was credited to the face. One that lies more on a neighbouring face
        // went to that one and does not show here.
        ++noWindow;
      }
    }
  }
  std::printf("\n## Accepted windows on a counted face (IoU >= 0.1 with it), by the model that accepted them\n");
  for (auto& [k, v] : byModel) std::printf("%-28s %s\n", k.c_str(), v.line().c_str());
  std::printf("\n## Those of them within a scale step of the true side (ratio 0.87 to 1.15)\n");
  for (auto& [k, v] : atScale) std::printf("%-28s %s\n", k.c_str(), v.line().c_str());
  std::printf("\n## Their side ratio to the true box (bins of 2^(1/5))\n");
  for (auto& [k, v] : ratioHist) std::printf("  ratio %.3f: %d\n", std::exp2(k / 5.0), v);
  std::printf("## Their centre offset in true sides (bins of 0.05): dx, dy\n");
  // Prints offsets of up to half a side; bins further out are in the maps but are not shown.
  // Looking up an empty bin adds it with 0, which is why gaps print as zeros.
  for (int k = -10; k <= 10; ++k) std::printf("  %+.2f: %6d %6d\n", k / 20.0, dxHist[k], dyHist[k]);
  std::printf("\n## The same windows by the face's class\n");
  for (auto& [k, v] : byFace) std::printf("%-34s %s\n", k.c_str(), v.line().c_str());
  std::printf("\n## The reported face that lies most on each counted face\n");
  for (auto& [k, v] : reported) std::printf("%-34s %s\n", k.c_str(), v.line().c_str());
  for (auto& [k, v] : reportedBySize) std::printf("%-46s %s\n", k.c_str(), v.line().c_str());
  std::printf("\n## Counted faces (>= 40 px, less than a quarter covered): %d\n", nCounted);
  std::printf("matched at IoU 0.5: %d (%.3f)\n", matched, nCounted ? static_cast<double>(matched) / nCounted : 0.0);
  if (empty > 0) {
    int n = 0;
    for (int e : emptyFalse) n += e;
    std::printf("false positives per frame without faces: %.2f (%d in %d)\n", static_cast<double>(n) / empty, n, empty);
  }
  std::printf("false positives per frame: %.2f on a face (IoU 0.1 or more), %.2f apart\n",
              static_cast<double>(falseOnFace) / frames, static_cast<double>(falseApart) / frames);
  std::printf("missed with a reported box on them (IoU 0.1-0.5): %d, of which a single window had IoU >= 0.5: %d, "
              "the loose box's own component held such a window: %d\n",
              loose, looseWithTightWindow, looseWithTightComp);
  std::printf("  the loose box is 1.25 times the face or more: %d, 0.8 times or less: %d, in between (off centre): %d\n",
              looseKind[0], looseKind[1], looseKind[2]);
  std::printf("missed with no reported box but accepted windows: %d (of which one with IoU >= 0.5: %d)\n",
              noBoxButWindows, tightWindowNoReport);
  std::printf("missed with no accepted window at all: %d\n", noWindow);
  for (int b = 0; b < 2; ++b) {
    std::printf("  missed %s: a component of IoU 0.5 or more none %d, suppressed by an overlapping one %d, "
                "a single window %d, reported but taken by another face %d\n",
                b == 0 ? "with a loose box" : "without a box", tightFate[b][0], tightFate[b][1], tightFate[b][2],
                tightFate[b][3]);
  }
  std::printf("  windows of the winning components by model:");
  // Skips the six characters of "model " at the start of the name.
  for (auto& [m, n] : winnerWindows) std::printf(" (%s) %d", modelName(m).c_str() + 6, n);
  std::printf("\n");
  const char* ruleNames[3] = {"more windows", "similar width, smaller |yaw|", "the larger width"};
  for (int r = 0; r < 3; ++r) {
    // A rule that never decided has empty statistics, for which line() gives "n 0".
    std::printf("  suppressed for %-29s %4d; the winner against the face: %s\n", ruleNames[r], winnerRule[r],
                winnerStats[r].line().c_str());
  }
  for (auto& [k, v] : fate) {
    // found has no entry for a band in which no face was matched; the lookup then adds one with 0.
    std::printf("  %s: counted %d, found %d (%.3f), missed with a loose box %d\n", k.c_str(), v.first, found[k],
                v.first ? static_cast<double>(found[k]) / v.first : 0.0, v.second);
  }
  return platform::finish_stdout("fd_boxes", 0);
}
