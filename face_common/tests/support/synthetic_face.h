// Synthetic faces for the face libraries' trainers and tests: people drawn
// from an identity seed, shown under a render seed's pose, with landmarks,
// box and angles projected from the same 3-D head that is drawn, so the
// labels are exact by construction.
//
// Model space: millimetres, +x towards the face's own right (the image's left
// in a frontal view), +y up, -z out of the face. Camera space: x right, y
// down, z forward. The head's rotation, model to camera, is
// Rz(roll) Ry(-yaw) Rx(-pitch) diag(-1, -1, 1).
//
// Every value depends only on the seeds and the request: the arithmetic is
// the project's deterministic maths, in a fixed order, never fused.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace facesynth {

constexpr int kLandmarks = 28;
constexpr int kShapeCoefficients = 40;
// Identity seeds from here on are held out for tests; trainers use those below.
constexpr uint64_t kFirstHeldOutIdentity = 1000000;

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

// Who a person is: everything an identity seed draws.
struct Identity {
  uint64_t seed = 0;
  bool mean = false;
  std::array<double, kShapeCoefficients> shape{};  // each about N(0, 1)
  double age = 30;                                 // years, 0 to 80
  double gender = 0;                               // -1 to 1
  // Skin reflectance (linear RGB, 0..1), iris and hair colours.
  std::array<double, 3> skin{};
  std::array<double, 3> iris{};
  std::array<double, 3> hair{};
};

Identity make_identity(uint64_t seed);
// The mean head: every shape coefficient 0, age 30, gender 0, identity 0's
// colours.
Identity mean_identity();

struct HeadSurface;

// A triangle mesh of a head, built by code, in model space.
struct HeadMesh {
  // The smooth surface the mesh samples: landmarks lie on it exactly.
  std::shared_ptr<const HeadSurface> surface;
  std::vector<Vec3> vertices;
  std::vector<std::array<int, 3>> triangles;
  // The landmarks on the head at rest (no expression), in model space.
  std::array<Vec3, kLandmarks> landmarks{};
  // Fixed curves across the head on which the outline points slide: the
  // temples and jaw (7, 8, 10, 11) and the chin (9), as samples in order
  // from the face's front towards its side (the chin's from top to bottom).
  std::array<std::vector<Vec3>, 5> outline_curves;
};

HeadMesh build_head(const Identity& identity);

enum class Variation { kFull, kMild };

// How one picture shows a face: what a render seed draws, then overridable.
struct Pose {
  double yaw = 0, pitch = 0, roll = 0;  // degrees
};

struct RenderParams {
  uint64_t seed = 0;
  Pose pose;
  double fov = 60;  // horizontal field of view, degrees
};

// Draws pose and camera from a render seed within the variation's ranges.
RenderParams make_render(uint64_t seed, Variation variation);

// Visibility of a landmark.
enum Visibility : int {
  kVisible = 0,
  kSelfHidden = 1,   // behind the head itself
  kCovered = 2,      // behind hair, glasses or an occluder
  kOutside = 3,      // outside the image
};

struct Camera {
  double focal = 0, cx = 0, cy = 0;
  int width = 0, height = 0;
};

// One face as the picture shows it.
struct FaceLabels {
  double box_x = 0, box_y = 0, box_side = 0;
  Pose pose;
  std::array<double, 9> rotation{};  // model to camera, row-major
  Vec3 translation;                  // camera-space position of the model origin
  std::array<double, 2 * kLandmarks> points{};
  std::array<int, kLandmarks> visibility{};
  Camera camera;
};

// The rotation of a pose, model to camera, row-major.
std::array<double, 9> pose_rotation(const Pose& pose);

// Places the head in an N x N crop (N even, 24 to 1024): its face box centred
// with a side of N / 2. Fills every label.
FaceLabels place_in_crop(const HeadMesh& head, const RenderParams& render, int size);

// A grey picture, row-major, one byte a pixel.
struct GreyImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// Draws the placed head into its crop: 2 x 2 samples a pixel placed
// symmetrically about its centre, a key light and an ambient term drawn from
// the render seed, a flat background, a gamma tone curve and light noise.
GreyImage draw_grey(const Identity& identity, const HeadMesh& head, const RenderParams& render,
                    const FaceLabels& labels);

}  // namespace facesynth
