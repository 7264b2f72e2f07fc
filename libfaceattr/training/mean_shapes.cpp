/*
 * Turns the landmarks of rendered faces into three integer templates of seven points. The two
 * input lists come from render_shapes, and train_mean_shapes averages the frontal one first
 * because that mean is the frame the half profiles are fitted to. Both averages go through
 * aligned_mean, which alternates a least-squares fit of each shape with a new mean. The work stays
 * in doubles until q10 rounds the finished means.
 */
#include "libfaceattr/training/mean_shapes.h"

#include <cmath>
#include <stdexcept>

#include "face_common/renderer/synthetic_face.h"
#include "libfaceattr/models/model_file.h"

namespace far_train {

namespace {

// Removes the translation, which align and level cannot do: both only rotate and scale about the
// origin.
Points centred(const Points& p) {
  double cx = 0, cy = 0;
  for (int i = 0; i < 7; ++i) cx += p[2 * i], cy += p[2 * i + 1];
  cx /= 7, cy /= 7;
  Points out;
  for (int i = 0; i < 7; ++i) out[2 * i] = p[2 * i] - cx, out[2 * i + 1] = p[2 * i + 1] - cy;
  return out;
}

// The similarity that best maps centred `p` onto centred `ref` (least
// squares), applied to p: as complex numbers, a = <p, ref> / |p|^2.
Points align(const Points& p, const Points& ref) {
  // With points read as x + iy, dot and cross are the real and imaginary parts of the sum of
  // conj(p) * ref. A point (1, 0) with ref (0, 2) adds 0 to dot, 2 to cross and 1 to norm; alone
  // it would give c = 0, s = 2, a quarter turn and a doubling.
  double dot = 0, cross = 0, norm = 0;
  for (int i = 0; i < 7; ++i) {
    const double px = p[2 * i], py = p[2 * i + 1], rx = ref[2 * i], ry = ref[2 * i + 1];
    dot += px * rx + py * ry;
    cross += px * ry - py * rx;
    norm += px * px + py * py;
  }
  if (norm <= 0) throw std::runtime_error("a shape whose seven points coincide");
  const double c = dot / norm, s = cross / norm;
  Points out;
  for (int i = 0; i < 7; ++i) {
    out[2 * i] = c * p[2 * i] - s * p[2 * i + 1];
    out[2 * i + 1] = s * p[2 * i] + c * p[2 * i + 1];
  }
  return out;
}

// Rotated so the eye centres lie on a level line, the image's left eye
// first, and scaled so they are `distance` apart.
Points level(const Points& p, double distance) {
  const double ex = (p[4] + p[6]) / 2 - (p[0] + p[2]) / 2, ey = (p[5] + p[7]) / 2 - (p[1] + p[3]) / 2;
  const double d = std::sqrt(ex * ex + ey * ey);
  if (d <= 0) throw std::runtime_error("a mean shape whose eye centres coincide");
  // The scale distance / d times the rotation that undoes the eye line's angle. For an eye vector
  // (3, 4) and distance 10, d is 5, c is 1.2 and s is -1.6, which sends the vector to (10, 0).
  const double c = ex / d * distance / d, s = -ey / d * distance / d;
  Points out;
  for (int i = 0; i < 7; ++i) {
    out[2 * i] = c * p[2 * i] - s * p[2 * i + 1];
    out[2 * i + 1] = s * p[2 * i] + c * p[2 * i + 1];
  }
  return out;
}

// 1.5 becomes 1536; lround takes halves away from zero, so a value and its negative round alike.
std::array<int32_t, 14> q10(const Points& p) {
  std::array<int32_t, 14> out{};
  for (int i = 0; i < 14; ++i)
    out[static_cast<size_t>(i)] = static_cast<int32_t>(std::lround(p[static_cast<size_t>(i)] * 1024));
  return out;
}

// Uniform in [0, 1) from a 64-bit mix of the seed and an index.
double uniform(uint64_t seed, uint64_t index) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + index * 0xBF58476D1CE4E5B9ull + 0x94D049BB133111EBull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits over 2^53 fit a double exactly, so the result cannot round up to 1.
  return static_cast<double>(z >> 11) / 9007199254740992.0;
}

}  // namespace

Points mirror(const Points& p) {
  Points out;
  for (int i = 0; i < 7; ++i) {
    const int from = far_model::kMirror[i];
    out[static_cast<size_t>(2 * i)] = -p[static_cast<size_t>(2 * from)];
    out[static_cast<size_t>(2 * i + 1)] = p[static_cast<size_t>(2 * from + 1)];
  }
  return out;
}

Points aligned_mean(const std::vector<Points>& shapes, const Points* reference, double eye_distance) {
  if (shapes.empty()) throw std::runtime_error("no shapes to average");
  std::vector<Points> c;
  c.reserve(shapes.size());
  for (const Points& s : shapes) c.push_back(centred(s));
  // Generalised alignment: every shape onto the current mean, the mean
  // brought back to a fixed frame each round so it cannot shrink or turn.
  Points mean = reference ? centred(*reference) : level(c[0], eye_distance);
  for (int round = 0; round < 8; ++round) {
    Points sum{};
    for (const Points& s : c) {
      const Points a = align(s, mean);
      for (size_t i = 0; i < 14; ++i) sum[i] += a[i];
    }
    for (double& v : sum) v /= static_cast<double>(c.size());
    mean = reference ? align(centred(sum), centred(*reference)) : level(centred(sum), eye_distance);
  }
  return mean;
}

TrainingShapes render_shapes(uint64_t first_identity, int count, uint64_t seed) {
  TrainingShapes out;
  for (int n = 0; n < 2 * count; ++n) {
    const bool half = n >= count;
    const uint64_t k = static_cast<uint64_t>(n);
    // The modulo gives both halves the same identities: with count 100, n = 3 and n = 103 share
    // one.
    const facesynth::Identity id = facesynth::make_identity(first_identity + k % static_cast<uint64_t>(count));
    const double u = uniform(seed, 2 * k);
    facesynth::RenderRequest request;
    request.variation = facesynth::Variation::kMild;
    // u = 0.5 gives yaw 0 in the first half and 45 or -45 in the second, the sign alternating with
    // n.
    request.yaw = half ? (n % 2 == 0 ? 1 : -1) * (30 + 30 * u) : -15 + 30 * u;
    const facesynth::RenderParams render = facesynth::make_render(seed * 1000003 + k, request);
    const facesynth::FaceLabels labels = facesynth::place_in_crop(*facesynth::shared_heads().get(id), render, 256);
    Points p;
    for (size_t i = 0; i < 14; ++i) p[i] = labels.points[i];
    (half ? out.half_profile : out.frontal).push_back(p);
  }
  return out;
}

MeanShapes train_mean_shapes(const TrainingShapes& shapes) {
  const Points frontal = aligned_mean(shapes.frontal, nullptr, 64);
  std::vector<Points> left;
  left.reserve(shapes.half_profile.size());
  for (const Points& p : shapes.half_profile) {
    // The x of point 4 is compared with the mean x of the four eye points; a tie is mirrored.
    const double eye_centre = (p[0] + p[2] + p[4] + p[6]) / 4;
    left.push_back(p[8] < eye_centre ? p : mirror(p));
  }
  // The distance 0 is not used, as the frontal mean sets the scale.
  const Points leftMean = aligned_mean(left, &frontal, 0);
  MeanShapes out;
  out.frontal = q10(frontal);
  out.left = q10(leftMean);
  // The mirror in integers, so the right shape mirrors the left exactly.
  for (int i = 0; i < 7; ++i) {
    const size_t from = static_cast<size_t>(2 * far_model::kMirror[i]);
    out.right[static_cast<size_t>(2 * i)] = -out.left[from];
    out.right[static_cast<size_t>(2 * i + 1)] = out.left[from + 1];
  }
  return out;
}

}  // namespace far_train
