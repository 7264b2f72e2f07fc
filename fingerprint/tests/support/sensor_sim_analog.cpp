// The simulated sensor's scene and analog front end: the one place where
// its transfer functions are written down.
//
// 8-bit models. A pixel's physical value is
//     phys = background(refctrl) + shift + pattern + noise + finger,
// and the byte the sensor sends is
//     pixel = clip(phys - 256 + 2 * level, 0, 255)
// with level the capture-level register (36; 40 on the Sorrel type), so at
// level 128 a pixel shows its physical value.
//   - background(r) = knee_grey + (knee - r) / 2 for r up to the knee, and
//     knee_grey - 16 * (r - knee) above it (r: the reference-control
//     register, 28; 32 on Wisp). Raising refctrl darkens the frame; past the
//     knee the whole frame drops below 40 within two steps, so the darkness
//     test flips between the knee and the step after it.
//   - shift = (temperature - 100) / temperature_step moves pixels and dummy
//     column alike.
//   - pattern: a fixed pattern of +-`pattern`, noise: temporal noise of
//     +-`noise` drawn anew for every time slot from the slot number, so runs
//     repeat. Both sum to exactly 0 over the frame (values come in +v, -v
//     pairs), so the mean of a frame is its background where nothing clips.
//   - finger = contact * (valley + (ridge - valley) * image / 255) / 255 for
//     the finger layer's image and contact mask. A synthetic touch gives its
//     ridge level as the image and its contact area as the mask; a swipe
//     renders the touch anew, moved, for each frame read.
//   - The finger layer's tuning (Brine, level 128, calibrated at the
//     documented refctrl and refdmy): with valley 40 and ridge 110 a
//     full-contact touch lifts every pixel by 40 to 110, well above the press
//     bar (dummy drift + 32), so every block is finger and the processed image
//     is stretched over the finger's own range. Of the 100 full-contact
//     touches 0..9 of fingers 1..10, all score 99 or 100 in the texture check
//     (strong-gradient shares of 34 to 54 percent; those below 40 have a
//     coherence near 0.9). The verdicts hold down to valley 30 and ridge 80;
//     at 20 and 60 valleys start to fall below the press bar and 3 of the 100
//     images are blank (texture 0); at 15 and 50 most are.
//   - The dummy column (byte 0 of each row) is
//     dummy_grey(refdmy) + shift + its own pattern and half the noise (so
//     that the dummy column of a fresh frame correlates with a stored one:
//     a squared correlation near 0.9), through the
//     same level transfer, with dummy_grey(v) = max(dummy_grey_at_0 - v,
//     dummy_grey_floor) (v: the dummy-reference register, 32; 28 on Wisp).
//     Raising refdmy lowers it.
//   - Test charge: while bit 3 of register 20 is set, every byte a that
//     responds reads clip(a + (512 - a) / 4): about 0.25 * (512 - A). The
//     Sorrel types, whose dead-pixel band is [0.05 a, 0.2 a], take an eighth.
//   - Partial read: rows 0 to 2 of the frame, with dummy bytes d0, T, d2: T
//     the temperature byte, and d0 + d2 = 3 * g - T split in two halves
//     (clipped to 0..255), g the dummy grey of the grey search value through
//     the level transfer. So the average of the three is g wherever nothing
//     clips: 160 at value 0, 60 at 100, and 40 from 120 up. Grey at 0 is not
//     0 and grey at 255 is not 255, and at temperature bytes up to 120 no
//     dummy byte of the partial read is 0.
//   - Faults: dead pixels and dead dummy rows read 0 and take no charge; hot
//     pixels of the saturated test frame have the physical value hot_pixel
//     (255 at level 128, 144 at level 0).
//
// The Sorrel type (not tansy, which follows the rules above) runs at levels
// up to 255, and its chip library's arithmetic sets it narrow bounds: a test
// frame at level 255 must saturate (more than 8 of its pixels at 255), so
// that the driver reads a test frame at level 0 and takes the level
// 239 - m/2 from its largest pixel m; at that level the press bar is the
// dummy drift + (level - 223), and a block of the processed image counts as
// finger only when its pixels lie on average more than 2 * (level - 112),
// about 230, above the stored background, while the lookup index
// v + 256 - 2 * level leaves the finger only the values from about 200 up.
// Its transfer is shaped for that, each constant in AnalogParams:
//   - pixel = clip(q + offset(level)) for q = bg + pattern / 3 + noise / 2 +
//     finger (the temperature shift as above), with offset(level) =
//     black + (level - work_level) up to the working level (226), rising
//     from there to `bright` (50) at level 255.
//   - bg = (knee - refctrl) / 4 up to the knee of the reference control and
//     far below black past it, so the calibration at level 255 (where the
//     driver's create calibrates) passes up to the knee and fails right after
//     it, at a frame mean of about `bright`, darker than the frames at 64 and
//     128 (so the Sorrel choice keeps the setting found).
//   - Two warm pixels in each of rows 0, 16, ..., 96 (columns 20 and 70):
//     q = warm without pattern, and no finger. They saturate the level-255 test frame,
//     read 2 * (239 - work_level) = 26 at level 0 (so the new level is the
//     working level) and 252 at it, below 255, so that the stored
//     background keeps them eligible for the next level choice.
//   - The finger: q += contact * (step + ridge * image / 255) / 255: at the
//     working level a finger-free pixel reads black (5) and a finger 232 to
//     252, which gives a press bar of 3, no press without a finger, blocks
//     some 240 above the background and an index of 36 to 56 for the
//     texture. At level 0 the finger reads at most 26, no more than the warm
//     pixels, so a finger does not move the level.
//   - The dummy column does not follow the level: 35 + (15 - v) * 8 / 3 for
//     v = register 32 / 4 (at least 35, so the partial read's dummy bytes
//     stay above 0 at temperature 100), plus its pattern and noise; it meets
//     a target grey of 50 at v = 10, a dummy value of 40.
//   - Consequences, recorded: at the working level a finger-free frame is
//     nearly black, so the driver's temperature check (pixels below 20)
//     fails on every unpressed frame, and a recalibration at that level
//     fails at setting 0 (-3195) and leaves the calibration as it was.
//
// Quill (framing only for now): sample = 3 * (the 8-bit scene's physical
// value at refctrl 0), row 0 being the dummy row without a finger.
#include <algorithm>

#include "sensor_sim.h"

namespace fpsim {

namespace {

// splitmix64: the simulator's own generator, the same on every build.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

std::vector<int> permutation(int n, Rng& rng) {
  std::vector<int> p(n);
  for (int i = 0; i < n; ++i) p[i] = i;
  for (int i = n - 1; i > 0; --i) std::swap(p[i], p[rng.below(i + 1)]);
  return p;
}

// n values in -amplitude..amplitude that sum to 0: +v and -v at positions
// paired at random.
std::vector<int> zero_sum(int n, int amplitude, Rng& rng) {
  std::vector<int> out(n, 0);
  if (amplitude <= 0) return out;
  std::vector<int> p = permutation(n, rng);
  for (int k = 0; k + 1 < n; k += 2) {
    int v = rng.below(2 * amplitude + 1) - amplitude;
    out[p[k]] = v;
    out[p[k + 1]] = -v;
  }
  return out;
}

int adc(int phys, int level) { return std::clamp(phys - 256 + 2 * level, 0, 255); }

int charged(int a, int divisor) { return std::clamp(a + (512 - a) / divisor, 0, 255); }

int clip8(int v) { return std::clamp(v, 0, 255); }

constexpr uint64_t kSceneSeed = 0x5CE4E5EEDULL;
constexpr uint64_t kNoiseSeed = 0x7E3B0A11CEULL;
constexpr uint8_t kRegTestCharge = 20;

}  // namespace

void SensorSim::make_scene() {
  const int pixels = info_->rows * info_->cols;
  Rng rng{kSceneSeed + static_cast<uint64_t>(model_)};
  pattern_ = zero_sum(pixels, analog_.pattern, rng);
  dummy_pattern_ = zero_sum(info_->rows, analog_.pattern, rng);
  scatter_ = permutation(pixels, rng);
}

int SensorSim::background_grey(int refctrl) const {
  if (refctrl <= analog_.knee) return analog_.knee_grey + (analog_.knee - refctrl) / 2;
  return analog_.knee_grey - 16 * (refctrl - analog_.knee);
}

int SensorSim::dummy_grey(int refdmy) const {
  return std::max(analog_.dummy_grey_at_0 - refdmy, analog_.dummy_grey_floor);
}

int SensorSim::sorrel_offset(int level) const {
  const AnalogParams& a = analog_;
  if (level <= a.sorrel_work_level) return a.sorrel_black + level - a.sorrel_work_level;
  return a.sorrel_black +
         (level - a.sorrel_work_level) * (a.sorrel_bright - a.sorrel_black) / (255 - a.sorrel_work_level);
}

int SensorSim::sorrel_background(int refctrl) const {
  return refctrl <= analog_.knee ? (analog_.knee - refctrl) / 4 : -512;
}

int SensorSim::sorrel_dummy_grey(int register32) const {
  const int v = register32 / 4;
  return std::max(35, 35 + (15 - v) * 8 / 3);
}

bool SensorSim::sorrel_warm_pixel(int row, int col) const { return row % 16 == 0 && (col == 20 || col == 70); }

int SensorSim::temperature_byte() const {
  return faults_.temperature_byte >= 0 ? faults_.temperature_byte : temperature_;
}

std::vector<uint8_t> SensorSim::render8(uint32_t slot, bool test_frame) const {
  const int rows = info_->rows;
  const int cols = info_->cols;
  const int stride = cols + 1;
  const int level = regs_[info_->level_reg];
  const bool own = model_ == Model::sorrel;
  const bool charge = (regs_[kRegTestCharge] & 8) != 0;
  const int charge_divisor = model_ == Model::sorrel || model_ == Model::tansy ? 8 : 4;
  const int shift = analog_.temperature_step > 0 ? (temperature_ - 100) / analog_.temperature_step : 0;
  const int refctrl = regs_[info_->refctrl_reg];
  const int background = (own ? sorrel_background(refctrl) : background_grey(refctrl)) + shift;
  const int dummy = (own ? sorrel_dummy_grey(regs_[info_->grey_reg]) : dummy_grey(regs_[info_->grey_reg])) + shift;
  // The byte of a physical value: Brine's transfer, or the Sorrel type's.
  const int offset = own ? sorrel_offset(level) : 2 * level - 256;

  Rng rng{kNoiseSeed ^ (static_cast<uint64_t>(slot) * 0x100000001B3ULL) ^ static_cast<uint64_t>(model_)};
  std::vector<int> noise = zero_sum(rows * cols, analog_.noise, rng);
  std::vector<int> dummy_noise = zero_sum(rows, analog_.noise / 2, rng);

  std::vector<bool> dead(static_cast<size_t>(rows) * cols, false);
  for (int k = 0; k < std::min<int>(faults_.dead_pixels, rows * cols); ++k) dead[scatter_[k]] = true;
  std::vector<bool> hot(static_cast<size_t>(rows) * cols, false);
  if (test_frame && faults_.saturated_test_pixels > 0) {
    // The first rows of a step-16 frame are sensor rows 0, 16, 32, ...
    int groups = (rows + 15) / 16;
    for (int k = 0; k < std::min(faults_.saturated_test_pixels, groups * cols); ++k) {
      hot[static_cast<size_t>(16 * (k % groups)) * cols + k / groups] = true;
    }
  }

  const int valley = own ? analog_.sorrel_finger_step : analog_.finger_valley;
  const int ridge = own ? analog_.sorrel_finger_step + analog_.sorrel_finger_ridge : analog_.finger_ridge;
  std::vector<uint8_t> frame(static_cast<size_t>(rows) * stride);
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = frame.data() + static_cast<size_t>(r) * stride;
    // The Sorrel type's dummy column does not follow its level.
    int d = own ? clip8(dummy + dummy_pattern_[r] + dummy_noise[r]) : adc(dummy + dummy_pattern_[r] + dummy_noise[r], level);
    if (charge) d = charged(d, charge_divisor);
    row[0] = faults_.dead_dummy_rows.count(r) ? 0 : static_cast<uint8_t>(d);
    for (int c = 0; c < cols; ++c) {
      size_t i = static_cast<size_t>(r) * cols + c;
      int phys = own ? background + pattern_[i] / 3 + noise[i] / 2 : background + pattern_[i] + noise[i];
      const bool warm = own && sorrel_warm_pixel(r, c);
      if (warm) phys = background + analog_.sorrel_warm + noise[i] / 2;
      if (!finger_image_.empty() && !warm) {
        int rise = valley * 255 + (ridge - valley) * finger_image_[i];
        phys += finger_contact_[i] * rise / (255 * 255);
      }
      if (hot[i]) phys = analog_.hot_pixel;
      int p = clip8(phys + offset);
      if (charge) p = charged(p, charge_divisor);
      row[1 + c] = dead[i] ? 0 : static_cast<uint8_t>(p);
    }
  }
  return frame;
}

void SensorSim::partial_rows(uint32_t slot, std::vector<uint8_t>* rows) const {
  const int stride = info_->cols + 1;
  std::vector<uint8_t> frame = render8(slot, false);
  rows->assign(frame.begin(), frame.begin() + 3 * stride);
  const int shift = analog_.temperature_step > 0 ? (temperature_ - 100) / analog_.temperature_step : 0;
  const int grey = model_ == Model::sorrel ? clip8(sorrel_dummy_grey(regs_[info_->grey_reg]) + shift)
                                           : adc(dummy_grey(regs_[info_->grey_reg]) + shift, regs_[info_->level_reg]);
  int t = temperature_byte();
  int sum = 3 * grey - t;
  int d0 = std::clamp(sum / 2, 0, 255);
  int d2 = std::clamp(sum - d0, 0, 255);
  const int dummies[3] = {d0, std::clamp(t, 0, 255), d2};
  for (int r = 0; r < 3; ++r) {
    (*rows)[static_cast<size_t>(r) * stride] = faults_.dead_dummy_rows.count(r) ? 0 : static_cast<uint8_t>(dummies[r]);
  }
}

std::vector<int> SensorSim::render12(uint32_t slot) const {
  const int rows = info_->rows;
  const int cols = info_->cols;
  const int background = background_grey(0);
  Rng rng{kNoiseSeed ^ (static_cast<uint64_t>(slot) * 0x100000001B3ULL) ^ static_cast<uint64_t>(model_)};
  std::vector<int> noise = zero_sum(rows * cols, analog_.noise, rng);
  std::vector<int> samples(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      size_t i = static_cast<size_t>(r) * cols + c;
      int phys = background + pattern_[i] + noise[i];
      if (r > 0 && !finger_image_.empty()) {
        size_t f = static_cast<size_t>(r - 1) * cols + c;
        int rise = analog_.finger_valley * 255 + (analog_.finger_ridge - analog_.finger_valley) * finger_image_[f];
        phys += finger_contact_[f] * rise / (255 * 255);
      }
      samples[i] = std::clamp(3 * phys, 0, 4095);
    }
  }
  return samples;
}

}  // namespace fpsim
