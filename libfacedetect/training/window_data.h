// Training windows for the view models: 24 x 24 cuts of all seven feature
// planes of a pyramid level, made by the detector's own units, so that the
// trainer learns exactly the values the scan reads; the renders and
// pictures they are cut from; and the library's scoring of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libfacedetect/src/classifier.h"
#include "libfacedetect/src/feature.h"
#include "libfacedetect/src/memblock.h"

namespace fdtrain {

constexpr int kPlaneBytes = fd::kWindowSide * fd::kWindowSide;
constexpr int kWindowBytes = 7 * kPlaneBytes;

// Windows one after another, each its seven planes of 24 rows of 24 bytes.
struct WindowSet {
  std::vector<uint8_t> bytes;
  int count() const { return static_cast<int>(bytes.size() / kWindowBytes); }
  const uint8_t* at(int i) const { return bytes.data() + static_cast<size_t>(i) * kWindowBytes; }
  void add(const uint8_t* window) { bytes.insert(bytes.end(), window, window + kWindowBytes); }
  void append(const WindowSet& other) { bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end()); }
};

// Copies the window whose top-left corner is (x, y) in the padded planes.
void cutWindow(const fd::FeatureImage& f, int x, int y, uint8_t* out);

// A value of a seed and some tags, for independent random streams.
uint64_t streamSeed(uint64_t seed, uint64_t a, uint64_t b = 0, uint64_t c = 0);

// Runs fn(0..n-1) on `threads` threads, index i on thread i mod threads;
// fn must write only what index i owns.
void parallelFor(int n, int threads, const std::function<void(int index, int thread)>& fn);

// Natural logarithm in plain double arithmetic (the same bits everywhere).
double detLog(double x);

// A grey picture and the face boxes no negative may overlap.
struct Box {
  double x, y, side;
};
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  std::vector<Box> faces;   // windows with an IoU of 0.3 or more with one are not negatives
  // How many of the pictures' draws for a mined level this one counts as:
  // a few large photographs stand in for many renders' worth of scenes.
  int weight = 1;
};
double iou(const Box& a, const Box& b);

// Windows at least this many times a face's side, on the face with an IoU
// below 0.5, are the trainer's negatives even where the IoU rule alone would
// spare them (fd_train --oversized-negative): one scale phase above the
// positives' jitter of 7 percent.
constexpr double kOversizedNegative = 1.15;
// The share of the mined picture levels that look only round a face for
// such windows (fd_train --round-face-share).
constexpr double kRoundFaceShare = 0.4;

// Whether a window's box may be a negative beside these faces: its IoU with
// each is below faceIou, or it is `oversized` times the face's side or more
// and its IoU with it below 0.5 (oversized 0: no such exception).
bool negativeBeside(const Box& window, const std::vector<Box>& faces, double faceIou, double oversized);

// The view ranges the renders of a view are drawn from.
struct ViewRange {
  double yawLo, yawHi, rollLo, rollHi;
};
ViewRange viewRange(int view);  // view 1..8

struct PositiveStats {
  int rendered = 0, occluded = 0, outside = 0, lowContrast = 0, kept = 0;
};

// Positive windows of one view: renders of `count` crops (identities from
// firstIdentity on, `perIdentity` renders each), jittered in size and
// position, mirrored too for the frontal view.
WindowSet makePositives(int view, uint64_t seed, uint64_t firstIdentity, int count, int perIdentity, int threads,
                        PositiveStats* stats);

// The pictures negatives are taken from: face-free renders (flat, clutter,
// photographs, heads seen from behind), renders with faces (only windows
// away from the faces count) and the face-free photographs themselves.
std::vector<Picture> makeNegativePictures(uint64_t seed, bool heldOut, int faceFree, int withFaces,
                                          bool photographs, int threads);

// The grey pictures of these files (PNG, relative to folder), without faces.
std::vector<Picture> readPhotoPictures(const std::string& folder, const std::vector<std::string>& files);

// One view model as the library builds it from a model file, with an arena
// of its own (one per thread).
class LibraryModel {
 public:
  LibraryModel();
  ~LibraryModel();
  LibraryModel(const LibraryModel&) = delete;
  LibraryModel& operator=(const LibraryModel&) = delete;
  // The upright model of the view in the view table that is in force.
  bool build(int view);
  // Evaluates the first stage1 features and the first stage2 second-stage
  // features (stage1 even).
  void limit(int stage1, int stage2);
  void bind(const fd::FeatureImage* image);
  bool evaluate(const uint8_t* window, int32_t* sum) const { return fd::HidModel_evaluate(model_, window, sum); }
  int score(int32_t sum) const { return fd::HidModel_score(model_, sum); }
  const fd::HidModel* model() const { return model_; }

 private:
  fd::Memblock arena_;
  fd::Classifier* classifier_ = nullptr;
  fd::HidModel* model_ = nullptr;
  fd::Classifier list_{};
};

// The feature planes of windows stored one after another, so that a model
// bound to them scores window i at set.at(i).
fd::FeatureImage windowPlanes(const WindowSet& set);

// Mines negatives: windows of the pictures, on the scan's grid and scales,
// that pass the contrast test and that the model in force (limited to
// stage1 / stage2 features) accepts, up to `wanted`, at most `perChunk`
// from one picture level. The sums are the library's. `chunks` bounds the
// work; the result depends only on the seed, never on the thread count.
// A window whose box overlaps a face box by `faceIou` or more is no negative,
// unless it is `oversized` times the face or more (negativeBeside). A share
// `roundFaceShare` of the picture levels looks only round one face of a
// picture that has faces, at scales oversized to twice its side.
struct Mined {
  WindowSet windows;
  std::vector<int32_t> sums;
  long chunks = 0, scanned = 0, accepted = 0;
  long beside = 0;  // of the windows taken, those round a face (the oversized exception)
  std::vector<Box> boxes;  // each window's face box in the picture
  std::vector<uint8_t> besideFlags;
};
// With `hardest`, a level gives its windows of the highest sums rather than
// a random draw. The levels round a face start at `roundFaceFrom` times its
// side instead (0: at `oversized`), so that windows smaller than the face or
// off its centre are met there too when the IoU rule lets them be negatives.
Mined mineNegatives(const std::vector<Picture>& pictures, int view, int stage1, int stage2, uint64_t seed,
                    int wanted, int perChunk, long maxChunks, int threads, double faceIou = 0.3,
                    double oversized = 0, double roundFaceShare = 0, bool hardest = false,
                    double roundFaceFrom = 0);

}  // namespace fdtrain
