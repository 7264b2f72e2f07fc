// The Quill model driver: the shared flows with the Quill chip library and
// the Quill instance of the feature algorithm, over frames of 12-bit samples
// held in ints. Its own are the capture with the grey-range check and the
// recalibration after repeated failures, the background chosen by score,
// the calibration with the drive-select and per-column steps, the check of a
// stored calibration by the dummy rows, navigation over half frames, and the
// raw-line, raw-image, background-image, calibration-data and storage-test
// operations.
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/feature_instances.h"
#include "fingerprint/service/fp_grey_bmp.h"
#include "fingerprint/service/fp_model_driver.h"
#include "fingerprint/service/fp_output_stage.h"
#include "fingerprint/service/fp_porting.h"

namespace {

using fp_driver::ChipLibrary;
using fp_driver::FeatureFunctions;
using fp_driver::ModelDriver;
using fp_driver::ModelParams;
using fp_driver::kStateOff;
using fp_driver::kStateOn;

constexpr int kCols = FPQUILL_COLS;
constexpr int kSamples = FPQUILL_FRAME_SAMPLES;          // 7832: a raw frame
constexpr int kImageSamples = FPQUILL_IMAGE_SIZE;        // 7744: rows 0..87, or the image rows 1..88
constexpr size_t kFrameBytes = FPQUILL_FRAME_BYTES;      // 31,328
constexpr size_t kImageBytes = FPQUILL_IMAGE_SIZE;       // an 88 x 88 grey image
constexpr size_t kSampleBytes = kImageSamples * sizeof(int);  // 30,976
// The capture context's work area, lent to the processing as its work image.
constexpr size_t kWorkAreaBytes = 15490;
static_assert(FPQUILL_WORK_SIZE * sizeof(short) <= kWorkAreaBytes, "the work image fits the work area");
constexpr int kDarkSample = 32;
constexpr int kDarkLimit = 88;
constexpr int kGreyFailuresBeforeRecalibration = 2;
constexpr int kErrGrey = -3096;
// A dummy-row correlation at most this high means the stored calibration no
// longer fits the sensor.
constexpr int kCalibrationFits = 14769;
constexpr int kDetectFull = 3;
constexpr int kDetectCapture = 2;

// Outputs of the factory commands: images of 88 x 88 behind their headers,
// 9216 bytes apart, and raw samples.
constexpr size_t kImageStep = 9216;
constexpr size_t kFactoryRawAt = 4 * kImageStep;                       // 36,864
constexpr uint32_t kFactoryImageOutput = kFactoryRawAt + kFrameBytes;  // 68,192
constexpr uint32_t kStorageOutput = kImageStep + kSampleBytes;         // 40,192

// The debug image: the capture part and the enrolment part.
constexpr size_t kDebugGreyFrame = kFrameBytes;                      // 31,328
constexpr size_t kDebugProcessed = kDebugGreyFrame + kImageBytes;    // 39,072
constexpr size_t kDebugGreyBackground = kDebugProcessed + kImageBytes;  // 46,816
constexpr size_t kDebugSamples = 153600;

// Navigation: the start frame (45 rows), the step frame (88 rows) and its
// two halves (44 rows each), as samples.
constexpr int kStartSamples = FPQUILL_NAV_START_SAMPLES;
constexpr int kStepSamples = 2 * FPQUILL_NAV_HALF_SAMPLES;
constexpr int kHalfSamples = FPQUILL_NAV_HALF_SAMPLES;
constexpr size_t kNavBufferSize = 109120;
constexpr int kHalfWindow = 6 * kCols + 12;        // row 6, column 12 of a half
constexpr int kBackgroundWindow = 14 * kCols + 12;  // row 14, column 12 of the background

// Message lines of the driver's own messages.
constexpr int kLineCaptureError = 310;
constexpr int kLineLargerThanMax = 251;
constexpr int kLineTooDark = 260;
constexpr int kLineBkgCheck = 906;

uint8_t range_code() { return static_cast<uint8_t>(fpquill_get_range_code()); }

// The chip library in the shape of the shared flows: frames travel as bytes
// and are the library's int samples; the level is the library's own.
int create_chip(int) { return fpquill_create(); }
int read_frame(uint8_t* frame, int size, int mode) {
  return fpquill_read_image(reinterpret_cast<int*>(frame), size, mode, 0, 0);
}
int press_measure(const uint8_t* frame, int, const uint8_t* bkg, uint8_t) {
  return fpquill_press_detect(reinterpret_cast<const int*>(frame), reinterpret_cast<const int*>(bkg), range_code());
}
void process(const uint8_t* frame, const uint8_t* bkg, uint8_t* image, void* work, uint8_t) {
  fpquill_process_image(reinterpret_cast<const int*>(frame), reinterpret_cast<const int*>(bkg), image,
                        static_cast<short*>(work), range_code());
}
uint8_t* bkg_image() { return reinterpret_cast<uint8_t*>(fpquill_get_bkg_image()); }
void set_bkg_image(const uint8_t* frame) { fpquill_set_bkg_image(reinterpret_cast<const int*>(frame)); }

const ModelParams kQuillParams = [] {
  ModelParams p{
      "quill",
      FP_PRODUCT_ID_QUILL,
      FPQUILL_ROWS,
      kCols * static_cast<int>(sizeof(int)),  // a row of samples
      88,
      88,
      0,     // no level register: the library keeps the level
      0,     // the context's first word stays 0
      0,
      0,
      0,
      10,    // update: a score of at least 10
      false,  // extraction results are not looked at
      60,
      static_cast<int>(kImageStep),
      kNavBufferSize,
      kWorkAreaBytes,
      fp_driver::TemperatureRule::kResetOnPass,  // no temperature check: captures pass the grey check instead
      true,   // texture 103 answers -3185
      "fingerprint template malloc fail\n",
  };
  p.press_area = 6400;  // the measure counts the 80 x 80 inner samples
  p.capture_press_limit = 60;
  p.lifted_clears_previous = true;
  return p;
}();

const ChipLibrary kQuillChip = {
    create_chip,
    fpquill_destroy,
    fpquill_reset_mode,
    fpquill_capture_mode,
    fpquill_idle_mode,
    fpquill_detect_mode,
    fpquill_detect_mode_alt,
    read_frame,
    press_measure,
    process,
    nullptr,  // the background is chosen by score (tell_bkg below)
    fpquill_texture_check,
    fpquill_image_difference,
    fpquill_calc_init_parameters,
    fpquill_calc_interrupt_parameters,
    fpquill_clear_interrupt_parameters,
    fpquill_deadpix_factory_test,
    fpquill_interrupt_factory_test_pre,
    fpquill_interrupt_factory_test,
    fpquill_load_properties,
    fpquill_save_properties,
    bkg_image,
    set_bkg_image,
    nullptr,  // no background value
    nullptr,
    fpquill_get_bkg_saved,
    fpquill_set_bkg_saved,
    fpquill_get_cali_saved,
    fpquill_set_cali_saved,
};

// The Quill instance extracts with kind 0.
int extract(const uint8_t* image, int rows, int cols, int stamp) {
  return fp_feature::quill::feature_extract(image, rows, cols, stamp, 0);
}

const FeatureFunctions kQuillFeature = {
    fp_feature::quill::feature_init,  fp_feature::quill::feature_free,   extract,
    fp_feature::quill::feature_match, fp_feature::quill::feature_update, fp_feature::quill::feature_merge,
};

// Work frames of the driver's own captures, kept off the stack.
int g_frame[kSamples];
int g_calibration_frame[kSamples];
int g_samples[kImageSamples];
uint8_t g_image[kImageBytes];
uint8_t g_grey[kImageBytes];
short g_work[FPQUILL_WORK_SIZE];

class QuillDriver : public ModelDriver {
 public:
  QuillDriver() : ModelDriver(kQuillParams, kQuillChip, kQuillFeature) {}

  int fill_quill(sensor_ops* ops);

  int get_proper_image(uint8_t* image, int size, int mode);
  int calc_init_parameters() { return fpquill_calc_init_parameters(); }
  int calibrate();
  int calc_cali_data() { return fpquill_calc_cali_data(); }
  int read_raw_line() {
    int line[kCols];
    return fpquill_read_raw_line(line);
  }
  int enroll_start(uint64_t user_id) {
    // The columns are calibrated for every enrolment; what they find is
    // not looked at.
    fpquill_calc_cali_data();
    return ModelDriver::enroll_start(user_id);
  }
  int tell_bkg(const uint8_t* image);
  int get_product_id() override {
    fpquill_reset_mode();
    return sensor_read_product_id() == FP_PRODUCT_ID_QUILL ? 0 : -1;
  }
  int capture_detect();
  int factory_test_get_image(uint8_t* out);
  int read_raw_image(uint8_t* out);
  int get_bkg_image(uint8_t* out) {
    memcpy(out, fpquill_get_bkg_image(), kSampleBytes);
    return 0;
  }
  int storage_test(uint8_t* out);

  int nav_start() override {
    memset(nav_buffer(), 0, params_.nav_buffer_size);
    return fpquill_capture_mode();
  }
  int nav_track(int* state) override;

 protected:
  int check_stored_calibration() override {
    int cali_saved = 0;
    fpquill_get_cali_saved(&cali_saved);
    if (cali_saved == 1) {
      if (columns_changed()) config()->recalibrate = 1;
      return 0;
    }
    return fpquill_calc_init_parameters();
  }
  void debug_capture(const uint8_t* frame, const uint8_t* processed) override;
  void debug_enrolment(const uint8_t* frame, const uint8_t* processed) override;
  void reset_model() override {
    bkg_min_score_ = 0;
    recalibrated_ = 0;
    grey_fail_count_ = 0;
    memset(last_samples_, 0, sizeof(last_samples_));
    track_ = {};
    track_count_ = 0;
  }

 private:
  const int* bkg() const { return fpquill_get_bkg_image(); }
  // The largest sample the sensor delivers at the library's level.
  static int max_sample() { return fpquill_get_range_code() * 16 + 15; }
  // The first 7744 samples in range: none above the ceiling, at most 88
  // below 32.
  bool grey_check(const int* frame) const;
  // Samples as bytes of an image: s x 255 / max.
  static void grey(const int* samples, uint8_t* out);
  // The dummy rows of a fresh frame and of the stored background no longer
  // correlate.
  bool columns_changed() const;
  // The first step of tell_bkg: with no valid calibration, or asked to
  // recalibrate after a recalibration, a flatter frame becomes the
  // background.
  void keep_flatter_background(const int* frame);
  void put_grey_image(uint8_t* out, size_t at, const uint8_t* pixels) const;
  int* start_frame() const { return reinterpret_cast<int*>(nav_buffer()); }
  int* step_frame() const { return start_frame() + kStartSamples; }
  int* previous_half() const { return step_frame() + kStepSamples; }
  int* current_half() const { return previous_half() + kHalfSamples; }
  void write_state(int* state) const {
    if (track_.finger_on) {
      if (*state == 0 || (*state & kStateOn)) *state = kStateOn;
    } else if (*state & kStateOn) {
      *state = kStateOff;
    }
  }
  void refine();

  int bkg_min_score_ = 0;
  int recalibrated_ = 0;
  int grey_fail_count_ = 0;
  int last_samples_[kImageSamples] = {};
  fp_driver::BlockTrack track_;
  int track_count_ = 0;
};

bool QuillDriver::grey_check(const int* frame) const {
  const Tag t = {"check_grey"};
  const int top = max_sample();
  int dark = 0;
  for (int i = 0; i < kImageSamples; ++i) {
    if (frame[i] > top) {
      log(t, kLineLargerThanMax, "larger than max.\n");
      return false;
    }
    dark += frame[i] < kDarkSample;
  }
  if (dark > kDarkLimit) {
    log(t, kLineTooDark, "too dark.\n");
    return false;
  }
  return true;
}

void QuillDriver::grey(const int* samples, uint8_t* out) {
  const int top = max_sample();
  for (int i = 0; i < kImageSamples; ++i) out[i] = static_cast<uint8_t>(samples[i] * 255 / top);
}

bool QuillDriver::columns_changed() const {
  short bkg_row[kCols];
  short frame_row[kCols];
  fpquill_read_columns(bkg_row, frame_row);
  return fpquill_column_correlation(reinterpret_cast<const unsigned short*>(frame_row),
                                    reinterpret_cast<const unsigned short*>(bkg_row)) <= kCalibrationFits;
}

int QuillDriver::fill_quill(sensor_ops* ops) {
  int rc = fill(ops);
  if (rc != 0) return rc;
  // Frames are counted in samples.
  ops->image_size = kSamples;
  protocol_set_output_length(236, kFactoryImageOutput);
  protocol_set_output_length(237, static_cast<uint32_t>(kFrameBytes));
  protocol_set_output_length(240, static_cast<uint32_t>(kSampleBytes));
  protocol_set_output_length(244, kStorageOutput);
  protocol_set_output_length(245, 0);
  return 0;
}

int QuillDriver::get_proper_image(uint8_t* image, int size, int mode) {
  int rc = fpquill_capture_mode();
  if (rc != 0) {
    log(tag("sensor", "_get_proper_image"), kLineCaptureError, "set capture_mode error\n");
    return rc;
  }
  fpquill_read_image(reinterpret_cast<int*>(image), size, mode, 0, 0);
  if (grey_check(reinterpret_cast<const int*>(image))) {
    grey_fail_count_ = 0;
    return 0;
  }
  if (++grey_fail_count_ <= kGreyFailuresBeforeRecalibration || columns_changed()) return kErrGrey;
  calibrate();
  fpquill_set_bkg_saved(0);
  fpquill_set_cali_saved(0);
  fpquill_save_properties();
  // Counted afresh, or every later failing frame would recalibrate and
  // rewrite the properties.
  grey_fail_count_ = 0;
  return -1;
}

int QuillDriver::calibrate() {
  uint8_t previous = 0;
  fpquill_get_ref_drv_sel(&previous);
  int rc = fpquill_calc_cali_data();
  if (rc != 0) return rc;
  uint8_t select = 0;
  int mean = 0;
  rc = fpquill_calc_refdrvsel(&select, &mean, g_calibration_frame);
  if (rc != 0) return rc;
  const bool asked = config() && config()->recalibrate && !recalibrated_;
  if (!(select < previous || asked)) return 0;
  recalibrated_ = 1;
  fpquill_set_ref_drv_sel(select);
  // Should the search find no select, the one in use stays.
  uint8_t detect = 0;
  fpquill_get_detect_ref_drv_sel(&detect);
  fpquill_calc_detect_refdrvsel(g_calibration_frame, &detect);
  fpquill_set_detect_ref_drv_sel(detect);
  fpquill_calc_drefdrv(mean);
  fpquill_capture_mode();
  fpquill_read_image(g_calibration_frame, kSamples, 1, 0, 0);
  fpquill_set_bkg_image(g_calibration_frame);
  fpquill_calc_interrupt_parameters();
  return 0;
}

void QuillDriver::keep_flatter_background(const int* frame) {
  int cali_saved = 0;
  fpquill_get_cali_saved(&cali_saved);
  if (cali_saved != 0 && !(config() && config()->recalibrate && recalibrated_)) return;
  const int score = fpquill_bkg_score(frame, range_code());
  if (bkg_min_score_ == 0 || score < bkg_min_score_) {
    fpquill_set_bkg_image(frame);
    bkg_min_score_ = score;
  }
}

int QuillDriver::tell_bkg(const uint8_t* image) {
  const int* frame = reinterpret_cast<const int*>(image);
  keep_flatter_background(frame);
  return fpquill_press_detect(frame, bkg(), range_code());
}

int QuillDriver::capture_detect() {
  int rc = fpquill_capture_mode();
  if (rc != 0) return rc;
  memset(g_frame, 0, sizeof(g_frame));
  fpquill_read_image(g_frame, kSamples, 1, 0, 0);
  if (!grey_check(g_frame)) return 0;
  return press_detect_texture(reinterpret_cast<const uint8_t*>(g_frame), kDetectCapture);
}

void QuillDriver::put_grey_image(uint8_t* out, size_t at, const uint8_t* pixels) const {
  grey_bmp_header(out + at, GREY_BMP_HEADER_SIZE, params_.width, params_.height);
  memcpy(out + at + GREY_BMP_HEADER_SIZE, pixels, kImageBytes);
}

int QuillDriver::factory_test_get_image(uint8_t* out) {
  int rc = fpquill_capture_mode();
  if (rc != 0) return rc;
  memset(g_frame, 0, sizeof(g_frame));
  fpquill_read_image(g_frame, kSamples, 1, 0, 0);
  if (!grey_check(g_frame)) {
    log(tag("sensor", "_factory_test_get_image"), kLineBkgCheck, "bkg check error\n");
    calibrate();
    return -1;
  }
  int d = press_detect_texture(reinterpret_cast<const uint8_t*>(g_frame), kDetectFull);
  keep_flatter_background(g_frame);
  const int e = fpquill_press_detect(g_frame, bkg(), range_code());
  if (d == 1) d = e;
  fpquill_process_image(g_frame, bkg(), g_image, g_work, range_code());

  grey(g_frame + kCols, g_grey);
  put_grey_image(out, 0, g_grey);
  put_grey_image(out, kImageStep, g_image);
  put_grey_image(out, 2 * kImageStep, g_image);
  grey(bkg() + kCols, g_grey);
  put_grey_image(out, 3 * kImageStep, g_grey);
  memcpy(out + kFactoryRawAt, g_frame, kFrameBytes);
  memcpy(last_samples_, bkg() + kCols, sizeof(last_samples_));
  return d;
}

int QuillDriver::read_raw_image(uint8_t* out) {
  int rc = fpquill_capture_mode();
  if (rc != 0) return rc;
  rc = fpquill_read_image(g_frame, kSamples, 1, 0, 0);
  memcpy(out, g_frame, kFrameBytes);
  return rc;
}

int QuillDriver::storage_test(uint8_t* out) {
  memset(g_samples, 0, sizeof(g_samples));
  const int r = check_storage_test_data(g_samples, kImageSamples);
  memcpy(out + kImageStep, g_samples, kSampleBytes);
  grey(g_samples, g_grey);
  put_grey_image(out, 0, g_grey);
  memcpy(last_samples_, g_samples, sizeof(last_samples_));
  return r;
}

void QuillDriver::debug_capture(const uint8_t* frame, const uint8_t* processed) {
  uint8_t* out = debug_image();
  const int* samples = reinterpret_cast<const int*>(frame);
  memcpy(out, samples, kFrameBytes);
  grey(samples + kCols, out + kDebugGreyFrame);
  memcpy(out + kDebugProcessed, processed, kImageBytes);
  grey(bkg() + kCols, out + kDebugGreyBackground);
  memcpy(last_samples_, bkg() + kCols, sizeof(last_samples_));
}

void QuillDriver::debug_enrolment(const uint8_t* frame, const uint8_t* processed) {
  uint8_t* out = debug_image();
  memset(out, 0, kFrameBytes);
  grey(reinterpret_cast<const int*>(frame) + kCols, out + kDebugGreyFrame);
  memcpy(out + kDebugProcessed, processed, kImageBytes);
  grey(bkg() + kCols, out + kDebugGreyBackground);
  memcpy(out + kDebugSamples, last_samples_, sizeof(last_samples_));
  if (frame_buffer()) memset(frame_buffer(), 0, kFrameBytes);
}

int QuillDriver::nav_track(int* state) {
  if (!track_.finger_on) {
    fpquill_read_image(start_frame(), kStartSamples, 2, 0, 0);
    int unused = 0;
    if (fpquill_nav_calibrate(bkg(), start_frame(), &track_.threshold_1, &track_.threshold_2, &unused,
                              &track_.threshold_3) != 1) {
      if (*state & kStateOn) *state = kStateOff;
      nav_result_ = 0;
      track_.finger_on = 0;
      track_.frame_count = 0;
      track_count_ = 0;
      return 0;
    }
    track_.begin();
    track_count_ = 1;
  }
  // One read gives the two halves, one taken after the other.
  memset(step_frame(), 0, sizeof(int) * (kStepSamples + 2 * kHalfSamples));
  fpquill_read_image(step_frame(), kStepSamples, 2, 2, 2);
  memcpy(previous_half(), step_frame(), sizeof(int) * kHalfSamples);
  memcpy(current_half(), step_frame() + kHalfSamples, sizeof(int) * kHalfSamples);
  track_.frame_count += 2;
  int a = 0;
  int b = 0;
  int c = 0;
  track_.finger_on = fpquill_nav_track(previous_half(), current_half(), bkg(), track_.threshold_3, &track_.threshold_1,
                                       &track_.threshold_2, &a, &b, &c, &track_count_);
  if (track_.finger_on) {
    if (c) refine();
    track_.sum_b += b;
    track_.sum_a += a;
  } else {
    nav_result_ =
        fpquill_nav_direction(track_.sum_b, track_.shift_sum_y, track_.sum_a, track_.shift_sum_x, track_count_);
  }
  write_state(state);
  return 0;
}

void QuillDriver::refine() {
  refine_by_correlation(
      [this](int* a, int* b) {
        fpquill_nav_prepare(previous_half() + kHalfWindow, current_half() + kHalfWindow, bkg() + kBackgroundWindow, a,
                            b, fpquill_get_range_code());
      },
      fpquill_nav_correlate, track_);
}

QuillDriver& quill() {
  static QuillDriver driver;
  return driver;
}

ModelDriver& quill_core() { return quill(); }

void reset_quill() { quill().reset(); }

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_quill);

}  // namespace

fp_driver::ModelDriver& quill_driver() { return quill(); }

int init_sensorquill(sensor_ops* ops, int product_id) {
  (void)product_id;
  int rc = quill().fill_quill(ops);
  if (rc != 0) {
    memset(ops, 0, sizeof(*ops));
    return rc;
  }
  fp_driver::fill_model_operations<&quill_core>(ops);
  // Quill's own operations, and those it alone provides.
  ops->get_proper_image = [](uint8_t* image, int size, int mode) {
    return quill().get_proper_image(image, size, mode);
  };
  ops->calc_init_parameters = [] { return quill().calc_init_parameters(); };
  ops->read_raw_line = [] { return quill().read_raw_line(); };
  ops->calibrate = [] { return quill().calibrate(); };
  ops->calc_cali_data = [] { return quill().calc_cali_data(); };
  ops->enroll_start = [](uint64_t user) { return quill().enroll_start(user); };
  ops->tell_bkg = [](const uint8_t* image) { return quill().tell_bkg(image); };
  ops->capture_detect = [] { return quill().capture_detect(); };
  ops->factory_test_get_image = [](uint8_t* out) { return quill().factory_test_get_image(out); };
  ops->read_raw_image = [](uint8_t* out) { return quill().read_raw_image(out); };
  ops->get_bkg_image = [](uint8_t* out) { return quill().get_bkg_image(out); };
  ops->storage_test = [](uint8_t* out) { return quill().storage_test(out); };
  ops->capture_debug_images = nullptr;
  return 0;
}
