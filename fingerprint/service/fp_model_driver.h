// The model drivers' shared core. Every sensor model drives its chip through
// the same flows: capture with the saturation and temperature checks, press
// and texture detection with quality tracking, the background decision,
// calibration, enrolment, authentication, template update, and the factory
// and debug images. ModelDriver runs these flows for one model, described by
// its ModelParams (geometry and the arguments that differ between models),
// its chip library (ChipLibrary) and its instance of the feature algorithm
// (FeatureFunctions). A model's driver derives from it, adds what is its own
// (the check of a stored calibration at create, navigation) and fills the
// operations table with fill_model_operations.
//
// One static instance per model; everything runs on the service's single
// thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fingerprint/service/fp_protocol.h"
#include "fingerprint/service/fp_sensor_ops.h"

namespace fp_driver {

// The chip library of a model, in the shape the core calls it.
struct ChipLibrary {
  int (*create)(int cover_type);
  int (*destroy)();
  int (*reset_mode)();
  int (*capture_mode)();
  int (*idle_mode)();
  int (*detect_mode)();
  int (*detect_mode_alt)();
  int (*read_image)(uint8_t* frame, int size, int mode);
  int (*press_detect)(const uint8_t* frame, int size, const uint8_t* background, uint8_t level);
  void (*process_image)(const uint8_t* frame, const uint8_t* background, uint8_t* image, void* work, uint8_t level);
  int (*tell_bkg)(const uint8_t* frame, int size, int mode, int* still, int* score);
  int (*texture_check)(const uint8_t* image, uint8_t* scratch);
  int (*image_difference)(const uint8_t* previous, const uint8_t* current);
  int (*calc_init_parameters)();
  int (*calc_interrupt_parameters)();
  int (*clear_interrupt_parameters)();
  int (*deadpix_factory_test)();
  int (*interrupt_factory_test_pre)();
  int (*interrupt_factory_test)();
  int (*load_properties)();
  int (*save_properties)();
  uint8_t* (*get_bkg_image)();
  void (*set_bkg_image)(const uint8_t* frame);
  void (*get_bkg_value)(int* out);
  void (*set_bkg_value)(int value);
  void (*get_bkg_saved)(int* out);
  void (*set_bkg_saved)(int value);
  void (*get_cali_saved)(int* out);
  void (*set_cali_saved)(int value);
};

// The model's instance of the feature algorithm. Templates are `records`
// back to back with their count.
struct FeatureFunctions {
  int (*init)();
  int (*free)();
  int (*extract)(const uint8_t* image, int rows, int cols, int stamp);
  int (*match)(const uint8_t* records, const int* count);
  int (*update)(uint8_t* records, int* count);
  int (*merge)(uint8_t* records, int* count, int ignored, int threshold);
};

// When the temperature check of an unpressed frame counts: Brine's rule
// (a passing check starts the count again) or Sorrel's (a pressed frame, or
// one after a pressed frame, starts it again; a passing check leaves it).
enum class TemperatureRule { kResetOnPass, kResetOnPress };

struct ModelParams {
  const char* name;   // "brine": messages carry tags such as "sensorbrine_create"
  int product_id;
  int rows;           // raw frame: rows of `stride` bytes, byte 0 the dummy column
  int stride;
  int width;          // processed image, width x height bytes
  int height;
  uint8_t level_register;   // the capture level's register
  uint8_t capture_level;    // at create and before every test frame
  int saturation_rows;      // first rows of the test frame checked for saturation
  int level_base;           // base of the level after a saturated test frame
  int temperature_limit;    // last argument of the temperature background check
  int update_min_score;     // a match must score at least this to update its template
  bool extraction_checked;  // a failed extraction ends enrolment and authentication
  int factory_merge_threshold;
  int image_step;           // factory and debug images: one image (header and pixels) every image_step bytes
  size_t nav_buffer_size;
  size_t context_work_size;  // the capture context's work area behind the best frame
  TemperatureRule temperature_rule;
  bool unconvincing_texture_code;  // authenticate tells texture 103 (-3185) from other rejections
  const char* template_failure;    // the message when the template store cannot be had
  // Quill's press and lift rules (the defaults are the 8-bit models'):
  // the press percentage is count x 100 / press_area (0: the extraction
  // window's area); detect type 2 counts as pressed above
  // capture_press_limit percent; without a press the previous image is
  // zeroed instead of taking the current one.
  int press_area = 0;
  int capture_press_limit = 25;
  bool lifted_clears_previous = false;
  int frame_bytes() const { return rows * stride; }
  int image_bytes() const { return width * height; }
};

// Bytes of the outputs of commands 236 and 245, and of the debug image.
constexpr int kFactoryImages = 4;
constexpr size_t kDebugImageSize = 204800;
constexpr int kDebugChunkSize = 512;
constexpr int kDebugChunks = kDebugImageSize / kDebugChunkSize;

// Result codes of the drivers.
constexpr int kErrNoMemory = -3084;
constexpr int kErrNoMatch = -3186;
constexpr int kErrStill = -3187;  // the finger did not move between images, or texture too high
constexpr int kErrUnconvincing = -3185;  // no match, and texture present but not convincing
constexpr int kErrTextureLow = -2987;
constexpr int kErrMergeRefused = -2988;
constexpr int kErrEnrolled = -2989;

// Detect types of press_detect_texture.
enum DetectType { kDetectVerify = 0, kDetectEnroll = 1, kDetectCapture = 2, kDetectFull = 3 };

// Bits of the navigation state that nav_track reports.
constexpr int kStateOn = 16;
constexpr int kStateOff = 32;

// What a gesture tracked by blocks, and refined by phase correlation, keeps
// from one read to the next (the Brine, Sorrel and Quill drivers).
struct BlockTrack {
  int finger_on = 0;
  int threshold_1 = 0;
  int threshold_2 = 0;
  int threshold_3 = 0;
  int sum_a = 0;
  int sum_b = 0;
  int shift_sum_x = 0;
  int shift_sum_y = 0;
  int frame_count = 0;

  // A finger came down: the sums start again from its first frame.
  void begin() {
    sum_a = sum_b = 0;
    shift_sum_x = shift_sum_y = 0;
    frame_count = 1;
  }
};

class ModelDriver {
 public:
  ModelDriver(const ModelParams& params, const ChipLibrary& chip, const FeatureFunctions& feature);
  virtual ~ModelDriver() = default;
  ModelDriver(const ModelDriver&) = delete;
  ModelDriver& operator=(const ModelDriver&) = delete;

  const ModelParams& params() const { return params_; }

  // The fill: the raw-frame buffer, the algorithm and the template store,
  // and the table's data words. 0, or -3084 with everything it took freed.
  int fill(sensor_ops* ops);
  // Back to the state before fill (the service's start).
  void reset();

  // The operations of the table.
  int create(protocol_config* config);
  int destroy();
  int get_proper_image(uint8_t* image, int size, int mode);
  int reset_mode();
  int idle_mode();
  int detect_mode(int type);
  int reverse_wakeup();
  int calc_init_parameters();
  int read_product_id();
  int calc_interrupt_parameters();
  int clear_interrupt_parameters();
  int save_properties();
  int calibrate();
  int enroll_start(uint64_t user_id);
  int enroll();
  int enroll_end();
  int clear_templates();
  int press_detect_texture(const uint8_t* image, int detect_type);
  int tell_bkg(const uint8_t* image);
  int authenticate(int* count_out, int* matched_id_out);
  int update_template();
  virtual int nav_start() = 0;
  virtual int nav_track(int* state) = 0;
  int nav_get_result(int* direction_out);
  virtual int get_product_id();
  int deadpix_factory_test();
  int interrupt_factory_test_pre();
  int interrupt_factory_test();
  int capture_detect();
  int factory_test_enroll();
  int factory_test_authenticate();
  int reset_work_template();
  int factory_test_get_image(uint8_t* out);
  int capture_debug_images(uint8_t* out);
  int get_debug_image(int index, uint8_t* out);

  // Test seam: the feature algorithm the flows call until reset; nullptr
  // restores the model's own.
  void use_feature(const FeatureFunctions* feature);
  // Test seam: the chip library the flows call until reset (a test copies
  // the model's own and changes what it needs); nullptr restores the model's.
  const ChipLibrary& chip_library() const { return chip_; }
  void use_chip(const ChipLibrary* chip) { chip_ = chip ? *chip : model_chip_; }

 protected:
  // Create's look at a stored calibration, after the chip's create: what
  // create then answers.
  virtual int check_stored_calibration() = 0;
  // The debug image of a verification capture and of an enrolment sample:
  // by default the frame's pixels, its processed image and the background's
  // pixels.
  virtual void debug_capture(const uint8_t* frame, const uint8_t* processed) { fill_debug_image(frame, processed); }
  virtual void debug_enrolment(const uint8_t* frame, const uint8_t* processed) { fill_debug_image(frame, processed); }
  // The phase-correlation refinement of a gesture step: four 64 x 64
  // surfaces (16 KB each) lent on the stack, as the chip libraries expect
  // their callers to; prepare(a, b) writes the two windows, whose origins
  // lie at row and column 16 of the first and third; correlate runs over
  // the four; then the shift of the first surface's peak is added to the
  // track (add_correlation_shift).
  template <class Prepare>
  static void refine_by_correlation(Prepare prepare, void (*correlate)(int*, int*, int*, int*), BlockTrack& track) {
    int a_re[kCorrelationCells] = {};
    int a_im[kCorrelationCells] = {};
    int b_re[kCorrelationCells] = {};
    int b_im[kCorrelationCells] = {};
    prepare(a_re + kCorrelationWindow, b_re + kCorrelationWindow);
    correlate(a_re, a_im, b_re, b_im);
    add_correlation_shift(a_re, &track.shift_sum_y, &track.shift_sum_x);
  }
  // Model state of its own, back to the start.
  virtual void reset_model() {}
  // Create's preparation of the chip, right before the chip library's
  // create; it may change the configuration.
  virtual void prepare_chip(protocol_config* config) { (void)config; }

  // Capture a background after a successful calibration: a proper frame,
  // the background-saved flag cleared, then the background decision.
  int capture_background();
  uint8_t capture_level() const;
  void set_capture_level(uint8_t level);
  uint8_t* background() const { return chip_.get_bkg_image(); }
  uint8_t* nav_buffer() const { return nav_buffer_; }
  // The capture context's work area (context_work_size bytes), or null.
  uint8_t* context_work() const;
  // The debug image, present only when create allocated it.
  uint8_t* debug_image() const { return debug_image_; }
  // The raw-frame buffer published in the table.
  uint8_t* frame_buffer() const { return frame_buffer_; }
  protocol_config* config() const { return config_; }
  // A message tag of the model: prefix, model name, suffix ("sensor",
  // "_create": "sensorbrine_create").
  struct Tag {
    char text[64];
  };
  Tag tag(const char* prefix, const char* suffix) const;
  void log(const Tag& tag, int line, const char* format, ...) const __attribute__((format(printf, 4, 5)));

  const ModelParams& params_;
  const ChipLibrary& model_chip_;
  ChipLibrary chip_;

  int nav_result_ = 0;

 private:
  struct ContextHeader;

  static constexpr int kCorrelationSide = 64;
  static constexpr int kCorrelationCells = kCorrelationSide * kCorrelationSide;
  static constexpr int kCorrelationWindow = 16 * kCorrelationSide + 16;
  // The displacement of a correlation surface's peak (the last index at
  // least as high as the running maximum from 0), added to the shift sums
  // when it lies within 15 and the peak exceeds 9000 - 400 times it.
  static void add_correlation_shift(const int* surface, int* shift_sum_y, int* shift_sum_x);

  const FeatureFunctions& feature() const { return feature_override_ ? *feature_override_ : feature_; }
  uint8_t* best_frame() const;
  int& best_count() const;
  uint8_t* previous_image() const;
  uint8_t* current_image() const;
  int& image_count() const;
  uint8_t* work_template_bytes() const;
  int32_t& work_template_id() const;
  bool crop_enabled() const { return config_ && config_->crop_enable; }
  // The window that enrolment and authentication extract: the crop window,
  // or the whole image when cropping is off.
  int window_width() const;
  int window_height() const;
  void crop(uint8_t* image);
  // Extraction of the window: 0, or -3084 (logged with the tag) when the
  // model looks at a failure.
  int extract(const uint8_t* image, const Tag& function);
  // The debug image of one capture: the frame's pixels, its processed image
  // and the background's pixels.
  void fill_debug_image(const uint8_t* frame, const uint8_t* processed);
  // Copies the frame's pixels (dummy column dropped) to out.
  void frame_pixels(const uint8_t* frame, uint8_t* out) const;
  void put_image(uint8_t* out, int index, const uint8_t* pixels) const;
  // Captures a proper frame of mode 1 into frame: 0 or the capture's code.
  int capture_frame(uint8_t* frame);
  // A proper frame in capture mode: the test frame at the model's capture
  // level, a lower level when it saturates; else the final frame, its press
  // test and, with the finger away, the temperature check.
  void proper_frame(uint8_t* image, int size, int mode);
  void free_created();
  void free_filled();
  void quality_reset();

  const FeatureFunctions& feature_;
  const FeatureFunctions* feature_override_ = nullptr;

  protocol_config* config_ = nullptr;
  sensor_ops* ops_ = nullptr;
  uint8_t* frame_buffer_ = nullptr;
  uint8_t* template_store_ = nullptr;
  uint8_t* work_template_ = nullptr;
  bool algorithm_ready_ = false;

  uint8_t* context_ = nullptr;  // the capture context: level byte first
  const void* context_pointer_ = nullptr;  // what the chip layer's binding follows
  uint8_t* processed_ = nullptr;
  uint8_t* nav_buffer_ = nullptr;
  uint8_t* debug_image_ = nullptr;  // only when create allocated it
  uint8_t* debug_previous_ = nullptr;

  int last_score_ = 0;
  int last_match_id_ = 0;
  int bkg_stored_ = 0;
  int press_percent_ = 0;
  int best_percent_ = 0;
  int texture_score_ = 0;
  int diff_min_ = 65535;
  int diff_max_ = -1;
  int previous_press_ = 1;
  int temperature_count_ = 0;
};

// Fills the operations that every model provides from the core of `driver`
// (a function returning the model's static driver).
template <ModelDriver& (*D)()>
void fill_model_operations(sensor_ops* ops) {
  ops->create = [](protocol_config* c) { return D().create(c); };
  ops->destroy = [] { return D().destroy(); };
  ops->get_proper_image = [](uint8_t* image, int size, int mode) { return D().get_proper_image(image, size, mode); };
  ops->reset_mode = [] { return D().reset_mode(); };
  ops->idle_mode = [] { return D().idle_mode(); };
  ops->detect_mode = [](int type) { return D().detect_mode(type); };
  ops->reverse_wakeup = [] { return D().reverse_wakeup(); };
  ops->calc_init_parameters = [] { return D().calc_init_parameters(); };
  ops->read_product_id = [] { return D().read_product_id(); };
  ops->calc_interrupt_parameters = [] { return D().calc_interrupt_parameters(); };
  ops->clear_interrupt_parameters = [] { return D().clear_interrupt_parameters(); };
  ops->save_properties = [] { return D().save_properties(); };
  ops->calibrate = [] { return D().calibrate(); };
  ops->enroll_start = [](uint64_t user) { return D().enroll_start(user); };
  ops->enroll = [] { return D().enroll(); };
  ops->enroll_end = [] { return D().enroll_end(); };
  ops->clear_templates = [] { return D().clear_templates(); };
  ops->press_detect_texture = [](const uint8_t* image, int type) { return D().press_detect_texture(image, type); };
  ops->tell_bkg = [](const uint8_t* image) { return D().tell_bkg(image); };
  ops->authenticate = [](int* count, int* matched) { return D().authenticate(count, matched); };
  ops->update_template = [] { return D().update_template(); };
  ops->nav_start = [] { return D().nav_start(); };
  ops->nav_track = [](int* state) { return D().nav_track(state); };
  ops->nav_get_result = [](int* out) { return D().nav_get_result(out); };
  ops->get_product_id = [] { return D().get_product_id(); };
  ops->deadpix_factory_test = [] { return D().deadpix_factory_test(); };
  ops->interrupt_factory_test_pre = [] { return D().interrupt_factory_test_pre(); };
  ops->interrupt_factory_test = [] { return D().interrupt_factory_test(); };
  ops->capture_detect = [] { return D().capture_detect(); };
  ops->factory_test_enroll = [] { return D().factory_test_enroll(); };
  ops->factory_test_authenticate = [] { return D().factory_test_authenticate(); };
  ops->reset_work_template = [] { return D().reset_work_template(); };
  ops->factory_test_get_image = [](uint8_t* out) { return D().factory_test_get_image(out); };
  ops->read_product_id_alt = ops->read_product_id;
  ops->capture_debug_images = [](uint8_t* out) { return D().capture_debug_images(out); };
  ops->get_debug_image = [](int index, uint8_t* out) { return D().get_debug_image(index, out); };
  ops->reserved_1 = [] { return 0; };
  ops->reserved_2 = [] { return 0; };
}

// A model's fill of the table: the driver's fill, then the operations; on
// a failure the table is zeroed and the fill's code returned.
template <ModelDriver& (*D)()>
int fill_model(sensor_ops* ops) {
  int rc = D().fill(ops);
  if (rc != 0) {
    memset(ops, 0, sizeof(*ops));
    return rc;
  }
  fill_model_operations<D>(ops);
  return 0;
}

}  // namespace fp_driver

// The Brine model: the fill that the adapter's table of models calls for its
// product id, and the driver itself.
int init_sensorbrine(sensor_ops* ops, int product_id);
fp_driver::ModelDriver& brine_driver();

// The Wisp model: its fill and driver, and the navigation steps its gestures
// go through (the chip library's four functions unless a test hands in a
// stand-in; nullptr restores them).
struct wisp_nav_functions {
  void (*prepare)(const uint8_t* half, const uint8_t* background_half, int16_t* out);
  int (*area)(const int16_t* prepared, uint8_t* map);
  void (*centroid)(const int16_t* prepared, int* row, int* col);
  int (*match)(const int16_t* previous, const int16_t* current, int previous_row, int previous_col, int row,
               int col);
};
// The gesture's counters, for tests.
struct wisp_nav_counters {
  int finger_on;
  int shift_total;
  int miss_count;
  int last_row;
  int last_column;
  int step_count;
};
int init_sensorwisp(sensor_ops* ops, int product_id);
fp_driver::ModelDriver& wisp_driver();
void wisp_use_nav_functions(const wisp_nav_functions* functions);
wisp_nav_counters wisp_nav_state();

// The Sorrel model: one fill for both of its product ids; the driver of the
// type that the fill was given.
int init_sensorsorrel(sensor_ops* ops, int product_id);
fp_driver::ModelDriver& sorrel_driver(int product_id);

// The Quill model: its fill (product id 0x73) and the driver.
int init_sensorquill(sensor_ops* ops, int product_id);
fp_driver::ModelDriver& quill_driver();
