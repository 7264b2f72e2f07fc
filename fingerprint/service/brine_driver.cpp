// The Brine model driver: the shared flows with the Brine chip library and
// the Brine instance of the feature algorithm, the check of a stored
// calibration by the dummy columns, and navigation by block tracking refined
// with phase correlation.
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/feature_instances.h"
#include "fingerprint/service/fp_model_driver.h"
#include "fingerprint/service/fp_porting.h"

namespace {

using fp_driver::ChipLibrary;
using fp_driver::FeatureFunctions;
using fp_driver::ModelDriver;
using fp_driver::ModelParams;
using fp_driver::kStateOff;
using fp_driver::kStateOn;

// Half of the model's frame rows; kHalfBytes and the layout of the navigation buffer follow from
// it.
constexpr int kHalfRows = 32;
constexpr size_t kHalfBytes = kHalfRows * FPBRINE_STRIDE;  // 2080: every second row of the frame
constexpr int kNavMode = 2;
constexpr uint8_t kRegColumns = 52;
constexpr uint8_t kRegLevel = 36;
constexpr uint8_t kNavColumns = 111;
constexpr uint8_t kNavStartLevel = 128;
// A correlation at most this high means the dummy columns no longer follow
// the stored background: the calibration should be redone.
constexpr int kCalibrationFits = 4532;

// The entries are positional. The navigation buffer size must cover the three regions that
// previous_half, current_half and raw_frame point into: two halves of 2080 bytes, then one whole
// frame.
const ModelParams kBrineParams = {
    "brine",
    FP_PRODUCT_ID_BRINE,
    FPBRINE_ROWS,
    FPBRINE_STRIDE,
    64,
    64,
    kRegLevel,
    128,  // capture level
    4,    // saturation rows
    128,  // level base
    128,  // temperature limit
    5,    // update: a score of at least 5
    true,
    75,
    6144,
    2 * kHalfBytes + FPBRINE_FRAME_SIZE,
    0,  // no work area in the capture context
    fp_driver::TemperatureRule::kResetOnPass,
    false,
    "fingerprint template malloc fail\n",
};

// Positional as well: the order must follow the members of ChipLibrary, and two swapped entries of
// the same signature would still compile.
const ChipLibrary kBrineChip = {
    fpbrine_create,
    fpbrine_destroy,
    fpbrine_reset_mode,
    fpbrine_capture_mode,
    fpbrine_idle_mode,
    fpbrine_detect_mode,
    fpbrine_detect_mode_alt,
    fpbrine_read_image,
    fpbrine_press_detect,
    fpbrine_process_image,
    fpbrine_tell_bkg,
    fpbrine_texture_check,
    fpbrine_image_difference,
    fpbrine_calc_init_parameters,
    fpbrine_calc_interrupt_parameters,
    fpbrine_clear_interrupt_parameters,
    fpbrine_deadpix_factory_test,
    fpbrine_interrupt_factory_test_pre,
    fpbrine_interrupt_factory_test,
    fpbrine_load_properties,
    fpbrine_save_properties,
    fpbrine_get_bkg_image,
    fpbrine_set_bkg_image,
    fpbrine_get_bkg_value,
    fpbrine_set_bkg_value,
    fpbrine_get_bkg_saved,
    fpbrine_set_bkg_saved,
    fpbrine_get_cali_saved,
    fpbrine_set_cali_saved,
};

const FeatureFunctions kBrineFeature = {
    fp_feature::brine::feature_init,  fp_feature::brine::feature_free,   fp_feature::brine::feature_extract,
    fp_feature::brine::feature_match, fp_feature::brine::feature_update, fp_feature::brine::feature_merge,
};

// Keeps what navigation needs from one nav_track call to the next: sums and thresholds, the
// calibration verdict and the register level to restore. The frames themselves stay in
// nav_buffer().
class BrineDriver : public ModelDriver {
 public:
  BrineDriver() : ModelDriver(kBrineParams, kBrineChip, kBrineFeature) {}

  int nav_start() override {
    memset(nav_buffer(), 0, params_.nav_buffer_size);
    chip_.capture_mode();
    sensor_set_register(kRegColumns, kNavColumns);
    sensor_set_register(kRegLevel, kNavStartLevel);
    // With no finger on, the next nav_track takes a fresh reference frame and calibrates before it
    // tracks.
    track_.finger_on = 0;
    return 0;
  }

  int nav_track(int* state) override;

 protected:
  // Create answers 0 whatever the calibration found.
  int check_stored_calibration() override {
    int cali_saved = 0;
    chip_.get_cali_saved(&cali_saved);
    if (cali_saved == 1) {
      uint8_t background_column[FPBRINE_ROWS];
      uint8_t frame_column[FPBRINE_ROWS];
      fpbrine_read_columns(background_column, frame_column);
      // Equality counts as too low: a correlation of 4532 sets the flag, 4533 leaves it as it was.
      if (fpbrine_column_correlation(frame_column, background_column) <= kCalibrationFits) config()->recalibrate = 1;
      return 0;
    }
    // Without a stored calibration the parameters are computed anew, and the background is
    // captured only if that succeeded.
    chip_.set_cali_saved(0);
    if (chip_.calc_init_parameters() == 0) capture_background();
    return 0;
  }

  void reset_model() override {
    track_ = {};
    calibrated_ = 0;
    nav_level_ = 0;
    saved_level_ = 0;
  }

 private:
  // The buffer holds the previous half at byte 0, the current half at 2080 and the raw frame at
  // 4160.
  uint8_t* previous_half() const { return nav_buffer(); }
  uint8_t* current_half() const { return nav_buffer() + kHalfBytes; }
  uint8_t* raw_frame() const { return nav_buffer() + 2 * kHalfBytes; }
  void write_state(int* state) const {
    // A nonzero state without the kStateOn bit belongs to the caller and is left alone; 0 or a
    // state with that bit is replaced.
    if (*state == 0 || (*state & kStateOn)) *state = track_.finger_on ? kStateOn : kStateOff;
  }
  // The displacement of the correlation peak, added to the shift sums when
  // the peak is near and strong enough.
  void refine();

  fp_driver::BlockTrack track_;
  int calibrated_ = 0;
  int nav_level_ = 0;
  uint8_t saved_level_ = 0;
};

// While no finger is on, a call first reads a reference frame and calibrates on it; then it reads
// a second frame and tracks between the two. While the finger stays, each call reads one frame and
// compares it with the half kept by the last call.
int BrineDriver::nav_track(int* state) {
  const uint8_t* bkg = background();
  if (!track_.finger_on) {
    chip_.read_image(raw_frame(), FPBRINE_FRAME_SIZE, kNavMode);
    memcpy(previous_half(), raw_frame(), kHalfBytes);
    memcpy(current_half(), raw_frame() + kHalfBytes, kHalfBytes);
    calibrated_ = fpbrine_nav_calibrate(bkg, raw_frame(), &nav_level_, &track_.threshold_1, &track_.threshold_2,
                                        &track_.threshold_3);
    uint8_t level = 0;
    // A failed read keeps the level saved earlier instead of putting 0 in its place.
    if (sensor_get_register(kRegLevel, &level) == 0) saved_level_ = level;
    if (calibrated_ == 1) {
      sensor_set_register(kRegLevel, static_cast<uint8_t>(nav_level_));
      track_.begin();
    }
  }
  if (!calibrated_) {
    track_.finger_on = 0;
    write_state(state);
    sensor_set_register(kRegLevel, saved_level_);
    return 0;
  }
  chip_.read_image(raw_frame(), FPBRINE_FRAME_SIZE, kNavMode);
  memcpy(current_half(), raw_frame(), kHalfBytes);
  int a = 0;
  int b = 0;
  int c = 0;
  track_.finger_on = fpbrine_nav_track(previous_half(), current_half(), bkg, track_.threshold_3, &track_.threshold_1,
                                       &track_.threshold_2, &a, &b, &c);
  track_.frame_count += 2;
  if (track_.finger_on) {
    // Has to run before the copy below, because refine still compares the previous half with the
    // current one.
    if (c) refine();
    track_.sum_b += b;
    track_.sum_a += a;
  }
  // The current half becomes the reference for the next call.
  memcpy(previous_half(), current_half(), kHalfBytes);
  if (!track_.finger_on) {
    sensor_set_register(kRegLevel, saved_level_);
    // The direction is worked out from the sums once tracking reports no finger, after the
    // register level has been put back.
    nav_result_ =
        fpbrine_nav_direction(track_.sum_b, track_.shift_sum_y, track_.sum_a, track_.shift_sum_x, track_.frame_count);
  }
  write_state(state);
  return 0;
}

void BrineDriver::refine() {
  refine_by_correlation(
      [this](int* a, int* b) {
        // A row is 65 bytes (2080 / 32), so starting one byte in leaves out the first byte of the
        // first row and shifts all three images alike, which keeps them aligned.
        fpbrine_nav_prepare(previous_half() + 1, current_half() + 1, background() + 1, a, b, track_.threshold_3);
      },
      fpbrine_nav_correlate, track_);
}

BrineDriver& brine() {
  // Built on first use, so a caller that runs during static initialisation still gets a
  // constructed driver.
  static BrineDriver driver;
  return driver;
}

// Returns the base type because fill_model takes this function as its template argument.
ModelDriver& brine_core() { return brine(); }

void reset_brine() { brine().reset(); }

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_brine);

}  // namespace

fp_driver::ModelDriver& brine_driver() { return brine(); }

int init_sensorbrine(sensor_ops* ops, int product_id) {
  (void)product_id;
  return fp_driver::fill_model<&brine_core>(ops);
}
