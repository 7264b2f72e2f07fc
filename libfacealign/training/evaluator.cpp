// The build's public calls on rendered faces: the box flow from jittered
// boxes, the track flow from moved true shapes, and the scores of faces,
// off-face boxes and face-free crops. The mean start is the box flow's
// starting shape mapped to the picture, for comparison.
#include "libfacealign/training/evaluator.h"

#include <algorithm>
#include <cmath>

#include "libfacealign/include/face_align.h"
#include "libfacealign/src/facealign.h"
#include "libfacealign/src/models.h"

namespace FA_NS {
namespace {

using fa_training::Sample;
using fa_training::jitteredBox;
using fa_training::uniform;

// Mean distance between found and true landmarks, in units of the true eye distance. The first
// four truth points are taken as two per eye: x of 10 and 20 against 50 and 60 gives dx = 40, so
// landmarks all 2 pixels off score 0.05. The floor of 1 keeps coinciding eyes from dividing by
// zero. The truth holds 28 points, of which the first kPoints are compared.
double error(const Sample& s, const int32_t* points) {
  const double* t = s.points.data();
  const double dx = (t[4] + t[6] - t[0] - t[2]) / 2, dy = (t[5] + t[7] - t[1] - t[3]) / 2;
  const double de = std::max(std::sqrt(dx * dx + dy * dy), 1.0);
  double sum = 0;
  for (int i = 0; i < kPoints; ++i) sum += std::hypot(points[2 * i] - t[2 * i], points[2 * i + 1] - t[2 * i + 1]);
  return sum / kPoints / de;
}

// The box flow's start: the chosen mean through the crop map, rounded.
void meanStart(const FA_FACEINFO& face, int32_t* points) {
  // Both ends count as frontal: 40 takes the frontal mean, 41 the half-profile one.
  const bool frontal = face.yawAngle >= -40 && face.yawAngle <= 40;
  const AsmModel* model = frontal ? getFrontalAsmModel() : getHalfprofileAsmModel();
  for (int i = 0; i < kShapeValues; ++i) points[i] = model->mean.data[i];
  Mat_t shape{1, kShapeValues, kShapeQ, points};
  AffineMat map;
  boxCropMap(&face, &map);
  // One half-profile mean serves both sides: a yaw above 40 sets the last argument, while one
  // below -40 uses the mean as stored.
  transShapeVecToOriginalImage(&shape, &map, face.yawAngle > 40 ? 1 : 0);
}

// The lower edge belongs to the bin, so -19 gives 0, -20 gives 1 and 40 gives 2; the last bin has
// no upper limit.
int bin(int yaw) {
  const int a = yaw < 0 ? -yaw : yaw;
  return a < 20 ? 0 : (a < 40 ? 1 : 2);
}

}  // namespace

// One handle and one random state run through both loops, so an added, removed or reordered draw
// changes the figures of all later samples. If no handle can be made, the result is all zeros with
// failedCalls at 1.
fa_training::EvalFigures evaluate(const std::vector<Sample>& faces, const std::vector<Sample>& faceFree,
                                  uint64_t seed) {
  fa_training::EvalFigures f;
  FA_HANDLE h = nullptr;
  if (FA_EXPORT_NAME(CreateAlignHandle)(&h) != 0) {
    f.failedCalls = 1;
    return f;
  }
  // Adding kPoints starts builds with different landmark counts from different states, so their
  // jitter differs for the same seed.
  uint64_t rng = seed * 104729 + kPoints;
  int aligned = 0, offFace = 0, free = 0;
  double track = 0;
  for (const Sample& s : faces) {
    FA_IMAGE image{const_cast<uint8_t*>(s.grey.data()), s.width, s.height, s.width};
    const FA_FACEINFO box = jitteredBox(s, &rng, false);
    FaShape out{};
    int32_t start[kShapeValues];
    meanStart(box, start);
    const int b = bin(s.yaw);
    f.meanStart[b] += error(s, start);
    if (FA_EXPORT_NAME(FaceAlign)(h, &image, &box, &out) != 0) ++f.failedCalls;
    f.detect[b] += error(s, out.points);
    ++f.count[b];
    aligned += out.score >= 30;
    // The previous frame's landmarks: the true ones moved a little.
    const double* t = s.points.data();
    const double de = std::hypot((t[4] + t[6] - t[0] - t[2]) / 2, (t[5] + t[7] - t[1] - t[3]) / 2);
    const double angle = uniform(&rng, -5, 5) * 3.14159265358979323846 / 180, scale = 1 + uniform(&rng, -0.05, 0.05);
    const double sx = uniform(&rng, -0.05, 0.05) * de, sy = uniform(&rng, -0.05, 0.05) * de;
    const double cx = (t[0] + t[2] + t[4] + t[6]) / 4, cy = (t[1] + t[3] + t[5] + t[7]) / 4;
    FaShape previous{};
    for (int i = 0; i < kPoints; ++i) {
      const double x = t[2 * i] - cx, y = t[2 * i + 1] - cy;
      const double nx = uniform(&rng, -0.02, 0.02) * de, ny = uniform(&rng, -0.02, 0.02) * de;
      previous.points[2 * i] =
          static_cast<int32_t>(std::lround(cx + sx + scale * (std::cos(angle) * x - std::sin(angle) * y) + nx));
      previous.points[2 * i + 1] =
          static_cast<int32_t>(std::lround(cy + sy + scale * (std::sin(angle) * x + std::cos(angle) * y) + ny));
    }
    FaShape tracked{};
    if (FA_EXPORT_NAME(FaceTrack)(h, &image, &previous, &tracked) != 0) ++f.failedCalls;
    track += error(s, tracked.points);
    const FA_FACEINFO away = jitteredBox(s, &rng, true);
    FaShape off{};
    if (FA_EXPORT_NAME(FaceAlign)(h, &image, &away, &off) != 0) ++f.failedCalls;
    offFace += off.score >= 30;
  }
  for (const Sample& s : faceFree) {
    FA_IMAGE image{const_cast<uint8_t*>(s.grey.data()), s.width, s.height, s.width};
    FA_FACEINFO box = jitteredBox(s, &rng, false);
    // Face-free samples carry yaw 0, so a yaw is drawn here to send crops to the half-profile
    // range as well as the frontal one.
    box.yawAngle = static_cast<int>(std::lround(uniform(&rng, -70, 70)));
    FaShape out{};
    if (FA_EXPORT_NAME(FaceAlign)(h, &image, &box, &out) != 0) ++f.failedCalls;
    free += out.score >= 30;
  }
  FA_EXPORT_NAME(DeleteAlignHandle)(&h);
  for (int b = 0; b < 3; ++b) {
    // A bin without faces keeps its zeros instead of dividing by zero.
    if (f.count[b] == 0) continue;
    f.meanStart[b] /= f.count[b];
    f.detect[b] /= f.count[b];
  }
  // At least 1, so an empty face list gives zero shares.
  const double n = std::max<size_t>(faces.size(), 1);
  f.track = track / n;
  f.alignedScoring = aligned / n;
  f.offFaceScoring = offFace / n;
  f.faceFreeScoring = faceFree.empty() ? 0 : static_cast<double>(free) / faceFree.size();
  return f;
}

}  // namespace FA_NS
