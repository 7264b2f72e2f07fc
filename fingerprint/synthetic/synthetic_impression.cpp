// Impressions: one touch of a master print, sampled into a sensor's grid.
#include <algorithm>
#include <cmath>

#include "fingerprint/synthetic/synthetic_finger.h"
#include "platform/testing/deterministic_math.h"

namespace fpsynth {

using detmath::mix64;
using detmath::Rng;
namespace dmath = detmath;

namespace {
constexpr double kPi = dmath::pi;
}

// The strings serve parse_class as its vocabulary and cached_master as part of the file name, so
// renaming one orphans the masters already cached under it.
const char* class_name(FingerClass c) {
  switch (c) {
    case FingerClass::arch: return "arch";
    case FingerClass::loop: return "loop";
    case FingerClass::whorl: return "whorl";
  }
  return "?";
}

// Matches the whole name, case included; on failure *out keeps its old value.
bool parse_class(const std::string& name, FingerClass* out) {
  for (FingerClass c : {FingerClass::arch, FingerClass::loop, FingerClass::whorl}) {
    if (name == class_name(c)) {
      *out = c;
      return true;
    }
  }
  return false;
}

FingerClass class_of_finger(uint64_t finger) {
  // The hash reduced to 0..99 gives 62 percent loops, 31 percent whorls (62..92) and 7 percent
  // arches. Moving a bound changes the class, and so the master, of existing finger numbers.
  const uint64_t r = mix64(finger ^ 0x3C6EF372FE94F82Aull) % 100;
  if (r < 62) return FingerClass::loop;
  if (r < 93) return FingerClass::whorl;
  return FingerClass::arch;
}

const std::vector<Grid>& all_grids() {
  // The vector is built once and not changed afterwards, so the pointers grid_for_model hands out
  // stay valid.
  static const std::vector<Grid> grids = {
      {"brine", 64, 64, 0},
      {"wisp", 48, 48, 0},
      {"sorrel", 112, 96, 0},
      {"quill", 89, 88, 1},
  };
  return grids;
}

const Grid* grid_for_model(const std::string& model) {
  for (const Grid& g : all_grids())
    if (model == g.model) return &g;
  return nullptr;
}

uint64_t impression_seed(uint64_t finger, uint64_t impression) {
  // Hashing the finger first keeps (1, 2) and (2, 1) from being treated alike. The multiplier is
  // odd, so different touches of one finger always enter the outer mix as different values.
  return mix64(mix64(finger) ^ (impression * 0xD1B54A32D192ED03ull + 0x8CB92BA72F3D8DD7ull));
}

namespace {

Waves draw_waves(Rng& rng, double min_wavelength, double max_wavelength) {
  Waves w;
  double total = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double angle = rng.uniform(0.0, 2 * kPi);
    const double k = 2 * kPi / rng.uniform(min_wavelength, max_wavelength);
    w.kx[i] = k * dmath::cos(angle);
    w.ky[i] = k * dmath::sin(angle);
    w.phase[i] = rng.uniform(0.0, 2 * kPi);
    w.weight[i] = rng.uniform(0.3, 1.0);
    total += w.weight[i];
  }
  // Each weight is at least about 0.3, so the total cannot be 0. With the weights summing to 1,
  // Waves::at stays within -1..1, which the distortion and patchiness limits rely on.
  for (double& x : w.weight) x /= total;
  return w;
}

}  // namespace

double Waves::at(double u, double v) const {
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) sum += weight[i] * dmath::sin(kx[i] * u + ky[i] * v + phase[i]);
  return sum;
}

void ImpressionParams::to_master(const Grid& grid, double row, double col, double* mx, double* my) const {
  const int image_rows = grid.rows - grid.first_image_row;
  // Maps from sensor to master, one sample to one sample. Taking the shift off first makes
  // rotation and warp travel with the finger. With 64 columns the centre is 31.5, between two
  // pixels.
  const double u = col - (grid.cols - 1) / 2.0 - shift_x;
  const double v = row - (image_rows - 1) / 2.0 - shift_y;
  const double a = rotation_deg * kPi / 180.0;
  const double c = dmath::cos(a), s = dmath::sin(a);
  double x = center_x + c * u - s * v;
  double y = center_y + s * u + c * v;
  if (distortion > 0.0) {
    // Each axis moves by at most distortion / sqrt(2), so the shift is at most `distortion`.
    x += warp[0].at(u, v) * distortion * 0.70710678118654752;
    y += warp[1].at(u, v) * distortion * 0.70710678118654752;
  }
  *mx = x;
  *my = y;
}

ImpressionParams draw_impression(uint64_t seed, const Grid& grid) {
  // All fields come from this one sequence, so adding, removing or reordering a draw changes every
  // later field for every seed.
  Rng rng(seed);
  ImpressionParams p;
  const int image_rows = grid.rows - grid.first_image_row;
  const double size = std::max(image_rows, grid.cols);
  // Where the finger lands: anywhere in a disc around the middle of the finger.
  const double radius = 0.35 * size * std::sqrt(rng.uniform());
  // The square root above spreads landing points evenly over the disc's area. On the 112 x 96 grid
  // the radius is at most 39.2; with a half diagonal of about 73 and a distortion of 3, an
  // unshifted touch stays inside the 320-sample master.
  const double dir = rng.uniform(0.0, 2 * kPi);
  p.center_x = Master::kSize / 2.0 + radius * dmath::cos(dir);
  p.center_y = Master::kSize / 2.0 + radius * dmath::sin(dir);
  p.rotation_deg = rng.uniform(-20.0, 20.0);
  p.distortion = rng.uniform(0.0, 3.0);
  p.warp[0] = draw_waves(rng, 50.0, 150.0);
  p.warp[1] = draw_waves(rng, 50.0, 150.0);
  p.threshold = 0.5 + rng.uniform(-0.15, 0.15);
  p.patchiness = rng.uniform(0.0, 0.12);
  p.patches = draw_waves(rng, 25.0, 70.0);
  p.valley_level = rng.uniform(0.0, 0.15);
  p.contrast = rng.uniform(0.6, 1.0);
  p.full_contact = false;
  p.contact_x = rng.uniform(-0.15, 0.15) * grid.cols;
  p.contact_y = rng.uniform(-0.15, 0.15) * image_rows;
  p.contact_a = rng.uniform(0.55, 1.0) * grid.cols;
  p.contact_b = rng.uniform(0.6, 1.1) * image_rows;
  p.contact_angle_deg = rng.uniform(-30.0, 30.0);
  p.noise = rng.uniform(0.02, 0.07);
  p.noise_seed = rng.next();
  return p;
}

Impression render_impression(const Master& master, const ImpressionParams& p, const Grid& grid) {
  Impression im;
  im.rows = grid.rows;
  im.cols = grid.cols;
  im.first_image_row = grid.first_image_row;
  const size_t count = static_cast<size_t>(grid.rows) * grid.cols;
  // Rows before first_image_row are not visited below and keep these zeros in all three planes.
  im.level.assign(count, 0);
  im.contact.assign(count, 0);
  im.image.assign(count, 0);

  Rng noise(p.noise_seed);
  const int image_rows = grid.rows - grid.first_image_row;
  const double ca = dmath::cos(p.contact_angle_deg * kPi / 180.0);
  const double sa = dmath::sin(p.contact_angle_deg * kPi / 180.0);
  // The ramp is 3 samples wide along the shorter semi-axis and wider along the other: semi-axes 40
  // and 60 give 0.075, so 3 and 4.5 samples.
  const double edge = 3.0 / std::min(p.contact_a, p.contact_b);  // radius units per 3 samples
  for (int r = 0; r < image_rows; ++r) {
    for (int c = 0; c < grid.cols; ++c) {
      double mx, my;
      p.to_master(grid, r, c, &mx, &my);
      const double ridge = master.sample(mx, my);
      // Skin meets the sensor above the threshold; the ramp keeps edges soft.
      const double threshold = p.threshold + p.patchiness * p.patches.at(c - p.shift_x, r - p.shift_y);
      // Rises from 0 at 0.25 below the threshold to 1 at 0.25 above it, then is smoothed. With
      // threshold 0.5, a ridge value of 0.6 gives 0.7, smoothed to 0.784.
      double touch = (ridge - threshold) * 2.0 + 0.5;
      touch = std::min(1.0, std::max(0.0, touch));
      touch = touch * touch * (3.0 - 2.0 * touch);
      // Noise is drawn for every sample, even outside the contact area, so a pixel's noise depends
      // only on noise_seed and its position, not on shift or contact. Without noise the level
      // cannot pass 1 for the drawn ranges.
      double level = p.valley_level + p.contrast * (1.0 - p.valley_level) * touch + p.noise * noise.normal();
      level = std::min(1.0, std::max(0.0, level));

      double contact = 1.0;
      if (!p.full_contact) {
        const double u = c - (grid.cols - 1) / 2.0 - p.shift_x - p.contact_x;
        const double v = r - (image_rows - 1) / 2.0 - p.shift_y - p.contact_y;
        const double eu = (ca * u + sa * v) / p.contact_a;
        const double ev = (-sa * u + ca * v) / p.contact_b;
        // Distance in units of the ellipse's radius: 0 at its centre, 1 on its edge.
        const double dist = std::sqrt(eu * eu + ev * ev);
        contact = std::min(1.0, std::max(0.0, (1.0 - dist) / edge));
      }
      const size_t i = static_cast<size_t>(r + grid.first_image_row) * grid.cols + c;
      im.level[i] = static_cast<uint8_t>(dmath::floor(level * 255.0 + 0.5));
      im.contact[i] = static_cast<uint8_t>(dmath::floor(contact * 255.0 + 0.5));
      // Rounded from the unrounded product, so it can differ slightly from multiplying the two
      // stored bytes. The clamps above keep the result within a byte: 1.0 gives 255.5, floored to
      // 255.
      im.image[i] = static_cast<uint8_t>(dmath::floor(level * contact * 255.0 + 0.5));
    }
  }
  return im;
}

Impression finger_impression(uint64_t finger, uint64_t impression, const Grid& grid) {
  // The finger number is both the master's seed and the source of its class, so touches of one
  // finger share one master. It is fetched again on each call.
  const Master master = cached_master(finger, class_of_finger(finger), default_cache_dir());
  return render_impression(master, draw_impression(impression_seed(finger, impression), grid), grid);
}

std::string to_pgm(int rows, int cols, const std::vector<uint8_t>& pixels) {
  // PGM puts the width first, hence cols before rows. The pixels are appended whole, so their
  // count must be rows x cols to agree with this header.
  std::string out = "P5\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
  out.append(reinterpret_cast<const char*>(pixels.data()), pixels.size());
  return out;
}

}  // namespace fpsynth
