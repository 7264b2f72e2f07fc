#include "face_common/tests/support/synthetic_face.h"

#include "platform/testing/deterministic_math.h"

namespace facesynth {

namespace {

// Identity 0's colours are the mean head's.
void draw_colours(detmath::Rng& rng, Identity* id) {
  // Skin over the human range: a darkness from very light to very dark, with
  // a hue between olive and rosy.
  const double dark = rng.uniform();
  const double hue = rng.uniform(-1.0, 1.0);
  const double base = 0.75 - 0.62 * dark;
  id->skin = {base * (1.0 + 0.05 * hue) + 0.08, base * 0.82, base * (0.68 - 0.06 * hue)};
  const double iris = rng.uniform();
  id->iris = {0.10 + 0.25 * iris, 0.07 + 0.22 * iris * iris, 0.05 + 0.35 * iris * iris * iris};
  const double blond = rng.uniform();
  const double grey = rng.uniform() < 0.1 ? rng.uniform(0.3, 0.8) : 0.0;
  id->hair = {0.05 + 0.6 * blond * blond + grey, 0.04 + 0.5 * blond * blond + grey, 0.03 + 0.3 * blond * blond * blond + grey};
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
    id.age = rng.uniform(3.0, 80.0);
  }
  id.gender = rng.uniform(-1.0, 1.0);
  draw_colours(rng, &id);
  // Longer styles grow likelier as the gender-like value falls; few are bald.
  const double style = rng.uniform();
  const double longer = 0.5 - 0.4 * id.gender;
  if (id.age < 1.0 || style < 0.05 + 0.05 * id.gender) {
    id.hair_style = HairStyle::kNone;
  } else if (style < 0.3) {
    id.hair_style = HairStyle::kFringe;
  } else {
    const double u = rng.uniform();
    id.hair_style = u < longer * 0.6 ? HairStyle::kLong : (u < longer ? HairStyle::kMedium : HairStyle::kShort);
  }
  return id;
}

Identity mean_identity() {
  Identity id = make_identity(0);
  id.seed = 0;
  id.mean = true;
  id.shape.fill(0.0);
  id.age = 30;
  id.gender = 0;
  id.hair_style = HairStyle::kShort;
  return id;
}

}  // namespace facesynth
