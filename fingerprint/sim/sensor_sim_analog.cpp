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
// Quill: 12-bit samples, sensor row 0 the dummy row (no finger reaches it),
// rows 1..88 the pixels. The converter's full scale is K = (register 40 +
// 1) x 16 (768 at 47): every sample is clipped to 0..K, and a sample at K
// is saturated, one above the ceiling K - 1 that the chip code checks.
//   - Drive select d (register 20): level(d) = quill_base + quill_select_gain
//     x d (204 + 16 d). A calibration read (register 80 = 1) shows the pixels
//     at level(d), a capture read (80 = 0, or 2 for the half frames) at
//     level(d) / 2; both add the fixed pattern (+-`pattern`) and the temporal
//     noise (+-`noise`, by slot) of the 8-bit models. So at K = 768 the
//     calibration reads stay below the ceiling up to select 34
//     (kQuillRefDrvSel: 748 + 8) and saturate from 35 on (764 + 6 - 2); at
//     select 0 they sit at 204 +- 8, none below 100.
//   - The dummy row: quill_dummy_base + level(d) / 2 + its own fixed profile
//     (+-`quill_dummy_profile`) + noise, tilted away from temperature 100 by
//     (temperature - 100) x (2c - 87) / quill_dummy_tilt at column c. Two
//     reads at one temperature correlate at about 0.98 (16,000 of 16,384);
//     a change of temperature by 10 or more drops that below 14,770.
//   - Finger: quill_finger_scale x the 8-bit models' finger rise, 120 at a
//     valley to 330 under a ridge at full contact: a capture frame at select
//     34 (374 +- 8) keeps its finger samples below 712.
//   - Per-column calibration line (raw line with register 80 = 44): sample
//     87 - j is quill_line_level (500) when calibration byte j of the last
//     0x78 block is at least quill_cali_threshold(j), else 0.
//   - Drive-reference line (raw line otherwise): quill_line_top -
//     quill_line_slope x register 24 (1023 - 2 v) plus a zero-sum pattern of
//     +-4, so its mean is exactly that, falling as register 24 rises.
//   - Test pattern: while bit 2 of register 16 is set, every row reads
//     K - 1 - 87 + c at column c (680 + c at K = 768), with no noise; the
//     storage-pattern fault makes chosen samples read one less.
//   - Test charge: register 28 = q from 116 up adds (q - 116) x (K - s) / 44
//     to a sample s: nothing at 116 (frame A of the dead-pixel test), a
//     quarter of its distance to K at 127 (frame B). The reset command clears
//     register 28.
//   - Detect counter (registers 88, 92): detect_count + quill_count_slope x
//     (quill_count_select - register 20) + the finger's rise x
//     quill_finger_scale, within 0..65535: it falls as the drive select
//     rises (30 at select 80, 214 at 34). sensor_sim.cpp reads it.
//   - Faults: dead pixels read 0; stuck samples read their value; neither
//     takes the test charge.
#include <algorithm>

#include "fingerprint/sim/sensor_sim.h"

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
constexpr int kLinePattern = 4;
constexpr uint8_t kQuillControl = 16;
constexpr uint8_t kQuillDriveSelect = 20;
constexpr uint8_t kQuillDriveReference = 24;
constexpr uint8_t kQuillCharge = 28;
constexpr uint8_t kQuillRange = 40;
constexpr uint8_t kQuillReadLine = 80;
constexpr uint8_t kQuillPatternBit = 4;
constexpr int kQuillCaliLine = 44;
constexpr int kQuillChargeFrom = 116;
constexpr int kQuillChargeSpan = 44;

}  // namespace

void SensorSim::make_scene() {
  const int pixels = info_->rows * info_->cols;
  Rng rng{kSceneSeed + static_cast<uint64_t>(model_)};
  pattern_ = zero_sum(pixels, analog_.pattern, rng);
  if (info_->twelve_bit) {
    dummy_pattern_ = zero_sum(info_->cols, analog_.quill_dummy_profile, rng);
  } else {
    dummy_pattern_ = zero_sum(info_->rows, analog_.pattern, rng);
  }
  scatter_ = permutation(pixels, rng);
  line_pattern_ = zero_sum(info_->cols, kLinePattern, rng);
}

int quill_cali_threshold(const AnalogParams& params, int column) {
  if (column >= 0 && static_cast<size_t>(column) < params.quill_cali_thresholds.size()) {
    return params.quill_cali_thresholds[static_cast<size_t>(column)];
  }
  return 96 + (37 * column) % 64;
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
  const int k = (regs_[kQuillRange] + 1) * 16;
  std::vector<int> samples(static_cast<size_t>(rows) * cols);

  if (regs_[kQuillControl] & kQuillPatternBit) {
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const int i = r * cols + c;
        samples[i] = k - 1 - 87 + c - (faults_.pattern_errors.count(i) ? 1 : 0);
      }
    }
    return samples;
  }

  const int level = analog_.quill_base + analog_.quill_select_gain * regs_[kQuillDriveSelect];
  const int pixel_level = regs_[kQuillReadLine] == 1 ? level : level / 2;
  const int tilt_step = analog_.quill_dummy_tilt > 0 ? analog_.quill_dummy_tilt : 1;
  const int charge = regs_[kQuillCharge] >= kQuillChargeFrom ? regs_[kQuillCharge] - kQuillChargeFrom : 0;
  Rng rng{kNoiseSeed ^ (static_cast<uint64_t>(slot) * 0x100000001B3ULL) ^ static_cast<uint64_t>(model_)};
  std::vector<int> noise = zero_sum(rows * cols, analog_.noise, rng);
  std::vector<bool> dead(static_cast<size_t>(rows) * cols, false);
  for (int n = 0; n < std::min(faults_.dead_pixels, rows * cols); ++n) dead[scatter_[n]] = true;

  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const int i = r * cols + c;
      int v;
      if (r == 0) {
        v = analog_.quill_dummy_base + level / 2 + dummy_pattern_[c] + noise[i] +
            (temperature_ - 100) * (2 * c - 87) / tilt_step;
      } else {
        v = pixel_level + pattern_[i] + noise[i];
        if (!finger_image_.empty()) {
          const size_t f = static_cast<size_t>(r - 1) * cols + c;
          const int rise =
              analog_.finger_valley * 255 + (analog_.finger_ridge - analog_.finger_valley) * finger_image_[f];
          v += analog_.quill_finger_scale * finger_contact_[f] * rise / (255 * 255);
        }
      }
      if (charge && v < k) v += charge * (k - v) / kQuillChargeSpan;
      auto stuck = faults_.stuck_samples.find(i);
      if (stuck != faults_.stuck_samples.end()) v = stuck->second;
      if (dead[i]) v = 0;
      samples[i] = std::clamp(v, 0, k);
    }
  }
  return samples;
}

std::vector<int> SensorSim::quill_raw_line() const {
  const int cols = info_->cols;
  std::vector<int> line(cols, 0);
  if (regs_[kQuillReadLine] == kQuillCaliLine) {
    // The line runs in the opposite order to the calibration block.
    for (int j = 0; j < cols; ++j) {
      const int byte = j < static_cast<int>(cali_data_.size()) ? cali_data_[j] : 0;
      line[cols - 1 - j] = byte >= quill_cali_threshold(analog_, j) ? analog_.quill_line_level : 0;
    }
    return line;
  }
  const int mean = analog_.quill_line_top - analog_.quill_line_slope * regs_[kQuillDriveReference];
  for (int c = 0; c < cols; ++c) line[c] = std::clamp(mean + line_pattern_[c], 0, 4095);
  return line;
}

}  // namespace fpsim
