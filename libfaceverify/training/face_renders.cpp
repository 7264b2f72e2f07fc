/*
 * Renders one synthetic person into an NV21 frame with seven landmark points, and turns such a
 * frame and its points into the network's int16 input crop. The two public render calls differ
 * only in the person and the key they hand to render_person, where pose, eye distance and place
 * are drawn. Random choices come from Draws, keyed by integers, so no state passes from one call
 * to the next except the renderer's shared head cache. That cache is emptied of a person by
 * release_faces once its renders are done. A caller normally renders, then jitters the points,
 * then asks for the crop.
 */
#include "libfaceverify/training/face_renders.h"

#include <algorithm>
#include <cmath>

#include "face_common/face_kit.h"
#include "face_common/image_io/face_image_io.h"
#include "face_common/renderer/synthetic_face.h"
#include "libfaceverify/engine/tensor.h"
#include "libfaceverify/src/image_prep.h"

namespace fvtrain {

namespace {

// splitmix64 over the three numbers that name a render: integers only, so a
// render's draws are the same on every machine.
class Draws {
 public:
  // Each key is folded into a state already stirred by the ones before it, so swapping two keys
  // gives another stream. The salt keeps streams apart that share all three keys, as a render and
  // its jitter do.
  Draws(uint64_t a, uint64_t b, uint64_t c, uint64_t salt) : s_(salt) {
    next_mixed(a);
    next_mixed(b);
    next_mixed(c);
  }
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Exact in [0, 1): 53 bits.
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

 private:
  void next_mixed(uint64_t v) { s_ = next() ^ v; }
  uint64_t s_;
};

// The first four points are taken as two pairs, and the distance runs between the pairs'
// midpoints: (10,20), (30,20) and (50,20), (70,20) give centres (20,20) and (60,20), so 40.
double eye_distance(const facesynth::FaceLabels& l) {
  const double ax = (l.points[0] + l.points[2]) / 2, ay = (l.points[1] + l.points[3]) / 2;
  const double bx = (l.points[4] + l.points[6]) / 2, by = (l.points[5] + l.points[7]) / 2;
  return std::hypot(bx - ax, by - ay);
}

// Keeps a one-pixel margin: at width 384, x may run from 1 to 382, so a rounded point moved by one
// pixel still lands in 0..383. The negated test also refuses NaN.
bool inside(const facesynth::FaceLabels& l, int width, int height) {
  for (int i = 0; i < facesynth::kLandmarks; ++i) {
    const double x = l.points[size_t(2 * i)], y = l.points[size_t(2 * i + 1)];
    if (!(x >= 1 && y >= 1 && x <= width - 2 && y <= height - 2)) return false;
  }
  return true;
}

FaceFrame render_person(const facesynth::Identity& id, uint64_t key, uint64_t index, uint64_t seed,
                        const RenderRange& range);

}  // namespace

RenderRange training_range() {
  RenderRange r;
  r.yaw = 45;
  r.pitch = 20;
  r.roll = 20;
  r.width = 384;
  r.height = 384;
  r.eye_min = 40;
  r.eye_max = 110;
  r.clutter = false;
  r.accessories = true;
  return r;
}

FaceFrame render_face(uint64_t identity, uint64_t index, uint64_t seed, const RenderRange& range) {
  return render_person(facesynth::make_identity(identity), identity, index, seed, range);
}

FaceFrame render_sibling_face(uint64_t identity, uint64_t index, uint64_t seed, const RenderRange& range) {
  const uint64_t own = sibling_seed(identity);
  return render_person(facesynth::make_sibling(own, identity), own, index, seed, range);
}

namespace {

// Render `index` of person `id`, its draws keyed by `key` (the identity's
// number, or its sibling's seed).
FaceFrame render_person(const facesynth::Identity& id, uint64_t key, uint64_t index, uint64_t seed,
                        const RenderRange& range) {
  // The sequence of draws is part of the result: adding or moving one changes every later value
  // for the same keys. The accessories and clutter switches draw nothing from d, so they leave its
  // pose, size and place draws alone.
  Draws d(key, index, seed, 0x5EED0F7ACE5ull);
  auto head = facesynth::shared_heads().get(id);
  facesynth::RenderRequest request;
  request.variation = facesynth::Variation::kFull;
  request.yaw = d.uniform(-range.yaw, range.yaw);
  request.pitch = d.uniform(-range.pitch, range.pitch);
  request.roll = d.uniform(-range.roll, range.roll);
  if (!range.accessories) {
    request.glasses = facesynth::Glasses::kNone;
    request.occluder = facesynth::Occluder::kNone;
  }
  if (range.clutter) request.draw.background = facesynth::BackgroundKind::kClutter;
  const uint64_t render_seed = d.next();
  const facesynth::RenderParams r = facesynth::make_render(render_seed, request);
  const facesynth::Camera cam = facesynth::make_camera(range.width, range.height, r.fov);

  // The box side that gives the drawn eye distance, then a place that keeps
  // every landmark in the frame (smaller faces when it cannot).
  const double target = d.uniform(range.eye_min, range.eye_max);
  // A trial placement at side 100 measures the eye distance this head and pose give, and the side
  // is scaled from it: 40 measured and 80 wanted gives side 200. The floor of 1.0 keeps a
  // near-zero distance from blowing up the division.
  const facesynth::FaceLabels probe = facesynth::place_on_camera(*head, r, cam, cam.cx, cam.cy, 100.0);
  double side = 100.0 * target / std::max(1.0, eye_distance(probe));
  const double px = d.uniform(), py = d.uniform();
  facesynth::FaceLabels labels;
  // px and py stay fixed while the side shrinks, so a retry keeps the same relative place. At
  // width 384 and side 200, half is 160 and x lies in 160..224; at side 300 the span turns
  // negative and std::max pins x to half.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const double half = 0.8 * side;
    const double x = half + (range.width - 2 * half) * px, y = half + (range.height - 2 * half) * py;
    labels = facesynth::place_on_camera(*head, r, cam, std::max(half, x), std::max(half, y), side);
    if (inside(labels, range.width, range.height)) break;
    side *= 0.85;
  }
  std::vector<facesynth::PlacedFace> placed{{&id, head.get(), labels}};
  const facesynth::RgbImage rgb = facesynth::draw_faces(&placed, cam, render_seed, request.variation, request.draw,
                                                        nullptr);
  FaceFrame f;
  f.width = range.width;
  f.height = range.height;
  faceio::Picture pic{rgb.width, rgb.height, 3, rgb.pixels};
  f.nv21 = faceio::to_yuv420(pic, faceio::YuvLayout::kNv21);
  const auto& p = placed[0].labels.points;
  // Relies on the fourteen coordinates of FV_FACEINFO lying as consecutive ints from x0, in the
  // order of the renderer's points.
  int* out = &f.face.x0;
  for (int i = 0; i < 14; ++i) out[i] = static_cast<int>(std::lround(p[size_t(i)]));
  f.yaw = r.pose.yaw;
  f.pitch = r.pose.pitch;
  f.roll = r.pose.roll;
  return f;
}

}  // namespace

void release_faces(uint64_t identity) {
  facesynth::shared_heads().release(identity);
  facesynth::shared_heads().release(sibling_seed(identity));
}

FV_FACEINFO jitter_points(const FV_FACEINFO& face, int pixels, uint64_t identity, uint64_t index, uint64_t seed) {
  FV_FACEINFO out = face;
  if (pixels <= 0) return out;
  Draws d(identity, index, seed, 0x717E4ull);
  int* v = &out.x0;
  // With pixels = 1 the remainder is 0, 1 or 2, so the shift is -1, 0 or 1.
  for (int i = 0; i < 14; ++i) v[i] += static_cast<int>(d.next() % uint64_t(2 * pixels + 1)) - pixels;
  return out;
}

bool prepared_crop(const FaceFrame& frame, const FV_FACEINFO& face, std::vector<int16_t>* crop) {
  FV_IMAGE_YUV420SP image;
  image.yData = const_cast<unsigned char*>(frame.nv21.data());
  image.uvData = image.yData + size_t(frame.width) * frame.height;
  image.width = frame.width;
  image.height = frame.height;
  image.uvOrder = 1;
  Memblock arena;
  Memblock_init(&arena);
  // The arena serves both the half-size image and the crop. For 384 × 384 it has 249,856 bytes,
  // while the half-size image has 110,592 values.
  if (Memblock_create(&arena, frame.width * frame.height + 102400) != FACE_OK) return false;
  Image* half = nullptr;
  Image* cropped = nullptr;
  bool ok = false;
  if (Image_create(&arena, &half, 3, frame.width / 2, frame.height / 2, frame.width / 2) == FACE_OK) {
    fv::yuv_to_half_bgr(fv::planes_of(image), half);
    // The points are in full-frame pixels, so they are halved to match the half-size image.
    if (fv::affineCropFaceImage(&arena, half, fv::halve_points(face), &cropped) == FACE_OK) {
      fv::Tensor input;
      if (fv::crop_to_input(*cropped, input) == 0) {
        // The values are copied out before the arena is released, and *crop is left untouched on
        // failure.
        crop->assign(input.ptr<int16_t>(), input.ptr<int16_t>() + kCropValues);
        ok = true;
      }
    }
  }
  Memblock_release(&arena);
  return ok;
}

}  // namespace fvtrain
