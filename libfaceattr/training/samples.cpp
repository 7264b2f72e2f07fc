/*
 * Renders faces for the attribute models and turns the renderer's own values into labels. Each
 * random choice made here hashes the seed, the render's index and a draw number, so no generator
 * state passes from one render to the next. That lets render_attribute_set spread the renders over
 * threads without their order changing the draws.
 */
#include "libfaceattr/training/samples.h"

#include "libfaceattr/training/parallel.h"

namespace far_train {

namespace {

// Uniform in [0, 1) from a 64-bit mix of the seed, the render and a draw.
double draw(uint64_t seed, uint64_t n, uint64_t k) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + n * 0xBF58476D1CE4E5B9ull + k * 0x94D049BB133111EBull + 0x2545F4914F6CDD1Dull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / 9007199254740992.0;
}

}  // namespace

AttributeLabels labels_of(const facesynth::Identity& identity, const facesynth::FaceLabels& labels) {
  AttributeLabels out;
  const double smile = labels.expression.smile, closed = labels.expression.eyes_closed;
  // A smile of 0.35 falls between the bounds and yields -1, as does an eye closure of 0.5 on the
  // next line.
  out.smile = smile >= 0.5 ? 1 : (smile <= 0.2 ? 0 : -1);
  out.eyes_closed = closed >= 0.7 ? 1 : (closed <= 0.3 ? 0 : -1);
  out.occluded = labels.visibility[5] == facesynth::kCovered || labels.visibility[6] == facesynth::kCovered;
  out.infant = identity.age <= 5;
  out.gender = identity.gender > 0;
  out.age = identity.age;
  out.yaw = labels.pose.yaw;
  return out;
}

AttributeRender render_attribute_face(uint64_t first_identity, uint64_t n, uint64_t seed) {
  const facesynth::Identity id = facesynth::make_identity(first_identity + n);
  facesynth::RenderRequest request;
  request.variation = facesynth::Variation::kMild;
  const double pose = draw(seed, n, 0), side = draw(seed, n, 1);
  // The last argument of draw identifies the choice, so a new choice needs an unused number or it
  // will be tied to an existing one. A pose of 0.5 with draw 2 at 0.25 gives yaw -7.5.
  request.yaw = pose < 2.0 / 3 ? -15 + 30 * draw(seed, n, 2) : (side < 0.5 ? -1 : 1) * (30 + 30 * draw(seed, n, 2));
  // Half the faces smile, half are neutral; a third have closed eyes.
  request.smile = draw(seed, n, 3) < 0.5 ? 0.5 + 0.5 * draw(seed, n, 4) : 0.2 * draw(seed, n, 4);
  // Both ranges keep the request out of the band between 0.3 and 0.7 that labels_of marks -1.
  request.eyes_closed = draw(seed, n, 5) < 1.0 / 3 ? 0.7 + 0.3 * draw(seed, n, 6) : 0.3 * draw(seed, n, 6);
  request.mouth_open = draw(seed, n, 7) < 0.3 ? 0.6 * draw(seed, n, 8) : 0.0;
  // One face in four holds a hand or wears a mask, which may cover the mouth.
  const double occluder = draw(seed, n, 9);
  request.occluder = occluder < 0.15 ? facesynth::Occluder::kHand
                                     : (occluder < 0.25 ? facesynth::Occluder::kMask : facesynth::Occluder::kNone);
  request.glasses = draw(seed, n, 10) < 0.1 ? facesynth::Glasses::kClear : facesynth::Glasses::kNone;
  // Render numbers of neighbouring seeds stay apart while n is below 1000003.
  const uint64_t render = seed * 1000003 + n;
  const facesynth::Rendered r = facesynth::render_crop(id, render, kRenderSide, request);
  AttributeRender out;
  out.grey = facesynth::luma(r.image);
  const facesynth::FaceLabels& labels = r.faces.at(0).labels;
  for (size_t i = 0; i < 14; ++i) out.points[i] = labels.points[i];
  out.labels = labels_of(id, labels);
  return out;
}

std::vector<AttributeRender> render_attribute_set(uint64_t first_identity, int count, uint64_t seed, int threads) {
  // Sized before the threads start, so no write can move another render's slot.
  std::vector<AttributeRender> out(static_cast<size_t>(count));
  parallel_for(threads, out.size(), [&](size_t n) { out[n] = render_attribute_face(first_identity, n, seed); });
  return out;
}

}  // namespace far_train
