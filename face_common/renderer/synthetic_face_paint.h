// What a head's surface looks like, inside the renderer: the slow parts
// (skin blotches, cheeks, where the hair grows) once per vertex when the head
// is built, the fine parts (eyes, brows, lips, hair strands) per sample.
#pragma once

#include <array>

#include "face_common/image_io/face_image_io.h"
#include "face_common/renderer/synthetic_face.h"

namespace facesynth {

// The face-free photographs for backgrounds, loaded once; throws
// MissingPhotos naming the folder and scripts/setup.sh when one is missing.
int background_photo_count();
const faceio::Picture& background_photo(int index);

// Fills the head's per-vertex reflectance and hair cover.
void paint_head(const Identity& identity, HeadMesh* head);

// How far an expression moves a point of the head at rest: the smile lifts
// the mouth corners and draws them apart and lifts the cheeks. (The lips part
// in the paint, not in the mesh: see lip_gap.)
Vec3 expression_offset(const HeadMesh& head, const Expression& expression, Vec3 p);

// How far the lips part at the middle of the mouth, in mm: by the open mouth,
// or by a broad smile that shows the teeth. The lower lip moves down by the
// gap times (1 - u^2), u running from -1 to 1 between the corners.
double lip_gap(const Expression& expression);

// The middle of the mouth at rest and its half width, for lip_gap's shape.
struct MouthFrame {
  double x, y, z, half;
  double line(double px) const;  // the inner lips' meeting line at rest
  double gap_at(double px, double gap) const;
};
MouthFrame mouth_frame(const HeadMesh& head);

// Whether glasses or an occluder cover a point of the head at rest (dark
// lenses cover what is behind them, clear ones do not).
bool occluder_covers(const HeadMesh& head, Glasses glasses, Occluder occluder, uint64_t render_seed, Vec3 p);

// The corners of the last cell of a value noise's lattice.
struct NoiseCell {
  bool valid = false;
  uint64_t seed = 0;
  int64_t i = 0, j = 0, k = 0;
  double corner[8] = {};
};
double value_noise(uint64_t seed, double x, double y, double z, NoiseCell* cell);

// The same for a noise along one axis.
struct NoiseCell1 {
  bool valid = false;
  uint64_t seed = 0;
  int64_t i = 0;
  double at0 = 0, at1 = 0;
};
double noise1(uint64_t seed, double t, NoiseCell1* cell);

// The fine features of one head at rest, set up once per picture (and used
// by one thread: it keeps the noise's last cells).
class SurfaceDetail {
 public:
  SurfaceDetail(const Identity& identity, const HeadMesh& head, const FaceLabels& labels, uint64_t render_seed);
  // Reflectance (linear RGB) at a point p of the head at rest, from the
  // interpolated base colour and hair cover there, and the part it belongs to.
  std::array<double, 3> at(Vec3 p, const std::array<double, 3>& base, double hair, int* part) const;

 private:
  struct Eye {
    double cx, cy, cz, half;
  };
  std::array<double, 3> face(Vec3 p, const std::array<double, 3>& base, double hair, int* part) const;
  std::array<double, 3> eye(const Eye& e, double dx, double dy, const std::array<double, 3>& base, int* part) const;
  // The skin about an eye: its socket, lid crease and brow.
  void around_eye(const Eye& e, double dx, double dy, std::array<double, 3>* base) const;
  // Nostrils, the wings' creases and the folds from nose to mouth.
  double nose_and_folds(Vec3 p) const;
  // Freckles, moles and the forehead's lines of age.
  void marks(Vec3 p, std::array<double, 3>* base) const;
  // Stubble, moustache or beard over skin; the share of the sample it covers.
  double facial_hair(Vec3 p, std::array<double, 3>* base) const;
  struct Mole {
    double x, y, r;
  };
  const Identity* id_;
  const HeadMesh* head_;
  Vec3 tip_;
  double nose_scale_;
  Mole moles_[6];
  int mole_count_ = 0;
  Eye eyes_[2];
  MouthFrame mouth_;
  double lip_top_, lip_bottom_, gap_;
  Expression expression_;
  Glasses glasses_;
  Occluder occluder_;
  uint64_t render_seed_;
  std::array<double, 3> iris_, hair_, skin_, occluder_colour_, frame_colour_, clothes_colour_;
  double stripes_ = 0;  // mm between stripes of the clothes; 0 for plain
  double scale_ = 1;    // the head's size against the mean's
  // Millimetres of the face under one pixel: texture much finer than that
  // averages out within the pixel, and a point sample of it would only
  // speckle the picture.
  double footprint_ = 0;
  uint64_t seed_;
  mutable NoiseCell pores_cell_, beard_cell_, curl_cell_;
  mutable NoiseCell1 strand_cells_[2], brow_cell_, clothes_cell_;
};

}  // namespace facesynth
