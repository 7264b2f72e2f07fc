#include "libfacedetect/training/track_eval.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "face_common/tests/support/synthetic_face.h"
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

std::vector<FD_FACEINFO> run(FD_DETECTOR h, const facesynth::GreyImage& g) {
  FD_IMAGE im{const_cast<uint8_t*>(g.pixels.data()), g.width, g.height, g.width};
  std::vector<FD_FACEINFO> out;
  if (FdDetectFace(h, &im) != 0) return out;
  for (int i = 0; i < FdGetFaceCount(h); ++i) {
    FD_FACEINFO f;
    if (FdGetFaceInfo(h, i, &f) == 0) out.push_back(f);
  }
  return out;
}

// One frame's detections scored against its faces; lastId holds each
// face's id when it was last reported (-1: not yet).
void scoreFrame(const facesynth::Rendered& frame, const std::vector<FD_FACEINFO>& found, std::vector<int>* lastId,
                ModeTally* t) {
  std::vector<Box> truth, dets;
  std::vector<double> scores;
  for (const auto& rec : frame.faces) truth.push_back({rec.labels.box_x, rec.labels.box_y, rec.labels.box_side});
  for (const auto& f : found) {
    dets.push_back({double(f.x), double(f.y), double(f.width)});
    scores.push_back(f.score);
  }
  const std::vector<int> matched = matchByScore(truth, dets, scores);
  std::vector<int> used(found.size(), 0);
  for (size_t k = 0; k < truth.size(); ++k) {
    if (matched[k] >= 0) used[static_cast<size_t>(matched[k])] = 1;
    if (dontCare(frame.faces[k])) continue;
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

}  // namespace

std::string trackReport(int sequences, int frames, uint64_t seed) {
  ModeTally movie, still;
  FD_OPTION stillOption;
  FdInitOption(&stillOption);
  FD_DETECTOR stillDetector = nullptr;
  if (FdCreateDetector(&stillDetector, &stillOption) != 0) return "";
  facesynth::RenderRequest request;
  request.variation = facesynth::Variation::kMild;
  for (int s = 0; s < sequences; ++s) {
    const uint64_t scene = facesynth::kFirstHeldOutIdentity + seed * 100000 + static_cast<uint64_t>(s);
    const std::vector<facesynth::Rendered> seq = facesynth::render_sequence(scene, frames, kWidth, kHeight, request);
    FD_OPTION movieOption = stillOption;
    movieOption.workMode = FD_WORKMODE_MOVIE;
    FD_DETECTOR movieDetector = nullptr;
    if (FdCreateDetector(&movieDetector, &movieOption) != 0) break;
    const size_t faces = seq.empty() ? 0 : seq[0].faces.size();
    std::vector<int> movieIds(faces, -1), stillIds(faces, -1);
    for (const facesynth::Rendered& frame : seq) {
      const facesynth::GreyImage grey = facesynth::luma(frame.image);
      scoreFrame(frame, run(movieDetector, grey), &movieIds, &movie);
      scoreFrame(frame, run(stillDetector, grey), &stillIds, &still);
    }
    FdDeleteDetector(&movieDetector);
  }
  FdDeleteDetector(&stillDetector);
  char head[256];
  std::snprintf(head, sizeof head,
                "tracking: %d held-out sequences of %d frames from seed %llu, %d x %d grey, mild variation, "
                "default options\n",
                sequences, frames, static_cast<unsigned long long>(seed), kWidth, kHeight);
  return std::string(head) +
         "matching: greedy by score, one to one, IoU >= 0.5; a face under 20 px, more than a quarter outside the "
         "frame or seen from behind is don't care\n" +
         line("movie", movie) + line("still", still);
}

}  // namespace fd_eval
