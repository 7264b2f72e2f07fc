#include "face_common/renderer/synthetic_face_paint.h"

#include <algorithm>
#include <cmath>

#include "platform/testing/deterministic_math.h"

namespace facesynth {

namespace {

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
  // Below 2^53: exact through a signed conversion, which the machine does in
  // one step.
  return static_cast<double>(static_cast<int64_t>(h >> 11)) * 0x1.0p-52 - 1.0;
}

}  // namespace

// Smooth value noise in [-1, 1] over a lattice of unit spacing. Neighbouring
// samples of a large face fall in one cell of the lattice: the cell's corner
// values are kept for the next call.
double value_noise(uint64_t seed, double x, double y, double z, NoiseCell* cell) {
  const double fx = detmath::floor(x), fy = detmath::floor(y), fz = detmath::floor(z);
  const int64_t ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy), iz = static_cast<int64_t>(fz);
  if (!cell->valid || cell->seed != seed || cell->i != ix || cell->j != iy || cell->k != iz) {
    // A step to a neighbouring cell shares four corners with the last one:
    // those lattice values are taken from it rather than hashed again.
    const bool same_seed = cell->valid && cell->seed == seed;
    double corner[8];
    for (int c = 0; c < 8; ++c) {
      const int64_t ci = ix + (c & 1), cj = iy + ((c >> 1) & 1), ck = iz + (c >> 2);
      const int64_t oi = ci - cell->i, oj = cj - cell->j, ok = ck - cell->k;
      if (same_seed && oi >= 0 && oi <= 1 && oj >= 0 && oj <= 1 && ok >= 0 && ok <= 1)
        corner[c] = cell->corner[oi | oj << 1 | ok << 2];
      else
        corner[c] = lattice(seed, ci, cj, ck);
    }
    for (int c = 0; c < 8; ++c) cell->corner[c] = corner[c];
    cell->valid = true;
    cell->seed = seed;
    cell->i = ix;
    cell->j = iy;
    cell->k = iz;
  }
  auto fade = [](double t) { return t * t * (3.0 - 2.0 * t); };
  const double u = fade(x - fx), v = fade(y - fy), w = fade(z - fz);
  // Corner c = dx + 2 dy + 4 dz weighs (dx ? u : 1 - u) (dy ? v : 1 - v)
  // (dz ? w : 1 - w), the weights summed in the corners' order.
  const double iu = 1.0 - u, iv = 1.0 - v, iw = 1.0 - w;
  const double* k = cell->corner;
  double s = 0.0;
  s += iu * iv * iw * k[0];
  s += u * iv * iw * k[1];
  s += iu * v * iw * k[2];
  s += u * v * iw * k[3];
  s += iu * iv * w * k[4];
  s += u * iv * w * k[5];
  s += iu * v * w * k[6];
  s += u * v * w * k[7];
  return s;
}

namespace {

double value_noise(uint64_t seed, double x, double y, double z) {
  NoiseCell cell;
  return value_noise(seed, x, y, z, &cell);
}

double noise1(uint64_t seed, double t) {
  NoiseCell1 cell;
  return noise1(seed, t, &cell);
}

}  // namespace

// The same with the lattice values at the ends of its last interval kept
// (and one of them reused when the next call falls in a neighbouring one).
double noise1(uint64_t seed, double t, NoiseCell1* cell) {
  const double f = detmath::floor(t);
  const int64_t i = static_cast<int64_t>(f);
  const double u = t - f, w = u * u * (3.0 - 2.0 * u);
  if (!cell->valid || cell->seed != seed || cell->i != i) {
    const bool same_seed = cell->valid && cell->seed == seed;
    double at0, at1;
    if (same_seed && cell->i == i + 1) {
      at1 = cell->at0;
      at0 = lattice(seed, i, 0, 0);
    } else if (same_seed && cell->i == i - 1) {
      at0 = cell->at1;
      at1 = lattice(seed, i + 1, 0, 0);
    } else {
      at0 = lattice(seed, i, 0, 0);
      at1 = lattice(seed, i + 1, 0, 0);
    }
    cell->valid = true;
    cell->seed = seed;
    cell->i = i;
    cell->at0 = at0;
    cell->at1 = at1;
  }
  return cell->at0 * (1.0 - w) + cell->at1 * w;
}

namespace {

double saw(double t) {
  const double f = t - detmath::floor(t);
  return 1.0 - std::fabs(2.0 * f - 1.0);
}

// Where the hair grows on a head at rest (0 .. 1), by style: the hairline
// above the forehead falls towards the back of the head down to the nape.
double hair_cover(const Identity& id, const HeadMesh& head, Vec3 p) {
  if (id.hair_style == HairStyle::kNone) return 0.0;
  const double brow = head.landmarks[1].y;
  // A forehead as tall as the nose is long.
  double line = brow + 55.0 + id.hairline;
  if (id.hair_style == HairStyle::kFringe) {
    // A fringe cut straight, rounded or in points, by person.
    // Mostly on or above the brows.
    line = brow + 26.0 + 0.4 * id.hairline + id.fringe_curve * p.x * p.x / 400.0 +
           id.fringe_points * (saw(p.x / 9.0) - 0.5);
  }
  // Parted to one side: the line runs higher on the parting's side.
  line += id.parting * p.x;
  line -= 0.35 * std::max(0.0, p.z + 40.0) + 1.2 * std::max(0.0, p.z - 30.0);
  // Down the temples to the sideburns in front of the ears.
  line -= 40.0 * smooth(std::fabs(p.x), 56.0, 8.0) * smooth(p.z, -25.0, 10.0);
  double cover = smooth(p.y, line, 3.0);
  // Longer styles fall past the ears at the sides and the back.
  if (id.hair_style == HairStyle::kMedium || id.hair_style == HairStyle::kLong) {
    const double bottom = id.hair_style == HairStyle::kLong ? -90.0 : -35.0;
    const double side = smooth(std::fabs(p.x), 62.0, 6.0) * smooth(p.z, -5.0, 6.0) * smooth(p.y, bottom, 6.0);
    cover = std::max(cover, side);
  }
  return cover;
}

}  // namespace

// Long and medium hair fall behind and beside the neck to the shoulders or
// the nape.
double hair_down_neck(const Identity& id, const HeadMesh& head, Vec3 p) {
  if (id.hair_style != HairStyle::kMedium && id.hair_style != HairStyle::kLong) return 0.0;
  const double scale = std::fabs(head.landmarks[0].x - head.landmarks[3].x) / 91.2;
  const double bottom = (id.hair_style == HairStyle::kLong ? -190.0 : -100.0) * scale;
  return smooth(p.z, 22.0 * scale, 10.0 * scale) * smooth(p.y, bottom, 10.0 * scale);
}

void paint_head(const Identity& id, HeadMesh* head) {
  const size_t n = head->vertices.size();
  head->albedo.resize(n);
  head->hair.resize(n);
  const uint64_t seed = detmath::mix64(id.seed ^ 0x6B1F3E5A7C9D2B48ull);
  for (size_t i = 0; i < n; ++i) {
    const Vec3 p = head->vertices[i];
    // Blotches at two scales and redder cheeks.
    const double blotch = id.blotches * (0.07 * value_noise(seed, p.x / 14.0, p.y / 14.0, p.z / 14.0) +
                                         0.03 * value_noise(seed + 1, p.x / 4.0, p.y / 4.0, p.z / 4.0));
    const bool neck = i >= head->neck_first && i < head->ears_first;
    // The underside of the jaw and chin sees little of the room's light.
    const Vec3 n = head->normals[i];
    const double under = p.y < head->landmarks[5].y ? smooth(-n.y, 0.6, 0.3) : 0.0;
    const double dx = std::fabs(p.x) - 42.0, dy = p.y + 2.0, dz = p.z + 62.0;
    const double cheek = 0.5 * detmath::exp(-(dx * dx + dy * dy + dz * dz) / 500.0);
    std::array<double, 3> skin;
    for (int c = 0; c < 3; ++c) skin[static_cast<size_t>(c)] = id.skin[static_cast<size_t>(c)] * (1.0 + blotch);
    skin[1] *= 1.0 - 0.12 * cheek;
    skin[2] *= 1.0 - 0.12 * cheek;
    for (double& c : skin) c *= 1.0 - 0.45 * under;
    // The neck lies in the shadow of the jaw.
    if (neck) {
      const double shadow = 1.0 - smooth(p.y, head->landmarks[5].y - 60.0, 25.0);
      for (double& c : skin) c *= 1.0 - 0.4 * shadow;
    }
    const double h = neck ? hair_down_neck(id, *head, p) : hair_cover(id, *head, p);
    head->hair[i] = static_cast<float>(h);
    for (int c = 0; c < 3; ++c)
      head->albedo[i][static_cast<size_t>(c)] =
          static_cast<float>(skin[static_cast<size_t>(c)] * (1.0 - h) + id.hair[static_cast<size_t>(c)] * h);
  }
}

namespace {

// A bump of compact support: 1 at its centre, 0 from r on.
double kbump(double d2, double r) {
  const double r2 = r * r;
  // Most points lie well outside: no division for them.
  if (d2 > r2 * 1.000001) return 0.0;
  const double q = d2 / r2;
  if (q >= 1.0) return 0.0;
  const double u = 1.0 - q, u2 = u * u;
  return u2 * u2;
}

double sign(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }

Vec3 eye_centre(const HeadMesh& head, int e) {
  const Vec3 a = head.landmarks[e == 0 ? 0 : 3], b = head.landmarks[e == 0 ? 1 : 2];
  return {(a.x + b.x) / 2.0, (a.y + b.y) / 2.0, (a.z + b.z) / 2.0};
}

double eye_half(const HeadMesh& head, int e) {
  return std::fabs(head.landmarks[e == 0 ? 0 : 3].x - head.landmarks[e == 0 ? 1 : 2].x) / 2.0;
}

// A lens about each eye, in units of the eye's half width.
double lens(const HeadMesh& head, int e, Vec3 p) {
  const Vec3 c = eye_centre(head, e);
  const double h = eye_half(head, e);
  if (p.z > c.z + 15.0) return 1e9;
  const double x = (p.x - c.x) / (1.55 * h), y = (p.y - c.y - 0.1 * h) / (1.15 * h);
  return x * x + y * y;
}

double triangle_wave(double t) {
  const double f = t - detmath::floor(t);
  return 1.0 - std::fabs(2.0 * f - 1.0);
}

}  // namespace

Vec3 expression_offset(const HeadMesh& head, const Expression& e, Vec3 p) {
  if (e.smile <= 0.0) return {};
  const Vec3 corner = head.landmarks[5];
  const double ax = std::fabs(p.x);
  const double dx = ax - std::fabs(corner.x), dy = p.y - corner.y, dz = p.z - corner.z;
  const double w = kbump(dx * dx + dy * dy + dz * dz, 22.0);
  const double cx = ax - 42.0, cy = p.y - (corner.y + 27.0), cz = p.z - (corner.z + 12.0);
  const double k = kbump(cx * cx + cy * cy + cz * cz, 25.0);
  return {sign(p.x) * 4.0 * e.smile * w, e.smile * (4.0 * w + 2.0 * k), 0.0};
}

double lip_gap(const Expression& e) {
  return std::max(12.0 * e.mouth_open, e.smile > 0.5 ? 8.0 * (e.smile - 0.5) : 0.0);
}

MouthFrame mouth_frame(const HeadMesh& head) {
  const auto& lm = head.landmarks;
  return {(lm[5].x + lm[6].x) / 2.0, (lm[5].y + lm[6].y) / 2.0, (lm[5].z + lm[6].z) / 2.0,
          std::fabs(lm[5].x - lm[6].x) / 2.0};
}

double MouthFrame::line(double px) const {
  const double u = (px - x) / half;
  return y - 0.5 * std::max(0.0, 1.0 - u * u);
}

double MouthFrame::gap_at(double px, double gap) const {
  const double u = (px - x) / half;
  return gap * std::max(0.0, 1.0 - u * u);
}

bool occluder_covers(const HeadMesh& head, Glasses glasses, Occluder occluder, uint64_t render_seed, Vec3 p) {
  // Asked of every sample: most faces have nothing over them.
  if (glasses != Glasses::kDark && occluder == Occluder::kNone) return false;
  const auto& lm = head.landmarks;
  const double eye_y = (lm[0].y + lm[1].y + lm[2].y + lm[3].y) / 4.0;
  if (glasses == Glasses::kDark && (lens(head, 0, p) < 1.0 || lens(head, 1, p) < 1.0)) return true;
  const MouthFrame m = mouth_frame(head);
  switch (occluder) {
    case Occluder::kNone:
      return false;
    case Occluder::kMask:
      return p.y < lm[4].y + 8.0 && p.y > m.y - 55.0 && p.z < m.z + 45.0 && std::fabs(p.x) < 70.0;
    case Occluder::kHat:
      return p.y > eye_y + 38.0;
    case Occluder::kFringe:
      return p.z < -10.0 && p.y > eye_y - 6.0 - 3.0 * triangle_wave(p.x / 7.0);
    case Occluder::kHand: {
      const double side = (render_seed & 1) ? 1.0 : -1.0;
      const double x = (p.x - side * 35.0) / 38.0, y = (p.y - m.y - 5.0) / 28.0;
      return p.z < m.z + 40.0 && x * x + y * y < 1.0;
    }
  }
  return false;
}

SurfaceDetail::SurfaceDetail(const Identity& id, const HeadMesh& head, const FaceLabels& labels, uint64_t render_seed)
    : id_(&id),
      head_(&head),
      mouth_(mouth_frame(head)),
      expression_(labels.expression),
      glasses_(labels.glasses),
      occluder_(labels.occluder),
      render_seed_(render_seed) {
  const auto& lm = head.landmarks;
  for (int e = 0; e < 2; ++e) {
    const Vec3 c = eye_centre(head, e);
    eyes_[e] = {c.x, c.y, c.z, eye_half(head, e)};
  }
  lip_top_ = lm[14].y - mouth_.line(lm[14].x);
  lip_bottom_ = mouth_.line(lm[19].x) - lm[19].y;
  gap_ = lip_gap(expression_);
  iris_ = id.iris;
  hair_ = id.hair;
  skin_ = id.skin;
  seed_ = detmath::mix64(id.seed ^ 0x3D5E7F9A1B2C4D6Eull);
  tip_ = lm[4];
  nose_scale_ = std::fabs(lm[1].x - lm[2].x) / 37.86 * id.nose_width;
  if (!id.mean) {
    // Moles belong to the person: drawn from the identity, not the render.
    detmath::Rng marks(detmath::mix64(id.seed ^ 0x5A2E7C91B3D4F608ull));
    const uint64_t draw = marks.below(8);
    mole_count_ = draw < 3 ? 0 : static_cast<int>(draw - 2);
    for (int i = 0; i < mole_count_; ++i)
      moles_[i] = {marks.uniform(-62.0, 62.0), marks.uniform(-75.0, 70.0), marks.uniform(0.7, 1.9)};
  }
  detmath::Rng rng(detmath::mix64(render_seed ^ 0x4E6F8A0B2C3D5E7Full));
  const double v = rng.uniform(0.05, 0.85);
  occluder_colour_ = {v * rng.uniform(0.6, 1.4), v, v * rng.uniform(0.6, 1.4)};
  const double f = rng.uniform(0.02, 0.4);
  frame_colour_ = {f * rng.uniform(0.7, 1.3), f, f * rng.uniform(0.7, 1.3)};
  const double cloth = rng.uniform(0.02, 0.7);
  clothes_colour_ = {cloth * rng.uniform(0.5, 1.5), cloth * rng.uniform(0.7, 1.3), cloth * rng.uniform(0.5, 1.5)};
  stripes_ = rng.uniform() < 0.3 ? rng.uniform(4.0, 15.0) : 0.0;
  scale_ = eyes_[0].half / 13.335;
  footprint_ = labels.camera.focal > 0.0 ? labels.translation.z / labels.camera.focal : 0.0;
}

std::array<double, 3> SurfaceDetail::eye(const Eye& e, double dx, double dy, const std::array<double, 3>& base,
                                         int* part) const {
  const double ex = dx / e.half, ey = dy / (0.42 * e.half);
  // The upper lid comes down from the top of the eye as it closes.
  const double lid = 1.0 - 2.0 * expression_.eyes_closed;
  if (ey > lid) {
    *part = kPartSkin;
    if (ey - lid < 0.2) return {0.03, 0.025, 0.02};  // lashes along the lid's edge
    return {base[0] * 0.9, base[1] * 0.85, base[2] * 0.85};
  }
  *part = kPartEye;
  const double rim = ex * ex + ey * ey;
  if (rim > 0.6 && ey > -0.3) return {0.025, 0.02, 0.018};  // lashes along the upper lid
  const double ix = dx / (0.42 * e.half), iy = dy / (0.42 * e.half);
  const double i2 = ix * ix + iy * iy;
  const double cx = ix + 0.35, cy = iy - 0.35;
  if (cx * cx + cy * cy < 0.015) return {1.6, 1.6, 1.6};  // catch light
  if (i2 < 0.16) return {0.02, 0.02, 0.02};             // pupil
  // The upper lid and its lashes shade the top of the eye.
  const double lid_shade = 1.0 - 0.55 * smooth(ey, 0.3, 0.4);
  if (i2 < 1.0) {
    const double k = (1.15 - 0.5 * i2 - (i2 > 0.8 ? 0.5 : 0.0)) * lid_shade;  // a darker ring at the rim
    return {iris_[0] * k, iris_[1] * k, iris_[2] * k};
  }
  // The white is greyer towards the corners.
  // The lower lid's rim and lashes darken its edge.
  const double w = (0.45 - 0.15 * ex * ex) * lid_shade * (rim > 0.8 ? 0.6 : 1.0);
  return {w, w * 0.95, w * 0.9};
}

void SurfaceDetail::around_eye(const Eye& e, double dx, double dy, std::array<double, 3>* base) const {
  const Identity& id = *id_;
  // v runs from the inner corner (-1) to the outer (+1); t is height in eye
  // half widths.
  const double out = e.cx > 0.0 ? 1.0 : -1.0;
  const double v = dx * out / e.half, t = dy / e.half;
  double shade = 1.0;
  // The socket under the brow ridge, deepest towards the nose.
  const double sx = (v + 0.2) / 1.7, sy = (t - 0.2) / 1.15;
  shade *= 1.0 - 0.65 * kbump(sx * sx + sy * sy, 1.0);
  // The fold of the upper lid, and the shadow under the eye, heavier with age.
  if (std::fabs(v) < 1.1) {
    const double along = std::max(0.0, 1.0 - v * v / 1.21);
    const double crease = (t - (0.6 + 0.12 * along)) / 0.1;
    shade *= 1.0 - 0.35 * along * kbump(crease * crease, 1.0);
    const double under = (t + 0.62) / 0.28;
    shade *= 1.0 - (0.1 + 0.12 * id.age / 80.0) * along * kbump(under * under, 1.0);
  }
  for (double& c : *base) c *= shade;
  // The brow: an arched band, thick at its inner end and thinning to its
  // tail, of hairs darker than the head's.
  const double bv = (v + 0.15) / id.brow_length;
  if (std::fabs(bv) >= 1.0) return;
  const double peak = bv - 0.3;
  const double centre = id.brow_height * e.half + id.brow_arch * (1.0 - peak * peak / 1.69) - 0.1 * e.half * bv;
  const double taper = std::max(0.0, bv);
  const double half = id.brow_thickness * e.half * (1.0 - 0.55 * taper * taper);
  const double d = (dy - centre) / half;
  if (std::fabs(d) >= 1.0) return;
  const double d2 = d * d;
  const double ends = std::min(1.0, (1.0 - std::fabs(bv)) * 6.0);
  // Hairs run outwards and a little up: stripes across them.
  const double strands = noise1(seed_ + 11, (dy * 1.8 - v * e.half * 0.35) * 1.3, &brow_cell_);
  const double a = (1.0 - d2 * d2) * ends * (0.85 + 0.15 * strands);
  // Brows are darker than the skin under them even on fair people.
  const double dark = 0.85 - 0.6 * id.brow_dark;
  for (size_t c = 0; c < 3; ++c) {
    const double brow = std::min(hair_[c] * dark, skin_[c] * 0.3) + 0.02;
    (*base)[c] = (*base)[c] * (1.0 - 0.95 * a) + brow * 0.95 * a;
  }
}

double SurfaceDetail::nose_and_folds(Vec3 p) const {
  if (p.z > tip_.z + 35.0) return 1.0;
  const double s = nose_scale_;
  const double ax = std::fabs(p.x - tip_.x), dy = p.y - tip_.y;
  double shade = 1.0;
  // The nose's sides, in shade beside its lit ridge, up to the eyes.
  if (dy > -6.0 * s && dy < 32.0) {
    const double side = (ax - 9.0 * s) / (4.5 * s), up = (dy - 12.0) / 22.0;
    shade *= 1.0 - 0.2 * kbump(side * side + up * up, 1.0);
  }
  if (ax < 17.0 * s && dy > -17.0 * s && dy < 6.0) {
    // Nostrils, seen from the front as dark slanted ovals under the tip.
    const double nx = (ax - 6.2 * s) / (3.3 * s), ny = (dy + 8.2 * s - 0.35 * (ax - 6.2 * s)) / (1.8 * s);
    shade *= 1.0 - 0.8 * std::min(1.0, 1.6 * kbump(nx * nx + ny * ny, 1.0));
    // The crease round each wing.
    const double wx = ax - 9.5 * s, wy = dy + 5.0 * s;
    const double ring = (std::sqrt(wx * wx + wy * wy) - 5.6 * s) / (0.9 * s);
    if (wy > -2.5 * s) shade *= 1.0 - 0.28 * kbump(ring * ring, 1.0);
    // The shadow under the nose.
    const double ux = ax / (9.0 * s), uy = (dy + 11.0 * s) / (2.2 * s);
    shade *= 1.0 - 0.18 * kbump(ux * ux + uy * uy, 1.0);
  }
  // Folds from the nose's wings down past the mouth's corners, deeper with
  // age and a smile.
  const double x0 = 12.0 * s + 2.0, y0 = tip_.y - 6.0;
  const double x1 = mouth_.half + 6.0, y1 = mouth_.y - 5.0;
  const double ex = x1 - x0, ey = y1 - y0;
  const double ux = std::fabs(p.x) - x0, uy = p.y - y0;
  // A fold reaches 4 mm from its line: skin farther off is left as it is.
  if (ux < std::min(0.0, ex) - 4.01 || ux > std::max(0.0, ex) + 4.01 || uy < std::min(0.0, ey) - 4.01 ||
      uy > std::max(0.0, ey) + 4.01)
    return shade;
  const double f = std::min(1.0, std::max(0.0, (ux * ex + uy * ey) / (ex * ex + ey * ey)));
  const double gx = ux - f * ex, gy = uy - f * ey;
  const double depth = 0.04 + 0.16 * id_->age / 80.0 + 0.15 * expression_.smile;
  shade *= 1.0 - depth * kbump(gx * gx + gy * gy, 4.0) * (1.0 - 0.6 * f);
  return shade;
}

void SurfaceDetail::marks(Vec3 p, std::array<double, 3>* base) const {
  const Identity& id = *id_;
  if (p.z > -15.0) return;
  if (id.pores > 0.0 && id.pore_size > 0.5 * footprint_) {
    // Pores and fine unevenness, coarser or finer by person.
    const double k = id.pores * value_noise(seed_ + 51, p.x / id.pore_size, p.y / id.pore_size, p.z / id.pore_size, &pores_cell_);
    for (double& c : *base) c *= 1.0 + k;
  }
  for (int i = 0; i < mole_count_; ++i) {
    const double dx = p.x - moles_[i].x, dy = p.y - moles_[i].y;
    const double k = kbump(dx * dx + dy * dy, moles_[i].r);
    if (k > 0.0) {
      const double m = 1.0 - 0.7 * std::min(1.0, 2.0 * k);
      (*base)[0] *= m;
      (*base)[1] *= m * 0.9;
      (*base)[2] *= m * 0.85;
    }
  }
  if (id.freckles > 0.0) {
    // Over the cheeks and the nose's bridge.
    const double cx = std::fabs(p.x) - 34.0, cy = p.y - 8.0, nx = p.x, ny = p.y - 18.0;
    const double where = std::max(kbump(cx * cx + cy * cy, 30.0), kbump(nx * nx + ny * ny, 20.0));
    if (where > 0.0) {
      const double fx = detmath::floor(p.x / 2.6), fy = detmath::floor(p.y / 2.6);
      const int64_t i = static_cast<int64_t>(fx), j = static_cast<int64_t>(fy);
      if (0.5 + 0.5 * lattice(seed_ + 21, i, j, 0) < id.freckles * where) {
        const double ox = (fx + 0.5 + 0.25 * lattice(seed_ + 22, i, j, 0)) * 2.6;
        const double oy = (fy + 0.5 + 0.25 * lattice(seed_ + 23, i, j, 0)) * 2.6;
        const double dx = p.x - ox, dy = p.y - oy;
        const double k = kbump(dx * dx + dy * dy, 1.0 + 0.3 * lattice(seed_ + 24, i, j, 0));
        (*base)[0] *= 1.0 - 0.25 * k;
        (*base)[1] *= 1.0 - 0.35 * k;
        (*base)[2] *= 1.0 - 0.45 * k;
      }
    }
  }
  if (id.age > 35.0 && std::fabs(p.x) < 45.0) {
    // Lines across the forehead.
    const double k = 0.2 * std::min(1.0, (id.age - 35.0) / 40.0);
    const double brow = head_->landmarks[1].y;
    for (int i = 0; i < 3; ++i) {
      // A line wanders at most 1.5 mm off its row and is 0.9 mm thick: the
      // skin farther from the row stays as it is.
      if (std::fabs(p.y - (brow + 20.0 + 7.0 * i)) > 2.5) continue;
      const double y = brow + 20.0 + 7.0 * i + 1.5 * noise1(seed_ + 31 + static_cast<uint64_t>(i), p.x / 15.0);
      const double d = (p.y - y) / 0.9;
      const double along = 1.0 - p.x * p.x / 2025.0;
      (*base)[0] *= 1.0 - k * along * kbump(d * d, 1.0);
      (*base)[1] *= 1.0 - k * along * kbump(d * d, 1.0);
      (*base)[2] *= 1.0 - k * along * kbump(d * d, 1.0);
    }
  }
}

double SurfaceDetail::facial_hair(Vec3 p, std::array<double, 3>* base) const {
  const Identity& id = *id_;
  if (id.facial_hair == FacialHair::kNone || p.z > mouth_.z + 75.0) return 0.0;
  const double ax = std::fabs(p.x - mouth_.x);
  // Above the upper lip, below the nose, about as wide as the mouth.
  const double lip = mouth_.y + lip_top_;
  const double moustache = smooth(p.y, lip + 0.5, 0.8) * (1.0 - smooth(p.y, tip_.y - 9.0 * nose_scale_, 1.5)) *
                           (1.0 - smooth(ax, mouth_.half + 3.0 - 0.3 * (p.y - lip), 2.0));
  // The jaw and chin below the mouth's corners, rising up the cheeks to the
  // sideburns.
  const double top = std::min(tip_.y - 2.0, mouth_.y - 3.0 + 0.75 * std::max(0.0, ax - mouth_.half + 2.0));
  const double beard = (1.0 - smooth(p.y, top, 3.0)) * (1.0 - smooth(ax, 72.0, 5.0)) * smooth(p.y, mouth_.y - 70.0, 8.0);
  double cover = 0.0;
  double strength = id.beard_density;
  switch (id.facial_hair) {
    case FacialHair::kNone:
      return 0.0;
    case FacialHair::kStubble:
      cover = std::max(moustache, beard);
      strength *= 0.45;
      break;
    case FacialHair::kMoustache:
      cover = moustache;
      break;
    case FacialHair::kBeard:
      cover = std::max(moustache, beard);
      break;
  }
  if (cover <= 0.0) return 0.0;
  double hairs;
  if (id.facial_hair == FacialHair::kStubble) {
    hairs = footprint_ > 1.4 ? 0.6 : 0.6 + 0.4 * value_noise(seed_ + 41, p.x / 0.7, p.y / 0.7, p.z / 0.7, &beard_cell_);
  } else {
    // Hairs fall down and out from the lip and along the jaw.
    hairs = 0.7 + 0.3 * value_noise(seed_ + 42, p.x * 0.9 * id.hair_wave, p.y * 0.2, p.z * 0.9 * id.hair_wave, &beard_cell_);
  }
  const double a = std::min(1.0, cover * strength * hairs);
  for (size_t c = 0; c < 3; ++c) (*base)[c] = (*base)[c] * (1.0 - a) + hair_[c] * 0.8 * a;
  return a;
}

std::array<double, 3> SurfaceDetail::face(Vec3 p, const std::array<double, 3>& base_in, double hair, int* part) const {
  *part = hair > 0.5 ? kPartHair : kPartSkin;
  std::array<double, 3> base = base_in;
  // Eyes and brows lie in a band across the upper face.
  for (const Eye& e : eyes_) {
    const double dx = p.x - e.cx, dy = p.y - e.cy;
    if (std::fabs(dx) > 2.2 * e.half || dy < -1.2 * e.half || dy > 2.0 * e.half || p.z > e.cz + 14.0) continue;
    const double ex = dx / e.half, ey = dy / (0.42 * e.half);
    if (ex * ex + ey * ey < 1.0) return eye(e, dx, dy, base, part);
    around_eye(e, dx, dy, &base);
    break;
  }
  if (hair < 0.5) {
    const double shade = nose_and_folds(p);
    for (double& c : base) c *= shade;
    marks(p, &base);
  }
  const double mx = (p.x - mouth_.x) / mouth_.half;
  if (std::fabs(mx) < 1.0 && p.z < mouth_.z + 5.0) {
    double rel = p.y - mouth_.line(p.x);
    const double gap = mouth_.gap_at(p.x, gap_);
    if (gap > 0.0 && rel < 0.0 && rel > -gap) {
      *part = kPartMouth;
      // Upper teeth show in a broad smile.
      if (expression_.smile > 0.5 && rel > -std::min(2.5, gap)) return {0.75, 0.72, 0.65};
      return {0.08, 0.02, 0.02};
    }
    if (rel <= -gap) rel += gap;  // the lower lip, moved down with the jaw
    // Closed lips meet in a shadowed groove, darkest at its bottom.
    if (gap == 0.0 && std::fabs(rel) < 1.2) {
      const double q = rel / 1.2, k = 1.0 - 0.8 * (1.0 - q * q);
      return {base[0] * 0.8 * k, base[1] * 0.55 * k, base[2] * 0.58 * k};
    }
    const double my = rel >= 0.0 ? rel / lip_top_ : -rel / lip_bottom_;
    if (mx * mx + my * my < 1.0) {
      // The upper lip faces down and is darker; the lower catches light.
      const double k = rel >= 0.0 ? 0.6 : 0.85 + 0.1 * (1.0 - my);
      // The lips' border is soft, not a painted edge.
      const double a = std::min(1.0, (1.0 - mx * mx - my * my) * 4.0);
      const double r = 1.0 - a + a * 0.8 * k, g = 1.0 - a + a * 0.55 * k, b = 1.0 - a + a * 0.58 * k;
      return {base[0] * r, base[1] * g, base[2] * b};
    }
  }
  if (hair < 0.5 && facial_hair(p, &base) > 0.5) *part = kPartHair;
  if (hair > 0.0) {
    // Strands run from the crown down and back, finer or coarser by person.
    const double t = (p.x * 1.3 + p.z * 0.5 + 0.1 * p.y) * id_->hair_wave;
    double strand = 1.0 + hair * id_->hair_contrast * (0.6 * noise1(seed_ + 7, t, &strand_cells_[0]) +
                                                      0.4 * noise1(seed_ + 8, 2.7 * t + 0.3 * p.y, &strand_cells_[1]));
    // Curls break the strands into tufts.
    if (id_->hair_curl > 0.0)
      strand += hair * id_->hair_curl * value_noise(seed_ + 9, p.x / 3.0, p.y / 3.0, p.z / 3.0, &curl_cell_);
    return {base[0] * strand, base[1] * strand, base[2] * strand};
  }
  return base;
}

std::array<double, 3> SurfaceDetail::at(Vec3 p, const std::array<double, 3>& base, double hair, int* part) const {
  const HeadMesh& head = *head_;
  // Clothes from a collar that dips at the front; the render's, since people
  // change them.
  if (p.y < scale_ * (-112.0 - 0.45 * std::max(0.0, 20.0 * scale_ - p.z))) {
    *part = kPartClothes;
    const double fold = 0.9 + 0.1 * noise1(render_seed_ + 3, p.x / 25.0 + p.y / 40.0, &clothes_cell_);
    const double band = stripes_ > 0.0 && triangle_wave(p.y / stripes_) > 0.5 ? 0.6 : 1.0;
    return {clothes_colour_[0] * fold * band, clothes_colour_[1] * fold * band, clothes_colour_[2] * fold * band};
  }
  if (glasses_ != Glasses::kNone) {
    for (int e = 0; e < 2; ++e) {
      const double r = lens(head, e, p);
      if (r >= 1.0 && r < 1.25) {
        *part = kPartOccluder;
        return frame_colour_;
      }
    }
    const Eye& l = eyes_[0];
    const double inner = l.cx - 1.55 * l.half, outer = l.cx + 1.55 * l.half;
    const bool band = std::fabs(p.y - l.cy - 0.1 * l.half) < 1.5;
    // The bridge between the lenses and the arms back to the ears.
    if (band && ((std::fabs(p.x) < inner && p.z < l.cz + 5.0) || (std::fabs(p.x) > outer && p.z < l.cz + 70.0))) {
      *part = kPartOccluder;
      return frame_colour_;
    }
  }
  if (occluder_covers(head, glasses_, occluder_, render_seed_, p)) {
    if (glasses_ == Glasses::kDark && (lens(head, 0, p) < 1.0 || lens(head, 1, p) < 1.0)) {
      const std::array<double, 3> under = face(p, base, hair, part);
      *part = kPartOccluder;
      return {under[0] * 0.1, under[1] * 0.1, under[2] * 0.12};
    }
    switch (occluder_) {
      case Occluder::kFringe: {
        *part = kPartHair;
        const double strand = 1.0 + 0.35 * noise1(seed_ + 7, p.x * 1.3);
        return {hair_[0] * strand, hair_[1] * strand, hair_[2] * strand};
      }
      case Occluder::kHand: {
        *part = kPartOccluder;
        // Fingers lie across the face, with dark gaps between them.
        const double gap = triangle_wave(p.y / 16.0) > 0.93 ? 0.55 : 1.0;
        return {skin_[0] * 0.95 * gap, skin_[1] * 0.9 * gap, skin_[2] * 0.88 * gap};
      }
      default: {
        *part = kPartOccluder;
        const double fold = triangle_wave(p.y / 9.0) * 0.2 + 0.9;
        return {occluder_colour_[0] * fold, occluder_colour_[1] * fold, occluder_colour_[2] * fold};
      }
    }
  }
  if (glasses_ == Glasses::kClear && (lens(head, 0, p) < 1.0 || lens(head, 1, p) < 1.0)) {
    const std::array<double, 3> under = face(p, base, hair, part);
    return {under[0] * 0.9 + 0.02, under[1] * 0.9 + 0.02, under[2] * 0.9 + 0.03};
  }
  return face(p, base, hair, part);
}

}  // namespace facesynth
