/*
 * Rasterises a placed head mesh into a grey crop in software. Vertices go through the labels'
 * rotation and translation into camera space, gather normals from the triangles around them, and
 * are projected onto a grid with twice the crop's width and height. A depth buffer keeps the
 * nearest surface at each sample, and the reflectance there is looked up from the matching point
 * of the untransformed head, so the features stay fixed to it under any pose. The samples are then
 * averaged, given noise and tone-mapped into bytes.
 */
#include <algorithm>
#include <cmath>

#include "face_common/tests/support/synthetic_face.h"
#include "platform/testing/deterministic_math.h"

namespace facesynth {

namespace {

Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 scale(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 unit(Vec3 a) {
  const double n = std::sqrt(dot(a, a));
  // A zero vector comes back unchanged, which avoids a division by zero for a vertex whose
  // triangle normals sum to nothing.
  return n > 0 ? scale(a, 1.0 / n) : a;
}

// The identity's reflectance at a point of its head at rest: skin, with the
// eyes, brows, lips and hair drawn from the landmarks.
double albedo(const Identity& id, const HeadMesh& head, Vec3 p) {
  const auto& lm = head.landmarks;
  const double skin = 0.299 * id.skin[0] + 0.587 * id.skin[1] + 0.114 * id.skin[2];
  const double hair = 0.299 * id.hair[0] + 0.587 * id.hair[1] + 0.114 * id.hair[2];
  const double iris = 0.299 * id.iris[0] + 0.587 * id.iris[1] + 0.114 * id.iris[2];
  for (int e = 0; e < 2; ++e) {
    const Vec3 a = lm[static_cast<size_t>(e == 0 ? 0 : 3)], b = lm[static_cast<size_t>(e == 0 ? 1 : 2)];
    const Vec3 c = scale(add(a, b), 0.5);
    // The eye is an ellipse scaled by its corner distance: with corners 30 mm apart, half is 15,
    // the opening reaches 6.3 mm up and down, the iris radius is 6.3 mm and the pupil's is 0.4 of
    // that, about 2.5 mm.
    const double half = std::fabs(a.x - b.x) / 2.0;
    const double dx = (p.x - c.x) / half, dy = (p.y - c.y) / (0.42 * half);
    const double r2 = dx * dx + dy * dy;
    if (r2 < 1.0) {
      const double ix = (p.x - c.x) / (0.42 * half), iy = (p.y - c.y) / (0.42 * half);
      const double i2 = ix * ix + iy * iy;
      if (i2 < 0.16) return 0.03;  // pupil
      if (i2 < 1.0) return iris;
      return 0.8;
    }
    // The brow above the eye.
    const double bx = (p.x - c.x) / (1.25 * half), by = (p.y - c.y - 0.75 * half) / (0.18 * half);
    if (bx * bx + by * by < 1.0) return 0.6 * hair + 0.4 * skin * 0.4;
  }
  const Vec3 m = scale(add(lm[5], lm[6]), 0.5);
  const double half_mouth = std::fabs(lm[5].x - lm[6].x) / 2.0;
  // The lips are two half ellipses sharing the corner line, so the upper and lower lip can differ
  // in height.
  const double top = lm[14].y - m.y, bottom = m.y - lm[19].y;
  const double mx = (p.x - m.x) / half_mouth;
  const double my = p.y >= m.y ? (p.y - m.y) / top : (m.y - p.y) / bottom;
  // Since -z points out of the face, the z limit keeps points further back in the head, at the
  // same x and y, from being coloured as lips.
  if (mx * mx + my * my < 1.0 && p.z < m.z + 5.0) return skin * 0.72;
  // Hair starts 45 mm above the eye landmark, or behind a sloping plane: past z = 40 at eye
  // height, but past z = 30 at 50 mm below it.
  if (p.y > lm[1].y + 45.0 || p.z > 40.0 + (p.y - lm[1].y) * 0.2) return hair;
  return skin;
}

}  // namespace

// Only the seed is read from render; pose and camera come from labels, which must have been placed
// for this same head.
GreyImage draw_grey(const Identity& identity, const HeadMesh& head, const RenderParams& render,
                    const FaceLabels& labels) {
  const Camera& cam = labels.camera;
  const auto& R = labels.rotation;
  const Vec3 t = labels.translation;
  // The draws below and the per-pixel noise share this one generator, so adding, removing or
  // reordering a draw changes every later value for the same seed.
  detmath::Rng rng(detmath::mix64(render.seed ^ 0x2C9F14E83B7A5D06ull));
  const double background = rng.uniform(0.05, 0.7);
  const Vec3 light = unit(Vec3{rng.uniform(-0.9, 0.9), rng.uniform(-0.9, 0.4), -1.0});
  const double ambient = rng.uniform(0.2, 0.4), key = rng.uniform(0.5, 0.8);
  const double noise = rng.uniform(0.002, 0.012);

  // Vertices in camera space and their normals.
  const size_t nv = head.vertices.size();
  std::vector<Vec3> cv(nv), cn(nv);
  for (size_t i = 0; i < nv; ++i) {
    const Vec3 p = head.vertices[i];
    cv[i] = {R[0] * p.x + R[1] * p.y + R[2] * p.z + t.x, R[3] * p.x + R[4] * p.y + R[5] * p.z + t.y,
             R[6] * p.x + R[7] * p.y + R[8] * p.z + t.z};
  }
  for (const auto& tri : head.triangles) {
    // The cross product is left unnormalised: its length is twice the triangle's area, so larger
    // triangles weigh more in the vertex normal.
    const Vec3 n = cross(sub(cv[static_cast<size_t>(tri[1])], cv[static_cast<size_t>(tri[0])]),
                         sub(cv[static_cast<size_t>(tri[2])], cv[static_cast<size_t>(tri[0])]));
    for (int k = 0; k < 3; ++k) cn[static_cast<size_t>(tri[static_cast<size_t>(k)])] = add(cn[static_cast<size_t>(tri[static_cast<size_t>(k)])], n);
  }

  // The head is star-shaped about its centre: normals point away from it.
  const Vec3 centre{R[0] * 0.0 + R[1] * 15.0 + R[2] * 30.0 + t.x, R[3] * 0.0 + R[4] * 15.0 + R[5] * 30.0 + t.y,
                    R[6] * 0.0 + R[7] * 15.0 + R[8] * 30.0 + t.z};
  for (size_t i = 0; i < nv; ++i)
    if (dot(cn[i], sub(cv[i], centre)) < 0) cn[i] = scale(cn[i], -1.0);

  // Samples: 2 x 2 a pixel, at +-0.25 about its centre.
  const int sw = 2 * cam.width, sh = 2 * cam.height;
  // The huge starting depth lets the first surface at a sample win, and samples no triangle
  // reaches keep the background value.
  std::vector<double> depth(static_cast<size_t>(sw) * sh, 1e300);
  std::vector<double> value(static_cast<size_t>(sw) * sh, background);
  for (const auto& tri : head.triangles) {
    Vec3 s[3];
    bool behind = false;
    for (int k = 0; k < 3; ++k) {
      const Vec3 c = cv[static_cast<size_t>(tri[static_cast<size_t>(k)])];
      // A triangle with any corner this close to the camera plane or behind it is dropped whole,
      // not clipped, before its projected coordinates are used.
      if (c.z <= 1.0) behind = true;
      // Sample coordinates: image point x sits at sample 2 x + 0.5.
      s[k] = {2.0 * (cam.cx + cam.focal * c.x / c.z) + 0.5, 2.0 * (cam.cy + cam.focal * c.y / c.z) + 0.5, 1.0 / c.z};
    }
    if (behind) continue;
    // Signed area: dividing by it makes the weights positive inside the triangle for either
    // winding, so no triangle is culled by its facing and depth alone decides what shows.
    const double area = (s[1].x - s[0].x) * (s[2].y - s[0].y) - (s[2].x - s[0].x) * (s[1].y - s[0].y);
    if (area == 0.0) continue;
    // Bounds are rounded inwards to whole samples and clamped to the grid: corners spanning 3.2 to
    // 7.9 give 4 to 7. A triangle off the grid gives an empty range.
    const int x0 = std::max(0, static_cast<int>(std::ceil(std::min({s[0].x, s[1].x, s[2].x}))));
    const int x1 = std::min(sw - 1, static_cast<int>(std::floor(std::max({s[0].x, s[1].x, s[2].x}))));
    const int y0 = std::max(0, static_cast<int>(std::ceil(std::min({s[0].y, s[1].y, s[2].y}))));
    const int y1 = std::min(sh - 1, static_cast<int>(std::floor(std::max({s[0].y, s[1].y, s[2].y}))));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double w0 = ((s[1].x - x) * (s[2].y - y) - (s[2].x - x) * (s[1].y - y)) / area;
        const double w1 = ((s[2].x - x) * (s[0].y - y) - (s[0].x - x) * (s[2].y - y)) / area;
        const double w2 = 1.0 - w0 - w1;
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        // 1/z, unlike z, varies linearly across the image, so it is what the screen weights may
        // blend.
        const double inv_z = w0 * s[0].z + w1 * s[1].z + w2 * s[2].z;
        const double z = 1.0 / inv_z;
        const size_t at = static_cast<size_t>(y) * sw + x;
        if (z >= depth[at]) continue;
        depth[at] = z;
        // Perspective-correct weights for the surface's own attributes.
        const double a0 = w0 * s[0].z * z, a1 = w1 * s[1].z * z, a2 = 1.0 - a0 - a1;
        const auto& v0 = head.vertices[static_cast<size_t>(tri[0])];
        const auto& v1 = head.vertices[static_cast<size_t>(tri[1])];
        const auto& v2 = head.vertices[static_cast<size_t>(tri[2])];
        const Vec3 p = add(add(scale(v0, a0), scale(v1, a1)), scale(v2, a2));
        Vec3 n = add(add(scale(cn[static_cast<size_t>(tri[0])], a0), scale(cn[static_cast<size_t>(tri[1])], a1)),
                     scale(cn[static_cast<size_t>(tri[2])], a2));
        n = unit(n);
        // Normals point out of the head; the light travels towards the head.
        const double lambert = std::max(0.0, -dot(n, light));
        value[at] = albedo(identity, head, p) * (ambient + key * lambert);
      }
  }

  GreyImage img;
  img.width = cam.width;
  img.height = cam.height;
  img.pixels.resize(static_cast<size_t>(cam.width) * cam.height);
  for (int y = 0; y < cam.height; ++y)
    for (int x = 0; x < cam.width; ++x) {
      // First of the pixel's four samples: pixel (3, 2) averages columns 6 and 7 of rows 4 and 5.
      const size_t a = static_cast<size_t>(2 * y) * sw + 2 * x;
      double v = (value[a] + value[a + 1] + value[a + sw] + value[a + sw + 1]) / 4.0;
      // Noise is added once per pixel, background included, before the tone curve; it can push a
      // dark value below zero, hence the guard before the square root.
      v += noise * rng.normal();
      v = v <= 0.0 ? 0.0 : std::sqrt(v);  // gamma 2 tone curve
      // Rounds to the nearest level: a linear 0.25 becomes 0.5 after the curve, then 128. The
      // clamp keeps noisy bright values within a byte.
      const double q = detmath::floor(v * 255.0 + 0.5);
      img.pixels[static_cast<size_t>(y) * cam.width + x] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, q)));
    }
  return img;
}

}  // namespace facesynth
