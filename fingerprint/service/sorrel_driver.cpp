// The Sorrel model driver, for both types of the family: the shared flows
// with the Sorrel chip library (given the type the adapter read) and the
// Sorrel instance of the feature algorithm, the chip variant at create, the
// check of a stored calibration by the dummy column of a fresh frame, and
// navigation by block tracking refined with phase correlation over the two
// half frames of one read.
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

constexpr size_t kHalfBytes = FPSORREL_HALF_FRAME_SIZE;  // 5432: rows 0..55 or 56..111 of a step-2 read
constexpr size_t kNavBufferSize = 269172;
constexpr int kNavMode = 2;
constexpr uint8_t kRegColumns = 52;
constexpr uint8_t kRegNavLevel = 36;  // the register the gesture saves, sets and restores, on both types
constexpr uint8_t kNavColumns = 111;
constexpr uint8_t kNavStartSorrel = 223;
constexpr uint8_t kNavStartTansy = 128;
constexpr uint8_t kVariantCommand = 0x98;
constexpr uint8_t kVariantValue = 3;
constexpr int kVariantCover = 4;
constexpr int kProductIdTypeBit = 0x10;
// The phase correlation's windows: row 12, byte 17 of each half frame, and
// row 24, byte 17 of the background.
constexpr size_t kHalfWindow = 12 * FPSORREL_STRIDE + 17;
constexpr size_t kBackgroundWindow = 24 * FPSORREL_STRIDE + 17;

ModelParams params_of(int type) {
  const bool sorrel = type == FP_PRODUCT_ID_SORREL;
  return {
      "sorrel",
      type,
      FPSORREL_ROWS,
      FPSORREL_STRIDE,
      96,
      112,
      static_cast<uint8_t>(sorrel ? 40 : 36),   // the level register
      static_cast<uint8_t>(sorrel ? 255 : 128),  // capture level
      7,                                         // saturation rows
      sorrel ? 239 : 128,                        // level base
      192,                                       // temperature limit
      10,                                        // update: a score of at least 10
      false,
      75,
      12288,
      kNavBufferSize,
      21506,  // the capture context's work area, lent to the image processing
      fp_driver::TemperatureRule::kResetOnPress,
      true,
      "fingerprint template malloc fail.\n\n",
  };
}

const ModelParams kSorrelParams = params_of(FP_PRODUCT_ID_SORREL);
const ModelParams kTansyParams = params_of(FP_PRODUCT_ID_TANSY);

// The chip library bound to one type.
template <int T>
struct TypedChip {
  static int create(int cover_type) { return fpsorrel_create(T, cover_type); }
  static int capture_mode() { return fpsorrel_capture_mode(T); }
  static int detect_mode() { return fpsorrel_detect_mode(T); }
  static int detect_mode_alt() { return fpsorrel_detect_mode_alt(T); }
  static int read_image(uint8_t* frame, int size, int mode) { return fpsorrel_read_image(T, frame, size, mode); }
  static int press_detect(const uint8_t* frame, int size, const uint8_t* background, uint8_t level) {
    return fpsorrel_press_detect(T, frame, size, background, level);
  }
  static int calc_init_parameters() { return fpsorrel_calc_init_parameters(T); }
  static int calc_interrupt_parameters() { return fpsorrel_calc_interrupt_parameters(T); }
  static int deadpix_factory_test() { return fpsorrel_deadpix_factory_test(T); }
  static int interrupt_factory_test() { return fpsorrel_interrupt_factory_test(T); }

  static constexpr ChipLibrary library = {
      create,
      fpsorrel_destroy,
      fpsorrel_reset_mode,
      capture_mode,
      fpsorrel_idle_mode,
      detect_mode,
      detect_mode_alt,
      read_image,
      press_detect,
      fpsorrel_process_image,
      fpsorrel_tell_bkg,
      fpsorrel_texture_check,
      fpsorrel_image_difference,
      calc_init_parameters,
      calc_interrupt_parameters,
      fpsorrel_clear_interrupt_parameters,
      deadpix_factory_test,
      fpsorrel_interrupt_factory_test_pre,
      interrupt_factory_test,
      fpsorrel_load_properties,
      fpsorrel_save_properties,
      fpsorrel_get_bkg_image,
      fpsorrel_set_bkg_image,
      fpsorrel_get_bkg_value,
      fpsorrel_set_bkg_value,
      fpsorrel_get_bkg_saved,
      fpsorrel_set_bkg_saved,
      fpsorrel_get_cali_saved,
      fpsorrel_set_cali_saved,
  };
};

int sorrel_extract(const uint8_t* image, int rows, int cols, int stamp) {
  return fp_feature::sorrel::feature_extract(image, rows, cols, stamp, 0);
}

const FeatureFunctions kSorrelFeature = {
    fp_feature::sorrel::feature_init,  fp_feature::sorrel::feature_free,   sorrel_extract,
    fp_feature::sorrel::feature_match, fp_feature::sorrel::feature_update, fp_feature::sorrel::feature_merge,
};

class SorrelDriver : public ModelDriver {
 public:
  SorrelDriver(const ModelParams& params, const ChipLibrary& chip)
      : ModelDriver(params, chip, kSorrelFeature), sensor_type_(params.product_id) {}

  int nav_start() override {
    memset(nav_buffer(), 0, params_.nav_buffer_size);
    chip_.capture_mode();
    sensor_set_register(kRegColumns, kNavColumns);
    sensor_set_register(params_.level_register, is_sorrel() ? kNavStartSorrel : kNavStartTansy);
    track_.finger_on = 0;
    return 0;
  }

  int nav_track(int* state) override;

  // Either type of the family: its product id with the type bit cleared.
  int get_product_id() override {
    fpsorrel_reset_mode();
    return (sensor_read_product_id() & ~kProductIdTypeBit) == FP_PRODUCT_ID_SORREL ? 0 : -1;
  }

 protected:
  void prepare_chip(protocol_config* config) override {
    // The chip's variant takes the variant cover and its command before the
    // chip library starts.
    if (sensor_check_variant() == 0) {
      config->cover_type = kVariantCover;
      sensor_send_command(kVariantCommand, kVariantValue);
    }
  }

  // Create answers 0 whatever the calibration found.
  int check_stored_calibration() override {
    int cali_saved = 0;
    chip_.get_cali_saved(&cali_saved);
    if (cali_saved == 1) {
      get_proper_image(frame_, FPSORREL_FRAME_SIZE, 1);
      if (fpsorrel_column_changed(frame_, background()) != 0) config()->recalibrate = 1;
      return 0;
    }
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
  bool is_sorrel() const { return sensor_type_ == FP_PRODUCT_ID_SORREL; }
  uint8_t* previous_half() const { return nav_buffer(); }
  uint8_t* current_half() const { return nav_buffer() + kHalfBytes; }
  uint8_t* raw_frame() const { return nav_buffer() + 2 * kHalfBytes; }
  void write_state(int* state) const {
    if (*state == 0 || (*state & kStateOn)) *state = track_.finger_on ? kStateOn : kStateOff;
  }
  void refine();

  const int sensor_type_;
  uint8_t frame_[FPSORREL_FRAME_SIZE] = {};
  fp_driver::BlockTrack track_;
  int calibrated_ = 0;
  int nav_level_ = 0;
  uint8_t saved_level_ = 0;
};

int SorrelDriver::nav_track(int* state) {
  const uint8_t* bkg = background();
  if (!track_.finger_on) {
    chip_.read_image(raw_frame(), FPSORREL_FRAME_SIZE, kNavMode);
    calibrated_ = fpsorrel_nav_calibrate(bkg, raw_frame(), &nav_level_, &track_.threshold_1, &track_.threshold_2,
                                         &track_.threshold_3);
    uint8_t level = 0;
    if (sensor_get_register(kRegNavLevel, &level) == 0) saved_level_ = level;
    if (calibrated_ == 1) {
      sensor_set_register(kRegNavLevel, static_cast<uint8_t>(nav_level_));
      track_.begin();
    }
  }
  if (!calibrated_) {
    track_.finger_on = 0;
    write_state(state);
    sensor_set_register(kRegNavLevel, saved_level_);
    return 0;
  }
  // Both halves of one read: the earlier rows 0..55, the later 56..111.
  chip_.read_image(raw_frame(), FPSORREL_FRAME_SIZE, kNavMode);
  memcpy(previous_half(), raw_frame(), kHalfBytes);
  memcpy(current_half(), raw_frame() + kHalfBytes, kHalfBytes);
  int a = 0;
  int b = 0;
  int c = 0;
  track_.finger_on = fpsorrel_nav_track(previous_half(), current_half(), bkg, track_.threshold_3, &track_.threshold_1,
                                        &track_.threshold_2, &a, &b, &c);
  track_.frame_count += 2;
  if (track_.finger_on) {
    if (c) refine();
    track_.sum_b += b;
    track_.sum_a += a;
  }
  if (!track_.finger_on) {
    sensor_set_register(kRegNavLevel, saved_level_);
    nav_result_ =
        fpsorrel_nav_direction(track_.sum_b, track_.shift_sum_y, track_.sum_a, track_.shift_sum_x, track_.frame_count);
  }
  write_state(state);
  return 0;
}

void SorrelDriver::refine() {
  refine_by_correlation(
      [this](int* a, int* b) {
        fpsorrel_nav_prepare(previous_half() + kHalfWindow, current_half() + kHalfWindow,
                             background() + kBackgroundWindow, a, b, nav_level_);
      },
      fpsorrel_nav_correlate, track_);
}

SorrelDriver& sorrel() {
  static SorrelDriver driver(kSorrelParams, TypedChip<FP_PRODUCT_ID_SORREL>::library);
  return driver;
}

SorrelDriver& tansy() {
  static SorrelDriver driver(kTansyParams, TypedChip<FP_PRODUCT_ID_TANSY>::library);
  return driver;
}

ModelDriver& sorrel_core() { return sorrel(); }
ModelDriver& tansy_core() { return tansy(); }

void reset_sorrel() {
  sorrel().reset();
  tansy().reset();
}

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_sorrel);

}  // namespace

fp_driver::ModelDriver& sorrel_driver(int product_id) {
  if (product_id == FP_PRODUCT_ID_TANSY) return tansy();
  return sorrel();
}

int init_sensorsorrel(sensor_ops* ops, int product_id) {
  if (product_id == FP_PRODUCT_ID_TANSY) return fp_driver::fill_model<&tansy_core>(ops);
  return fp_driver::fill_model<&sorrel_core>(ops);
}
