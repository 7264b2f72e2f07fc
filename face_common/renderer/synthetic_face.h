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
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace facesynth {

constexpr int kLandmarks = 28;
constexpr int kShapeCoefficients = 40;
// Identity seeds from here on are held out for tests; trainers use those below.
constexpr uint64_t kFirstHeldOutIdentity = 1000000;

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

enum class HairStyle { kNone, kShort, kMedium, kLong, kFringe };
enum class FacialHair { kNone, kStubble, kMoustache, kBeard };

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
  HairStyle hair_style = HairStyle::kShort;
  // What the skin and hair show beyond the head's shape, so that two people
  // differ in the fine texture a face recogniser reads, not only in outline.
  // Brows: height above the eye and half thickness (in eye half widths),
  // length (ditto), arch (mm), how much darker than the hair (0 .. 1).
  double brow_height = 0.95, brow_thickness = 0.26, brow_length = 1.45, brow_arch = 2.0, brow_dark = 0.5;
  double freckles = 0;        // density on cheeks and nose, 0 .. 1
  double blotches = 1;        // strength of the skin's uneven tone
  double pores = 0.04;        // strength of its fine texture
  double pore_size = 2.0;     // mm
  double nose_width = 1;      // of the nostrils and wings, as a scale
  double hairline = 0;        // mm above (+) or below (-) the usual line
  double hair_wave = 1;       // strands per mm across, as a scale
  double hair_contrast = 0.5; // of the strands' light and dark
  double hair_curl = 0;       // 0 straight .. 1 tightly curled
  double hair_volume = 1;     // how far the hair stands off the skull, as a scale
  double ear_size = 1;        // as a scale
  double ear_out = 15;        // degrees the ears stand off the head
  double parting = 0;         // the hairline's slope across the forehead
  double fringe_curve = 0;    // mm the fringe rises 20 mm off the midline
  double fringe_points = 0;   // mm of its points' depth
  FacialHair facial_hair = FacialHair::kNone;
  double beard_density = 0;   // 0 .. 1
  // A sibling of identity `sibling_of` (see make_sibling); its seed alone
  // does not say who it is.
  bool sibling = false;
  uint64_t sibling_of = 0;
};

Identity make_identity(uint64_t seed);
// A sibling of identity `of`: its own seed's draws, pulled most of the way to
// `of`'s shape, with `of`'s colours and much of its look, for impostor pairs
// that are hard to tell apart. The same seeds give the same person.
Identity make_sibling(uint64_t seed, uint64_t of);
// The mean head: every shape coefficient 0, age 30, gender 0, identity 0's
// colours.
Identity mean_identity();
// The person as one picture shows them: with a small chance per render seed
// a new haircut, or facial hair grown or shaved off, so that no trainer can
// lean on hair alone. The seed and everything else stay; the mean head never
// changes.
Identity restyle(const Identity& identity, uint64_t render_seed);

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
  // Per vertex: the outward unit normal and the reflectance of the skin or
  // hair there (linear RGB), with the identity's blotches and redder cheeks.
  std::vector<Vec3> normals;
  std::vector<std::array<float, 3>> albedo;
  // Per vertex: how much of it is hair (0 skin .. 1 hair).
  std::vector<float> hair;
  // Vertices from here on are the neck and shoulders, below the head, and
  // from ears_first on the ears.
  size_t neck_first = 0, ears_first = 0;
};

HeadMesh build_head(const Identity& identity);

enum class Variation { kFull, kMild };

// How one picture shows a face: what a render seed draws, then overridable.
struct Pose {
  double yaw = 0, pitch = 0, roll = 0;  // degrees
};

// Each 0 to 1.
struct Expression {
  double smile = 0, eyes_closed = 0, mouth_open = 0;
};

enum class Glasses { kNone, kClear, kDark };
enum class Occluder { kNone, kHand, kMask, kHat, kFringe };

struct RenderParams {
  uint64_t seed = 0;
  Pose pose;
  double fov = 60;  // horizontal field of view, degrees
  // A crop is the middle of the camera's whole frame, in which the face box
  // takes this share of the width: a face that fills half of a wide-angle
  // picture is a hand's breadth from the lens, with a swollen nose, which
  // few photographs show.
  double frame_share = 0.5;
  Variation variation = Variation::kFull;
  Expression expression;
  Glasses glasses = Glasses::kNone;
  Occluder occluder = Occluder::kNone;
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
  uint64_t seed = 0;  // the render seed, which also draws the occluder's look
  Expression expression;
  Glasses glasses = Glasses::kNone;
  Occluder occluder = Occluder::kNone;
  // Where each landmark lies on the head at rest (model space, before the
  // expression moves it; the outline's points are where the moving surface
  // turns away).
  std::array<Vec3, kLandmarks> rest_points{};
};

// The rotation of a pose, model to camera, row-major.
std::array<double, 9> pose_rotation(const Pose& pose);

// Places the head in an N x N crop (N even, 24 to 1024): its face box centred
// with a side of N / 2, the crop cut from the middle of a frame of the
// render's field of view whose width the box takes render.frame_share of.
// Fills every label.
FaceLabels place_in_crop(const HeadMesh& head, const RenderParams& render, int size);

// The pinhole camera of a W x H picture with the given horizontal field of
// view: square pixels, principal point at the picture's centre.
Camera make_camera(int width, int height, double fov);

// Places the head on a camera so that its face box is centred at (x, y) with
// the given side in pixels. Fills every label. The box comes from the head at
// rest, so that an expression does not move it.
FaceLabels place_on_camera(const HeadMesh& head, const RenderParams& render, const Camera& camera,
                           double box_x_centre, double box_y_centre, double box_side);
// The same with no expression, glasses or occluder.
FaceLabels place_on_camera(const HeadMesh& head, const Pose& pose, const Camera& camera, double box_x_centre,
                           double box_y_centre, double box_side);

// A grey picture, row-major, one byte a pixel.
struct GreyImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// A colour picture, row-major, R, G, B bytes a pixel.
struct RgbImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// One face of a picture: who it is, the head drawn and where it stands.
struct PlacedFace {
  const Identity* identity = nullptr;
  const HeadMesh* head = nullptr;
  FaceLabels labels;
};

// Draws the faces on one camera (the nearer hiding the farther): several
// samples a pixel placed symmetrically about its centre (more for small
// faces), ambient light with its colours from above and below, a key and a
// fill light, a diffuse skin with a soft sheen, a background, a gamma tone
// curve and noise, all drawn from the scene's seed and variation. Landmarks
// that another face hides get visibility kCovered.
RgbImage draw_faces(std::vector<PlacedFace>* faces, const Camera& camera, uint64_t scene_seed, Variation variation);

enum class BackgroundKind { kDrawn, kFlat, kClutter, kPhoto };

// Thrown when a photograph background is asked for and the photographs are
// missing: the renderer never puts another background in its place, which
// would change the bytes silently.
struct MissingPhotos : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The folder of the Debian pictures (scripts/face_images.sh) that the
// renderer's backgrounds and the evaluations read: $FACE_IMAGES_DIR, or
// /usr/local/share/face_images when it is unset or empty (an empty value
// never names the root folder).
std::string images_dir();

struct DrawOptions {
  // kDrawn: what the scene's seed draws (flat or clutter); a photograph only
  // when asked for, from $FACE_IMAGES_DIR or /usr/local/share/face_images.
  BackgroundKind background = BackgroundKind::kDrawn;
  // JPEG-like 8 x 8 block DCT quantisation of this quality (30 to 95); 0 for none.
  int jpeg_quality = 0;
  // The frame of a sequence: the scene's light and background stay, the
  // camera noise is the frame's own.
  uint64_t frame = 0;
  // An unlit pure green disc of 2 percent of the box side on the surface at
  // each landmark (not the outline's), so that a picture shows its labels.
  bool paint_landmarks = false;
  // Also a grey image of part numbers (enum Part).
  bool mask = false;
  // Things standing in front of every face (posts, furniture), as boxes on
  // the picture, each of one reflectance (linear RGB): a face that passes
  // behind one is hidden there and its landmarks are covered.
  struct Foreground {
    double x0, y0, x1, y1;
    std::array<double, 3> colour;
  };
  std::vector<Foreground> foreground;
};

enum Part : uint8_t {
  kPartBackground = 0,
  kPartSkin = 1,
  kPartEye = 2,
  kPartMouth = 3,
  kPartHair = 4,
  kPartOccluder = 5,
  kPartClothes = 6,
};

RgbImage draw_faces(std::vector<PlacedFace>* faces, const Camera& camera, uint64_t scene_seed, Variation variation,
                    const DrawOptions& options, GreyImage* mask);

// Draws the placed head into its crop, in colour.
RgbImage draw_rgb(const Identity& identity, const HeadMesh& head, const RenderParams& render,
                  const FaceLabels& labels);

// Draws the placed head into its crop: the Y plane of draw_rgb.
GreyImage draw_grey(const Identity& identity, const HeadMesh& head, const RenderParams& render,
                    const FaceLabels& labels);

// Full-range BT.601 luma of a colour picture, rounded and clamped.
GreyImage luma(const RgbImage& rgb);

// What a caller asks of renders beyond the seeds: the variation's ranges and
// values that replace what the render seed draws.
struct RenderRequest {
  Variation variation = Variation::kFull;
  std::optional<double> yaw, pitch, roll, fov;
  std::optional<double> smile, eyes_closed, mouth_open;
  std::optional<Glasses> glasses;
  std::optional<Occluder> occluder;
  DrawOptions draw;
};

// make_render, then the request's overrides.
RenderParams make_render(uint64_t seed, const RenderRequest& request);

// A bounded cache of built heads, shared by threads: a trainer shows each
// identity many times, and building a head costs more than drawing it. A
// caller that has drawn every render it asks of an identity releases it,
// so that a long run holds the identities it is drawing, not the last
// `capacity` it drew.
class HeadCache {
 public:
  explicit HeadCache(size_t capacity = 256) : capacity_(capacity) {}
  std::shared_ptr<const HeadMesh> get(const Identity& identity);
  // Drops every head of identity seed `seed` (a sibling's own seed for a
  // sibling): each haircut restyle gave it, the mean head too for seed 0.
  // A head a caller still holds stays valid; the next get builds it anew.
  void release(uint64_t seed);
  size_t size();

 private:
  // Seed, mean, the identity a sibling belongs to (or ~0), and the hair
  // style and facial hair of the render (see restyle).
  using Key = std::tuple<uint64_t, bool, uint64_t, int>;
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()((std::get<0>(k) * 2 + (std::get<1>(k) ? 1 : 0)) ^
                                   (std::get<2>(k) * 0x9E3779B97F4A7C15ull) ^
                                   (static_cast<uint64_t>(std::get<3>(k)) << 56));
    }
  };
  struct Entry {
    std::shared_ptr<const HeadMesh> head;
    std::list<Key>::iterator age;
  };
  size_t capacity_;
  std::mutex mutex_;
  std::list<Key> ages_;                          // guarded by mutex_; most recent first
  std::unordered_map<Key, Entry, KeyHash> map_;  // guarded by mutex_
};

// The process's shared cache.
HeadCache& shared_heads();

// One face of a rendered picture with what its labels say about it.
struct FaceRecord {
  Identity identity;
  bool is_face = true;
  FaceLabels labels;
};

struct Rendered {
  RgbImage image;
  GreyImage mask;  // when the request's draw options ask for it
  std::vector<FaceRecord> faces;
};

// An N x N crop of one identity (N even, 24 to 1024).
Rendered render_crop(const Identity& identity, uint64_t render_seed, int size, const RenderRequest& request);

// A W x H frame (both even) with `faces` faces (-1: 1 to 3, drawn) at places
// drawn from the render seed, boxes of `face_size` pixels (0: drawn from 20
// to half the height). The first face is `identity`; the others are drawn
// from the render seed among identities of the same range (training or
// held out).
// `backs` more heads are seen from behind (|yaw| above 120, is_face false),
// as distractors.
Rendered render_frame(const Identity& identity, uint64_t render_seed, int width, int height, int faces,
                      double face_size, const RenderRequest& request, int backs = 0);

// Frames 0..frames-1 of one scene drawn from its seed: 1 to 3 faces that
// move across the frame, approach or recede, turn, blink and smile, each
// keeping its identity (held out when the scene seed is 1,000,000 or more);
// the light and background stay while the camera noise changes.
std::vector<Rendered> render_sequence(uint64_t scene, int frames, int width, int height, const RenderRequest& request);
// The same frames handed to `each` one at a time as they are drawn, so that
// a long sequence holds one frame, not all of them; `each` returns false to
// stop there. False when it did.
bool render_sequence(uint64_t scene, int frames, int width, int height, const RenderRequest& request,
                     const std::function<bool(int, Rendered&&)>& each);

// Turns a rendered picture, its mask and its labels clockwise by 90, 180 or
// 270 degrees (0 leaves it), for faces the right way up in other directions:
// the camera turns about its axis, so the turn adds to every face's roll
// (folded into -179 to 180) and yaw and pitch stay. Throws
// std::invalid_argument for another angle.
void turn_rendered(Rendered* rendered, int degrees);

enum class BatchFormat { kGrey, kRgb };

// Crops of identities first..last, each under renders first..last, one after
// another with no header, in the order identity then render; the labels in
// the same order. The same bytes for any thread count.
std::vector<uint8_t> render_batch(uint64_t first_identity, uint64_t last_identity, uint64_t first_render,
                                  uint64_t last_render, int size, BatchFormat format, const RenderRequest& request,
                                  int threads, std::vector<FaceRecord>* labels);

// The labels' file: a header row naming the columns, then one row a face.
std::string labels_header();
std::string labels_row(const std::string& image, int face, const FaceRecord& record);

}  // namespace facesynth
