/*
 * Turns a seed into a person's lasting attributes. make_identity runs one generator through shape,
 * age, gender, colours, hair style and then draw_texture, so a draw's place in that sequence fixes
 * its value. make_sibling and restyle start from a finished identity and vary it with generators
 * of their own, while mean_identity overwrites what was drawn for seed 0. The same arguments give
 * the same person again.
 */
#include "face_common/renderer/synthetic_face.h"

#include <algorithm>

#include "platform/testing/deterministic_math.h"

namespace facesynth {

namespace {

// Identity 0's colours are the mean head's.
void draw_colours(detmath::Rng& rng, Identity* id) {
  // Skin over the human range: a darkness from very light to very dark, with
  // a hue between olive and rosy.
  const double dark = rng.uniform();
  const double hue = rng.uniform(-1.0, 1.0);
  // Runs from 0.75 down to 0.13, so with hue 0 the red channel goes from 0.83 to 0.21.
  const double base = 0.75 - 0.62 * dark;
  id->skin = {base * (1.0 + 0.05 * hue) + 0.08, base * 0.82, base * (0.68 - 0.06 * hue)};
  const double u = rng.uniform(), iris = u * u;
  // Most eyes are brown; few are as light as grey or blue ones.
  id->iris = {0.06 + 0.25 * iris * iris, 0.04 + 0.24 * iris * iris * iris, 0.03 + 0.35 * iris * iris * iris * iris};
  const double blond = rng.uniform();
  // Added equally to the three channels, which lifts hair towards grey whatever its blondness. The
  // second draw happens only for the greying tenth and shifts the draws after it.
  const double grey = rng.uniform() < 0.1 ? rng.uniform(0.3, 0.8) : 0.0;
  id->hair = {0.05 + 0.6 * blond * blond + grey, 0.04 + 0.5 * blond * blond + grey, 0.03 + 0.3 * blond * blond * blond + grey};
}

// Drawn after everything above, so that shapes and colours stay what they
// were.
void draw_texture(detmath::Rng& rng, Identity* id) {
  // Falls from 1 at birth to 0 at 2.5 years: at age 1 it is 0.6, which scales brow thickness by
  // 0.7.
  const double infant = id->age < 2.5 ? 1.0 - id->age / 2.5 : 0.0;
  id->brow_height = rng.uniform(1.0, 1.35);
  // Heavier, flatter brows go with the male-like end of the build.
  id->brow_thickness = (rng.uniform(0.4, 0.62) + 0.06 * id->gender) * (1.0 - 0.5 * infant);
  id->brow_length = rng.uniform(1.25, 1.7);
  id->brow_arch = rng.uniform(-0.5, 4.5) - 1.0 * id->gender;
  id->brow_dark = rng.uniform(0.1, 1.0) * (1.0 - 0.6 * infant);
  id->freckles = rng.uniform() < 0.35 ? rng.uniform(0.2, 1.0) : 0.0;
  id->blotches = rng.uniform(0.4, 2.0);
  id->pores = rng.uniform(0.0, 0.14) * (1.0 - 0.7 * infant);
  id->pore_size = rng.uniform(1.2, 4.0);
  id->nose_width = rng.uniform(0.8, 1.25) * (1.0 - 0.2 * infant);
  id->hairline = rng.uniform(-16.0, 14.0);
  // Hair recedes with age on the male-like end.
  if (id->gender > 0.2 && id->age > 30.0) id->hairline += rng.uniform(0.0, 1.0) * (id->age - 30.0) * 0.5 * id->gender;
  id->hair_wave = rng.uniform(0.5, 2.0);
  id->hair_contrast = rng.uniform(0.2, 0.8);
  id->hair_curl = rng.uniform() < 0.3 ? rng.uniform(0.2, 0.7) : 0.0;
  id->hair_volume = rng.uniform(0.5, 2.0);
  id->ear_size = rng.uniform(0.85, 1.2);
  id->ear_out = rng.uniform(5.0, 35.0);
  id->parting = rng.uniform(-0.25, 0.25);
  id->fringe_curve = rng.uniform(-3.0, 8.0);
  id->fringe_points = rng.uniform() < 0.5 ? rng.uniform(2.0, 9.0) : 0.0;
  // One draw is split by cumulative thresholds. At gender 1, p is 0.7: below 0.28 gives a beard,
  // below 0.42 a moustache, below 0.7 stubble, and from there on the field keeps its default.
  const double beard = rng.uniform();
  id->beard_density = rng.uniform(0.4, 1.0);
  if (id->gender > 0.1 && id->age >= 17.0) {
    const double p = 0.7 * id->gender;
    if (beard < 0.4 * p) id->facial_hair = FacialHair::kBeard;
    else if (beard < 0.6 * p) id->facial_hair = FacialHair::kMoustache;
    else if (beard < p) id->facial_hair = FacialHair::kStubble;
  }
}

}  // namespace

Identity make_identity(uint64_t seed) {
  Identity id;
  id.seed = seed;
  detmath::Rng rng(detmath::mix64(seed ^ 0x1D3A7F5C0B9E2D41ull));
  for (double& c : id.shape) c = rng.normal();
  // About one face in ten is an infant; the rest spread over adult and child ages.
  if (rng.below(10) == 0) {
    id.age = rng.uniform(0.0, 2.0);
  } else {
    // No age falls between 2 and 3, so a test for 3.0 separates infants from the rest, as
    // make_sibling does.
    id.age = rng.uniform(3.0, 80.0);
  }
  id.gender = rng.uniform(-1.0, 1.0);
  draw_colours(rng, &id);
  // Longer styles grow likelier as the gender-like value falls; few are bald.
  const double style = rng.uniform();
  // Chance of medium or long hair in the last branch: 0.1 at gender 1, 0.9 at -1. At -1, u below
  // 0.54 gives long and below 0.9 medium.
  const double longer = 0.5 - 0.4 * id.gender;
  if (id.age < 1.0 || style < 0.05 + 0.05 * id.gender) {
    id.hair_style = HairStyle::kNone;
  } else if (style < 0.3) {
    id.hair_style = HairStyle::kFringe;
  } else {
    const double u = rng.uniform();
    id.hair_style = u < longer * 0.6 ? HairStyle::kLong : (u < longer ? HairStyle::kMedium : HairStyle::kShort);
  }
  draw_texture(rng, &id);
  return id;
}

Identity make_sibling(uint64_t seed, uint64_t of) {
  Identity id = make_identity(seed);
  const Identity parent = make_identity(of);
  // Shares of 0.8 and 0.6 keep each coefficient's spread at 1.
  for (size_t k = 0; k < id.shape.size(); ++k) id.shape[k] = 0.8 * parent.shape[k] + 0.6 * id.shape[k];
  // Mixing one seed before the xor makes the pair ordered: swapping the two gives another stream.
  detmath::Rng rng(detmath::mix64(seed ^ detmath::mix64(of) ^ 0x2B7E151628AED2A6ull));
  // Ages stay within 8 years and are clamped to 3..80, but an infant on either side leaves the
  // drawn age alone.
  if (parent.age >= 3.0 && id.age >= 3.0) id.age = std::min(80.0, std::max(3.0, parent.age + rng.uniform(-8.0, 8.0)));
  for (size_t c = 0; c < 3; ++c) {
    id.skin[c] = parent.skin[c] * rng.uniform(0.95, 1.05);
    id.iris[c] = parent.iris[c];
    id.hair[c] = parent.hair[c];
  }
  id.brow_height = 0.5 * (id.brow_height + parent.brow_height);
  id.brow_thickness = 0.5 * (id.brow_thickness + parent.brow_thickness);
  id.brow_arch = 0.5 * (id.brow_arch + parent.brow_arch);
  id.brow_dark = parent.brow_dark;
  // Zero stays zero, so freckles appear only if the other sibling has them.
  id.freckles = parent.freckles > 0.0 ? parent.freckles * rng.uniform(0.6, 1.2) : 0.0;
  id.nose_width = 0.5 * (id.nose_width + parent.nose_width);
  id.hair_curl = parent.hair_curl;
  id.hair_wave = parent.hair_wave;
  id.ear_size = 0.5 * (id.ear_size + parent.ear_size);
  id.ear_out = 0.5 * (id.ear_out + parent.ear_out);
  // The seed stays the sibling's own, so noise and moles derived from it differ between the two.
  id.sibling = true;
  id.sibling_of = of;
  return id;
}

Identity restyle(const Identity& identity, uint64_t render_seed) {
  if (identity.mean) return identity;
  Identity id = identity;
  detmath::Rng rng(detmath::mix64(render_seed ^ detmath::mix64(identity.seed) ^ 0x6C8E9CF570932BD5ull));
  const double haircut = rng.uniform(), shave = rng.uniform();
  // Both picks are drawn before any test, so neither change affects the other's outcome. Stepping
  // the style by 1 to 4 modulo 5 can't land on the current one: 3 with a draw of 1 becomes 0.
  const uint64_t style = rng.below(4), growth = rng.below(3);
  if (haircut < 0.04 && id.age >= 1.0)
    id.hair_style = static_cast<HairStyle>((static_cast<uint64_t>(id.hair_style) + 1 + style) % 5);
  if (shave < 0.04 && id.age >= 17.0) {
    if (id.facial_hair != FacialHair::kNone) {
      id.facial_hair = FacialHair::kNone;
    } else if (id.gender > 0.1) {
      id.facial_hair = static_cast<FacialHair>(1 + growth);
    }
  }
  return id;
}

Identity mean_identity() {
  // Only the colours survive from this call. A new field drawn in make_identity or its helpers
  // needs a reset below, or the mean head takes seed 0's random value.
  Identity id = make_identity(0);
  id.seed = 0;
  // Makes restyle return this head unchanged and keeps SurfaceDetail from giving it moles.
  id.mean = true;
  id.shape.fill(0.0);
  id.age = 30;
  id.gender = 0;
  id.hair_style = HairStyle::kShort;
  const Identity plain;
  id.brow_height = plain.brow_height;
  id.brow_thickness = plain.brow_thickness;
  id.brow_length = plain.brow_length;
  id.brow_arch = plain.brow_arch;
  id.brow_dark = plain.brow_dark;
  id.freckles = 0;
  id.blotches = 1;
  id.pores = plain.pores;
  id.pore_size = plain.pore_size;
  id.nose_width = 1;
  id.hairline = 0;
  id.hair_wave = 1;
  id.hair_contrast = plain.hair_contrast;
  id.hair_curl = 0;
  id.hair_volume = 1;
  id.ear_size = plain.ear_size;
  id.ear_out = plain.ear_out;
  id.parting = 0;
  id.fringe_curve = 0;
  id.fringe_points = 0;
  id.facial_hair = FacialHair::kNone;
  id.beard_density = 0;
  return id;
}

}  // namespace facesynth
