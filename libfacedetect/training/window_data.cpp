/*
 * Renders or reads pictures, turns them into pyramid levels and feature planes, and cuts 24 x 24
 * windows from them as training positives and negatives. makePositives cuts round the labelled
 * face of each render, while mineNegatives scans levels of pictures from makeNegativePictures or
 * readPhotoPictures and keeps windows that a LibraryModel accepts and negativeBeside allows. Both
 * spread their work with parallelFor: each index has a random stream from streamSeed and an output
 * slot of its own, each thread its own arena, and the slots are merged in index order. That is why
 * the windows depend on the seeds and not on the number of threads.
 */
#include "libfacedetect/training/window_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "face_common/image_io/face_image_io.h"
#include "face_common/renderer/synthetic_face.h"
#include "face_common/renderer/synthetic_face_paint.h"
#include "libfacedetect/src/impyramid.h"
#include "libfacedetect/src/scan.h"
#include "platform/testing/deterministic_math.h"

namespace fdtrain {
namespace {

constexpr int kCropSide = 64;
// ln(1.07): the step between the scan's scale phases at density 5 is 7
// percent, so a jitter of that much covers every size between two phases.
constexpr double kLogSizeJitter = 0.06765864847381486;
// A quarter of the landmarks covered makes a face "don't care" in the
// evaluation; the trainer keeps to the faces the evaluation counts.
constexpr int kMostCovered = facesynth::kLandmarks / 4;
constexpr int kArenaBytes = 24 << 20;

// Scratch memory for one thread's pyramids and feature planes. Each worker takes the arena of its
// thread number, so no locking is needed; two indices running at once must not share one.
struct Arena {
  fd::Memblock mb;
  Arena() {
    fd::Memblock_init(&mb);
    if (fd::Memblock_create(&mb, kArenaBytes) != 0) throw std::runtime_error("out of memory");
  }
  ~Arena() { fd::Memblock_release(&mb); }
};

// Image_assign takes the height before the width. The width is passed again as the step, so rows
// must be packed with no padding between them.
fd::Image wrap(const uint8_t* pixels, int width, int height) {
  fd::Image image;
  fd::Image_assign(&image, const_cast<uint8_t*>(pixels), height, width, width);
  return image;
}

// A photograph as the miner's face-free picture: its grey levels.
Picture greyPicture(const faceio::Picture& photo) {
  const faceio::Picture grey = faceio::to_grey(photo);
  Picture p;
  p.width = grey.width;
  p.height = grey.height;
  p.pixels = grey.pixels;
  return p;
}

}  // namespace

// Does no bounds check: the caller must keep x + 24 and y + 24 within the planes. Plane k, row r
// lands at k * 576 + r * 24, so row 3 of plane 2 starts at byte 1224 of out.
void cutWindow(const fd::FeatureImage& f, int x, int y, uint8_t* out) {
  for (int k = 0; k < 7; ++k) {
    const fd::Image& plane = f.images[k];
    for (int r = 0; r < fd::kWindowSide; ++r) {
      std::memcpy(out + k * kPlaneBytes + r * fd::kWindowSide,
                  plane.data + static_cast<int64_t>(y + r) * plane.step + x, fd::kWindowSide);
    }
  }
}

// The tags are mixed in one after another, so swapping two of them gives another stream.
// Multiplying b and c by odd constants is one-to-one modulo 2^64, so different tags stay different
// before each mix.
uint64_t streamSeed(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) {
  uint64_t h = detmath::mix64(seed ^ 0x6A09E667F3BCC908ull);
  h = detmath::mix64(h ^ a);
  h = detmath::mix64(h ^ (b * 0x9E3779B97F4A7C15ull));
  return detmath::mix64(h ^ (c * 0xBF58476D1CE4E5B9ull));
}

// Indices are dealt out in strides: with n = 7 and 3 threads, thread 0 runs 0, 3, 6, thread 1 runs
// 1, 4 and thread 2 runs 2, 5. An exception ends the remaining indices of its own thread, while
// the others run to their end; the one from the lowest thread number is then rethrown. With one
// thread or one index, fn runs on the caller's thread and an exception leaves at once.
void parallelFor(int n, int threads, const std::function<void(int, int)>& fn) {
  if (threads <= 1 || n <= 1) {
    for (int i = 0; i < n; ++i) fn(i, 0);
    return;
  }
  const int t = std::min(threads, n);
  std::vector<std::thread> pool;
  std::vector<std::exception_ptr> errors(t);
  for (int k = 0; k < t; ++k) {
    // k is captured by value because the loop changes it while the threads are running.
    pool.emplace_back([&, k] {
      // An exception that left the thread's function would end the whole program through
      // std::terminate, so it is stored for the caller's thread.
      try {
        for (int i = k; i < n; i += t) fn(i, k);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    });
  }
  // All threads are joined before anything is rethrown: they use fn and errors by reference, and
  // destroying a joinable std::thread also terminates the program.
  for (auto& th : pool) th.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// Splits off the power of two and sums a series for the rest. For x = 8, frexp gives m = 0.5 and e
// = 4, so t = -1/3, the series gives -ln 2, and the result is 4 ln 2 - ln 2 = 2.079. Zero,
// negative values and NaN fail the x > 0 test and give -1e300.
double detLog(double x) {
  if (!(x > 0)) return -1e300;
  int e = 0;
  const double m = std::frexp(x, &e);  // x = m 2^e, m in [0.5, 1): exact
  // ln m = 2 atanh(t), t = (m - 1) / (m + 1), |t| <= 1/3.
  const double t = (m - 1) / (m + 1);
  const double t2 = t * t;
  double term = t;
  double sum = 0;
  // term holds t^(2k+1). As t2 is at most 1/9, each term is under a ninth of the one before, and
  // 40 of them go far past double precision; the fixed count avoids a stopping test.
  for (int k = 0; k < 40; ++k) {
    sum += term / (2 * k + 1);
    term *= t2;
  }
  return 2 * sum + e * 0.6931471805599453;
}

// Two squares of side 10, one shifted by 5 along x, share 50 of a union of 150, giving 1/3.
// Squares that only touch give 0. The early return is needed because two negative extents would
// multiply to a positive overlap.
double iou(const Box& a, const Box& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.side, b.x + b.side), y1 = std::min(a.y + a.side, b.y + b.side);
  if (x1 <= x0 || y1 <= y0) return 0;
  const double inter = (x1 - x0) * (y1 - y0);
  return inter / (a.side * a.side + b.side * b.side - inter);
}

// One face is enough to veto the window; with no faces the answer is true. For a face of side 100,
// faceIou 0.3 and oversized 1.15, a concentric window of side 150 has an IoU of 0.444 and is let
// through, but one of side 120 has 0.694 and is refused.
bool negativeBeside(const Box& window, const std::vector<Box>& faces, double faceIou, double oversized) {
  for (const Box& face : faces) {
    const double v = iou(window, face);
    if (v < faceIou) continue;
    // The face array keeps the larger of two overlapping faces, so a model
    // that accepts a window round a face with room to spare loses the face
    // to a box too big to match it: such windows must be taught as faces'
    // surroundings, not left out.
    if (oversized > 0 && window.side >= oversized * face.side && v < 0.5) continue;
    return false;
  }
  return true;
}

// The view must be 1 to 8, as it indexes the table unchecked. Views 3 to 8 cover negative yaw
// only.
ViewRange viewRange(int view) {
  static const ViewRange kRanges[8] = {
      {-22.5, 22.5, -15, 15},  {-22.5, 22.5, -45, -15}, {-67.5, -22.5, -15, 15}, {-67.5, -22.5, -45, -15},
      {-67.5, -22.5, 15, 45},  {-90, -67.5, -15, 15},   {-90, -67.5, -45, -15},  {-90, -67.5, 15, 45},
  };
  return kRanges[view - 1];
}

// Each group is one identity with up to perIdentity renders. Renders may be dropped for occlusion,
// position or contrast, so the set can be smaller than count; the frontal view can give up to
// twice count. stats may be null.
WindowSet makePositives(int view, uint64_t seed, uint64_t firstIdentity, int count, int perIdentity, int threads,
                        PositiveStats* stats) {
  const ViewRange range = viewRange(view);
  // Rounds up: 10 renders at 4 per identity make 3 groups, and the test on k below stops the last
  // one after 2.
  const int groups = (count + perIdentity - 1) / perIdentity;
  std::vector<WindowSet> parts(static_cast<size_t>(groups));
  std::vector<PositiveStats> partStats(static_cast<size_t>(groups));
  std::vector<std::unique_ptr<Arena>> arenas(static_cast<size_t>(std::max(threads, 1)));
  for (auto& a : arenas) a = std::make_unique<Arena>();
  const fd::ViewLayout& layout = fd::kViewLayouts[view - 1];
  parallelFor(groups, threads, [&](int g, int t) {
    fd::Memblock* mb = &arenas[static_cast<size_t>(t)]->mb;
    detmath::Rng rng(streamSeed(seed, 0x501, static_cast<uint64_t>(view) * 7919 + firstIdentity, static_cast<uint64_t>(g)));
    const facesynth::Identity identity =
        facesynth::make_identity(firstIdentity + rng.below(facesynth::kFirstHeldOutIdentity));
    PositiveStats& st = partStats[static_cast<size_t>(g)];
    std::vector<uint8_t> window(kWindowBytes);
    for (int k = 0; k < perIdentity && g * perIdentity + k < count; ++k) {
      facesynth::RenderRequest request;
      request.yaw = rng.uniform(range.yawLo, range.yawHi);
      request.roll = rng.uniform(range.rollLo, range.rollHi);
      request.pitch = rng.uniform(-30, 30);
      const uint64_t renderSeed = rng.next();
      double jitter[2];
      int shift[2][2];
      // Both copies' jitter and shift are drawn here, before any rejection and even when one copy
      // is used. The draws of later renders in the group therefore do not depend on whether this
      // one was kept. The size factor runs from about 0.935 to 1.07, the shift from -1 to 1 level
      // pixels.
      for (int m = 0; m < 2; ++m) {
        jitter[m] = detmath::exp(rng.uniform(-1, 1) * kLogSizeJitter);
        shift[m][0] = static_cast<int>(rng.below(3)) - 1;
        shift[m][1] = static_cast<int>(rng.below(3)) - 1;
      }
      // Counts renders, whereas kept, lowContrast and outside count copies, so the frontal view
      // can keep more windows than it rendered.
      ++st.rendered;
      const facesynth::Rendered r = facesynth::render_crop(identity, renderSeed, kCropSide, request);
      const facesynth::FaceLabels& labels = r.faces[0].labels;
      int covered = 0;
      for (int v : labels.visibility) covered += v == facesynth::kCovered ? 1 : 0;
      if (covered > kMostCovered) {
        ++st.occluded;
        continue;
      }
      facesynth::GreyImage grey = facesynth::luma(r.image);
      // The frontal view has no mirrored model: it learns both yaw signs.
      const int copies = layout.yaw == 0 && layout.roll == 0 ? 2 : 1;
      for (int m = 0; m < copies; ++m) {
        if (m == 1) {
          // Mirrors the pixels in place, so the flipped copy must come last. The labels still
          // describe the unflipped crop, which is why cx is mirrored below.
          for (int y = 0; y < grey.height; ++y) std::reverse(grey.pixels.begin() + y * grey.width,
                                                             grey.pixels.begin() + (y + 1) * grey.width);
        }
        const double side = labels.box_side;
        double cx = labels.box_x + side / 2;
        if (m == 1) cx = grey.width - cx;
        // A profile view's window sits towards the back of the head, where
        // the scan looks for it.
        if (layout.yaw != 0) cx += side * 3 / 20;
        const double cy = labels.box_y + side / 2;
        // Source pixels per level pixel, times 1024. The 24-pixel window spans 1.2 face sides,
        // leaving the face 20 pixels: a side of 40 with jitter 1 gives 2048, a halved picture.
        // Less than 1024 would mean enlarging the crop, so such copies are dropped.
        const int scale = static_cast<int>(std::lround(side * 1.2 * 1024 / fd::kWindowSide * jitter[m]));
        if (scale < 1024) {
          ++st.outside;
          continue;
        }
        const fd::Image src = wrap(grey.pixels.data(), grey.width, grey.height);
        fd::ImagePyramid* pyr = nullptr;
        if (fd::ImagePyramid_create(mb, &pyr, &src, scale, scale, 18) != 0) throw std::runtime_error("arena");
        if (pyr == nullptr) {
          ++st.outside;
          continue;
        }
        const fd::Image& level = pyr->levels[0].image;
        // Maps the face centre into the level and steps back half a window: cx = 32 at scale 2048
        // gives 16 - 12 = 4. floor keeps the rounding right for negative values, which a plain
        // cast would pull towards zero.
        const int wx = static_cast<int>(std::floor(cx * 1024 / scale - 12 + 0.5)) + shift[m][0];
        const int wy = static_cast<int>(std::floor(cy * 1024 / scale - 12 + 0.5)) + shift[m][1];
        // Leaves at least one pixel of the level on each side of the window: on a level 32 wide,
        // wx may be 1 to 7.
        if (wx < 1 || wy < 1 || wx + fd::kWindowSide > level.width - 1 || wy + fd::kWindowSide > level.height - 1) {
          ++st.outside;
          fd::ImagePyramid_release(mb, &pyr);
          continue;
        }
        fd::FeatureImage* f = nullptr;
        // With no padding, wx and wy index the planes directly, unlike the padded levels in
        // mineNegatives.
        if (fd::FeatureImage_create(mb, &f, &level, 0, 0, 0, 0) != 0) throw std::runtime_error("arena");
        if (!fd::passesContrast(*f, wx, wy)) {
          ++st.lowContrast;
        } else {
          cutWindow(*f, wx, wy, window.data());
          parts[static_cast<size_t>(g)].add(window.data());
          ++st.kept;
        }
        fd::FeatureImage_release(mb, &f);
        fd::ImagePyramid_release(mb, &pyr);
      }
    }
  });
  WindowSet out;
  PositiveStats total;
  // Joining the groups in index order gives the same byte order whichever thread finished first.
  for (int g = 0; g < groups; ++g) {
    out.append(parts[static_cast<size_t>(g)]);
    const PositiveStats& s = partStats[static_cast<size_t>(g)];
    total.rendered += s.rendered;
    total.occluded += s.occluded;
    total.outside += s.outside;
    total.lowContrast += s.lowContrast;
    total.kept += s.kept;
  }
  if (stats != nullptr) *stats = total;
  return out;
}

// The result holds the faceFree renders first, then the withFaces renders, then the photographs if
// asked for.
std::vector<Picture> makeNegativePictures(uint64_t seed, bool heldOut, int faceFree, int withFaces,
                                          bool photographs, int threads) {
  const int renders = faceFree + withFaces;
  std::vector<Picture> out(static_cast<size_t>(renders));
  parallelFor(renders, threads, [&](int i, int) {
    detmath::Rng rng(streamSeed(seed, heldOut ? 0x4E2 : 0x4E1, static_cast<uint64_t>(i)));
    // Training pictures draw identities below kFirstHeldOutIdentity and held-out ones from it
    // upwards, so the two share no identity.
    const uint64_t base = heldOut ? facesynth::kFirstHeldOutIdentity : 0;
    const facesynth::Identity identity = facesynth::make_identity(base + rng.below(facesynth::kFirstHeldOutIdentity));
    const uint64_t renderSeed = rng.next();
    facesynth::RenderRequest request;
    const int kind = static_cast<int>(rng.below(photographs ? 4 : 3));
    request.draw.background = kind == 0   ? facesynth::BackgroundKind::kDrawn
                              : kind == 1 ? facesynth::BackgroundKind::kFlat
                              : kind == 2 ? facesynth::BackgroundKind::kClutter
                                          : facesynth::BackgroundKind::kPhoto;
    const int faces = i < faceFree ? 0 : 1 + static_cast<int>(rng.below(2));
    const int backs = static_cast<int>(rng.below(3));
    const facesynth::Rendered r = facesynth::render_frame(identity, renderSeed, 320, 240, faces, 0, request, backs);
    Picture& p = out[static_cast<size_t>(i)];
    const facesynth::GreyImage grey = facesynth::luma(r.image);
    p.width = grey.width;
    p.height = grey.height;
    p.pixels = grey.pixels;
    for (const facesynth::FaceRecord& f : r.faces) {
      // Records that are not faces get no box, so windows on them can still become negatives.
      if (f.is_face) p.faces.push_back({f.labels.box_x, f.labels.box_y, f.labels.box_side});
    }
  });
  if (photographs) {
    for (int i = 0; i < facesynth::background_photo_count(); ++i) {
      out.push_back(greyPicture(facesynth::background_photo(i)));
    }
  }
  return out;
}

// The first file that cannot be read throws, so the caller gets either a picture for each file or
// none.
std::vector<Picture> readPhotoPictures(const std::string& folder, const std::vector<std::string>& files) {
  std::vector<Picture> out;
  for (const std::string& file : files) {
    faceio::Picture picture;
    std::string error;
    if (!faceio::read_png(folder + "/" + file, &picture, &error)) {
      throw std::runtime_error(error + " (run scripts/face_images.sh)");
    }
    out.push_back(greyPicture(picture));
  }
  return out;
}

// Initialising the block here lets build and the destructor release it even when no memory was
// ever created.
LibraryModel::LibraryModel() { fd::Memblock_init(&arena_); }
LibraryModel::~LibraryModel() { fd::Memblock_release(&arena_); }

// May be called again for another view; that releases the arena, so a pointer from model() before
// the call must not be used after it. limit, evaluate and score need a build that returned true,
// since they rely on model_.
bool LibraryModel::build(int view) {
  fd::Memblock_release(&arena_);
  fd::Memblock_init(&arena_);
  if (fd::Memblock_create(&arena_, fd::Classifier_calcMemSize(1) + 4096) != 0) return false;
  if (fd::Classifier_create(&arena_, &classifier_, 1, 2, 2, 2) != 0) return false;
  model_ = nullptr;
  for (int i = 0; i < classifier_->count; ++i) {
    fd::HidModel* m = classifier_->models[i];
    // The library numbers views from 0, the caller from 1.
    if (m->view == view - 1 && m->code == 0) model_ = m;
  }
  // A list of this one model lets bind set the image for it alone rather than for the whole
  // classifier.
  list_.count = 1;
  list_.models[0] = model_;
  return model_ != nullptr;
}

void LibraryModel::limit(int stage1, int stage2) {
  model_->stage1Count = stage1;
  model_->stage2Active = stage2;
}

void LibraryModel::bind(const fd::FeatureImage* image) { fd::Classifier_setImage(&list_, image); }

// The images describe window 0. Since each plane lies at the same offset within every window,
// moving the window pointer on by kWindowBytes moves all seven planes to the next window. The set
// must outlive the result and must not grow meanwhile, as adding windows may move its bytes.
fd::FeatureImage windowPlanes(const WindowSet& set) {
  fd::FeatureImage f{};
  auto* base = const_cast<uint8_t*>(set.bytes.data());
  for (int k = 0; k < 7; ++k) {
    fd::Image_assign(&f.images[k], base + k * kPlaneBytes, fd::kWindowSide, fd::kWindowSide, fd::kWindowSide);
  }
  return f;
}

// Works through numbered chunks, each one level of one picture, until enough windows are gathered
// or maxChunks is reached, so fewer than wanted may come back. Chunks run in whole batches:
// maxChunks = 100 allows 128. pictures must not be empty, since each chunk draws one.
Mined mineNegatives(const std::vector<Picture>& pictures, int view, int stage1, int stage2, uint64_t seed,
                    int wanted, int perChunk, long maxChunks, int threads, double faceIou, double oversized,
                    double roundFaceShare, bool hardest, double roundFaceFrom) {
  const int t = std::max(threads, 1);
  std::vector<std::unique_ptr<LibraryModel>> models(static_cast<size_t>(t));
  std::vector<std::unique_ptr<Arena>> arenas(static_cast<size_t>(t));
  for (int k = 0; k < t; ++k) {
    models[static_cast<size_t>(k)] = std::make_unique<LibraryModel>();
    if (!models[static_cast<size_t>(k)]->build(view)) throw std::runtime_error("cannot build the view model");
    models[static_cast<size_t>(k)]->limit(stage1, stage2);
    arenas[static_cast<size_t>(k)] = std::make_unique<Arena>();
  }
  const fd::ViewLayout& layout = fd::kViewLayouts[view - 1];
  const fd::ScalePhases phases = fd::computeScalePhases(5, 20, 8192);
  // With both roundFaceFrom and oversized at 0, no chunk looks round a face, whatever the share.
  const double roundFrom = roundFaceFrom > 0 ? roundFaceFrom : oversized;
  std::vector<size_t> withFaces;
  if (roundFrom > 0 && roundFaceShare > 0) {
    for (size_t i = 0; i < pictures.size(); ++i) {
      if (!pictures[i].faces.empty()) withFaces.push_back(i);
    }
  }
  std::vector<size_t> draws;  // each picture as often as its weight
  for (size_t i = 0; i < pictures.size(); ++i) {
    // Weights 1 and 3 give draws of 0, 1, 1, 1, so the second picture is met three times as often.
    // A weight below 1 counts as 1.
    draws.insert(draws.end(), static_cast<size_t>(std::max(pictures[i].weight, 1)), i);
  }
  Mined out;
  // Whether to go on is decided between batches, so the batch size must not follow the thread
  // count, or the totals would change with it.
  constexpr int kBatch = 64;
  for (long start = 0; start < maxChunks && out.windows.count() < wanted; start += kBatch) {
    std::vector<Mined> parts(kBatch);
    parallelFor(kBatch, t, [&](int i, int th) {
      const long chunk = start + i;
      Mined& part = parts[static_cast<size_t>(i)];
      part.chunks = 1;
      detmath::Rng rng(streamSeed(seed, 0x3A1, static_cast<uint64_t>(chunk)));
      const Picture* pic = &pictures[draws[static_cast<size_t>(rng.below(draws.size()))]];
      const int phase = static_cast<int>(rng.below(static_cast<uint64_t>(phases.count)));
      const int64_t d = std::max(phases.start[phase], 1024);
      int octaves = 0;
      // Counts the doublings of d at which a window still fits. A 320 x 240 picture at d = 1024
      // has heights 240, 120, 60, 30 and then 15, so 4 octaves. With none, scale stays 0 and the
      // chunk ends unless a face supplies a scale.
      while (((static_cast<int64_t>(pic->width) << 10) / (d << octaves)) >= fd::kWindowSide &&
             ((static_cast<int64_t>(pic->height) << 10) / (d << octaves)) >= fd::kWindowSide) {
        ++octaves;
      }
      const int octave = octaves > 0 ? static_cast<int>(rng.below(static_cast<uint64_t>(octaves))) : 0;
      const int ox = static_cast<int>(rng.below(3)), oy = static_cast<int>(rng.below(3));
      const uint64_t pickSeed = rng.next();
      int scale = octaves > 0 ? static_cast<int>(d << octave) : 0;
      // Some chunks look only round one face, at the scan's scales whose
      // boxes are from roundFrom to twice its side: such windows are too
      // rare among all the levels for the model to meet them otherwise.
      const Box* around = nullptr;
      // A separate stream, so turning the round-face share on or off leaves the picture, scale and
      // grid offset drawn above unchanged.
      detmath::Rng roundRng(streamSeed(seed, 0x3A2, static_cast<uint64_t>(chunk)));
      if (!withFaces.empty() && roundRng.uniform() < roundFaceShare) {
        const Picture& p = pictures[static_cast<size_t>(withFaces[roundRng.below(withFaces.size())])];
        const Box& face = p.faces[roundRng.below(p.faces.size())];
        std::vector<int> scales;
        for (int ph = 0; ph < phases.count; ++ph) {
          for (int64_t s = std::max(phases.start[ph], 1024); ; s <<= 1) {
            if (((static_cast<int64_t>(p.width) << 10) / s) < fd::kWindowSide ||
                ((static_cast<int64_t>(p.height) << 10) / s) < fd::kWindowSide) {
              break;
            }
            // The face takes 20 of the window's 24 pixels, so scale 4096 means a box of side 80.
            // For a face of side 60 and roundFrom 1.15 the limits are 69 and 120, and that scale
            // is kept.
            const double side = static_cast<double>((s * 20) >> 10);
            if (side >= roundFrom * face.side && side <= 2 * face.side) scales.push_back(static_cast<int>(s));
          }
        }
        // If no scale suits the face, the chunk falls back on the picture and scale drawn at
        // first.
        if (!scales.empty()) {
          pic = &p;
          around = &face;
          scale = scales[roundRng.below(scales.size())];
        }
      }
      if (scale == 0) return;
      fd::Memblock* mb = &arenas[static_cast<size_t>(th)]->mb;
      const fd::Image src = wrap(pic->pixels.data(), pic->width, pic->height);
      fd::ImagePyramid* pyr = nullptr;
      if (fd::ImagePyramid_create(mb, &pyr, &src, scale, scale, 18) != 0) throw std::runtime_error("arena");
      if (pyr == nullptr) return;
      const fd::Image& level = pyr->levels[0].image;
      const int32_t flags[4] = {0, 0, 0, 0};
      int32_t pad[4];
      fd::decidePadding(level.width, level.height, flags, 1, pad);
      fd::FeatureImage* f = nullptr;
      if (fd::FeatureImage_create(mb, &f, &level, pad[0], pad[1], pad[2], pad[3]) != 0) {
        throw std::runtime_error("arena");
      }
      LibraryModel& model = *models[static_cast<size_t>(th)];
      model.bind(f);
      const int W = f->images[0].width, H = f->images[0].height, step = f->images[0].step;
      const int xEnd = W - fd::kWindowSide, yEnd = H - fd::kWindowSide;
      struct Hit {
        int x, y;
        int32_t sum;
        Box box;
        bool beside;
      };
      std::vector<Hit> hits;
      // The grid has a step of 3, and the random offsets ox and oy start it at 0, 1 or 2 on planes
      // larger than a window, so different chunks meet different positions. On a plane exactly 24
      // high, only oy = 1 reaches its single row.
      for (int y = (H > fd::kWindowSide ? 1 : 0) + oy - 1; y <= yEnd; y += 3) {
        if (y < 0) continue;
        for (int x = (W > fd::kWindowSide ? 1 : 0) + ox - 1; x <= xEnd; x += 3) {
          if (x < 0) continue;
          // Comes before the count, so scanned holds the windows the model was asked about.
          if (!fd::passesContrast(*f, x, y)) continue;
          ++part.scanned;
          int32_t sum = 0;
          if (!model.evaluate(f->images[0].data + static_cast<int64_t>(y) * step + x, &sum)) continue;
          const FD_FACEINFO box = fd::candidateFace(x, y, pad[0], pad[1], scale, layout.yaw, layout.roll);
          const Box b{static_cast<double>(box.x), static_cast<double>(box.y), static_cast<double>(box.width)};
          // A round-face chunk drops hits elsewhere on the level, which would otherwise compete
          // for its perChunk places.
          if (around != nullptr && iou(b, *around) < 0.1) continue;
          if (!negativeBeside(b, pic->faces, faceIou, oversized)) continue;
          // Asking again without the oversized exception marks the windows that only this
          // exception let in.
          hits.push_back({x, y, sum, b, !negativeBeside(b, pic->faces, faceIou, 0)});
        }
      }
      // Taken before the cut to perChunk, so accepted tells how many usable windows the model let
      // through, not how many were kept.
      part.accepted = static_cast<long>(hits.size());
      detmath::Rng pick(pickSeed);
      const int keep = std::min(perChunk, static_cast<int>(hits.size()));
      std::vector<uint8_t> window(kWindowBytes);
      if (hardest) {
        // A stable sort leaves equal sums in scan order, so the choice among ties is fixed.
        std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.sum > b.sum; });
      }
      for (int k = 0; k < keep; ++k) {
        if (!hardest) {
          // A partial shuffle: step k swaps in one of the hits not yet taken, so none repeats. For
          // 5 hits and keep = 2, j is drawn from 0 to 4, then from 1 to 4.
          const int j = k + static_cast<int>(pick.below(hits.size() - static_cast<size_t>(k)));
          std::swap(hits[static_cast<size_t>(k)], hits[static_cast<size_t>(j)]);
        }
        cutWindow(*f, hits[static_cast<size_t>(k)].x, hits[static_cast<size_t>(k)].y, window.data());
        part.windows.add(window.data());
        part.sums.push_back(hits[static_cast<size_t>(k)].sum);
        part.besideFlags.push_back(hits[static_cast<size_t>(k)].beside ? 1 : 0);
        part.boxes.push_back(hits[static_cast<size_t>(k)].box);
      }
      fd::FeatureImage_release(mb, &f);
      fd::ImagePyramid_release(mb, &pyr);
    });
    // The totals cover the whole batch, even chunks whose windows no longer fit under wanted;
    // beside counts just the windows taken. Windows, sums and boxes are added together so that
    // index i means the same window in each.
    for (const Mined& part : parts) {
      out.chunks += part.chunks;
      out.scanned += part.scanned;
      out.accepted += part.accepted;
      for (int k = 0; k < part.windows.count() && out.windows.count() < wanted; ++k) {
        out.windows.add(part.windows.at(k));
        out.sums.push_back(part.sums[static_cast<size_t>(k)]);
        out.beside += part.besideFlags[static_cast<size_t>(k)];
        out.boxes.push_back(part.boxes[static_cast<size_t>(k)]);
      }
    }
  }
  return out;
}

}  // namespace fdtrain
