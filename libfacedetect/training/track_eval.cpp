#include "libfacedetect/training/track_eval.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/training/matching.h"

namespace fd_eval {

namespace {

constexpr int kWidth = 640, kHeight = 480;

// A face under 20 pixels, more than a quarter outside the frame or seen
// from behind counts neither as a miss nor, when matched, as a false face.
bool dontCare(const facesynth::FaceRecord& rec) {
  const facesynth::FaceLabels& l = rec.labels;
  const double x0 = std::max(0.0, l.box_x), y0 = std::max(0.0, l.box_y);
  const double x1 = std::min<double>(kWidth, l.box_x + l.box_side);
  const double y1 = std::min<double>(kHeight, l.box_y + l.box_side);
  const double inside = std::max(0.0, x1 - x0) * std::max(0.0, y1 - y0);
  return !rec.is_face || l.box_side < 20 || inside < 0.75 * l.box_side * l.box_side;
}

struct ModeTally {
  long counted = 0, reported = 0, switches = 0, falseFaces = 0, frames = 0;
  double centreError = 0;
};

// Where movie mode lost a face on a frame where still mode found it.
enum Loss { kSearchMissed, kNoSearch, kTrackerLost, kDrifted, kCallFailed, kLossKinds };
constexpr const char* kLossNames[kLossKinds] = {"missed by the search", "no search on the frame",
                                                 "lost by the tracker", "box drifted", "call failed"};

// One face of one sequence in both modes.
struct FaceAccount {
  long still = 0, movie = 0;
  long lost[kLossKinds] = {};
  // Over the drifted frames: the movie box's side over the true side, and
  // its centre's distance from the true centre over the true side.
  double driftSide = 0, driftCentre = 0;
  int lastMovieFrame = -1000;  // the frame movie mode last reported it on
};

struct Call {
  bool ok = false;
  std::vector<FD_FACEINFO> faces;
};

Call run(FD_DETECTOR h, const facesynth::GreyImage& g) {
  FD_IMAGE im{const_cast<uint8_t*>(g.pixels.data()), g.width, g.height, g.width};
  Call c;
  if (FdDetectFace(h, &im) != 0) return c;
  c.ok = true;
  for (int i = 0; i < FdGetFaceCount(h); ++i) {
    FD_FACEINFO f;
    if (FdGetFaceInfo(h, i, &f) == 0) c.faces.push_back(f);
  }
  return c;
}

Box boxOf(const facesynth::FaceRecord& rec) { return {rec.labels.box_x, rec.labels.box_y, rec.labels.box_side}; }
Box boxOf(const FD_FACEINFO& f) { return {double(f.x), double(f.y), double(f.width)}; }

// One frame's detections scored against its faces; lastId holds each
// face's id when it was last reported (-1: not yet). Gives for each face
// the detection matched to it, -1 for none, -2 for a face that does not
// count.
std::vector<int> scoreFrame(const facesynth::Rendered& frame, const std::vector<FD_FACEINFO>& found,
                            std::vector<int>* lastId, ModeTally* t) {
  std::vector<Box> truth, dets;
  std::vector<double> scores;
  for (const auto& rec : frame.faces) truth.push_back(boxOf(rec));
  for (const auto& f : found) {
    dets.push_back(boxOf(f));
    scores.push_back(f.score);
  }
  std::vector<int> matched = matchByScore(truth, dets, scores);
  std::vector<int> used(found.size(), 0);
  for (size_t k = 0; k < truth.size(); ++k) {
    if (matched[k] >= 0) used[static_cast<size_t>(matched[k])] = 1;
    if (dontCare(frame.faces[k])) {
      matched[k] = -2;
      continue;
    }
    ++t->counted;
    if (matched[k] < 0) continue;
    const FD_FACEINFO& f = found[static_cast<size_t>(matched[k])];
    ++t->reported;
    const Box& b = truth[k];
    const double dx = f.x + f.width / 2.0 - (b.x + b.side / 2.0), dy = f.y + f.height / 2.0 - (b.y + b.side / 2.0);
    t->centreError += std::sqrt(dx * dx + dy * dy) / b.side;
    int& last = (*lastId)[k];
    if (last >= 0 && last != f.id) ++t->switches;
    last = f.id;
  }
  for (int u : used) t->falseFaces += u == 0;
  ++t->frames;
  return matched;
}

// Why face k of the frame, found by still mode, is missing from movie
// mode's answer. A face reported within the last lostRetryCount + 1 frames
// is one the tracker had and let go (local re-detection and alignment
// missed it while the lost counts ran); an older or never tracked one waits
// for the periodic search.
Loss lossOf(const facesynth::FaceRecord& rec, const Call& movie, const std::vector<int>& movieMatched,
            FaceAccount* a, int frame, bool searchFrame, int retry) {
  if (!movie.ok) return kCallFailed;
  std::vector<int> taken(movie.faces.size(), 0);
  for (int m : movieMatched)
    if (m >= 0) taken[static_cast<size_t>(m)] = 1;
  const Box truth = boxOf(rec);
  for (size_t i = 0; i < movie.faces.size(); ++i) {
    const Box b = boxOf(movie.faces[i]);
    if (taken[i] != 0 || iou(b, truth) < 0.2) continue;
    const double dx = b.x + b.side / 2 - truth.x - truth.side / 2, dy = b.y + b.side / 2 - truth.y - truth.side / 2;
    a->driftSide += b.side / truth.side;
    a->driftCentre += std::sqrt(dx * dx + dy * dy) / truth.side;
    return kDrifted;
  }
  if (frame - a->lastMovieFrame <= retry + 1) return kTrackerLost;
  return searchFrame ? kSearchMissed : kNoSearch;
}

std::string accountLine(const std::string& who, const FaceAccount& a) {
  long missed = 0;
  for (long n : a.lost) missed += n;
  std::string text = who + ": still " + std::to_string(a.still) + ", movie " + std::to_string(a.movie) +
                     ", lost " + std::to_string(missed);
  if (missed == 0) return text + "\n";
  std::string parts;
  for (int k = 0; k < kLossKinds; ++k) {
    if (a.lost[k] == 0) continue;
    parts += (parts.empty() ? "" : ", ") + std::to_string(a.lost[k]) + " " + kLossNames[k];
    if (k == kDrifted) {
      char drift[96];
      std::snprintf(drift, sizeof drift, " (side x%.2f, centre off %.2f)", a.driftSide / a.lost[k],
                    a.driftCentre / a.lost[k]);
      parts += drift;
    }
  }
  return text + " (" + parts + ")\n";
}

std::string line(const char* mode, const ModeTally& t) {
  char text[256];
  std::snprintf(text, sizeof text,
                "%s: reported %.1f %% of %ld face-frames, %.2f id switches per 100 frames, %.3f false faces per "
                "frame, centre error %.3f of the width\n",
                mode, t.counted > 0 ? 100.0 * t.reported / t.counted : 0.0, t.counted,
                t.frames > 0 ? 100.0 * t.switches / t.frames : 0.0,
                t.frames > 0 ? double(t.falseFaces) / t.frames : 0.0,
                t.reported > 0 ? t.centreError / t.reported : 0.0);
  return text;
}

std::string settingsText(const FD_OPTION& d, const FD_OPTION& o) {
  std::string text;
  auto add = [&](const char* name, int def, int value) {
    if (value != def) text += std::string(text.empty() ? "" : ", ") + name + " " + std::to_string(value);
  };
  add("detectInterval", d.detectInterval, o.detectInterval);
  add("lostHoldCount", d.lostHoldCount, o.lostHoldCount);
  add("lostRetryCount", d.lostRetryCount, o.lostRetryCount);
  return text.empty() ? "default options" : "default options but " + text;
}

}  // namespace

std::string trackReport(int sequences, int frames, uint64_t seed) {
  return trackReport(sequences, frames, seed, TrackSettings{}, false);
}

std::string trackReport(int sequences, int frames, uint64_t seed, const TrackSettings& settings, bool account) {
  ModeTally movie, still;
  FD_OPTION stillOption;
  FdInitOption(&stillOption);
  FD_DETECTOR stillDetector = nullptr;
  if (FdCreateDetector(&stillDetector, &stillOption) != 0) return "";
  FD_OPTION movieOption = stillOption;
  movieOption.workMode = FD_WORKMODE_MOVIE;
  if (settings.detectInterval >= 0) movieOption.detectInterval = settings.detectInterval;
  if (settings.lostHoldCount >= 0) movieOption.lostHoldCount = settings.lostHoldCount;
  if (settings.lostRetryCount >= 0) movieOption.lostRetryCount = settings.lostRetryCount;
  std::string accounts;
  FaceAccount total;
  facesynth::RenderRequest request;
  request.variation = facesynth::Variation::kMild;
  for (int s = 0; s < sequences; ++s) {
    const uint64_t scene = facesynth::kFirstHeldOutIdentity + seed * 100000 + static_cast<uint64_t>(s);
    FD_DETECTOR movieDetector = nullptr;
    if (FdCreateDetector(&movieDetector, &movieOption) != 0) break;
    size_t faces = 0;  // every frame of a scene has the same faces
    std::vector<int> movieIds, stillIds;
    std::vector<FaceAccount> perFace;
    int steps = 0;  // the tracker's frame count: calls that succeeded
    // Each frame is scored as it is drawn: a long scene holds one frame.
    facesynth::render_sequence(scene, frames, kWidth, kHeight, request, [&](int f, facesynth::Rendered&& frame) {
      if (f == 0) {
        faces = frame.faces.size();
        movieIds.assign(faces, -1);
        stillIds.assign(faces, -1);
        perFace.assign(faces, FaceAccount{});
      }
      const facesynth::GreyImage grey = facesynth::luma(frame.image);
      const bool searchFrame = steps % (movieOption.detectInterval + 1) == 0;
      const Call m = run(movieDetector, grey);
      steps += m.ok ? 1 : 0;
      const std::vector<int> mm = scoreFrame(frame, m.faces, &movieIds, &movie);
      const std::vector<int> sm = scoreFrame(frame, run(stillDetector, grey).faces, &stillIds, &still);
      for (size_t k = 0; k < faces; ++k) {
        FaceAccount& a = perFace[k];
        if (sm[k] >= 0) ++a.still;
        if (mm[k] >= 0) ++a.movie;
        if (sm[k] >= 0 && mm[k] < 0)
          ++a.lost[lossOf(frame.faces[k], m, mm, &a, f, searchFrame, movieOption.lostRetryCount)];
        if (mm[k] >= 0) a.lastMovieFrame = f;
      }
      return true;
    });
    for (size_t k = 0; k < faces; ++k) {
      const FaceAccount& a = perFace[k];
      accounts += accountLine("sequence " + std::to_string(s) + " face " + std::to_string(k), a);
      total.still += a.still;
      total.movie += a.movie;
      for (int n = 0; n < kLossKinds; ++n) total.lost[n] += a.lost[n];
      total.driftSide += a.driftSide;
      total.driftCentre += a.driftCentre;
    }
    FdDeleteDetector(&movieDetector);
  }
  FdDeleteDetector(&stillDetector);
  char head[320];
  std::snprintf(head, sizeof head, "tracking: %d held-out sequences of %d frames from seed %llu, %d x %d grey, mild "
                "variation, %s\n", sequences, frames, static_cast<unsigned long long>(seed), kWidth, kHeight,
                settingsText(stillOption, movieOption).c_str());
  std::string text = std::string(head) +
         "matching: greedy by score, one to one, IoU >= 0.5; a face under 20 px, more than a quarter outside the "
         "frame or seen from behind is don't care\n" +
         line("movie", movie) + line("still", still);
  if (!account) return text;
  return text +
         "lost face-frames (still mode finds the face, movie mode does not): missed by the search = a search ran "
         "and did not find it; no search on the frame = not tracked and no search due; lost by the tracker = "
         "reported within the last lostRetryCount + 1 frames, then local re-detection and alignment missed it; box "
         "drifted = a movie box lies on it at IoU 0.2 to 0.5 (its side over the true side, its centre's distance "
         "over the true side); call failed = the movie call failed\n" +
         accounts + accountLine("all faces", total);
}

}  // namespace fd_eval
