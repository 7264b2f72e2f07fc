/*
 * Measures the head-pose solver on rendered faces whose angles are known. Each face index seeds
 * one render, which is solved from three inputs: the mean head's projected landmarks, the same
 * points with the render's camera, and the landmarks the aligner finds in the grey picture. The
 * errors gather in one Tally passed down by pointer, and the text is composed from it at the end.
 * One handle and one solver arena serve all faces and are released before the text is built.
 */
#include "libfacealign/training/pose_eval.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacealign/include/face_align.h"
#include "libfacealign/src/fasolvepose.h"
#include "libfacealign/training/epnp_peer.h"

namespace fa_eval {

namespace {

using faln::AlignDetector;

// Each call moves the state one step, so a value depends on how many draws came before it.
uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform in [lo, hi), from the top 53 bits.
double uniform(uint64_t* state, double lo, double hi) {
  // Dropping 11 bits leaves 53, which a double holds exactly; over 2^53 that is a fraction below
  // 1. A fraction of one half over -30 to 30 gives 0.
  return lo + (hi - lo) * static_cast<double>(splitmix(state) >> 11) / 9007199254740992.0;
}

// Signed and absolute sums of the solver's angle minus the render's over a
// band of faces.
struct Errors {
  int count = 0;
  double signedSum[3] = {}, absSum[3] = {};
  void add(const Angles& got, const Angles& truth) {
    // A positive difference means the solver's angle is the larger. The signed sum shows bias and
    // the absolute sum shows size: errors of +2 and -2 average 0 signed and 2 absolute. Angles are
    // not wrapped at 180 degrees.
    const double d[3] = {got.pitch - truth.pitch, got.yaw - truth.yaw, got.roll - truth.roll};
    ++count;
    for (int k = 0; k < 3; ++k) {
      signedSum[k] += d[k];
      absSum[k] += std::fabs(d[k]);
    }
  }
  std::string row() const {
    // A band without faces prints dashes, which also avoids dividing by a zero count.
    if (count == 0) return "     -     -     -        -     -     -";
    char text[96];
    std::snprintf(text, sizeof text, "%6.2f%6.2f%6.2f    %6.2f%6.2f%6.2f", signedSum[0] / count,
                  signedSum[1] / count, signedSum[2] / count, absSum[0] / count, absSum[1] / count,
                  absSum[2] / count);
    return text;
  }
};

constexpr int kBands = 3;  // |yaw| 0-10, 10-20, 20-30, then all
constexpr const char* kBandNames[kBands + 1] = {"0-10", "10-20", "20-30", "all"};

// The three inputs side by side.
enum Input { kExact, kTrueCamera, kAligned, kInputs };
// Indexed by Input, so the names must keep the enum's order.
constexpr const char* kInputNames[kInputs] = {"exact", "true camera", "aligned"};

struct Tally {
  Errors errors[kInputs][kBands + 1];
  // Kept in step with the count of the "all" band, since add raises both.
  int solved[kInputs] = {};
  int peerSolved = 0, withinOne = 0;
  // Every result counts twice, in its own band and in "all": a yaw of 12 goes to index 1 and to
  // index kBands.
  void add(Input input, int band, const Angles& got, const Angles& truth) {
    ++solved[input];
    errors[input][band].add(got, truth);
    errors[input][kBands].add(got, truth);
  }
};

Angles fromPose(const FA_POSE& p) { return {double(p.pitch), double(p.yaw), double(p.roll)}; }

const facesynth::HeadMesh& meanHead() {
  // Built on the first call and kept, so later faces reuse the same mesh.
  static const facesynth::HeadMesh head = facesynth::build_head(facesynth::mean_identity());
  return head;
}

// The mean head where the render put the face, with the same camera: its
// landmarks 0-6 are the solver's model points seen exactly.
void evaluateExact(AlignDetector* solver, FA_HANDLE h, const facesynth::FaceLabels& rendered, int band, Tally* t) {
  const facesynth::FaceLabels labels =
      facesynth::place_on_camera(meanHead(), rendered.pose, rendered.camera, rendered.box_x + rendered.box_side / 2,
                                 rendered.box_y + rendered.box_side / 2, rendered.box_side);
  const Angles truth{labels.pose.pitch, labels.pose.yaw, labels.pose.roll};
  FA_SHAPE exact{};
  // Seven (x, y) pairs, rounded to whole pixels, so this input carries up to half a pixel of error
  // per coordinate. The true-camera input below keeps the fractions, so the two rows differ by
  // rounding as well as by camera.
  for (int k = 0; k < 14; ++k) exact.points[k] = static_cast<int32_t>(std::lround(labels.points[k]));
  FA_POSE pose{};
  if (FaSolvePose(h, &exact, &pose) == 0) {
    t->add(kExact, band, fromPose(pose), truth);
    Angles peer;
    // The peer is asked only after FaSolvePose succeeds, so peerSolved cannot exceed the exact
    // solved count. The comparison has to stay ahead of the sloveAngle call, which reuses pose.
    if (epnpAngles(exact, &peer)) {
      ++t->peerSolved;
      if (std::fabs(pose.pitch - peer.pitch) <= 1 && std::fabs(pose.yaw - peer.yaw) <= 1 &&
          std::fabs(pose.roll - peer.roll) <= 1) {
        ++t->withinOne;
      }
    }
  }
  float points[14], R[9];
  for (int k = 0; k < 14; ++k) points[k] = static_cast<float>(labels.points[k]);
  const facesynth::Camera& c = labels.camera;
  const float K[4] = {float(c.focal), float(c.focal), float(c.cx), float(c.cy)};
  // R has no value until solvePNP succeeds; the short circuit keeps sloveAngle from reading it
  // after a failure.
  if (faln::solvePNP(solver, faln::kFaceModel, points, K, 7, R) == 0 && faln::sloveAngle(R, &pose) == 0) {
    t->add(kTrueCamera, band, fromPose(pose), truth);
  }
}

void evaluateFace(AlignDetector* solver, FA_HANDLE h, int index, uint64_t seed, Tally* t) {
  // The state depends on seed and index alone, so runs of 10 and of 2000 faces with one seed share
  // their first ten. The draws below must keep their order, or every render changes.
  uint64_t state = seed * 0x100000001B3ull + static_cast<uint64_t>(index);
  facesynth::RenderRequest request;
  request.variation = facesynth::Variation::kMild;
  request.yaw = uniform(&state, -30, 30);
  request.pitch = uniform(&state, -30, 30);
  request.roll = uniform(&state, -30, 30);
  const double side = uniform(&state, 100, 240);
  // Picks among a million identities from the first held-out one upward, so no training identity
  // is used; two faces may draw the same one.
  const facesynth::Identity id = facesynth::make_identity(facesynth::kFirstHeldOutIdentity + splitmix(&state) % 1000000);
  const facesynth::Rendered r = facesynth::render_frame(id, splitmix(&state), 640, 480, 1, side, request);
  const facesynth::FaceLabels& labels = r.faces[0].labels;
  const Angles truth{labels.pose.pitch, labels.pose.yaw, labels.pose.roll};
  // The render's yaw sets the band for all three inputs, so a face lands in the same row of each
  // block. A yaw of exactly 10 or -10 falls in the second band.
  const int band = std::fabs(truth.yaw) < 10 ? 0 : (std::fabs(truth.yaw) < 20 ? 1 : 2);
  evaluateExact(solver, h, labels, band, t);

  facesynth::GreyImage grey = facesynth::luma(r.image);
  // The image points into grey's pixels, so grey must outlive the align call.
  const FA_IMAGE image{grey.pixels.data(), grey.width, grey.height, grey.width};
  const FA_FACEINFO box{static_cast<int32_t>(std::lround(labels.box_x)), static_cast<int32_t>(std::lround(labels.box_y)),
                        static_cast<int32_t>(std::lround(labels.box_side)),
                        static_cast<int32_t>(std::lround(labels.box_side)), 0, 0};
  FA_SHAPE aligned{};
  FA_POSE pose{};
  // A face that fails either call adds no error and shows only as a lower aligned count.
  if (FaFaceAlign(h, &image, &box, &aligned) == 0 && FaSolvePose(h, &aligned, &pose) == 0) {
    t->add(kAligned, band, fromPose(pose), truth);
  }
}

}  // namespace

// Returns an empty string when the handle or the arena cannot be made.
std::string poseReport(int faces, uint64_t seed) {
  FA_HANDLE h = nullptr;
  if (FaCreateAlignHandle(&h) != 0) {
    FaDeleteAlignHandle(&h);
    return "";
  }
  // The solver's own calls, given the true camera, work in an arena of
  // their own.
  faln::AlignDetector solver{};
  faln::Memblock_init(&solver.arena);
  if (faln::Memblock_create(&solver.arena, 12288) != 0) {
    FaDeleteAlignHandle(&h);
    return "";
  }
  Tally t;
  for (int i = 0; i < faces; ++i) evaluateFace(&solver, h, i, seed, &t);
  faln::Memblock_release(&solver.arena);
  FaDeleteAlignHandle(&h);

  std::string out;
  char line[256];
  std::snprintf(line, sizeof line,
                "pose: %d held-out renders from seed %llu, 640 x 480, yaw, pitch and roll within 30 degrees\n",
                faces, static_cast<unsigned long long>(seed));
  out += line;
  out += "error in degrees: the solver's angle minus the render's, mean signed and mean absolute (pitch yaw roll)\n"
         "exact: the mean head's exact landmarks 0-6 (the solver's model points), FaSolvePose (camera from the "
         "landmarks)\n"
         "true camera: the same points, solvePNP with the render's focal length and principal point\n"
         "aligned: FaFaceAlign's landmarks on renders of varied identities, FaSolvePose\n"
         "input        |yaw|    faces   signed pitch yaw roll   absolute pitch yaw roll\n";
  // Twelve rows: three inputs, each with three bands and then "all".
  for (int i = 0; i < kInputs; ++i) {
    for (int b = 0; b <= kBands; ++b) {
      std::snprintf(line, sizeof line, "%-12s %-6s %7d  %s\n", kInputNames[i], kBandNames[b], t.errors[i][b].count,
                    t.errors[i][b].row().c_str());
      out += line;
    }
  }
  std::snprintf(line, sizeof line, "solved: exact %d, true camera %d, aligned %d, EPnP %d of %d\n", t.solved[kExact],
                t.solved[kTrueCamera], t.solved[kAligned], t.peerSolved, faces);
  out += line;
  // The share is of the faces the peer solved, not of all faces: 45 of 50 prints 90.0, and none
  // solved prints 0.0.
  std::snprintf(line, sizeof line, "exact within 1 degree of EPnP on every angle: %d of %d (%.1f %%)\n", t.withinOne,
                t.peerSolved, t.peerSolved > 0 ? 100.0 * t.withinOne / t.peerSolved : 0.0);
  out += line;
  return out;
}

}  // namespace fa_eval
