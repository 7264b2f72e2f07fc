// The Wisp model driver: the shared flows with the Wisp chip library and the
// Wisp instance of the feature algorithm, the check of a stored calibration
// by the dummy column of a fresh frame, and navigation that follows the
// centroid of the covered area from half frame to half frame, refined by
// block matching.
#include <stdlib.h>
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

constexpr int kHalfSamples = FPWISP_HALF_FRAME_SIZE;  // 1176
// Prepared samples are 16-bit, so a prepared half frame takes 2352 bytes against 1176 for a raw
// one.
constexpr size_t kPreparedBytes = kHalfSamples * sizeof(int16_t);
constexpr int kNavMode = 2;
constexpr uint8_t kRegLevel = 36;
constexpr uint8_t kNavLevel = 128;
// A half frame whose covered share is above this many percent has a finger.
constexpr int kFingerArea = 29;
// Block matching needs both centroids this far inside the half frame.
constexpr int kMatchRowFirst = 5;
constexpr int kMatchRowLast = 19;
constexpr int kMatchColFirst = 5;
constexpr int kMatchColLast = 44;
// The answer of match that means no match was found. It counts as a miss and is never added to the
// shift total.
constexpr int kNoMatch = 100;
constexpr int kLargeShift = 3;
constexpr int kGestureTotal = 7;
constexpr int kGestureMean = 3;
constexpr int kDirectionDown = 4;  // toward higher rows
constexpr int kDirectionUp = 1;

const ModelParams kWispParams = {
    "wisp",
    FP_PRODUCT_ID_WISP,
    FPWISP_ROWS,
    FPWISP_STRIDE,
    48,
    48,
    kRegLevel,
    128,  // capture level
    3,    // saturation rows
    128,  // level base
    96,   // temperature limit
    6,    // update: a score of at least 6
    false,
    75,
    4096,
    2 * kPreparedBytes + 2 * kHalfSamples,  // 7056
    4610,  // the capture context's work area: the coverage map of navigation
    fp_driver::TemperatureRule::kResetOnPass,
    false,
    "fingerprint template malloc fail\n",
};

// Filled by position, so the order must follow the members of ChipLibrary. Swapping two entries of
// the same type, such as detect_mode and detect_mode_alt, would still compile.
const ChipLibrary kWispChip = {
    fpwisp_create,
    fpwisp_destroy,
    fpwisp_reset_mode,
    fpwisp_capture_mode,
    fpwisp_idle_mode,
    fpwisp_detect_mode,
    fpwisp_detect_mode_alt,
    fpwisp_read_image,
    fpwisp_press_detect,
    fpwisp_process_image,
    fpwisp_tell_bkg,
    fpwisp_texture_check,
    fpwisp_image_difference,
    fpwisp_calc_init_parameters,
    fpwisp_calc_interrupt_parameters,
    fpwisp_clear_interrupt_parameters,
    fpwisp_deadpix_factory_test,
    fpwisp_interrupt_factory_test_pre,
    fpwisp_interrupt_factory_test,
    fpwisp_load_properties,
    fpwisp_save_properties,
    fpwisp_get_bkg_image,
    fpwisp_set_bkg_image,
    fpwisp_get_bkg_value,
    fpwisp_set_bkg_value,
    fpwisp_get_bkg_saved,
    fpwisp_set_bkg_saved,
    fpwisp_get_cali_saved,
    fpwisp_set_cali_saved,
};

const FeatureFunctions kWispFeature = {
    fp_feature::wisp::feature_init,  fp_feature::wisp::feature_free,   fp_feature::wisp::feature_extract,
    fp_feature::wisp::feature_match, fp_feature::wisp::feature_update, fp_feature::wisp::feature_merge,
};

const wisp_nav_functions kChipNav = {fpwisp_nav_prepare, fpwisp_nav_area, fpwisp_nav_centroid, fpwisp_nav_match};

bool within(int v, int first, int last) { return v >= first && v <= last; }

class WispDriver : public ModelDriver {
 public:
  WispDriver() : ModelDriver(kWispParams, kWispChip, kWispFeature) {}

  int nav_start() override {
    // Clears all four areas of the navigation buffer, so no samples of an earlier gesture remain
    // in it.
    memset(nav_buffer(), 0, params_.nav_buffer_size);
    chip_.capture_mode();
    sensor_set_register(kRegLevel, kNavLevel);
    set_capture_level(kNavLevel);
    return 0;
  }

  int nav_track(int* state) override;

  // Null brings back the chip's own functions. The table is not copied, so it must outlive its use
  // here.
  void use_nav(const wisp_nav_functions* functions) { nav_ = functions ? functions : &kChipNav; }
  wisp_nav_counters counters() const {
    return {finger_on_, shift_total_, miss_count_, last_row_, last_column_, step_count_};
  }

 protected:
  // Create answers 0 whatever the calibration found.
  int check_stored_calibration() override {
    int cali_saved = 0;
    chip_.get_cali_saved(&cali_saved);
    if (cali_saved == 1) {
      // Starts zeroed, so the column check reads defined bytes even where the capture writes
      // nothing.
      uint8_t frame[FPWISP_FRAME_SIZE] = {};
      get_proper_image(frame, FPWISP_FRAME_SIZE, 1);
      // A changed column only raises the recalibrate flag in the config; the stored calibration
      // itself is left in place.
      if (fpwisp_column_changed(frame, background()) != 0) config()->recalibrate = 1;
      return 0;
    }
    chip_.set_cali_saved(0);
    // The background is captured only after the parameters were calculated successfully.
    if (chip_.calc_init_parameters() == 0) capture_background();
    return 0;
  }

  void reset_model() override {
    // A replacement set through use_nav does not survive a reset.
    nav_ = &kChipNav;
    finger_on_ = 0;
    clear_gesture();
  }

 private:
  // The navigation buffer holds four areas in a row: previous prepared half at byte 0, current
  // prepared half at 2352, background half at 4704 and raw half at 5880, ending at 7056. The
  // buffer size in kWispParams must change together with these offsets.
  int16_t* previous_prepared() const { return reinterpret_cast<int16_t*>(nav_buffer()); }
  int16_t* current_prepared() const { return reinterpret_cast<int16_t*>(nav_buffer() + kPreparedBytes); }
  uint8_t* background_half() const { return nav_buffer() + 2 * kPreparedBytes; }
  uint8_t* raw_half() const { return background_half() + kHalfSamples; }
  void clear_gesture() { shift_total_ = miss_count_ = last_row_ = last_column_ = step_count_ = 0; }
  // Reads and prepares the next half frame; its covered share.
  int next_half(int16_t* prepared) {
    chip_.read_image(raw_half(), kHalfSamples, kNavMode);
    // Needs background_half to be filled already, which nav_track does before its first read. The
    // area step then uses the capture context's work area as scratch space.
    nav_->prepare(raw_half(), background_half(), prepared);
    return nav_->area(prepared, context_work());
  }
  int direction() const;

  const wisp_nav_functions* nav_ = &kChipNav;
  int finger_on_ = 0;
  int shift_total_ = 0;
  int miss_count_ = 0;
  int last_row_ = 0;
  int last_column_ = 0;
  int step_count_ = 0;
};

// One step of a gesture. Without a finger it first reads a half frame as the starting point, so
// the call in which a finger lands reads two; later calls read one and compare it with the half
// kept from the call before. The direction is worked out once, when the finger lifts.
int WispDriver::nav_track(int* state) {
  const uint8_t* bkg = background();
  for (int r = 0; r < FPWISP_HALF_ROWS; ++r) {
    // The background is a full frame, so every second row is taken to match the half frame: half
    // row 3 comes from full row 6.
    memcpy(background_half() + r * FPWISP_STRIDE, bkg + 2 * r * FPWISP_STRIDE, FPWISP_STRIDE);
  }
  if (!finger_on_) {
    // No finger yet: any earlier result and counters are dropped, and only a state with the on bit
    // is turned off.
    if (next_half(previous_prepared()) <= kFingerArea) {
      nav_result_ = 0;
      finger_on_ = 0;
      clear_gesture();
      if (*state & kStateOn) *state = kStateOff;
      return 0;
    }
    nav_->centroid(previous_prepared(), &last_row_, &last_column_);
    finger_on_ = 1;
  }

  if (next_half(current_prepared()) > kFingerArea) {
    int row = 0;
    int col = 0;
    nav_->centroid(current_prepared(), &row, &col);
    ++step_count_;
    // Positive when the finger moved toward higher rows.
    const int shift = row - last_row_;
    // Both the old and the new centroid must lie inside the margins before match is called, since
    // it works around both positions.
    if (within(last_row_, kMatchRowFirst, kMatchRowLast) && within(row, kMatchRowFirst, kMatchRowLast) &&
        within(last_column_, kMatchColFirst, kMatchColLast) && within(col, kMatchColFirst, kMatchColLast)) {
      const int m = nav_->match(previous_prepared(), current_prepared(), last_row_, last_column_, row, col);
      if (m == kNoMatch) {
        ++miss_count_;
      } else if (abs(shift) > kLargeShift) {
        shift_total_ += shift;
      } else {
        shift_total_ += m;
      }
    } else {
      // Near the border the centroid's own shift counts.
      shift_total_ += shift;
    }
    last_row_ = row;
    last_column_ = col;
    finger_on_ = 1;
  } else {
    finger_on_ = 0;
  }
  // The current half becomes the reference for the next call. After a lift it goes unused, because
  // the next call reads a fresh starting half.
  memcpy(previous_prepared(), current_prepared(), kPreparedBytes);

  if (finger_on_) {
    // A nonzero state without the on bit belongs to something else and is left as it is.
    if (*state == 0 || (*state & kStateOn)) *state = kStateOn;
    return 0;
  }
  // Must come before clear_gesture, which zeroes the counters the direction is computed from.
  nav_result_ = direction();
  clear_gesture();
  if (*state & kStateOn) *state = kStateOff;
  return 0;
}

int WispDriver::direction() const {
  // At least two steps must have given a usable shift; with 5 steps and 4 misses the answer is 0.
  // The zero test comes first because the step count is a divisor.
  if (step_count_ == 0 || miss_count_ * 10 / step_count_ > 9 || step_count_ - miss_count_ <= 1) return 0;
  // Integer division over all steps, misses included, rounds toward zero. A total of 9 over 10
  // steps has mean 0 and gives no direction, although 9 is above the total limit.
  const int mean = shift_total_ / step_count_;
  if (mean == 0) return 0;
  // A total of 8 over 4 steps exceeds 7 and gives kDirectionDown; -8 over 4 steps gives
  // kDirectionUp below.
  if (shift_total_ > kGestureTotal || mean > kGestureMean) return kDirectionDown;
  if (shift_total_ < -kGestureTotal || mean < -kGestureMean) return kDirectionUp;
  return 0;
}

WispDriver& wisp() {
  // Built on first use, so the reset hook, the ops table and the accessors all reach the same
  // instance whatever the order of static initialisation.
  static WispDriver driver;
  return driver;
}

// Gives fill_model a plain function, returning the base type, whose address can be a template
// argument.
ModelDriver& wisp_core() { return wisp(); }

void reset_wisp() { wisp().reset(); }

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_wisp);

}  // namespace

fp_driver::ModelDriver& wisp_driver() { return wisp(); }

void wisp_use_nav_functions(const wisp_nav_functions* functions) { wisp().use_nav(functions); }

wisp_nav_counters wisp_nav_state() { return wisp().counters(); }

int init_sensorwisp(sensor_ops* ops, int product_id) {
  (void)product_id;
  // The id is not needed, since the model table lists this function for a single product id.
  return fp_driver::fill_model<&wisp_core>(ops);
}
