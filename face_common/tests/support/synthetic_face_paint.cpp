/*
 * Colours a head in two stages, both in rest coordinates, so the pattern stays fixed to the
 * surface as the head turns. paint_head stores for each vertex a skin colour already mixed with
 * hair, plus the hair cover itself, and needs the vertices and landmarks filled in first.
 * SurfaceDetail measures eyes and mouth from the landmarks; its at() then replaces, tints or
 * passes on the interpolated base colour. Variation comes from hashes of the identity's seed, so
 * an identity is painted alike each time.
 */
#include "face_common/tests/support/synthetic_face_paint.h"

#include <algorithm>
#include <cmath>

#include "platform/testing/deterministic_math.h"

namespace facesynth {

namespace {

// Smoothstep centred on the edge: 0 at edge - width, 0.5 at the edge, 1 at edge + width. The width
// must be positive.
double smooth(double v, double edge, double width) {
  const double t = (v - edge) / width;
  if (t <= -1.0) return 0.0;
  if (t >= 1.0) return 1.0;
  const double u = 0.5 * (t + 1.0);
  return u * u * (3.0 - 2.0 * u);
}

// A value in [-1, 1] hashed from a lattice point.
double lattice(uint64_t seed, int64_t i, int64_t j, int64_t k) {
  const uint64_t h = detmath::mix64(seed ^ detmath::mix64(static_cast<uint64_t>(i) * 0x9E3779B1ull +
                                                         static_cast<uint64_t>(j) * 0x85EBCA77ull +
                                                         static_cast<uint64_t>(k) * 0xC2B2AE3Dull));
  // The shift leaves 53 bits, which a double holds exactly; scaling gives [0, 2), so the result
  // can be -1 but stays below 1.
  return static_cast<double>(h >> 11) * 0x1.0p-52 - 1.0;
}

// Smooth value noise in [-1, 1] over a lattice of unit spacing.
double value_noise(uint64_t seed, double x, double y, double z) {
  // Floor rather than truncation keeps the fractions in [0, 1) for negative coordinates: -0.3 lies
  // in cell -1 at 0.7.
  const double fx = detmath::floor(x), fy = detmath::floor(y), fz = detmath::floor(z);
  const int64_t ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy), iz = static_cast<int64_t>(fz);
  auto fade = [](double t) { return t * t * (3.0 - 2.0 * t); };
  const double u = fade(x - fx), v = fade(y - fy), w = fade(z - fz);
  double s = 0.0;
  // The bits of c pick a corner of the cell; the eight weights sum to 1, which keeps the result in
  // the lattice's range.
  for (int c = 0; c < 8; ++c) {
    const int dx = c & 1, dy = (c >> 1) & 1, dz = c >> 2;
    const double weight = (dx ? u : 1.0 - u) * (dy ? v : 1.0 - v) * (dz ? w : 1.0 - w);
    s += weight * lattice(seed, ix + dx, iy + dy, iz + dz);
  }
  return s;
}

double noise1(uint64_t seed, double t) {
  const double f = detmath::floor(t);
  const int64_t i = static_cast<int64_t>(f);
  const double u = t - f, w = u * u * (3.0 - 2.0 * u);
  return lattice(seed, i, 0, 0) * (1.0 - w) + lattice(seed, i + 1, 0, 0) * w;
}

// Where the hair grows on a head at rest (0 .. 1), by style: the hairline
// above the forehead falls towards the back of the head down to the nape.
double hair_cover(const Identity& id, const HeadMesh& head, Vec3 p) {
  if (id.hair_style == HairStyle::kNone) return 0.0;
  const double brow = head.landmarks[1].y;
  double line = brow + 45.0;
  if (id.hair_style == HairStyle::kFringe) line = brow + 18.0;
  // The face looks towards negative z. With the brow at 0 and a line starting at 45, it stays at
  // 45 up to z = -40, then falls to 20.5 at z = 30 and -57 at z = 80.
  line -= 0.35 * std::max(0.0, p.z + 40.0) + 1.2 * std::max(0.0, p.z - 30.0);
  double cover = smooth(p.y, line, 3.0);
  // Longer styles fall past the ears at the sides and the back.
  if (id.hair_style == HairStyle::kMedium || id.hair_style == HairStyle::kLong) {
    const double bottom = id.hair_style == HairStyle::kLong ? -90.0 : -35.0;
    // The product works as a soft "and": far enough out, far enough back and above the style's
    // lower end.
    const double side = smooth(std::fabs(p.x), 62.0, 6.0) * smooth(p.z, -5.0, 6.0) * smooth(p.y, bottom, 6.0);
    cover = std::max(cover, side);
  }
  return cover;
}

}  // namespace

void paint_head(const Identity& id, HeadMesh* head) {
  const size_t n = head->vertices.size();
  head->albedo.resize(n);
  head->hair.resize(n);
  const uint64_t seed = detmath::mix64(id.seed ^ 0x6B1F3E5A7C9D2B48ull);
  for (size_t i = 0; i < n; ++i) {
    const Vec3 p = head->vertices[i];
    // Blotches at two scales and redder cheeks.
    const double blotch = 0.07 * value_noise(seed, p.x / 14.0, p.y / 14.0, p.z / 14.0) +
                          0.03 * value_noise(seed + 1, p.x / 4.0, p.y / 4.0, p.z / 4.0);
    const double dx = std::fabs(p.x) - 42.0, dy = p.y + 2.0, dz = p.z + 62.0;
    const double cheek = 0.5 * detmath::exp(-(dx * dx + dy * dy + dz * dz) / 500.0);
    std::array<double, 3> skin;
    for (int c = 0; c < 3; ++c) skin[static_cast<size_t>(c)] = id.skin[static_cast<size_t>(c)] * (1.0 + blotch);
    // Red is left alone; green and blue lose up to 6 percent at the cheek's centre.
    skin[1] *= 1.0 - 0.12 * cheek;
    skin[2] *= 1.0 - 0.12 * cheek;
    const double h = hair_cover(id, *head, p);
    head->hair[i] = static_cast<float>(h);
    for (int c = 0; c < 3; ++c)
      head->albedo[i][static_cast<size_t>(c)] =
          static_cast<float>(skin[static_cast<size_t>(c)] * (1.0 - h) + id.hair[static_cast<size_t>(c)] * h);
  }
}

SurfaceDetail::SurfaceDetail(const Identity& id, const HeadMesh& head) {
  const auto& lm = head.landmarks;
  for (int e = 0; e < 2; ++e) {
    // Outer corner first for both eyes, so a.x - b.x changes sign between them and the half width
    // needs fabs.
    const Vec3 a = lm[e == 0 ? 0 : 3], b = lm[e == 0 ? 1 : 2];
    eyes_[e] = {(a.x + b.x) / 2.0, (a.y + b.y) / 2.0, (a.z + b.z) / 2.0, std::fabs(a.x - b.x) / 2.0};
  }
  mouth_x_ = (lm[5].x + lm[6].x) / 2.0;
  mouth_y_ = (lm[5].y + lm[6].y) / 2.0;
  mouth_z_ = (lm[5].z + lm[6].z) / 2.0;
  half_mouth_ = std::fabs(lm[5].x - lm[6].x) / 2.0;
  lip_top_ = lm[14].y - mouth_y_;
  lip_bottom_ = mouth_y_ - lm[19].y;
  iris_ = id.iris;
  hair_ = id.hair;
  skin_ = id.skin;
  seed_ = detmath::mix64(id.seed ^ 0x3D5E7F9A1B2C4D6Eull);
}

// The first feature that matches returns, so eyes and brows win over lips, and lips over hair.
std::array<double, 3> SurfaceDetail::at(Vec3 p, const std::array<double, 3>& base, double hair) const {
  // Eyes and brows lie in a band across the upper face.
  for (const Eye& e : eyes_) {
    const double dx = p.x - e.cx, dy = p.y - e.cy;
    // The z limit keeps the back of the head, which shares these x and y values, from getting
    // eyes.
    if (std::fabs(dx) > 1.3 * e.half || dy < -0.5 * e.half || dy > 1.0 * e.half || p.z > e.cz + 12.0) continue;
    const double ex = dx / e.half, ey = dy / (0.42 * e.half);
    const double r2 = ex * ex + ey * ey;
    if (r2 < 1.0) {
      if (r2 > 0.78 && ey > 0.0) return {0.03, 0.025, 0.02};  // lashes along the upper lid
      const double ix = dx / (0.42 * e.half), iy = dy / (0.42 * e.half);
      const double i2 = ix * ix + iy * iy;
      const double cx = ix + 0.35, cy = iy - 0.35;
      // Tested before the pupil because the two overlap; the other order would cut into the
      // highlight.
      if (cx * cx + cy * cy < 0.03) return {1.6, 1.6, 1.6};  // catch light
      if (i2 < 0.16) return {0.02, 0.02, 0.02};             // pupil
      if (i2 < 1.0) return {iris_[0] * (1.2 - 0.5 * i2), iris_[1] * (1.2 - 0.5 * i2), iris_[2] * (1.2 - 0.5 * i2)};
      return {0.78, 0.75, 0.72};
    }
    // The brow spans 0.57 to 0.93 half widths above the eye's centre, clear of the eye's top at
    // 0.42 and inside the band tested above.
    const double bx = dx / (1.25 * e.half), by = (dy - 0.75 * e.half) / (0.18 * e.half);
    if (bx * bx + by * by < 1.0) {
      const double hairs = 0.8 + 0.2 * noise1(seed_, dx * 1.5 + dy * 0.4);
      return {hairs * (0.6 * hair_[0] + 0.16 * skin_[0]), hairs * (0.6 * hair_[1] + 0.16 * skin_[1]),
              hairs * (0.6 * hair_[2] + 0.16 * skin_[2])};
    }
  }
  const double mx = (p.x - mouth_x_) / half_mouth_;
  if (std::fabs(mx) < 1.0 && p.z < mouth_z_ + 5.0) {
    const double up = p.y - mouth_y_;
    if (std::fabs(up) < 0.5) return {base[0] * 0.25, base[1] * 0.15, base[2] * 0.15};  // the line between the lips
    // Each lip is half an ellipse with its own height, joined at the corners.
    const double my = up >= 0.0 ? up / lip_top_ : -up / lip_bottom_;
    if (mx * mx + my * my < 1.0) return {base[0] * 0.85, base[1] * 0.55, base[2] * 0.55};
  }
  if (hair > 0.0) {
    // Strands run from the crown down and back.
    const double strand = 1.0 + hair * 0.35 * noise1(seed_ + 7, p.x * 1.3 + p.z * 0.5 + 0.1 * p.y);
    // The base already holds the hair colour, so strands only scale it, by at most 35 percent,
    // fading out with the cover at the hairline.
    return {base[0] * strand, base[1] * strand, base[2] * strand};
  }
  return base;
}

}  // namespace facesynth
