#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "face_common/renderer/synthetic_face.h"
#include "face_common/renderer/synthetic_face_paint.h"
#include "platform/testing/deterministic_math.h"

namespace facesynth {

namespace {

using detmath::pi;

constexpr double kDeg = pi / 180.0;

// The seven points that the pose solver and the verification API read, on the
// mean head.
constexpr double kMeanPoints[7][3] = {
    {45.6, 37.4, -37.42},  {18.93, 38.55, -41.85},  {-18.93, 38.55, -41.85}, {-45.6, 37.4, -37.42},
    {0.0, 10.83, -91.82},  {25.52, -28.98, -72.15}, {-25.52, -28.98, -72.15},
};

// The radial surface is measured from here.
const Vec3 kCentre{0.0, 28.0, 30.0};

Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 scale(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double norm(Vec3 a) { return std::sqrt(dot(a, a)); }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

double sign(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }
double gauss(double d2, double sigma) { return detmath::exp(-d2 / (2.0 * sigma * sigma)); }
// A bump about the mirrored pair of centres (|x|, y, z), so that every field
// stays symmetric about the midline.
double bump(Vec3 p, double cx, double cy, double cz, double sigma) {
  const double dx = std::fabs(p.x) - cx, dy = p.y - cy, dz = p.z - cz;
  return gauss(dx * dx + dy * dy + dz * dz, sigma);
}
double smooth_above(double v, double edge, double width) {
  const double t = (v - edge) / width;
  if (t <= -1.0) return 0.0;
  if (t >= 1.0) return 1.0;
  const double u = 0.5 * (t + 1.0);
  return u * u * (3.0 - 2.0 * u);
}

// Direction of azimuth theta (0 straight out of the face, positive towards
// the face's right) and elevation phi.
Vec3 direction(double theta, double phi) {
  const double c = detmath::cos(phi);
  return {detmath::sin(theta) * c, detmath::sin(phi), -detmath::cos(theta) * c};
}

// The identity's smooth displacement of a point of the mean head. Each field
// is symmetric: x moves oddly, y and z evenly.
Vec3 displacement(const Identity& id, Vec3 p) {
  const auto& c = id.shape;
  const double sx = sign(p.x), ax = std::fabs(p.x);
  Vec3 d;
  d.x += c[0] * 0.04 * p.x;                                          // face width
  d.y += c[1] * 0.035 * (p.y - 10.0);                                // face length
  d.z += c[2] * 0.04 * (p.z - 30.0);                                 // depth
  d.x += c[3] * 0.08 * p.x * (1.0 - smooth_above(p.y, -20.0, 25.0)); // jaw width
  d.y += c[4] * -5.0 * bump(p, 0.0, -75.0, -55.0, 25.0);             // chin length
  d.z += c[5] * -4.0 * bump(p, 0.0, -80.0, -55.0, 22.0);             // chin projection
  d.x += c[6] * 3.5 * sx * bump(p, 55.0, 15.0, -30.0, 20.0);         // cheekbones
  d.z += c[7] * -3.0 * bump(p, 30.0, 52.0, -45.0, 22.0);             // brow ridge
  d.x += c[8] * 1.8 * sx * bump(p, 32.0, 38.0, -40.0, 18.0);         // eye spacing
  d.x += c[9] * 0.08 * sx * (ax - 32.0) * bump(p, 32.0, 38.0, -40.0, 18.0);  // eye size
  d.y += c[10] * 0.06 * (ax - 32.0) * bump(p, 32.0, 38.0, -40.0, 18.0);      // eye tilt
  d.y += c[11] * -3.0 * bump(p, 0.0, 8.0, -88.0, 14.0);              // nose length
  d.z += c[12] * -5.0 * bump(p, 0.0, 10.0, -90.0, 14.0);             // nose projection
  d.x += c[13] * 0.12 * p.x * bump(p, 0.0, 5.0, -80.0, 12.0);        // nose width
  d.x += c[14] * 0.08 * p.x * bump(p, 0.0, -29.0, -72.0, 18.0);      // mouth width
  d.y += c[15] * 0.15 * (p.y + 29.0) * bump(p, 0.0, -29.0, -74.0, 12.0);  // lip thickness
  d.y += c[16] * -3.5 * (1.0 - smooth_above(p.y, 0.0, 20.0));        // eye to mouth
  d.y += c[17] * 4.0 * smooth_above(p.y, 60.0, 30.0);                // forehead height
  d.z += c[18] * -3.0 * bump(p, 0.0, 75.0, -40.0, 30.0);             // forehead slope
  d.x += c[19] * 4.0 * sx * bump(p, 78.0, 20.0, 30.0, 18.0);         // ears
  // The rest: smooth bumps at fixed places over the face, each moving its
  // region in a fixed direction.
  detmath::Rng places(0x5EEDFACEu);
  for (int k = 20; k < kShapeCoefficients; ++k) {
    const double bx = places.uniform(0.0, 60.0), by = places.uniform(-80.0, 80.0);
    const double bz = places.uniform(-80.0, -20.0), sigma = places.uniform(12.0, 30.0);
    const Vec3 dir{places.uniform(-1.0, 1.0), places.uniform(-1.0, 1.0), places.uniform(-1.0, 1.0)};
    const double w = c[k] * 1.5 * bump(p, bx, by, bz, sigma);
    d = add(d, {w * dir.x * sx, w * dir.y, w * dir.z});
  }
  return d;
}

// Age and build scale the head about the model origin: children are smaller,
// infants have lower eyes, a smaller nose and jaw and rounder cheeks.
Vec3 age_and_build(const Identity& id, Vec3 p) {
  Vec3 d;
  const double g = id.gender;
  d.x += g * 0.05 * p.x * (1.0 - smooth_above(p.y, -20.0, 25.0));
  d.z += g * -2.5 * bump(p, 30.0, 52.0, -45.0, 22.0);
  d.z += g * -2.0 * bump(p, 0.0, 10.0, -90.0, 14.0);
  if (id.age < 2.5) {
    const double k = 1.0 - id.age / 2.5;
    d.y += k * -8.0 * (1.0 - smooth_above(p.y, 45.0, 30.0));
    d.z += k * 8.0 * bump(p, 0.0, 10.0, -90.0, 14.0);
    d.x += k * 6.0 * sign(p.x) * bump(p, 50.0, 0.0, -40.0, 22.0);
    d.y += k * 8.0 * bump(p, 0.0, -75.0, -55.0, 25.0);
  }
  p = add(p, d);
  const double size = id.age >= 18.0 ? 1.0 : 0.72 + 0.28 * (id.age / 18.0);
  return scale(p, size);
}

Vec3 shape_point(const Identity& id, Vec3 p) {
  if (id.mean) return p;
  return age_and_build(id, add(p, displacement(id, p)));
}

// The lip points at rest, from the mouth corners: outer upper 12..16 from the
// image's left to its right, outer lower 17..21 back, inner upper 22..24,
// inner lower 25..27 back; the inner edges meet while the mouth is closed.
void lip_points(std::array<Vec3, kLandmarks>* lm) {
  const Vec3 left = (*lm)[5], right = (*lm)[6];
  auto at = [&](double t, double up, double out) {
    const double u = 1.0 - 2.0 * t, w = 1.0 - u * u;
    Vec3 p = add(scale(left, 1.0 - t), scale(right, t));
    p.y += up * w;
    p.z -= out * w;
    return p;
  };
  for (int i = 0; i < 5; ++i) (*lm)[12 + i] = at((i + 1) / 6.0, 9.0, 8.0);
  for (int i = 0; i < 5; ++i) (*lm)[17 + i] = at((5 - i) / 6.0, -10.0, 7.0);
  for (int i = 0; i < 3; ++i) (*lm)[22 + i] = at((i + 1) / 4.0, -0.5, 4.0);
  for (int i = 0; i < 3; ++i) (*lm)[25 + i] = at((3 - i) / 4.0, -0.5, 4.0);
}

// Landmarks through which the head's surface is made to pass.
constexpr int kAnchors[] = {0, 1, 2, 3, 4, 5, 6, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
constexpr int kAnchorCount = sizeof(kAnchors) / sizeof(kAnchors[0]);

}  // namespace

// The head's surface: an ellipsoid about kCentre in radial form, plus bumps
// solved so that it passes exactly through the anchored landmarks.
struct HeadSurface {
  double a = 78, b = 112, c = 100;
  Vec3 dirs[kAnchorCount];
  double sigma[kAnchorCount];
  double amp[kAnchorCount];
  // Squared distances on the unit sphere beyond which a bump is zero, and
  // the most the bumps can move the ellipsoid, for the cheap inside test.
  double cutoff[kAnchorCount];
  double reach = 0;
  // Outward normals of the outline curves' samples and of the landmarks at
  // rest: they do not depend on the camera.
  std::array<std::vector<Vec3>, 5> curve_normals;
  std::array<Vec3, kLandmarks> landmark_normals{};

  // The skull rises higher above the eyes than the jaw falls below them;
  // the jaw reaches down and forwards to the chin and narrows towards it.
  double base(Vec3 d) const {
    const double front = d.z < 0.0 ? -d.z : 0.0;
    const double bb = d.y >= 0.0 ? b * 1.1 : b * (1.0 + 0.5 * front);
    const double cc = d.y >= 0.0 ? c : c * (1.0 - 0.3 * d.y);
    const double aa = d.y >= 0.0 ? a : a * (1.0 - 0.2 * d.y * d.y);
    const double q = (d.x / aa) * (d.x / aa) + (d.y / bb) * (d.y / bb) + (d.z / cc) * (d.z / cc);
    return 1.0 / std::sqrt(q);
  }
  // A bump of compact support, (1 - d^2 / 8 sigma^2)^4: about a Gaussian of
  // spread sigma near its centre, exactly zero beyond 2.83 sigma, so that a
  // point of the surface costs a few products instead of an exponential per
  // bump.
  double kernel(int i, Vec3 d) const {
    const Vec3 e = sub(d, dirs[i]);
    return bump_at(i, dot(e, e));
  }
  double bump_at(int i, double d2) const {
    if (d2 >= cutoff[i]) return 0.0;
    const double u = 1.0 - d2 / cutoff[i], u2 = u * u;
    return u2 * u2;
  }
  double radius(Vec3 d) const {
    double r = base(d);
    for (int i = 0; i < kAnchorCount; ++i) {
      const Vec3 e = sub(d, dirs[i]);
      const double d2 = dot(e, e);
      if (d2 >= cutoff[i]) continue;
      r += amp[i] * bump_at(i, d2);
    }
    return r;
  }
  void set_reach() {
    reach = 0;
    for (int i = 0; i < kAnchorCount; ++i) reach += std::fabs(amp[i]);
  }
  Vec3 point(double theta, double phi) const {
    const Vec3 d = direction(theta, phi);
    return add(kCentre, scale(d, radius(d)));
  }
  bool inside(Vec3 p) const {
    const Vec3 v = sub(p, kCentre);
    const double n = norm(v);
    if (n == 0.0) return true;
    const Vec3 d = scale(v, 1.0 / n);
    // The bumps that reach this direction move the ellipsoid by at most
    // their summed heights.
    double near = 0.0;
    double d2[kAnchorCount];
    for (int i = 0; i < kAnchorCount; ++i) {
      const Vec3 e = sub(d, dirs[i]);
      d2[i] = dot(e, e);
      if (d2[i] < cutoff[i]) near += std::fabs(amp[i]);
    }
    const double b0 = base(d);
    if (n >= b0 + near + 1e-9 * b0) return false;
    // radius(d), from the distances above.
    double r = b0;
    for (int i = 0; i < kAnchorCount; ++i) {
      if (d2[i] >= cutoff[i]) continue;
      r += amp[i] * bump_at(i, d2[i]);
    }
    return n < r;
  }
  // Outward normal at direction d, from the surface's own gradient.
  Vec3 normal(Vec3 d) const {
    // Two tangents of the unit sphere at d.
    Vec3 t1 = std::fabs(d.y) < 0.9 ? cross(d, Vec3{0, 1, 0}) : cross(d, Vec3{1, 0, 0});
    t1 = scale(t1, 1.0 / norm(t1));
    const Vec3 t2 = cross(d, t1);
    constexpr double h = 1e-4;
    auto on = [&](Vec3 e) {
      e = scale(e, 1.0 / norm(e));
      return scale(e, radius(e));
    };
    const Vec3 p1 = sub(on(add(d, scale(t1, h))), on(sub(d, scale(t1, h))));
    const Vec3 p2 = sub(on(add(d, scale(t2, h))), on(sub(d, scale(t2, h))));
    Vec3 n = cross(p1, p2);
    if (dot(n, d) < 0) n = scale(n, -1.0);
    return n;
  }
};

namespace {

using Surface = HeadSurface;

// Solves the anchors' bump heights (Gaussian elimination with partial pivoting).
void solve_bumps(Surface* s, const std::array<Vec3, kLandmarks>& lm) {
  double m[kAnchorCount][kAnchorCount + 1];
  for (int i = 0; i < kAnchorCount; ++i) {
    const Vec3 v = sub(lm[static_cast<size_t>(kAnchors[i])], kCentre);
    s->dirs[i] = scale(v, 1.0 / norm(v));
    s->sigma[i] = kAnchors[i] >= 12 ? 0.06 : 0.09;
    s->cutoff[i] = 8.0 * s->sigma[i] * s->sigma[i];
  }
  for (int j = 0; j < kAnchorCount; ++j) {
    const Vec3 v = sub(lm[static_cast<size_t>(kAnchors[j])], kCentre);
    for (int i = 0; i < kAnchorCount; ++i) m[j][i] = s->kernel(i, s->dirs[j]);
    m[j][kAnchorCount] = norm(v) - s->base(s->dirs[j]);
  }
  for (int col = 0; col < kAnchorCount; ++col) {
    int piv = col;
    for (int r = col + 1; r < kAnchorCount; ++r)
      if (std::fabs(m[r][col]) > std::fabs(m[piv][col])) piv = r;
    for (int k = 0; k <= kAnchorCount; ++k) std::swap(m[col][k], m[piv][k]);
    for (int r = 0; r < kAnchorCount; ++r) {
      if (r == col) continue;
      const double f = m[r][col] / m[col][col];
      for (int k = col; k <= kAnchorCount; ++k) m[r][k] -= f * m[col][k];
    }
  }
  for (int i = 0; i < kAnchorCount; ++i) s->amp[i] = m[i][kAnchorCount] / m[i][i];
  s->set_reach();
}

Vec3 direction_of(Vec3 p) {
  const Vec3 v = sub(p, kCentre);
  return scale(v, 1.0 / norm(v));
}

Surface make_surface(const Identity& id, const std::array<Vec3, kLandmarks>& lm) {
  Surface s;
  const Vec3 axes = sub(shape_point(id, Vec3{78.0, 112.0, 100.0}), shape_point(id, Vec3{0.0, 0.0, 0.0}));
  s.a = std::fabs(axes.x);
  s.b = std::fabs(axes.y);
  s.c = std::fabs(axes.z);
  solve_bumps(&s, lm);
  return s;
}

// The mesh's grid of directions, in degrees: 2.5 degrees a step over the
// face, where the features are, 5 elsewhere.
std::vector<double> grid_angles(double from, double to, double fine_from, double fine_to, bool closed) {
  std::vector<double> a;
  double x = from;
  while (closed ? x < to - 1e-9 : x <= to + 1e-9) {
    a.push_back(x);
    x += (x >= fine_from - 1e-9 && x < fine_to - 1e-9) ? 2.5 : 5.0;
  }
  return a;
}
constexpr int kCurveSamples = 256;

std::vector<Vec3> curve(const Surface& s, double t0, double t1, double p0, double p1) {
  std::vector<Vec3> out;
  out.reserve(kCurveSamples);
  for (int i = 0; i < kCurveSamples; ++i) {
    const double f = static_cast<double>(i) / (kCurveSamples - 1);
    out.push_back(s.point((t0 + (t1 - t0) * f) * kDeg, (p0 + (p1 - p0) * f) * kDeg));
  }
  return out;
}

std::array<Vec3, kLandmarks> rest_landmarks(const Identity& id) {
  std::array<Vec3, kLandmarks> lm{};
  for (int i = 0; i < 7; ++i) lm[static_cast<size_t>(i)] = {kMeanPoints[i][0], kMeanPoints[i][1], kMeanPoints[i][2]};
  lip_points(&lm);
  for (int i = 0; i < kLandmarks; ++i) {
    if (i >= 7 && i < 12) continue;
    lm[static_cast<size_t>(i)] = shape_point(id, lm[static_cast<size_t>(i)]);
  }
  return lm;
}

}  // namespace

namespace {
void vertex_normals(HeadMesh* head);
void lift_hair(const Identity& id, HeadMesh* head);
void add_ears(const Identity& id, const Surface& s, HeadMesh* head);

// Hair stands off the skull, thicker for longer styles, so that the head's
// outline is the hair's and not a bald skull's. Only vertices under hair
// move; the face's, and so every landmark, stay where they are.
void lift_hair(const Identity& id, HeadMesh* head) {
  double thickness = 0.0;
  switch (id.hair_style) {
    case HairStyle::kNone: return;
    case HairStyle::kShort: thickness = 5.0; break;
    case HairStyle::kFringe: thickness = 8.0; break;
    case HairStyle::kMedium: thickness = 11.0; break;
    case HairStyle::kLong: thickness = 13.0; break;
  }
  thickness *= id.hair_volume * (1.0 + 0.8 * id.hair_curl);
  for (size_t i = 0; i < head->neck_first; ++i) {
    const double h = head->hair[i];
    if (h <= 0.0f) continue;
    head->vertices[i] = add(head->vertices[i], scale(head->normals[i], thickness * h * h));
  }
  // Hair that falls down the neck hangs clear of it, level with the skull's
  // hair at its top.
  for (size_t i = head->neck_first; i < head->vertices.size(); ++i) {
    const double h = head->hair[i];
    if (h <= 0.0f) continue;
    if (i >= head->ears_first) {  // hair over the ears lies on them
      head->vertices[i] = add(head->vertices[i], scale(head->normals[i], 0.5 * thickness * h * h));
      continue;
    }
    Vec3 out = head->normals[i];
    out.y = 0.0;
    const double n = norm(out);
    if (n > 0.0) head->vertices[i] = add(head->vertices[i], scale(out, (thickness + 22.0) * h / n));
  }
  const std::vector<Vec3> neck(head->normals.begin() + static_cast<std::ptrdiff_t>(head->neck_first), head->normals.end());
  vertex_normals(head);
  std::copy(neck.begin(), neck.end(), head->normals.begin() + static_cast<std::ptrdiff_t>(head->neck_first));
}

// An ear on each side at the height between the eyes and the nose's base:
// a flat ellipsoid standing off the head by the identity's angle, its hollow
// darker. Wound as the head is.
void add_ears(const Identity& id, const Surface& s, HeadMesh* head) {
  head->ears_first = head->vertices.size();
  constexpr int kAround = 24, kRows = 12;
  const double out = id.ear_out * kDeg;
  const double h = 30.0 * id.ear_size * s.b / 112.0, w = 17.0 * id.ear_size * s.b / 112.0, t = 5.0;
  for (int side = -1; side <= 1; side += 2) {
    const double sgn = side;
    const Vec3 root = s.point(sgn * 98.0 * kDeg, -5.0 * kDeg);
    // Facing out and a little forwards; u runs from its front to its back.
    const Vec3 n{sgn * detmath::cos(out), 0.0, -detmath::sin(out)};
    const Vec3 u{sgn * detmath::sin(out), 0.0, detmath::cos(out)};
    const Vec3 centre = add(add(root, scale(u, 0.6 * w)), scale(n, 0.5 * t));
    const int first = static_cast<int>(head->vertices.size());
    for (int r = 0; r < kRows; ++r) {
      const double phi = (-90.0 + 180.0 * (r + 0.5) / kRows) * kDeg;
      const double cp = detmath::cos(phi), sp = detmath::sin(phi);
      for (int c = 0; c < kAround; ++c) {
        const double theta = (c * 360.0 / kAround) * kDeg;
        const double ct = detmath::cos(theta), st = -sgn * detmath::sin(theta);
        head->vertices.push_back(add(centre, add(add(scale(u, w * cp * ct), Vec3{0.0, h * sp, 0.0}), scale(n, t * cp * st))));
        Vec3 g = add(add(scale(u, cp * ct / w), Vec3{0.0, sp / h, 0.0}), scale(n, cp * st / t));
        head->normals.push_back(scale(g, 1.0 / norm(g)));
      }
    }
    auto v = [first](int r, int c) { return first + r * kAround + (c % kAround); };
    for (int r = 0; r + 1 < kRows; ++r)
      for (int c = 0; c < kAround; ++c) {
        head->triangles.push_back({v(r, c), v(r, c + 1), v(r + 1, c + 1)});
        head->triangles.push_back({v(r, c), v(r + 1, c + 1), v(r + 1, c)});
      }
  }
}

// A neck and the top of the shoulders below the head: rings of elliptic
// section from inside the jaw down past the collar, wound as the head is.
// Without them a head floats in the picture like an egg, which no face
// detector takes for a face. They carry no landmark.
void add_neck(const Surface& s, HeadMesh* head) {
  const double k = s.a / 78.0;
  struct Ring {
    double y, w, d, z;
  };
  std::vector<Ring> rings;
  for (double y = -420.0; y <= -10.0; y += 10.0) {
    // Neck above, widening into the shoulders below a slope.
    const double t = std::min(1.0, std::max(0.0, (-115.0 - y) / 60.0));
    const double ease = t * t * (3.0 - 2.0 * t);
    rings.push_back({y * k, k * (48.0 + 140.0 * ease), k * (46.0 + 52.0 * ease), k * (32.0 + 8.0 * ease)});
  }
  constexpr int kAround = 48;
  const int first = static_cast<int>(head->vertices.size());
  head->neck_first = head->vertices.size();
  for (const Ring& r : rings)
    for (int c = 0; c < kAround; ++c) {
      const double theta = (c * 360.0 / kAround - 180.0) * kDeg;
      head->vertices.push_back({detmath::sin(theta) * r.w, r.y, r.z - detmath::cos(theta) * r.d});
    }
  for (size_t r = 0; r < rings.size(); ++r) {
    // Outwards across the section, tilted up where the shoulders widen.
    const size_t lo = r == 0 ? r : r - 1, hi = r + 1 == rings.size() ? r : r + 1;
    const double dy = rings[hi].y - rings[lo].y;
    const double slope = dy > 0.0 ? (rings[lo].w - rings[hi].w) / dy : 0.0;
    for (int c = 0; c < kAround; ++c) {
      const double theta = (c * 360.0 / kAround - 180.0) * kDeg;
      Vec3 n{detmath::sin(theta) / rings[r].w, 0.0, -detmath::cos(theta) / rings[r].d};
      n = scale(n, 1.0 / norm(n));
      n.y = slope;
      head->normals.push_back(scale(n, 1.0 / norm(n)));
    }
  }
  auto v = [first](int r, int c) { return first + r * kAround + (c % kAround); };
  for (int r = 0; r + 1 < static_cast<int>(rings.size()); ++r)
    for (int c = 0; c < kAround; ++c) {
      head->triangles.push_back({v(r, c), v(r, c + 1), v(r + 1, c + 1)});
      head->triangles.push_back({v(r, c), v(r + 1, c + 1), v(r + 1, c)});
    }
}
}  // namespace

namespace {

// Moves the free vertex nearest (by direction from the centre) to each
// landmark of the face onto it, so that every landmark is a vertex: between
// vertices the mesh cuts chords through the surface, and a picture drawn
// from chords would put a feature a millimetre or more from its label. The
// outline points slide with the view and are left out; the inner lip points
// that meet while the mouth is closed share a vertex.
void snap_to_landmarks(HeadMesh* head) {
  std::vector<bool> used(head->vertices.size(), false);
  for (int i = 0; i < kLandmarks; ++i) {
    if (i >= 7 && i < 12) continue;
    const Vec3 target = head->landmarks[static_cast<size_t>(i)];
    const Vec3 d = direction_of(target);
    size_t best = 0;
    double best_dot = -2.0;
    for (size_t k = 0; k < head->vertices.size(); ++k) {
      if (used[k]) continue;
      const double c = dot(direction_of(head->vertices[k]), d);
      if (c > best_dot) {
        best_dot = c;
        best = k;
      }
    }
    // A landmark at the same place as an earlier one shares its vertex.
    bool shared = false;
    for (int j = 0; j < i; ++j)
      if ((j < 7 || j >= 12) && head->landmarks[static_cast<size_t>(j)].x == target.x &&
          head->landmarks[static_cast<size_t>(j)].y == target.y && head->landmarks[static_cast<size_t>(j)].z == target.z)
        shared = true;
    if (shared) continue;
    head->vertices[best] = target;
    used[best] = true;
  }
}

}  // namespace

HeadMesh build_head(const Identity& identity) {
  HeadMesh head;
  head.landmarks = rest_landmarks(identity);
  auto surface = std::make_shared<HeadSurface>(make_surface(identity, head.landmarks));
  head.surface = surface;
  const Surface& s = *surface;
  // Rows of constant elevation, from the chin's pole to the crown's.
  const std::vector<double> around = grid_angles(-180.0, 180.0, -60.0, 60.0, true);
  std::vector<double> rows = grid_angles(-90.0, 90.0, -60.0, 30.0, false);
  rows = std::vector<double>(rows.begin() + 1, rows.end() - 1);  // the poles are single vertices
  const int columns = static_cast<int>(around.size()), nrows = static_cast<int>(rows.size());
  head.vertices.push_back(s.point(0.0, -pi / 2));
  for (double phi : rows)
    for (double theta : around) head.vertices.push_back(s.point(theta * kDeg, phi * kDeg));
  head.vertices.push_back(s.point(0.0, pi / 2));
  snap_to_landmarks(&head);
  const int top = static_cast<int>(head.vertices.size()) - 1;
  auto v = [columns](int r, int c) { return 1 + r * columns + (c % columns); };
  for (int c = 0; c < columns; ++c) head.triangles.push_back({0, v(0, c + 1), v(0, c)});
  for (int r = 0; r + 1 < nrows; ++r)
    for (int c = 0; c < columns; ++c) {
      head.triangles.push_back({v(r, c), v(r, c + 1), v(r + 1, c + 1)});
      head.triangles.push_back({v(r, c), v(r + 1, c + 1), v(r + 1, c)});
    }
  for (int c = 0; c < columns; ++c) head.triangles.push_back({top, v(nrows - 1, c), v(nrows - 1, c + 1)});
  // Outline curves: temples and jaw from the front towards each side, the
  // chin down the midline.
  head.outline_curves[0] = curve(s, 20.0, 110.0, 20.0, 20.0);
  head.outline_curves[1] = curve(s, 15.0, 110.0, -45.0, -45.0);
  head.outline_curves[2] = curve(s, 0.0, 0.0, -42.0, -89.0);
  head.outline_curves[3] = curve(s, -15.0, -110.0, -45.0, -45.0);
  head.outline_curves[4] = curve(s, -20.0, -110.0, 20.0, 20.0);
  for (size_t k = 0; k < head.outline_curves.size(); ++k)
    for (const Vec3& p : head.outline_curves[k]) surface->curve_normals[k].push_back(s.normal(direction_of(p)));
  for (size_t i = 0; i < kLandmarks; ++i) surface->landmark_normals[i] = s.normal(direction_of(head.landmarks[i]));
  vertex_normals(&head);
  add_neck(s, &head);
  add_ears(identity, s, &head);
  paint_head(identity, &head);
  lift_hair(identity, &head);
  return head;
}

namespace {

// Area-weighted normals of the triangles about each vertex, turned outwards:
// the head is star-shaped about its centre.
void vertex_normals(HeadMesh* head) {
  head->normals.assign(head->vertices.size(), Vec3{});
  for (const auto& tri : head->triangles) {
    const Vec3 a = head->vertices[static_cast<size_t>(tri[0])];
    const Vec3 n = cross(sub(head->vertices[static_cast<size_t>(tri[1])], a), sub(head->vertices[static_cast<size_t>(tri[2])], a));
    for (int k = 0; k < 3; ++k) {
      Vec3& m = head->normals[static_cast<size_t>(tri[static_cast<size_t>(k)])];
      m = add(m, n);
    }
  }
  for (size_t i = 0; i < head->normals.size(); ++i) {
    Vec3& n = head->normals[i];
    if (dot(n, sub(head->vertices[i], kCentre)) < 0) n = scale(n, -1.0);
    const double l = norm(n);
    if (l > 0) n = scale(n, 1.0 / l);
  }
}

}  // namespace

std::array<double, 9> pose_rotation(const Pose& pose) {
  const double y = -pose.yaw * kDeg, p = -pose.pitch * kDeg, r = pose.roll * kDeg;
  const double cy = detmath::cos(y), sy = detmath::sin(y);
  const double cp = detmath::cos(p), sp = detmath::sin(p);
  const double cr = detmath::cos(r), sr = detmath::sin(r);
  // Rz(r) Ry(y) Rx(p), then the model's x and y flipped into the camera's.
  const double m[9] = {cr * cy, cr * sy * sp - sr * cp, cr * sy * cp + sr * sp,
                       sr * cy, sr * sy * sp + cr * cp, sr * sy * cp - cr * sp,
                       -sy,     cy * sp,                cy * cp};
  return {-m[0], -m[1], m[2], -m[3], -m[4], m[5], -m[6], -m[7], m[8]};
}

RenderParams make_render(uint64_t seed, Variation variation) {
  RenderParams r;
  r.seed = seed;
  detmath::Rng rng(detmath::mix64(seed ^ 0x7A3C5E9B1F2D4C68ull));
  const bool mild = variation == Variation::kMild;
  r.pose.yaw = rng.uniform(-1.0, 1.0) * (mild ? 15.0 : 90.0);
  r.pose.pitch = rng.uniform(-1.0, 1.0) * (mild ? 15.0 : 30.0);
  r.pose.roll = rng.uniform(-1.0, 1.0) * (mild ? 10.0 : 30.0);
  r.fov = rng.uniform(50.0, 80.0);
  r.variation = variation;
  // Drawn after the pose and camera, so that those stay what they were.
  Expression& e = r.expression;
  if (rng.uniform() < 0.4) e.smile = rng.uniform(0.0, mild ? 0.3 : 1.0);
  const double closed = rng.uniform(), open = rng.uniform();
  if (!mild && closed < 0.1) e.eyes_closed = rng.uniform(0.3, 1.0);
  if (!mild && open < 0.15) e.mouth_open = rng.uniform(0.1, 1.0);
  const double glasses = rng.uniform(), occluder = rng.uniform();
  if (!mild && glasses < 0.15) r.glasses = glasses < 0.1 ? Glasses::kClear : Glasses::kDark;
  if (!mild && occluder < 0.15) r.occluder = static_cast<Occluder>(1 + rng.below(4));
  // From arm's length to a few metres, evenly over the logarithm.
  r.frame_share = mild ? 0.3 * detmath::exp(-rng.uniform(0.0, 1.3)) : 0.5 * detmath::exp(-rng.uniform(0.0, 2.1));
  return r;
}

namespace {

Vec3 to_camera(const std::array<double, 9>& R, Vec3 t, Vec3 p) {
  return {R[0] * p.x + R[1] * p.y + R[2] * p.z + t.x, R[3] * p.x + R[4] * p.y + R[5] * p.z + t.y,
          R[6] * p.x + R[7] * p.y + R[8] * p.z + t.z};
}

// The camera's centre in model space.
Vec3 camera_in_model(const std::array<double, 9>& R, Vec3 t) {
  return {-(R[0] * t.x + R[3] * t.y + R[6] * t.z), -(R[1] * t.x + R[4] * t.y + R[7] * t.z),
          -(R[2] * t.x + R[5] * t.y + R[8] * t.z)};
}

// Whether the head lies between a point on its surface and the camera: the
// surface faces away there (not asked of silhouette points, which lie on the
// turn by definition), or the ray towards the camera passes inside it.
bool self_hidden(const Surface& s, Vec3 p, Vec3 normal, Vec3 eye, bool on_silhouette) {
  const Vec3 to_eye = sub(eye, p);
  if (!on_silhouette && dot(normal, to_eye) <= 0.0) return true;
  const double len = norm(to_eye);
  const Vec3 step = scale(to_eye, 1.0 / len);
  // The head lies inside a sphere about its centre; a ray that has left it
  // moving outwards never meets the head again.
  const double bound = std::max(s.a, std::max(1.5 * s.b, 1.3 * s.c)) + s.reach;
  for (double a = 2.0; a < 260.0 && a < len; a += 1.0) {
    const Vec3 q = add(p, scale(step, a));
    const Vec3 v = sub(q, kCentre);
    if (dot(v, step) > 0.0 && dot(v, v) > bound * bound) return false;
    if (s.inside(q)) return true;
  }
  return false;
}

// The point of an outline curve where the surface turns away from the camera,
// or the curve's end when it never does.
Vec3 silhouette(const std::vector<Vec3>& c, const std::vector<Vec3>& normals, Vec3 eye) {
  auto facing = [&](size_t i) { return dot(normals[i], sub(eye, c[i])); };
  double prev = facing(0);
  for (size_t i = 1; i < c.size(); ++i) {
    const double f = facing(i);
    if (prev > 0.0 && f <= 0.0) {
      const double w = prev / (prev - f);
      return add(scale(c[i - 1], 1.0 - w), scale(c[i], w));
    }
    prev = f;
  }
  return c.back();
}

}  // namespace

Camera make_camera(int width, int height, double fov) {
  Camera cam;
  cam.width = width;
  cam.height = height;
  cam.cx = (width - 1) / 2.0;
  cam.cy = (height - 1) / 2.0;
  const double half_fov = fov * kDeg / 2.0;
  cam.focal = (width / 2.0) * detmath::cos(half_fov) / detmath::sin(half_fov);
  return cam;
}

FaceLabels place_in_crop(const HeadMesh& head, const RenderParams& render, int size) {
  Camera cam = make_camera(size, size, render.fov);
  // The focal length of the whole frame, in the crop's pixels.
  cam.focal *= 0.5 / render.frame_share;
  return place_on_camera(head, render, cam, cam.cx, cam.cy, size / 2.0);
}

FaceLabels place_on_camera(const HeadMesh& head, const Pose& pose, const Camera& camera, double box_x_centre,
                           double box_y_centre, double box_side) {
  RenderParams r;
  r.pose = pose;
  return place_on_camera(head, r, camera, box_x_centre, box_y_centre, box_side);
}

namespace {

// The point of the head's surface with the given x and y nearest the front:
// where a point moved in the paint's plane lies on the surface.
Vec3 onto_surface(const Surface& s, Vec3 p) {
  double front = p.z - 40.0, back = p.z + 40.0;  // outside, inside
  for (int i = 0; i < 60; ++i) {
    const double mid = (front + back) / 2.0;
    if (s.inside(Vec3{p.x, p.y, mid})) back = mid; else front = mid;
  }
  return {p.x, p.y, (front + back) / 2.0};
}

}  // namespace

FaceLabels place_on_camera(const HeadMesh& head, const RenderParams& render, const Camera& camera,
                           double box_x_centre, double box_y_centre, double box_side) {
  const Pose& pose = render.pose;
  FaceLabels out;
  out.seed = render.seed;
  out.expression = render.expression;
  out.glasses = render.glasses;
  out.occluder = render.occluder;
  out.pose = pose;
  out.rotation = pose_rotation(pose);
  const auto& R = out.rotation;
  out.camera = camera;
  const Camera& cam = out.camera;

  // The face box: from the eye and mouth centres along the head's up axis.
  const auto& lm = head.landmarks;
  const Vec3 eye = scale(add(add(lm[0], lm[1]), add(lm[2], lm[3])), 0.25);
  const Vec3 mouth = scale(add(lm[5], lm[6]), 0.5);
  const double side3d = (eye.y - mouth.y) / 0.475;
  const Vec3 centre{eye.x, eye.y - 0.3 * side3d, eye.z};
  // At the depth that gives the box its side, its centre on the asked point.
  const double z = cam.focal * side3d / box_side;
  const Vec3 rc = to_camera(R, Vec3{}, centre);
  const double x = (box_x_centre - cam.cx) * z / cam.focal, y = (box_y_centre - cam.cy) * z / cam.focal;
  out.translation = {x - rc.x, y - rc.y, z - rc.z};
  out.box_side = cam.focal * side3d / z;
  out.box_x = box_x_centre - out.box_side / 2.0;
  out.box_y = box_y_centre - out.box_side / 2.0;

  const Surface& surface = *head.surface;
  const Vec3 eye_m = camera_in_model(R, out.translation);
  std::array<Vec3, kLandmarks> pts = lm;
  std::array<Vec3, kLandmarks> normals = surface.landmark_normals;
  // Parted lips: the lower lip's points move down with it, on the surface.
  const double gap = lip_gap(render.expression);
  if (gap > 0.0) {
    const MouthFrame m = mouth_frame(head);
    for (int i : {17, 18, 19, 20, 21, 25, 26, 27}) {
      Vec3& p = pts[static_cast<size_t>(i)];
      p = onto_surface(surface, Vec3{p.x, p.y - m.gap_at(p.x, gap), p.z});
      normals[static_cast<size_t>(i)] = surface.normal(direction_of(p));
    }
  }
  const Expression& ex = render.expression;
  const bool moving = ex.smile > 0.0;
  for (size_t k = 0; k < 5; ++k) {
    if (!moving) {
      pts[7 + k] = silhouette(head.outline_curves[k], surface.curve_normals[k], eye_m);
      continue;
    }
    std::vector<Vec3> curve = head.outline_curves[k];
    for (Vec3& p : curve) p = add(p, expression_offset(head, ex, p));
    pts[7 + k] = silhouette(curve, surface.curve_normals[k], eye_m);
  }
  out.rest_points = pts;
  for (int i = 0; i < kLandmarks; ++i) {
    if (moving && (i < 7 || i >= 12)) {
      Vec3& p = pts[static_cast<size_t>(i)];
      p = add(p, expression_offset(head, ex, p));
    }
  }
  for (int i = 0; i < kLandmarks; ++i) {
    const Vec3 c = to_camera(R, out.translation, pts[static_cast<size_t>(i)]);
    const double u = cam.cx + cam.focal * c.x / c.z;
    const double v = cam.cy + cam.focal * c.y / c.z;
    out.points[static_cast<size_t>(2 * i)] = u;
    out.points[static_cast<size_t>(2 * i + 1)] = v;
    int vis = kVisible;
    if (c.z <= 0.0 || u < -0.5 || v < -0.5 || u > cam.width - 0.5 || v > cam.height - 0.5) {
      vis = kOutside;
    } else if (i < 22 && self_hidden(surface, out.rest_points[static_cast<size_t>(i)], normals[static_cast<size_t>(i)], eye_m,
                                     i >= 7 && i < 12)) {
      vis = kSelfHidden;
    }
    if (vis == kVisible && occluder_covers(head, render.glasses, render.occluder, render.seed,
                                           out.rest_points[static_cast<size_t>(i)]))
      vis = kCovered;
    out.visibility[static_cast<size_t>(i)] = vis;
  }
  // The inner lip points lie between the lips: they are seen as the outer
  // point in front of them is.
  constexpr int kInnerFront[6] = {13, 14, 15, 20, 19, 18};
  for (int k = 0; k < 6; ++k) {
    int& vis = out.visibility[static_cast<size_t>(22 + k)];
    if (vis == kVisible) vis = out.visibility[static_cast<size_t>(kInnerFront[k])];
  }

  return out;
}

}  // namespace facesynth
