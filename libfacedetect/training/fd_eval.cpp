// fd_eval: measures the face detector through its public calls on held-out
// renders and on Debian's real pictures (face-free photographs, photographs
// of people with their faces measured by hand, face and face-free crops),
// beside OpenCV's LBP frontal cascades on the same pictures, and writes the
// report. Every line but the speed lines is the same on every run.
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "face_common/image_io/face_image_io.h"
#include "face_common/renderer/synthetic_face.h"
#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/training/held_out_frames.h"
#include "libfacedetect/training/matching.h"
#include "libfacedetect/training/real_lists.h"
#include "platform/bounded_read.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/run_files.h"
#include "platform/testing/deterministic_math.h"

namespace {

// The attribute has GCC and Clang check the arguments against the format string, which is argument
// 1, with the values starting at argument 2. The buffer holds 1023 characters and longer text is
// cut there, so long table rows and face lines are built by appending several short pieces.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  char text[1024];
  va_list args;
  va_start(args, f);
  std::vsnprintf(text, sizeof text, f, args);
  va_end(args);
  return text;
}

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_exit;

const char kUsage[] =
    "usage: fd_eval [--frames N] [--empty N] [--turned N] [--threads T] [--report FILE]\n"
    "         [--floors FILE] [--no-peer] [--no-real] [--real-faces FILE] [--real-photos FILE]\n";

using fd_eval::Box;
using fd_eval::Frame;
using fd_eval::Grey;
using fd_eval::makeFrame;
using fd_eval::Truth;
using fd_eval::iou;

// A square box in picture pixels with its score. Scores of our detector and of a cascade are on
// different scales, so they are compared within one detector and across detectors through recall
// at equal false positives.
struct Detection {
  Box box;
  double score = 0;
};

// Deals the indices out in strides: with n = 10 and 4 threads, thread 1 runs 1, 5 and 9. There is
// no locking, so fn(i) must write nothing but what belongs to i, as the callers here do with one
// vector slot per index. The thread count must be at least 1; threads beyond n find no work and
// end.
void parallelFor(int n, int threads, const std::function<void(int)>& fn) {
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) {
    // k is captured by value because the loop changes it while the threads run. The rest can be
    // captured by reference because the joins come before the return.
    pool.emplace_back([&, k] {
      for (int i = k; i < n; i += threads) fn(i);
    });
  }
  for (auto& t : pool) t.join();
}

// Quarter turns clockwise of a frame and its boxes.
Frame turn(const Frame& in, int quarters) {
  Frame out = in;
  for (int q = 0; q < quarters; ++q) {
    // Each quarter turn needs an unchanged copy to read from, since the pixels, the dimensions and
    // the boxes of out are overwritten in place.
    const Frame src = out;
    const int w = src.image.width, h = src.image.height;
    out.image.width = h;
    out.image.height = w;
    for (int y = 0; y < w; ++y) {
      for (int x = 0; x < h; ++x) {
        // Clockwise: the new (x, y) shows the old (y, h - 1 - x).
        out.image.pixels[static_cast<size_t>(y) * h + x] = src.image.pixels[static_cast<size_t>(h - 1 - x) * w + y];
      }
    }
    for (size_t k = 0; k < out.faces.size(); ++k) {
      const Box& b = src.faces[k].box;
      // The box's old bottom edge becomes its new left edge. In a frame 480 high, a box at (100,
      // 50) with side 40 moves to x = 480 - 50 - 40 = 390, y = 100. The order of the faces and
      // their other fields stay, so face k is the same face before and after the turn.
      out.faces[k].box = {h - b.y - b.side, b.x, b.side};
    }
  }
  return out;
}

// Owns one detector handle from construction to destruction. The detections of a run are read back
// from that handle, so run() copies them out before the next run. Any failure ends the tool, so a
// failed detection can't pass for a picture without faces.
struct Ours {
  FD_DETECTOR h = nullptr;
  explicit Ours(int directions, bool frontalOnly) {
    FD_OPTION o;
    FdInitOption(&o);
    o.directions = directions;
    // Turns the half and full profile views off, for a like-for-like comparison with the cascades,
    // which look for frontal faces.
    if (frontalOnly) {
      o.angleFrontal = 1;
      o.angleHalfProfile = 0;
      o.angleFullProfile = 0;
    }
    if (FdCreateDetector(&h, &o) != 0) tool_exit(kExitFailed, "cannot create a detector");
  }
  ~Ours() { FdDeleteDetector(&h); }
  std::vector<Detection> run(const Grey& g) {
    FD_IMAGE im{const_cast<uint8_t*>(g.pixels.data()), g.width, g.height, g.width};
    std::vector<Detection> out;
    if (FdDetectFace(h, &im) != 0) tool_exit(kExitFailed, "detection failed");
    for (int i = 0; i < FdGetFaceCount(h); ++i) {
      FD_FACEINFO f;
      if (FdGetFaceInfo(h, i, &f) != 0) break;
      // The box is taken as a square with the reported width as its side, because Box has a single
      // side and the IoU matching works on squares.
      out.push_back({{static_cast<double>(f.x), static_cast<double>(f.y), static_cast<double>(f.width)},
                     static_cast<double>(f.score)});
    }
    return out;
  }
};

// OpenCV's cascade with its boxes mapped onto the renderer's convention.
struct Peer {
  // raw() gives the cascade's own boxes and run() the mapped ones. main fits scale, dx and dy from
  // raw() boxes first; until then they are the identity and run() returns the same boxes as raw().
  cv::CascadeClassifier cascade;
  cv::Size window;
  std::string name;
  double scale = 1, dx = 0, dy = 0;  // box side = scale x side; centre moved by (dx, dy) x side
  explicit Peer(const std::string& path) {
    if (!cascade.load(path)) tool_exit(kExitFailed, "cannot load " + path);
    window = cascade.getOriginalWindowSize();
  }
  std::vector<Detection> raw(const Grey& g, int neighbours) {
    // The matrix wraps the pixels without copying them, so g must outlive it, and its rows are
    // taken as packed with no padding between them.
    cv::Mat m(g.height, g.width, CV_8UC1, const_cast<uint8_t*>(g.pixels.data()));
    std::vector<cv::Rect> rects;
    std::vector<int> levels;
    std::vector<double> weights;
    // The last argument, true, asks for the levels and weights; without it there would be no
    // scores to sort by or to draw a curve from. The cascade's own window is the smallest size
    // searched and the empty size sets no upper limit. Five steps of 1.1487 double the window.
    cascade.detectMultiScale(m, rects, levels, weights, 1.1487, neighbours, 0, window, cv::Size(), true);
    std::vector<Detection> out;
    for (size_t i = 0; i < rects.size(); ++i) {
      out.push_back({{static_cast<double>(rects[i].x), static_cast<double>(rects[i].y),
                      static_cast<double>(rects[i].width)},
                     i < weights.size() ? weights[i] : 0.0});
    }
    return out;
  }
  std::vector<Detection> run(const Grey& g, int neighbours = 3) {
    std::vector<Detection> out = raw(g, neighbours);
    for (Detection& d : out) {
      // Offsets are in units of the unscaled side, so both centres are worked out before the box
      // is replaced. For x = 100, side 50, dx = 0.02 and scale 1.2 the centre is 100 + 25 + 1 =
      // 126, the new side 60 and the new x 96.
      const double cx = d.box.x + d.box.side / 2 + dx * d.box.side;
      const double cy = d.box.y + d.box.side / 2 + dy * d.box.side;
      const double side = scale * d.box.side;
      d.box = {cx - side / 2, cy - side / 2, side};
    }
    return out;
  }
};

// Greedy one-to-one matching by score at IoU 0.5. found[k] for each truth;
// the false positives are the detections matched to nothing.
struct Match {
  std::vector<int> found;          // per truth: 1 found
  std::vector<double> foundScore;  // per truth
  std::vector<double> falseScores;
  int falseOnFace = 0;  // false positives overlapping a true face by an IoU of 0.1 or more
};

// Don't-care faces take part like the others: a box matched to one is used up and is not a false
// positive. found is therefore set for them too, and callers that count recall must filter with
// counted() or a stricter test. The default minScore keeps every ordinary score.
Match match(const std::vector<Truth>& truth, std::vector<Detection> dets, double minScore = -1e300) {
  std::stable_sort(dets.begin(), dets.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
  // Low scores are dropped before the matching, which gives the result for a caller who never saw
  // those boxes. The box and score lists are built after this step, so the indices in matched
  // refer to the sorted and shortened dets.
  dets.erase(std::remove_if(dets.begin(), dets.end(), [&](const Detection& d) { return d.score < minScore; }), dets.end());
  std::vector<Box> truthBoxes, boxes;
  std::vector<double> scores;
  for (const Truth& t : truth) truthBoxes.push_back(t.box);
  for (const Detection& d : dets) {
    boxes.push_back(d.box);
    scores.push_back(d.score);
  }
  const std::vector<int> matched = fd_eval::matchByScore(truthBoxes, boxes, scores);
  Match m;
  m.found.assign(truth.size(), 0);
  m.foundScore.assign(truth.size(), 0);
  std::vector<int> used(dets.size(), 0);
  for (size_t k = 0; k < truth.size(); ++k) {
    // A negative entry means that no box was matched to this face; its found and foundScore stay
    // 0.
    if (matched[k] < 0) continue;
    used[static_cast<size_t>(matched[k])] = 1;
    m.found[k] = 1;
    m.foundScore[k] = dets[static_cast<size_t>(matched[k])].score;
  }
  for (size_t d = 0; d < dets.size(); ++d) {
    if (used[d]) continue;
    m.falseScores.push_back(dets[d].score);
    // The overlap is taken against all faces, matched or not, so a second box on a face that
    // already has its match is counted as false and as lying on a face.
    double most = 0;
    for (const Box& t : truthBoxes) most = std::max(most, iou(dets[d].box, t));
    m.falseOnFace += most >= 0.1 ? 1 : 0;
  }
  return m;
}

// The Wilson score interval at 95 % for k successes in n. Unlike the plain normal interval it
// keeps a width when k is 0 or n. For 8 of 10 it prints "8/10 = 0.800 [0.490, 0.943]".
std::string wilson(int k, int n) {
  // A class without faces is printed as such, which also keeps the divisions below from dividing
  // by zero.
  if (n == 0) return "n 0";
  const double z = 1.959963984540054, p = static_cast<double>(k) / n;
  const double den = 1 + z * z / n;
  const double c = (p + z * z / (2.0 * n)) / den;
  const double half = z * std::sqrt(p * (1 - p) / n + z * z / (4.0 * n * n)) / den;
  return format("%d/%d = %.3f [%.3f, %.3f]", k, n, p, std::max(0.0, c - half), std::min(1.0, c + half));
}

// The filter for recall, applied after the matching. Removing the don't-care faces before it would
// turn the boxes on them into false positives.
bool counted(const Truth& t) { return !t.dontCare; }

Grey toGrey(const faceio::Picture& p) {
  const faceio::Picture g = faceio::to_grey(p);
  return {g.width, g.height, g.pixels};
}

// Decodes and converts outside the timed part. A picture that can't be read ends the run, since
// leaving it out would change the averages.
Grey readPicture(const std::string& name) {
  faceio::Picture p;
  std::string error;
  if (!faceio::read_png(facesynth::images_dir() + "/" + name, &p, &error)) tool_exit(kExitBadInput, error + " (run scripts/face_images.sh)");
  return toGrey(p);
}

// The face and non-face crops: 200 x 25 x 25 little-endian float64 in 0..1,
// after the array file's magic, its header's length and a header of at most
// 65535 bytes.
constexpr uint64_t kCropValues = 200 * 25 * 25;
// The largest size a well-formed file can have: 10 bytes of preamble, the longest header that a
// two-byte length can give, and 125000 values of 8 bytes, together 1065545 bytes.
constexpr platform::InputFormat kCropsFile{"array of 200 crops of 25 x 25", 10 + 65535 + kCropValues * 8};

std::vector<Grey> readCrops(const std::string& path) {
  std::string bytes, why;
  if (!platform::read_input_file(path, kCropsFile, &bytes, &why)) tool_exit(kExitBadInput, why);
  // The length is given because the text ends in a zero byte, which would otherwise be lost. The
  // last two bytes are the format version, 1 and 0, which fixes the header length at two bytes.
  const std::string magic("\x93NUMPY\x01\x00", 8);
  if (bytes.size() < 10 || bytes.compare(0, 8, magic) != 0) tool_exit(kExitBadInput, path + ": not a version 1 array file");
  // Low byte first: bytes 0x76 and 0x00 give 118, so the data starts at 128. The casts to uint8_t
  // keep a byte of 0x80 or more from becoming negative where char is signed.
  const size_t headerLen = static_cast<uint8_t>(bytes[8]) | (static_cast<size_t>(static_cast<uint8_t>(bytes[9])) << 8);
  if (10 + headerLen > bytes.size()) tool_exit(kExitBadInput, path + ": header runs past the end");
  std::string header = bytes.substr(10, headerLen);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\n')) header.pop_back();
  // The header is compared as text, not parsed, once the padding is trimmed. Another type, order
  // or shape is refused, and so is the same dictionary written differently, which lets the code
  // below rely on fixed counts and row order.
  if (header != "{'descr': '<f8', 'fortran_order': False, 'shape': (200, 25, 25), }") {
    tool_exit(kExitBadInput, path + ": expected a little-endian float64 array of shape (200, 25, 25), found " + header);
  }
  if (bytes.size() != 10 + headerLen + kCropValues * 8) tool_exit(kExitBadInput, path + ": the data is not 200 x 25 x 25 values");
  std::vector<Grey> out;
  const char* data = bytes.data() + 10 + headerLen;
  for (int c = 0; c < 200; ++c) {
    double v[25][25];
    for (int i = 0; i < 625; ++i) {
      uint64_t u = 0;
      // Building the integer from the low byte up gives the same value on hosts of either byte
      // order; the memcpy then reads its bits as a double.
      for (int b = 0; b < 8; ++b) u |= static_cast<uint64_t>(static_cast<uint8_t>(data[(c * 625 + i) * 8 + b])) << (8 * b);
      double d;
      std::memcpy(&d, &u, 8);
      // Written as a negated range so that a NaN, for which both comparisons are false, is refused
      // as well.
      if (!(d >= 0 && d <= 1)) tool_exit(kExitBadInput, path + ": a value outside 0..1");
      v[i / 25][i % 25] = d * 255;
    }
    // Twice the size bilinearly, at the centre of 64 x 64 with the crop's
    // edge repeated around it.
    Grey g{64, 64, std::vector<uint8_t>(64 * 64)};
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        // Output columns 7 to 56 hold the crop at twice its size. Column 20 samples (13 + 0.5) / 2
        // - 0.5 = 6.25; column 7 gives -0.25 and is clamped to 0, and the columns outside that
        // span repeat the edge. The crop's centre lands at 32, the point the crop tests measure
        // from.
        const double sx = std::clamp((x - 7 + 0.5) / 2 - 0.5, 0.0, 24.0);
        const double sy = std::clamp((y - 7 + 0.5) / 2 - 0.5, 0.0, 24.0);
        // Capped at 23 so that x0 + 1 and y0 + 1 stay inside the 25 values. At sx = 24 the
        // fraction becomes 1 and the whole weight falls on column 24.
        const int x0 = std::min(static_cast<int>(sx), 23), y0 = std::min(static_cast<int>(sy), 23);
        const double fx = sx - x0, fy = sy - y0;
        const double val = (1 - fy) * ((1 - fx) * v[y0][x0] + fx * v[y0][x0 + 1]) +
                           fy * ((1 - fx) * v[y0 + 1][x0] + fx * v[y0 + 1][x0 + 1]);
        g.pixels[static_cast<size_t>(y) * 64 + x] = static_cast<uint8_t>(std::lround(std::clamp(val, 0.0, 255.0)));
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Takes a copy, so the caller's order is kept. For an even count it returns the upper of the two
// middle values, 3 for {1, 2, 3, 4}, and for no values 0, so callers that divide by it test for an
// empty list first.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The guard's floors: both figures must be in the file.
struct Floors {
  double minRecall = 0, maxFalse = 0;
};

// Two keys and their numbers, with room for comments: 64 KiB is far more
// than any floors file needs.
constexpr platform::InputFormat kFloorsFile{"guard floors file", 64 << 10, platform::EmptyInput::kAllowed};

// Returns just when both figures were read; a missing key or a key without a number ends the tool,
// so a damaged file can't quietly lower the guard.
Floors readFloors(const std::string& path) {
  std::string text, why;
  if (!platform::read_input_file(path, kFloorsFile, &text, &why)) tool_exit(kExitBadInput, why);
  std::istringstream in(text);
  Floors f;
  bool recall = false, falses = false;
  std::string key;
  // Reads word by word and skips words that are not keys, which is what allows comments. A key
  // standing as a word of its own inside a comment is still taken as a key. If a key comes twice,
  // the later number holds.
  while (in >> key) {
    // A word that is no number puts the stream in a failed state: the flag becomes false, the loop
    // ends and the check below reports the file.
    if (key == "recall_at_least") recall = static_cast<bool>(in >> f.minRecall);
    else if (key == "false_positives_per_frame_at_most") falses = static_cast<bool>(in >> f.maxFalse);
  }
  if (!recall || !falses) {
    tool_exit(kExitBadInput, path + ": needs recall_at_least and false_positives_per_frame_at_most, each with a number");
  }
  return f;
}

// Defaults for a run without arguments. fit, the number of renders used to fit the peer's boxes,
// has no command line switch, and the two list paths come from macros set by the build.
struct Options {
  int frames = 500, empty = 100, turned = 100, threads = 2, fit = 200;
  bool peer = true, real = true;
  std::string report, floors, realFaces = FD_EVAL_REAL_FACES, realPhotos = FD_EVAL_REAL_PHOTOS;
};

// The real pictures, every file checked to be there before the long run on
// the renders starts.
struct RealLists {
  std::vector<std::string> heldOut, training;  // face-free photographs
  std::vector<fd_eval::RealPicture> faces;
};

// The face-free photographs the renders use as backgrounds, so trained on.
const char* const kBackgrounds[] = {"brick.png", "grass.png", "gravel.png", "coffee.png", "motorcycle_left.png",
                                    "page.png", "text.png", "moon.png", "coins.png", "color.png", "ihc.png",
                                    "cell.png", "clock_motion.png", "logo.png"};
// Kept out of the backgrounds so that boxes on an animal's face show up in a row of their own.
const char kCat[] = "chelsea.png";
const char kAstronaut[] = "astronaut.png";
const char kCrops[] = "lfw_subset.npy";

// Turns a reader that returns false with an error text into one that ends the tool. It is a
// template because the photograph and face lists have different item types.
template <typename Reader, typename Item>
void readList(const std::string& path, Reader reader, std::vector<Item>* out) {
  std::string error;
  if (!reader(path, out, &error)) tool_exit(kExitBadInput, error);
}

RealLists loadRealLists(const Options& o) {
  RealLists lists;
  std::vector<fd_eval::RealPhoto> photos;
  readList(o.realPhotos, fd_eval::readRealPhotosFile, &photos);
  // The conditional picks one of the two vectors by reference, so the file name goes straight into
  // the chosen list.
  for (const fd_eval::RealPhoto& p : photos) (p.heldOut ? lists.heldOut : lists.training).push_back(p.file);
  std::vector<fd_eval::RealFace> faces;
  readList(o.realFaces, fd_eval::readRealFacesFile, &faces);
  lists.faces = fd_eval::groupByPicture(faces);
  // Gathers the names from both lists and the fixed names, so that the loop at the end can check
  // them together. The astronaut's picture comes in through the faces list.
  std::vector<std::string> all = lists.heldOut;
  all.insert(all.end(), lists.training.begin(), lists.training.end());
  all.insert(all.end(), std::begin(kBackgrounds), std::end(kBackgrounds));
  all.insert(all.end(), {kCat, kCrops});
  bool astronaut = false;
  for (const fd_eval::RealPicture& p : lists.faces) {
    all.push_back(p.image);
    astronaut = astronaut || p.image == kAstronaut;
  }
  // The astronaut has a row of its own in the results, filled when its picture comes up in the
  // faces list; without an entry there the row would stay empty.
  if (!astronaut) tool_exit(kExitBadInput, std::string(kAstronaut) + " has no face in " + o.realFaces);
  for (const std::string& f : all) {
    // Tests for a regular file without opening it. The contents are decoded when the picture is
    // measured.
    struct stat st;
    const std::string path = facesynth::images_dir() + "/" + f;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) tool_exit(kExitBadInput, path + " is missing (run scripts/face_images.sh)");
  }
  return lists;
}

// A detector measured on the real pictures: ours, or a peer with its boxes
// mapped onto ours.
struct Contender {
  std::string name;
  std::function<std::vector<Detection>(const Grey&)> run;
};

using LineOut = std::function<void(const std::string&)>;

// One set's figures for one contender. Speed in milliseconds per `unit`.
struct Cell {
  // A dash marks a figure that the set doesn't define, such as faces found on face-free
  // photographs. ms gets one entry for each picture or crop, for the median.
  std::string found = "-", falses = "-";
  std::vector<double> ms;
};

struct Row {
  std::string set, unit;
  int pictures = 0;
  // One cell per contender, in the contenders' order; the table's header and its rows line up
  // through that order alone.
  std::vector<Cell> cells;
};

// Times the detector call alone and divides by units, so pictures of different sizes can share one
// median: 30 ms on a 640 x 480 picture, 0.3072 megapixels, is stored as about 97.7.
std::vector<Detection> timed(const Contender& c, const Grey& g, double units, Cell* cell) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Detection> d = c.run(g);
  cell->ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / units);
  return d;
}

double megapixels(const Grey& g) { return g.width * static_cast<double>(g.height) / 1e6; }

// These pictures hold no face, so each box is false and no matching is needed. Three boxes over 12
// photographs are printed as "0.25 (3)".
Row faceFreeRow(const std::string& set, const std::vector<std::string>& files, const std::vector<Contender>& cs) {
  Row row{set, "ms per megapixel", static_cast<int>(files.size()), std::vector<Cell>(cs.size())};
  std::vector<int> boxes(cs.size(), 0);
  for (const std::string& f : files) {
    const Grey g = readPicture(f);
    // The contenders form the inner loop, so a picture is decoded once and all contenders get the
    // same pixels.
    for (size_t c = 0; c < cs.size(); ++c) boxes[c] += static_cast<int>(timed(cs[c], g, megapixels(g), &row.cells[c]).size());
  }
  for (size_t c = 0; c < cs.size(); ++c) {
    row.cells[c].falses = format("%.2f (%d)", files.empty() ? 0.0 : static_cast<double>(boxes[c]) / files.size(), boxes[c]);
  }
  return row;
}

// The face crops count as found with a box centred within 10 px of the
// crop's centre; a face-free crop counts once whatever its boxes.
std::vector<Row> cropRows(const std::vector<Contender>& cs) {
  const std::vector<Grey> crops = readCrops(facesynth::images_dir() + "/" + kCrops);
  Row faces{std::string(kCrops) + " face crops", "ms per crop", 100, std::vector<Cell>(cs.size())};
  Row others{std::string(kCrops) + " face-free crops", "ms per crop", 100, std::vector<Cell>(cs.size())};
  for (size_t c = 0; c < cs.size(); ++c) {
    int found = 0, hit = 0;
    for (int k = 0; k < 200; ++k) {
      // The position in the file tells the class: crops 0 to 99 are faces and 100 to 199 are not.
      Cell* cell = k < 100 ? &faces.cells[c] : &others.cells[c];
      const std::vector<Detection> d = timed(cs[c], crops[static_cast<size_t>(k)], 1, cell);
      bool centred = false;
      for (const Detection& x : d) {
        // The crops have no measured face box, so the distance of the centres stands in for the
        // IoU. Both centres are in the enlarged picture, whose middle is (32, 32); ten pixels
        // there are five of the crop.
        centred = centred || std::hypot(x.box.x + x.box.side / 2 - 32, x.box.y + x.box.side / 2 - 32) <= 10;
      }
      // Further boxes on a face crop are not counted as false, so that row shows no false figure.
      if (k < 100) found += centred ? 1 : 0;
      else hit += d.empty() ? 0 : 1;
    }
    faces.cells[c].found = format("%d/100", found);
    others.cells[c].falses = format("%d/100 crops", hit);
  }
  return {faces, others};
}

// What one contender made of one picture of the faces list.
struct FacesOutcome {
  std::vector<int> found;    // per face of the picture; don't-care faces 0
  std::vector<double> best;  // per face: the best IoU of any box
  int others = 0;            // boxes matched to no face
};

// As on the renders, the don't-care faces take part in the matching: the
// box matched to one is neither a find nor a false face.
FacesOutcome facesOutcome(const fd_eval::RealPicture& p, const std::vector<Detection>& d) {
  std::vector<Truth> truth;
  for (const fd_eval::RealFace& f : p.faces) {
    Truth t;
    t.box = f.box;
    t.dontCare = f.dontCare;
    truth.push_back(t);
  }
  const Match m = match(truth, d);
  FacesOutcome out;
  out.others = static_cast<int>(m.falseScores.size());
  for (size_t k = 0; k < truth.size(); ++k) {
    out.found.push_back(counted(truth[k]) ? m.found[k] : 0);
    double best = 0;
    // Taken over all boxes, whatever the matching did. A face can therefore show a best IoU above
    // 0.5 and still be missed, when that box was matched to a neighbouring face.
    for (const Detection& x : d) best = std::max(best, iou(x.box, truth[k].box));
    out.best.push_back(best);
  }
  return out;
}

// The faces list as one row, the astronaut's picture as another, and a line
// per face with each contender's best IoU, so that a miss can be explained.
std::vector<Row> facesRows(const std::vector<fd_eval::RealPicture>& pictures, const std::vector<Contender>& cs,
                           std::vector<std::string>* faceLines) {
  // Counted before the loop because the row's title needs the total; the same number is the
  // denominator for each contender.
  int faces = 0;
  for (const fd_eval::RealPicture& p : pictures) {
    for (const fd_eval::RealFace& f : p.faces) faces += f.dontCare ? 0 : 1;
  }
  Row all{format("real faces list (%d faces in %zu pictures)", faces, pictures.size()), "ms per megapixel",
          static_cast<int>(pictures.size()), std::vector<Cell>(cs.size())};
  Row astronaut{kAstronaut, "ms per megapixel", 1, std::vector<Cell>(cs.size())};
  std::vector<int> found(cs.size(), 0), others(cs.size(), 0);
  // outcomes[i][c] is filled by push_back in contender order, so the face lines can be written
  // once all pictures are done.
  std::vector<std::vector<FacesOutcome>> outcomes(pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    const fd_eval::RealPicture& p = pictures[i];
    const Grey g = readPicture(p.image);
    const bool isAstronaut = p.image == kAstronaut;
    for (size_t c = 0; c < cs.size(); ++c) {
      // The timer stops when the detector returns; the matching is not part of the measured speed.
      const FacesOutcome r = facesOutcome(p, timed(cs[c], g, megapixels(g), &all.cells[c]));
      int k = 0, n = 0;
      for (size_t j = 0; j < p.faces.size(); ++j) {
        k += r.found[j];
        n += p.faces[j].dontCare ? 0 : 1;
      }
      found[c] += k;
      others[c] += r.others;
      if (isAstronaut) {
        // Reuses the time just stored in the shared row, so the picture isn't run a second time.
        // Its faces and false boxes count in both rows.
        astronaut.cells[c].ms = {all.cells[c].ms.back()};
        astronaut.cells[c].found = format("%d/%d", k, n);
        astronaut.cells[c].falses = format("%d", r.others);
      }
      outcomes[i].push_back(r);
    }
  }
  for (size_t c = 0; c < cs.size(); ++c) {
    all.cells[c].found = format("%d/%d", found[c], faces);
    all.cells[c].falses = format("%.2f (%d)", pictures.empty() ? 0.0 : static_cast<double>(others[c]) / pictures.size(),
                                 others[c]);
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    for (size_t j = 0; j < pictures[i].faces.size(); ++j) {
      const fd_eval::RealFace& f = pictures[i].faces[j];
      std::string text = format("face %s (%.0f, %.0f, side %.0f)%s:", f.image.c_str(), f.box.x, f.box.y, f.box.side,
                                f.dontCare ? " don't care" : "");
      for (size_t c = 0; c < cs.size(); ++c) {
        const FacesOutcome& r = outcomes[i][c];
        // Each contender is appended in its own format call, which keeps a face's line clear of
        // the buffer's limit. A don't-care face gets its IoU but no verdict.
        text += format("%s %s best IoU %.3f%s", c ? ";" : "", cs[c].name.c_str(), r.best[j],
                       f.dontCare ? "" : r.found[j] ? " found" : " missed");
      }
      faceLines->push_back(text);
    }
  }
  return {all, astronaut};
}

// Every real set with every contender, the same matching for all: one table
// of the deterministic figures, then the speeds and the faces one by one.
void realTable(const RealLists& lists, const std::vector<Contender>& cs, const LineOut& line) {
  // All rows are measured before the first line is printed, and their order here is the order in
  // the table and in the speed lines.
  std::vector<Row> rows;
  rows.push_back(faceFreeRow("held-out face-free photographs", lists.heldOut, cs));
  rows.push_back(faceFreeRow("training-part face-free photographs (trained on)", lists.training, cs));
  rows.push_back(faceFreeRow("face-free photographs behind the renders (trained on)",
                             std::vector<std::string>(std::begin(kBackgrounds), std::end(kBackgrounds)), cs));
  rows.push_back(faceFreeRow(std::string(kCat) + " (a cat's face)", {kCat}, cs));
  for (Row& r : cropRows(cs)) rows.push_back(std::move(r));
  std::vector<std::string> faceLines;
  for (Row& r : facesRows(lists.faces, cs, &faceLines)) rows.push_back(std::move(r));

  line("## Real pictures, beside OpenCV's LBP frontal cascades");
  line("real pictures: found = faces matched greedy by score, one to one, at IoU >= 0.5 (the cascades' boxes mapped "
       "as fitted above; a face of lfw_subset.npy is found by a box centred within 10 px of the crop's centre); "
       "false = boxes matched to no face, per picture (total), boxes on a don't-care face left out; one thread each");
  std::string head = "| set | pictures |", rule = "|---|---|";
  // Two columns for each contender, found and then false, matching the two texts appended per cell
  // below.
  for (const Contender& c : cs) {
    head += " " + c.name + " found | " + c.name + " false |";
    rule += "---|---|";
  }
  line(head);
  line(rule);
  for (const Row& r : rows) {
    std::string text = format("| %s | %d |", r.set.c_str(), r.pictures);
    for (const Cell& c : r.cells) text += " " + c.found + " | " + c.falses + " |";
    line(text);
  }
  for (const Row& r : rows) {
    std::string text = "speed: " + r.set + ":";
    for (size_t c = 0; c < cs.size(); ++c) {
      // Two decimals under 10 ms and one from there on, so 3.456 is printed as 3.46 and 34.57 as
      // 34.6.
      const double ms = median(r.cells[c].ms);
      text += format("%s %s %.*f", c ? "," : "", cs[c].name.c_str(), ms < 10 ? 2 : 1, ms);
    }
    line(text + format(" %s (median over %d)", r.unit.c_str(), r.pictures));
  }
  for (const std::string& f : faceLines) line(f);
}

// Counts boxes without matching, for pictures where no box can be right.
size_t atLeast(const std::vector<Detection>& d, double floor) {
  return static_cast<size_t>(
      std::count_if(d.begin(), d.end(), [floor](const Detection& x) { return x.score >= floor; }));
}

// What a caller that keeps only boxes of a higher score would get from our
// detector: the renders' counted faces against false faces on real scenes,
// one row per score floor. Where the real targets lie off this curve, no
// threshold reaches them and the models must change.
void scoreCurve(const std::vector<Frame>& frames, const std::vector<std::vector<Detection>>& frameDets,
                const std::vector<std::vector<Detection>>& emptyDets, const RealLists& lists, const Contender& ours,
                const LineOut& line) {
  // The detector runs once on each picture, and the floors are then applied to the stored boxes,
  // so eight rows cost one pass. frameDets must line up with frames index by index.
  std::vector<std::vector<Detection>> photoDets, crops;
  for (const std::string& f : lists.heldOut) photoDets.push_back(ours.run(readPicture(f)));
  for (const Grey& g : readCrops(facesynth::images_dir() + "/" + kCrops)) crops.push_back(ours.run(g));
  std::vector<std::vector<Detection>> faceDets;
  for (const fd_eval::RealPicture& p : lists.faces) faceDets.push_back(ours.run(readPicture(p.image)));

  line("## Our score floor against false faces on real scenes");
  line("| score at least | renders: faces of 40 px or more, less than a quarter covered | false per empty render | "
       "false per held-out face-free photograph | lfw_subset faces found | lfw_subset face-free crops hit | "
       "real faces list found |");
  line("|---|---|---|---|---|---|---|");
  for (const double floor : {0.0, 20.0, 40.0, 80.0, 120.0, 160.0, 240.0, 320.0}) {
    int k = 0, n = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      // The floor goes in as the lowest score kept, so a face whose box scores below it counts as
      // missed in that row.
      const Match m = match(frames[i].faces, frameDets[i], floor);
      for (size_t j = 0; j < frames[i].faces.size(); ++j) {
        const Truth& t = frames[i].faces[j];
        // The same selection as the guard's recall: counted, at least 40 px, and fewer than 7
        // landmarks covered. Change both together, or this column no longer describes the figure
        // being guarded.
        if (!counted(t) || t.box.side < 40 || t.covered >= 7) continue;
        ++n;
        k += m.found[j];
      }
    }
    size_t emptyFalse = 0, photoFalse = 0;
    for (const auto& d : emptyDets) emptyFalse += atLeast(d, floor);
    for (const auto& d : photoDets) photoFalse += atLeast(d, floor);
    int found = 0, hit = 0;
    for (size_t c = 0; c < crops.size(); ++c) {
      bool centred = false;
      for (const Detection& x : crops[c]) {
        // The score is tested together with the position, so a strong box off the centre can't
        // lend its score to a weak one at the centre.
        centred = centred || (x.score >= floor &&
                              std::hypot(x.box.x + x.box.side / 2 - 32, x.box.y + x.box.side / 2 - 32) <= 10);
      }
      if (c < 100) found += centred ? 1 : 0;
      else hit += atLeast(crops[c], floor) > 0 ? 1 : 0;
    }
    // Counted afresh for each floor but the same each time, since it depends on the list alone;
    // facesFound is what changes.
    int faces = 0, facesFound = 0;
    for (size_t i = 0; i < lists.faces.size(); ++i) {
      std::vector<Truth> truth;
      for (const fd_eval::RealFace& f : lists.faces[i].faces) {
        Truth t;
        t.box = f.box;
        t.dontCare = f.dontCare;
        truth.push_back(t);
      }
      const Match m = match(truth, faceDets[i], floor);
      for (size_t j = 0; j < truth.size(); ++j) {
        faces += counted(truth[j]) ? 1 : 0;
        facesFound += counted(truth[j]) ? m.found[j] : 0;
      }
    }
    line(format("| %.0f | %s | %.2f | %.2f | %d/100 | %d/100 | %d/%d |", floor, wilson(k, n).c_str(),
                emptyDets.empty() ? 0.0 : static_cast<double>(emptyFalse) / emptyDets.size(),
                photoDets.empty() ? 0.0 : static_cast<double>(photoFalse) / photoDets.size(), found, hit,
                facesFound, faces));
  }
}

}  // namespace

// Runs in a fixed order: command line, input checks, renders, our detector, turned frames, the
// cascades, real pictures, report, guard. The later parts reuse what the earlier ones keep: the
// frames, our detections, the detector and the fitted peers.
int main(int argc, char** argv) {
  platform::set_tool_name("fd_eval");
  Options o;
  bool help = false;
  platform::CommandLine cl;
  cl.number("--frames", 1, 100000, &o.frames)
      .number("--empty", 0, 100000, &o.empty)
      .number("--turned", 0, 100000, &o.turned)
      .number("--threads", 1, 64, &o.threads)
      .text("--report", &o.report)
      .text("--floors", &o.floors)
      .text("--real-faces", &o.realFaces)
      .text("--real-photos", &o.realPhotos)
      .flag("--no-peer", [&o] { o.peer = false; })
      .flag("--no-real", [&o] { o.real = false; })
      .flag("--help", &help);
  if (int rc = cl.parse(argc, argv)) return rc;
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (int rc = cl.refuse_more_than(0)) return rc;
  // The inputs, and the report's place made ready, before the minutes of
  // the run.
  platform::RunFiles run;
  if (!o.floors.empty()) run.input(o.floors, kFloorsFile.name);
  if (o.real) {
    run.input(o.realFaces, fd_eval::kRealFacesList.name);
    run.input(o.realPhotos, fd_eval::kRealPhotosList.name);
  }
  // The 0 is a placeholder that is not used: the report is written under the same condition, a
  // report path being given.
  const size_t reportOut = o.report.empty() ? 0 : run.output(o.report, "evaluation report");
  if (int rc = run.check()) return rc;
  // The floors and the picture lists are read before any frame is rendered, so a bad file ends the
  // tool at once.
  const Floors floors = o.floors.empty() ? Floors{} : readFloors(o.floors);
  // The turned frames are the first ones of the main set, so there can't be more of them than
  // frames.
  o.turned = std::min(o.turned, o.frames);
  const RealLists lists = o.real ? loadRealLists(o) : RealLists{};
  if (int rc = run.start()) return rc;
  std::string report;
  FILE* lines = run.lines();
  // Each line goes to the output stream at once and is also collected in report, which is written
  // to its file in one piece near the end.
  auto line = [&](const std::string& s) {
    report += s + "\n";
    std::fprintf(lines, "%s\n", s.c_str());
    platform::end_if_lines_lost(lines);
  };

  line("# Face detector evaluation");
  line(std::string("detector: ") + FdGetVersion() + ", default options (all views, directions 1, density 5, "
       "smallest face 20)");
  line(format("synthetic: %d frames 640x480 of held-out identities (1 to 4 faces, box side 24 to 240 px "
              "log-uniform, full variation, 0 or 1 head seen from behind), %d frames without faces, "
              "%d of the frames turned by 90, 180 or 270 degrees",
              o.frames, o.empty, o.turned));
  line("matching: greedy by score, one to one, IoU >= 0.5; a face under 20 px, more than a quarter outside the "
       "frame or seen from behind is don't care");

  // All frames stay in memory, as several detectors run over them later. A 640 x 480 grey frame
  // takes 307200 bytes, so the default 500 take about 154 MB.
  std::vector<Frame> frames(static_cast<size_t>(o.frames)), empties(static_cast<size_t>(o.empty));
  // The index is the frame's seed and its slot, so the set is the same whatever the number of
  // threads.
  parallelFor(o.frames, o.threads, [&](int i) { frames[static_cast<size_t>(i)] = makeFrame(static_cast<uint64_t>(i), true); });
  parallelFor(o.empty, o.threads, [&](int i) { empties[static_cast<size_t>(i)] = makeFrame(static_cast<uint64_t>(i), false); });

  // Our detector at the default options.
  Ours ours(1, false);
  std::vector<Match> matches;
  std::vector<std::vector<Detection>> frameDets, emptyDets;  // kept for the score curve
  std::vector<double> ourTimes;
  for (const Frame& f : frames) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Detection> d = ours.run(f.image);
    ourTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // match gets a copy of the detections, as it sorts and shortens them; the original order moves
    // into frameDets afterwards.
    matches.push_back(match(f.faces, d));
    frameDets.push_back(std::move(d));
  }
  int emptyFalse = 0;
  for (const Frame& f : empties) {
    emptyDets.push_back(ours.run(f.image));
    emptyFalse += static_cast<int>(match(f.faces, emptyDets.back()).falseScores.size());
  }
  int frameFalse = 0, frameFalseOnFace = 0;
  for (const Match& m : matches) {
    frameFalse += static_cast<int>(m.falseScores.size());
    frameFalseOnFace += m.falseOnFace;
  }

  // Recall of the faces that count, by class.
  struct Bin {
    const char* name;
    std::function<bool(const Truth&)> in;
  };
  // Four separate groupings of the same faces, by yaw, roll, box size and coverage. A face appears
  // in several rows, so rows of different groups must not be added up. A roll beyond 30 degrees
  // either way falls in no roll row.
  const std::vector<Bin> bins = {
      {"|yaw| <= 22.5", [](const Truth& t) { return std::fabs(t.yaw) <= 22.5; }},
      {"22.5 < |yaw| <= 67.5", [](const Truth& t) { return std::fabs(t.yaw) > 22.5 && std::fabs(t.yaw) <= 67.5; }},
      {"|yaw| > 67.5", [](const Truth& t) { return std::fabs(t.yaw) > 67.5; }},
      {"roll -30 to -15", [](const Truth& t) { return t.roll >= -30 && t.roll < -15; }},
      {"roll -15 to 15", [](const Truth& t) { return t.roll >= -15 && t.roll <= 15; }},
      {"roll 15 to 30", [](const Truth& t) { return t.roll > 15 && t.roll <= 30; }},
      {"box 20 to 40 px", [](const Truth& t) { return t.box.side >= 20 && t.box.side < 40; }},
      {"box 40 to 80 px", [](const Truth& t) { return t.box.side >= 40 && t.box.side < 80; }},
      {"box above 80 px", [](const Truth& t) { return t.box.side >= 80; }},
      {"a quarter of the landmarks covered or more", [](const Truth& t) { return t.covered >= 7; }},
      {"less than a quarter covered", [](const Truth& t) { return t.covered < 7; }},
  };
  line("## Recall of the faces that count, by class");
  // Counts the counted faces that pass the test in n and the found ones among them in k. It relies
  // on matches[i] belonging to frames[i] and found[j] to its face j.
  auto recallOf = [&](const std::function<bool(const Truth&)>& in, int* k, int* n) {
    *k = *n = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      for (size_t j = 0; j < frames[i].faces.size(); ++j) {
        const Truth& t = frames[i].faces[j];
        if (!counted(t) || !in(t)) continue;
        ++*n;
        *k += matches[i].found[j];
      }
    }
  };
  for (const Bin& b : bins) {
    int k, n;
    recallOf(b.in, &k, &n);
    line(format("recall %s: %s", b.name, wilson(k, n).c_str()));
  }
  line("## Faces of at least 40 px with less than a quarter of their landmarks covered");
  const double yawEdges[4] = {0, 22.5, 67.5, 1000};
  const char* yawNames[3] = {"|yaw| <= 22.5", "22.5 < |yaw| <= 67.5", "|yaw| > 67.5"};
  double mainRecall[3] = {0, 0, 0};
  int allK = 0, allN = 0;
  for (int b = 0; b < 3; ++b) {
    int k, n;
    recallOf([&](const Truth& t) {
      const double y = std::fabs(t.yaw);
      // Each band leaves out its lower edge and takes in its upper one, so a yaw of 22.5 falls in
      // the first. The first band starts at -1 instead of 0 so that a yaw of exactly 0 is
      // included.
      return t.box.side >= 40 && t.covered < 7 && y > (b == 0 ? -1 : yawEdges[b]) && y <= yawEdges[b + 1];
    }, &k, &n);
    // The sums over the three bands become the recall that the guard compares with its floor.
    allK += k;
    allN += n;
    mainRecall[b] = n ? static_cast<double>(k) / n : 0;
    line(format("recall %s: %s", yawNames[b], wilson(k, n).c_str()));
  }
  line(format("false positives per frame: %.3f on the frames without faces (%d in %d), %.3f on the frames with faces",
              o.empty ? static_cast<double>(emptyFalse) / o.empty : 0.0, emptyFalse, o.empty,
              o.frames ? static_cast<double>(frameFalse) / o.frames : 0.0));
  // Boxes on a face but off it by scale or place point at the grouping of
  // windows; boxes apart from every face point at the models.
  line(format("false positives on the frames with faces: %.3f per frame overlap a face (IoU 0.1 to 0.5), "
              "%.3f per frame lie apart",
              o.frames ? static_cast<double>(frameFalseOnFace) / o.frames : 0.0,
              o.frames ? static_cast<double>(frameFalse - frameFalseOnFace) / o.frames : 0.0));
  std::vector<double> scores;
  for (const Match& m : matches) {
    for (size_t j = 0; j < m.found.size(); ++j) {
      // foundScore is 0 for a face that was missed, so those entries must be left out or they
      // would pull the minimum and median down.
      if (m.found[j]) scores.push_back(m.foundScore[j]);
    }
  }
  line(format("scores of the faces found: %zu, from %.0f to %.0f, median %.0f", scores.size(),
              scores.empty() ? 0.0 : *std::min_element(scores.begin(), scores.end()),
              scores.empty() ? 0.0 : *std::max_element(scores.begin(), scores.end()), median(scores)));

  // Turned frames, both with all four directions.
  if (o.turned > 0) {
    // A second detector with all directions on. It also runs on the unturned frames, so the two
    // recalls differ by the turning and not by the option.
    Ours all(FD_DIRECTION_ALL, false);
    int kUp = 0, kTurned = 0, n = 0;
    for (int i = 0; i < o.turned; ++i) {
      const Frame& f = frames[static_cast<size_t>(i)];
      // Frames 0, 1 and 2 are turned by 90, 180 and 270 degrees, and frame 3 starts again at 90.
      const Frame t = turn(f, 1 + i % 3);
      const Match mu = match(f.faces, all.run(f.image));
      const Match mt = match(t.faces, all.run(t.image));
      for (size_t j = 0; j < f.faces.size(); ++j) {
        if (!counted(f.faces[j]) || f.faces[j].box.side < 40 || f.faces[j].covered >= 7) continue;
        // One denominator serves both recalls: a turn keeps the faces' order and box sides, so
        // face j is the same face in mu and mt.
        ++n;
        kUp += mu.found[j];
        kTurned += mt.found[j];
      }
    }
    line("## Turned frames, directions 15 (faces of at least 40 px, less than a quarter covered)");
    line(format("recall unturned: %s", wilson(kUp, n).c_str()));
    line(format("recall turned: %s", wilson(kTurned, n).c_str()));
  }

  // Declared outside the block because the real pictures use the fitted peers again. Holding them
  // by pointer keeps a Peer in place when the vector grows.
  std::vector<std::unique_ptr<Peer>> peers;
  if (o.peer) {
    // Holds OpenCV to one thread, so that its speed lines compare with ours, which are measured on
    // one thread.
    cv::setNumThreads(1);
    line("## Peer: OpenCV 4.6 LBP frontal cascades (scale factor 1.1487, 3 neighbours, its window as the smallest "
         "size, one thread)");
    // A separate set of frontal renders to fit the peer's box convention.
    std::vector<Frame> fitFrames(static_cast<size_t>(o.fit));
    parallelFor(o.fit, o.threads, [&](int i) {
      // The generator is seeded from the index alone, so a fitting render doesn't depend on which
      // thread draws it.
      detmath::Rng rng(detmath::mix64(0xF17ull + static_cast<uint64_t>(i)));
      const facesynth::Identity id =
          facesynth::make_identity(facesynth::kFirstHeldOutIdentity + rng.below(facesynth::kFirstHeldOutIdentity));
      facesynth::RenderRequest req;
      // The draws come from one sequence, so adding, removing or reordering one changes the
      // renders and with them the fitted mapping.
      req.yaw = rng.uniform(-10, 10);
      req.roll = rng.uniform(-5, 5);
      req.pitch = rng.uniform(-10, 10);
      const facesynth::Rendered r = facesynth::render_frame(id, rng.next(), 320, 240, 1, 60 + rng.uniform() * 100, req);
      Frame& f = fitFrames[static_cast<size_t>(i)];
      const facesynth::GreyImage g = facesynth::luma(r.image);
      f.image = {g.width, g.height, g.pixels};
      Truth t;
      t.box = {r.faces[0].labels.box_x, r.faces[0].labels.box_y, r.faces[0].labels.box_side};
      f.faces.push_back(t);
    });
    // Frontal subset of the main frames.
    auto frontal = [](const Truth& t) {
      return counted(t) && std::fabs(t.yaw) <= 22.5 && std::fabs(t.roll) <= 15 && t.box.side >= 45;
    };
    Ours front(1, true);
    std::vector<Match> ourFront;
    for (const Frame& f : frames) ourFront.push_back(match(f.faces, front.run(f.image)));
    // Recall against false positives per frame from the scores: frontal
    // faces found and detections matched to no face at or above each score.
    auto curve = [&](const std::vector<Match>& ms, std::vector<std::pair<double, double>>* out) {
      std::vector<std::pair<double, int>> events;  // score, 1 face / 0 false
      int n = 0;
      for (size_t i = 0; i < frames.size(); ++i) {
        for (size_t j = 0; j < frames[i].faces.size(); ++j) {
          if (!frontal(frames[i].faces[j])) continue;
          ++n;
          if (ms[i].found[j]) events.push_back({ms[i].foundScore[j], 1});
        }
        for (double s : ms[i].falseScores) events.push_back({s, 0});
      }
      std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      int k = 0, fp = 0;
      for (size_t e = 0; e < events.size(); ++e) {
        (events[e].second ? k : fp) += 1;
        // A point is written at the last of a run of equal scores, since no threshold can separate
        // them. Otherwise the order within a tie would produce points that no caller could reach.
        if (e + 1 == events.size() || events[e + 1].first != events[e].first) {
          out->push_back({n ? static_cast<double>(k) / n : 0, static_cast<double>(fp) / std::max(1, o.frames)});
        }
      }
      return n;
    };
    // The best recall among the points within the allowed rate, or 0 if there is none. On the
    // curve in the example above, a limit of 0.4 gives 0.25.
    auto recallAt = [](const std::vector<std::pair<double, double>>& c, double fppf) {
      double best = 0;
      for (const auto& p : c) {
        if (p.second <= fppf) best = std::max(best, p.first);
      }
      return best;
    };
    // Recall and false positives both grow along the curve, so the first point that reaches the
    // recall has the lowest rate. -1 says that the recall isn't reached at any score.
    auto fpAt = [](const std::vector<std::pair<double, double>>& c, double recall) {
      for (const auto& p : c) {
        if (p.first >= recall) return p.second;
      }
      return -1.0;
    };
    std::vector<std::pair<double, double>> ourCurve;
    const int nFront = curve(ourFront, &ourCurve);
    // Reports the figures with all boxes kept, then four readings from the curve. It uses nFront,
    // so our curve must be built first. The recall it returns is the one at which our false
    // positives are then compared.
    auto summary = [&](const char* who, const std::vector<Match>& ms, const std::vector<std::pair<double, double>>& c) {
      int k = 0, fp = 0;
      for (size_t i = 0; i < frames.size(); ++i) {
        for (size_t j = 0; j < frames[i].faces.size(); ++j) k += frontal(frames[i].faces[j]) ? ms[i].found[j] : 0;
        fp += static_cast<int>(ms[i].falseScores.size());
      }
      line(format("%s: frontal recall %s, false positives per frame %.3f; recall at 0.05 / 0.1 / 0.2 / 0.5 "
                  "false positives per frame: %.3f / %.3f / %.3f / %.3f",
                  who, wilson(k, nFront).c_str(), static_cast<double>(fp) / std::max(1, o.frames), recallAt(c, 0.05),
                  recallAt(c, 0.1), recallAt(c, 0.2), recallAt(c, 0.5)));
      return nFront ? static_cast<double>(k) / nFront : 0.0;
    };
    line(format("frontal subset: %d faces with |yaw| <= 22.5, |roll| <= 15, box >= 45 px", nFront));
    summary("ours (frontal views only)", ourFront, ourCurve);
    for (const char* name : {"lbpcascade_frontalface_improved.xml", "lbpcascade_frontalface.xml"}) {
      peers.push_back(std::make_unique<Peer>(std::string("/usr/share/opencv4/lbpcascades/") + name));
      Peer& peer = *peers.back();
      peer.name = name;
      // Fit: side and centre offset, least squares over the best match of
      // each fitting render.
      double sgp = 0, spp = 0, sdx = 0, sdy = 0;
      int used = 0;
      for (const Frame& f : fitFrames) {
        const Box& g = f.faces[0].box;
        const std::vector<Detection> d = peer.raw(f.image, 3);
        int best = -1;
        double bestDist = 1e300;
        for (size_t k = 0; k < d.size(); ++k) {
          const double dx = d[k].box.x + d[k].box.side / 2 - (g.x + g.side / 2);
          const double dy = d[k].box.y + d[k].box.side / 2 - (g.y + g.side / 2);
          const double dist = dx * dx + dy * dy;
          // Takes the box with the nearest centre, within half the true side. IoU can't choose it,
          // because the boxes follow the cascade's own convention until this fit is done.
          if (dist < bestDist && std::sqrt(dist) < g.side / 2) {
            bestDist = dist;
            best = static_cast<int>(k);
          }
        }
        // A render without a box near its face says nothing about the convention, so it is left
        // out of the sums and of used.
        if (best < 0) continue;
        const Box& p = d[static_cast<size_t>(best)].box;
        sgp += g.side * p.side;
        spp += p.side * p.side;
        // Divided by the peer's side and not the true one, because Peer::run multiplies the offset
        // by that same side.
        sdx += (g.x + g.side / 2 - (p.x + p.side / 2)) / p.side;
        sdy += (g.y + g.side / 2 - (p.y + p.side / 2)) / p.side;
        ++used;
      }
      // With no usable render the mapping stays the identity, and the division by zero is avoided.
      if (used > 0) {
        peer.scale = sgp / spp;
        peer.dx = sdx / used;
        peer.dy = sdy / used;
      }
      line(format("%s: box mapping fitted on %d of %d frontal renders: side x %.4f, centre + (%.4f, %.4f) x side",
                  name, used, o.fit, peer.scale, peer.dx, peer.dy));
      std::vector<Match> pm;
      std::vector<double> peerTimes;
      // Peer::run needs the fitted mapping, so this loop must come after the fit. It uses the same
      // frames and matching as ours, which makes the two curves comparable.
      for (const Frame& f : frames) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<Detection> d = peer.run(f.image);
        peerTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        pm.push_back(match(f.faces, d));
      }
      std::vector<std::pair<double, double>> pc;
      // The returned count is dropped: it depends on the frames alone and equals nFront.
      curve(pm, &pc);
      const double peerRecall = summary(name, pm, pc);
      const double ourFp = fpAt(ourCurve, peerRecall);
      line(format("%s: our false positives per frame at its recall %.3f: %s", name, peerRecall,
                  ourFp < 0 ? "not reached" : format("%.3f", ourFp).c_str()));
      int peerEmptyFalse = 0;
      for (const Frame& f : empties) peerEmptyFalse += static_cast<int>(peer.run(f.image).size());
      line(format("%s: false positives per frame without faces %.3f", name,
                  o.empty ? static_cast<double>(peerEmptyFalse) / o.empty : 0.0));
      line(format("speed: %s %.1f frames per second (median over %d frames)", name,
                  peerTimes.empty() ? 0.0 : 1 / median(peerTimes), o.frames));
    }
  }

  if (o.real) {
    // Ours must come first, because the score curve below takes contenders[0]. With --no-peer it
    // is the only one.
    std::vector<Contender> contenders = {{"ours", [&](const Grey& g) { return ours.run(g); }}};
    // The closure refers to the element inside peers, so nothing may be added to that vector while
    // the contenders are in use.
    for (const auto& p : peers) contenders.push_back({p->name, [&p](const Grey& g) { return p->run(g); }});
    realTable(lists, contenders, line);
    scoreCurve(frames, frameDets, emptyDets, lists, contenders[0], line);
  }

  // Read no further than any processor's table (some KiB a core).
  std::string cpuinfo, model = "unknown";
  if (platform::read_bounded_file("/proc/cpuinfo", 4 << 20, &cpuinfo) == platform::BoundedRead::kRead) {
    std::istringstream lines(cpuinfo);
    for (std::string buf; std::getline(lines, buf);) {
      if (buf.compare(0, 10, "model name") == 0) {
        const size_t colon = buf.find(':');
        // Skips the colon and the blank after it. The min keeps the start inside the line when
        // nothing follows the colon, where substr would otherwise throw.
        model = colon != std::string::npos ? buf.substr(std::min(colon + 2, buf.size())) : buf;
        break;
      }
    }
  }
  line(format("speed: ours %.1f frames per second (median over %d frames, one thread); CPU %s, nproc %u",
              ourTimes.empty() ? 0.0 : 1 / median(ourTimes), o.frames, model.c_str(),
              std::thread::hardware_concurrency()));

  // The report is written before the guard decides, so a run that fails the guard still leaves its
  // report behind.
  if (!o.report.empty()) {
    if (int rc = run.write(reportOut, report)) return rc;
    if (int rc = run.finish()) return rc;
  }
  if (!o.floors.empty()) {
    // The guard: recall of the counted faces of at least 40 px and false
    // positives per frame against the committed floors.
    const double minRecall = floors.minRecall, maxFalse = floors.maxFalse;
    // Without any face in the class the recall is 0, which fails any floor above 0 instead of
    // passing for want of data.
    const double recall = allN ? static_cast<double>(allK) / allN : 0;
    // Taken from the frames with faces only; the false positives on the empty frames are reported
    // but not guarded.
    const double fppf = o.frames ? static_cast<double>(frameFalse) / o.frames : 0;
    std::fprintf(lines, "guard: recall %.3f (floor %.3f), false positives per frame %.3f (ceiling %.3f)\n", recall,
                 minRecall, fppf, maxFalse);
    // Figures equal to their limits pass. The comparison uses the full values, so a recall just
    // under the floor fails even if both print the same three decimals.
    if (recall < minRecall || fppf > maxFalse) return 1;
  }
  (void)mainRecall;
  return platform::finish_stdout("fd_eval", 0);
}
