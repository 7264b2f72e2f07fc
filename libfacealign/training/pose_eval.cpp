#include "libfacealign/training/pose_eval.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "face_common/tests/support/synthetic_face.h"
#include "libfacealign/include/face_align.h"
#include "libfacealign/src/fasolvepose.h"
#include "libfacealign/training/epnp_peer.h"

namespace fa_eval {

namespace {

uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform in [lo, hi), from the top 53 bits.
double uniform(uint64_t* state, double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(splitmix(state) >> 11) / 9007199254740992.0;
}

// Sums of absolute angle differences over a bin of faces.
struct Errors {
  int count = 0;
  double pitch = 0, yaw = 0, roll = 0;
  void add(const Angles& a, const Angles& b) {
    ++count;
    pitch += std::fabs(a.pitch - b.pitch);
    yaw += std::fabs(a.yaw - b.yaw);
    roll += std::fabs(a.roll - b.roll);
  }
  std::string row() const {
    char text[64];
    if (count == 0) return "     -     -     -";
    std::snprintf(text, sizeof text, "%6.2f%6.2f%6.2f", pitch / count, yaw / count, roll / count);
    return text;
  }
};

constexpr int kBins = 3;  // |yaw| 0-10, 10-20, 20-30

struct Tally {
  Errors exact[kBins + 1], aligned[kBins + 1], peer[kBins + 1];
  int solved = 0, alignedSolved = 0, peerSolved = 0, withinOne = 0;
};

Angles fromPose(const FA_POSE& p) { return {double(p.pitch), double(p.yaw), double(p.roll)}; }

void evaluateFace(FA_HANDLE h, int index, uint64_t seed, Tally* t) {
  uint64_t state = seed * 0x100000001B3ull + static_cast<uint64_t>(index);
  facesynth::RenderRequest request;
  request.variation = facesynth::Variation::kMild;
  request.yaw = uniform(&state, -30, 30);
  request.pitch = uniform(&state, -30, 30);
  request.roll = uniform(&state, -30, 30);
  const double side = uniform(&state, 100, 240);
  const facesynth::Identity id = facesynth::make_identity(facesynth::kFirstHeldOutIdentity + splitmix(&state) % 1000000);
  const facesynth::Rendered r = facesynth::render_frame(id, splitmix(&state), 640, 480, 1, side, request);
  const facesynth::FaceLabels& labels = r.faces[0].labels;
  const Angles truth{labels.pose.pitch, labels.pose.yaw, labels.pose.roll};
  const int bin = std::fabs(truth.yaw) < 10 ? 0 : (std::fabs(truth.yaw) < 20 ? 1 : 2);

  FA_SHAPE exact{};
  for (int k = 0; k < 14; ++k) exact.points[k] = static_cast<int32_t>(std::lround(labels.points[k]));
  FA_POSE pose{};
  if (FaSolvePose(h, &exact, &pose) == 0) {
    ++t->solved;
    t->exact[bin].add(fromPose(pose), truth);
    t->exact[kBins].add(fromPose(pose), truth);
    Angles peer;
    if (epnpAngles(exact, &peer)) {
      ++t->peerSolved;
      t->peer[bin].add(fromPose(pose), peer);
      t->peer[kBins].add(fromPose(pose), peer);
      if (std::fabs(pose.pitch - peer.pitch) <= 1 && std::fabs(pose.yaw - peer.yaw) <= 1 &&
          std::fabs(pose.roll - peer.roll) <= 1) {
        ++t->withinOne;
      }
    }
  }

  facesynth::GreyImage grey = facesynth::luma(r.image);
  const FA_IMAGE image{grey.pixels.data(), grey.width, grey.height, grey.width};
  const FA_FACEINFO box{static_cast<int32_t>(std::lround(labels.box_x)), static_cast<int32_t>(std::lround(labels.box_y)),
                        static_cast<int32_t>(std::lround(labels.box_side)),
                        static_cast<int32_t>(std::lround(labels.box_side)), 0, 0};
  FA_SHAPE aligned{};
  if (FaFaceAlign(h, &image, &box, &aligned) == 0 && FaSolvePose(h, &aligned, &pose) == 0) {
    ++t->alignedSolved;
    t->aligned[bin].add(fromPose(pose), truth);
    t->aligned[kBins].add(fromPose(pose), truth);
  }
}

}  // namespace

std::string poseReport(int faces, uint64_t seed) {
  FA_HANDLE h = nullptr;
  if (FaCreateAlignHandle(&h) != 0) {
    FaDeleteAlignHandle(&h);
    return "";
  }
  Tally t;
  for (int i = 0; i < faces; ++i) evaluateFace(h, i, seed, &t);
  FaDeleteAlignHandle(&h);

  std::string out;
  char line[256];
  std::snprintf(line, sizeof line,
                "pose: %d held-out renders from seed %llu, 640 x 480, yaw, pitch and roll within 30 degrees\n",
                faces, static_cast<unsigned long long>(seed));
  out += line;
  out += "mean absolute difference in degrees (pitch yaw roll)\n";
  out += "|yaw|   faces   exact landmarks   aligned landmarks   exact vs EPnP\n";
  const char* names[kBins + 1] = {"0-10 ", "10-20", "20-30", "all  "};
  for (int b = 0; b <= kBins; ++b) {
    std::snprintf(line, sizeof line, "%s %7d %s %s %s\n", names[b], t.exact[b].count, t.exact[b].row().c_str(),
                  t.aligned[b].row().c_str(), t.peer[b].row().c_str());
    out += line;
  }
  std::snprintf(line, sizeof line, "solved: exact %d, aligned %d, EPnP %d of %d\n", t.solved, t.alignedSolved,
                t.peerSolved, faces);
  out += line;
  std::snprintf(line, sizeof line, "within 1 degree of EPnP on every angle: %d of %d (%.1f %%)\n", t.withinOne,
                t.peerSolved, t.peerSolved > 0 ? 100.0 * t.withinOne / t.peerSolved : 0.0);
  out += line;
  return out;
}

}  // namespace fa_eval
