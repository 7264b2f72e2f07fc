/*
 * Runs one sensor model: raw frames come from the chip library, the feature functions extract and
 * match, and params_ supplies sizes and limits. The order is fill (frame buffer, algorithm,
 * template memory), then create (session buffers, chip binding, calibration check), then captures,
 * then destroy; reset goes back to the start state. press_detect_texture sits between capture and
 * recognition: it processes a pressed frame into current_image() for authenticate, or keeps the
 * raw frame with the best coverage for enroll. enroll merges into the work template, which
 * enroll_end stores. last_score_ and last_match_id_ carry a match over to update_template, and the
 * factory test reuses last_score_ as its record count.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <tee/heap.h>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_grey_bmp.h"
#include "fingerprint/service/fp_model_driver.h"
#include "fingerprint/service/fp_output_stage.h"
#include "fingerprint/service/fp_porting.h"
#include "fingerprint/service/fp_template_store.h"
#include "fingerprint/service/fp_util.h"

namespace fp_driver {

namespace {

constexpr int kTemplateVersion = 2;
constexpr size_t kTemplateStoreSize = static_cast<size_t>(TEMPLATE_SLOTS) * TEMPLATE_SLOT_SIZE;
// Template bytes: the record count, then the records from byte 8.
constexpr size_t kRecordsOffset = 8;
// enroll compares a new finger with at most this many records of each stored template.
constexpr int kDuplicateRecords = 3;
constexpr int kStampDivisor = 3600;
constexpr int kFactoryMergeCountArgument = 128;
constexpr int kTextureMax = 100;   // coverage percentages end here; above is a rejection
constexpr int kTexturePoor = 59;
constexpr int kTextureUnconvincing = 103;  // the extended texture check's second rejection
constexpr int kStillSpread = 30;
constexpr int kStillStep = 9;
constexpr int kStillImages = 3;
constexpr int kTemperatureThreshold = 20;
constexpr int kTemperatureCountLimit = 5;
constexpr uint8_t kRegControl = 16;
constexpr uint8_t kControlWakeup = 240;
constexpr uint8_t kRegProductId = 4;
constexpr int kTestFrameMode = 16;

// Scratch of the factory and debug images and of the captures that are not
// the client's, sized for the largest frame (Quill's 89 x 88 samples of 4
// bytes) and the largest image.
constexpr size_t kMaxFrameBytes = 89 * 88 * 4;
// The limits come to 31328 bytes for a frame and 10752 for an image. fill refuses a larger model,
// which is why the methods using the scratch buffers do not check sizes again.
constexpr size_t kMaxImageBytes = 112 * 96;
// Shared by the background, detect, factory and debug captures. Each of them clears g_frame first,
// so nothing here survives from one call to the next.
uint8_t g_frame[kMaxFrameBytes];
uint8_t g_pixels[kMaxImageBytes];
uint8_t g_image[kMaxImageBytes];

// The memory must come back zeroed: the counts at the start of context_ and processed_ are read
// without being set first.
void* zalloc(size_t n) { return teeos::heap_calloc(1, n); }

// Takes the pointer by reference and clears it, so that null checks such as the one in
// capture_level() see the buffer is gone.
void release(uint8_t*& p) {
  teeos::heap_free(p);
  p = nullptr;
}

// Copies the bytes instead of casting the pointer, so template bytes need no alignment.
int32_t get_i32(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

// The first 8 bytes of context_. The best raw frame follows, then the chip library's work area if
// the model has one. capture_level has to stay at offset 0, since the chip layer is given a
// pointer to the start of context_.
struct ModelDriver::ContextHeader {
  uint8_t capture_level;  // the chip layer reads this byte
  uint8_t spare[3];
  int32_t best_count;
};

// processed_: the image count, then the previous and the current image.
constexpr size_t kProcessedHeader = 8;
// work_template_: the template id, then the template bytes.
constexpr size_t kWorkTemplateHeader = 4;

// model_chip_ keeps the library as handed in; chip_ is the one in use, and reset() restores it
// from model_chip_.
ModelDriver::ModelDriver(const ModelParams& params, const ChipLibrary& chip, const FeatureFunctions& feature)
    : params_(params), model_chip_(chip), chip_(chip), feature_(feature) {}

// Joins prefix, model name and suffix: tag("sensor", "_create") puts the model's name between the
// two. A text too long for the tag is cut.
ModelDriver::Tag ModelDriver::tag(const char* prefix, const char* suffix) const {
  Tag t;
  snprintf(t.text, sizeof(t.text), "%s%s%s", prefix, params_.name, suffix);
  return t;
}

// Text beyond 1023 characters is cut. The finished text is passed on as a %s argument, so a
// percent sign in it is not read as a format again.
void ModelDriver::log(const Tag& tag, int line, const char* format, ...) const {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  tee_log(0, "[GLENVARROW][%s][%d]%s", tag.text, line, text);
}

// ---------------------------------------------------------------- state

uint8_t ModelDriver::capture_level() const {
  // Reads 0 as long as create has not allocated the context.
  return context_ ? reinterpret_cast<const ContextHeader*>(context_)->capture_level : 0;
}

// Without a context the level is dropped, so create has to allocate before it sets the level.
void ModelDriver::set_capture_level(uint8_t level) {
  if (context_) reinterpret_cast<ContextHeader*>(context_)->capture_level = level;
}

// This and the accessors below point into context_, processed_ and work_template_ without a null
// check. The first two buffers exist from create on, the third from fill on; context_work() alone
// tests for its buffer and gives null when the model has no work area.
uint8_t* ModelDriver::best_frame() const { return context_ + sizeof(ContextHeader); }
uint8_t* ModelDriver::context_work() const {
  return context_ && params_.context_work_size ? best_frame() + params_.frame_bytes() : nullptr;
}
int& ModelDriver::best_count() const { return reinterpret_cast<ContextHeader*>(context_)->best_count; }
int& ModelDriver::image_count() const { return *reinterpret_cast<int*>(processed_); }
uint8_t* ModelDriver::previous_image() const { return processed_ + kProcessedHeader; }
uint8_t* ModelDriver::current_image() const { return previous_image() + params_.image_bytes(); }
uint8_t* ModelDriver::work_template_bytes() const { return work_template_ + kWorkTemplateHeader; }
int32_t& ModelDriver::work_template_id() const { return *reinterpret_cast<int32_t*>(work_template_); }

// Keeps the pointer, not a copy, so the functions must outlive their use here. reset() drops the
// override.
void ModelDriver::use_feature(const FeatureFunctions* feature) { feature_override_ = feature; }

// Puts the extremes of the image difference back to their starting marks, so that the next
// difference becomes both minimum and maximum.
void ModelDriver::quality_reset() {
  diff_min_ = 65535;
  diff_max_ = -1;
}

// The buffers go before the pointers are cleared: free_filled() needs ops_ to take back the
// addresses that fill published there.
void ModelDriver::reset() {
  if (algorithm_ready_) feature().free();
  free_created();
  free_filled();
  feature_override_ = nullptr;
  chip_ = model_chip_;
  config_ = nullptr;
  ops_ = nullptr;
  algorithm_ready_ = false;
  nav_result_ = 0;
  last_score_ = 0;
  last_match_id_ = 0;
  bkg_stored_ = 0;
  press_percent_ = 0;
  best_percent_ = 0;
  texture_score_ = 0;
  quality_reset();
  // Counts as a press, so one empty frame after a reset does not start the temperature check; it
  // takes two in a row.
  previous_press_ = 1;
  temperature_count_ = 0;
  reset_model();
}

// Gives back what create allocated, plus the comparison image of capture_debug_images. The chip
// layer is unbound as well, because its binding points at the context. Also used when create fails
// halfway.
void ModelDriver::free_created() {
  release(context_);
  release(processed_);
  release(nav_buffer_);
  release(debug_image_);
  release(debug_previous_);
  context_pointer_ = nullptr;
  fp_chip_bind(nullptr);
}

// The sensor_ops fields are aliases of these buffers, so they are cleared together with them.
void ModelDriver::free_filled() {
  release(frame_buffer_);
  release(template_store_);
  release(work_template_);
  if (ops_) {
    ops_->protocol_image_buffer = nullptr;
    ops_->template_store = nullptr;
  }
}

// ---------------------------------------------------------------- fill and life

int ModelDriver::fill(sensor_ops* ops) {
  // Checked before anything is allocated or published, so a refused model leaves no trace in ops.
  if (static_cast<size_t>(params_.frame_bytes()) > kMaxFrameBytes ||
      static_cast<size_t>(params_.image_bytes()) > kMaxImageBytes) {
    return -1;
  }
  // Set before the allocations, so that free_filled() can clear the fields of ops if a later step
  // fails.
  ops_ = ops;
  ops->image_size = params_.frame_bytes();
  frame_buffer_ = static_cast<uint8_t*>(zalloc(static_cast<size_t>(params_.frame_bytes())));
  if (!frame_buffer_) {
    log(tag("init_sensor", ""), __LINE__, "protocol_image_buffer malloc fail\n");
    return kErrNoMemory;
  }
  ops->protocol_image_buffer = frame_buffer_;

  // The algorithm's part.
  const Tag init_tag = tag("algorithm", "_init");
  // Starts as a failure; the last allocation alone turns it into 0, so each earlier exit from the
  // nested steps ends in the cleanup below.
  int rc = kErrNoMemory;
  if (feature().init() != 0) {
    log(init_tag, __LINE__, "alg pvm malloc fail\n");
  } else {
    algorithm_ready_ = true;
    ops->template_version = kTemplateVersion;
    template_store_ = static_cast<uint8_t*>(zalloc(kTemplateStoreSize));
    if (!template_store_) {
      log(init_tag, __LINE__, "%s", params_.template_failure);
    } else {
      ops->template_store = template_store_;
      ops->template_slot_size = TEMPLATE_SLOT_SIZE;
      work_template_ = static_cast<uint8_t*>(zalloc(kWorkTemplateHeader + TEMPLATE_DATA_SIZE));
      if (work_template_) rc = 0;
    }
  }
  if (rc != 0) {
    // A later 201 identifies the sensor and fills again from nothing.
    if (algorithm_ready_) feature().free();
    algorithm_ready_ = false;
    free_filled();
    return rc;
  }

  const int step = params_.image_step;
  // Images lie image_step bytes apart, but the last one needs just its header and pixels, hence
  // one step fewer than there are images.
  protocol_set_output_length(236, static_cast<uint32_t>(step * (kFactoryImages - 1) + GREY_BMP_HEADER_SIZE +
                                                         params_.image_bytes()));
  // Two whole image steps, then the two 32-bit results that capture_debug_images writes behind
  // them.
  protocol_set_output_length(245, static_cast<uint32_t>(2 * step + 2 * sizeof(int32_t)));
  return 0;
}

// Keeps the config pointer, which later captures and enrolments read and crop() writes to, so the
// object must outlive the session. The steps depend on each other: buffers first, then the binding
// that points at them, then the chip's own create and the calibration check.
int ModelDriver::create(protocol_config* config) {
  const Tag create_tag = tag("sensor", "_create");
  config_ = config;
  context_ = static_cast<uint8_t*>(
      zalloc(sizeof(ContextHeader) + static_cast<size_t>(params_.frame_bytes()) + params_.context_work_size));
  processed_ = static_cast<uint8_t*>(zalloc(kProcessedHeader + 2 * static_cast<size_t>(params_.image_bytes())));
  nav_buffer_ = static_cast<uint8_t*>(zalloc(params_.nav_buffer_size));
  if (!context_ || !processed_ || !nav_buffer_) {
    log(create_tag, __LINE__, "failed to alloc memory.\n");
    free_created();
    return kErrNoMemory;
  }
  set_capture_level(params_.capture_level);
  // The debug image exists only when asked for at create; a later
  // configuration cannot conjure it up.
  if (config->debug_image) {
    debug_image_ = static_cast<uint8_t*>(zalloc(kDebugImageSize));
    if (!debug_image_) {
      log(create_tag, __LINE__, "failed to alloc save debug image buffer.\n");
      free_created();
      return kErrNoMemory;
    }
  }
  // Not fatal: a missing properties file is logged and create goes on.
  if (chip_.load_properties() != 0) {
    log(create_tag, __LINE__, "fail init sensor context, ignore file not exist\n");
  }
  // The chip layer reads the configuration and the capture level from here on.
  context_pointer_ = context_;
  fp_chip_binding binding{config, &context_pointer_, &bkg_stored_};
  fp_chip_bind(&binding);

  prepare_chip(config);
  int rc = chip_.create(config->cover_type);
  if (rc != 0) {
    // What create took is given back, so that the next 201 starts afresh.
    free_created();
    return rc;
  }
  // The result is held back until the saved flag has been copied to the configuration and the chip
  // put in detect mode, so both also happen when the check fails.
  const int result = check_stored_calibration();
  int saved = 0;
  chip_.get_bkg_saved(&saved);
  config->bkg_saved = saved;
  chip_.detect_mode();
  // A create that failed gives back what it took: the next 201 starts afresh.
  if (result != 0) free_created();
  return result;
}

// Frees the algorithm if its init succeeded, then both groups of buffers. The chip library goes
// last, and its answer is the one returned.
int ModelDriver::destroy() {
  if (algorithm_ready_) feature().free();
  algorithm_ready_ = false;
  free_created();
  free_filled();
  return chip_.destroy();
}

// ---------------------------------------------------------------- capture

int ModelDriver::get_proper_image(uint8_t* image, int size, int mode) {
  // Switches the chip to capture mode first; if that fails, image is left untouched.
  int rc = chip_.capture_mode();
  if (rc != 0) {
    log(tag("sensor", "_get_proper_image"), __LINE__, "set capture_mode error\n");
    return rc;
  }
  proper_frame(image, size, mode);
  return 0;
}

// Takes a test frame at the model's default level to look for saturation, then the real frame in
// the requested mode over the same buffer. An unsaturated frame also goes through
// press_detect_texture, so a capture changes current_image() or the quality state as a side
// effect.
void ModelDriver::proper_frame(uint8_t* image, int size, int mode) {
  const uint8_t final_mode = static_cast<uint8_t>(mode);
  set_capture_level(params_.capture_level);
  sensor_set_register(params_.level_register, capture_level());
  chip_.read_image(image, size, kTestFrameMode);
  if (sensor_check_saturation(image, params_.saturation_rows, params_.stride) == 1) {
    // For a saturated frame, a second test frame at level 0 is the base from which a fitting level
    // is calculated. The real frame is then read at that level, and the press and temperature
    // state stay as they were.
    sensor_set_register(params_.level_register, 0);
    chip_.read_image(image, size, kTestFrameMode);
    set_capture_level(static_cast<uint8_t>(
        sensor_calc_level(image, background(), params_.saturation_rows, params_.stride, params_.level_base)));
    sensor_set_register(params_.level_register, capture_level());
    chip_.read_image(image, size, final_mode);
    return;
  }
  chip_.read_image(image, size, final_mode);
  int p = press_detect_texture(image, kDetectCapture);
  const bool reset_on_press = params_.temperature_rule == TemperatureRule::kResetOnPress;
  // The temperature check needs an empty sensor in this capture and the one before.
  if (p == 0 && previous_press_ == 0) {
    if (sensor_bkg_check_by_temperate(image, params_.rows, params_.stride, kTemperatureThreshold,
                                      params_.temperature_limit) != 0) {
      // With the limit at 5, five failing checks are just counted and the sixth recalibrates. The
      // frame is then read again, since the first one was taken with the old parameters.
      if (++temperature_count_ > kTemperatureCountLimit) {
        chip_.calc_init_parameters();
        chip_.capture_mode();
        chip_.read_image(image, size, final_mode);
        // Counted afresh, or every later failing check would recalibrate.
        temperature_count_ = 0;
      }
    } else if (!reset_on_press) {
      // The two rules differ in what clears the count: here a passing check does; under
      // kResetOnPress a passing check leaves it, and a finger in this or the previous capture
      // clears it.
      temperature_count_ = 0;
    }
  } else if (reset_on_press) {
    temperature_count_ = 0;
  }
  previous_press_ = p;
}

int ModelDriver::capture_frame(uint8_t* frame) {
  int rc = chip_.capture_mode();
  if (rc != 0) return rc;
  return get_proper_image(frame, params_.frame_bytes(), 1);
}

// Returns 0 for no finger, 1 for a finger and kErrStill for an image series the quality check
// rejects. A press leaves the processed image in current_image(); a lifted finger restarts the
// quality history.
int ModelDriver::press_detect_texture(const uint8_t* image, int detect_type) {
  const int count = chip_.press_detect(image, params_.frame_bytes(), background(), capture_level());
  const int area = params_.press_area ? params_.press_area : window_width() * window_height();
  // Whole percent, rounded down, and it has to exceed the limit. For a window of 80 x 64 = 5120
  // and a limit of 25, a count of 1331 gives 25 and is no press; 1332 gives 26 and is one.
  press_percent_ = count * 100 / area;
  // Stays in force for verify and enroll, and also for an unknown type, which is logged but not
  // refused.
  int limit = 25;
  switch (detect_type) {
    case kDetectVerify:
    case kDetectEnroll:
      break;
    case kDetectCapture:
      limit = params_.capture_press_limit;
      break;
    case kDetectFull:
      limit = 95;
      break;
    default:
      log(tag("algorithm", "_press_detect_texture"), __LINE__, "unknown detect type.\n");
      break;
  }
  const size_t image_bytes = static_cast<size_t>(params_.image_bytes());
  if (press_percent_ <= limit) {
    quality_reset();
    texture_score_ = 0;
    image_count() = 0;
    if (params_.lifted_clears_previous) {
      memset(previous_image(), 0, image_bytes);
    } else {
      memcpy(previous_image(), current_image(), image_bytes);
    }
    return 0;
  }
  chip_.process_image(image, background(), current_image(), context_work(), capture_level());
  if (debug_image_ && detect_type == kDetectVerify) debug_capture(image, current_image());

  if (config_->quality_check && detect_type == kDetectVerify) {
    const int t = chip_.texture_check(current_image(), sensor_get_readimagebuf());
    texture_score_ = t;
    // Scores up to 100 are coverage: the image is accepted and the history of rejected images
    // ends. Higher scores go on to the comparison below.
    if (t <= kTextureMax) {
      image_count() = 0;
      quality_reset();
      memcpy(previous_image(), current_image(), image_bytes);
      return 1;
    }
    if (image_count() > 0) {
      const int d = chip_.image_difference(previous_image(), current_image());
      if (d < diff_min_) diff_min_ = d;
      if (d > diff_max_) diff_max_ = d;
      // Needs four earlier rejected images, a wide spread of differences and a current one near
      // the minimum. With differences 12, 45, 30, 15, the fifth image finds a spread of 33 (over
      // 30), a distance of 3 from the minimum (within 9) and a count of 4 (over 3), so kErrStill
      // is returned.
      if (diff_max_ - diff_min_ > kStillSpread && diff_min_ != 65535 && diff_max_ != -1 &&
          d - diff_min_ <= kStillStep && image_count() > kStillImages) {
        image_count() = 0;
        memcpy(previous_image(), current_image(), image_bytes);
        return kErrStill;
      }
      memcpy(previous_image(), current_image(), image_bytes);
      image_count() += 1;
      return 1;
    }
    // The first rejected image of a series has nothing to be compared with; it starts new extremes
    // and becomes the reference.
    quality_reset();
    memcpy(previous_image(), current_image(), image_bytes);
    image_count() += 1;
    return 1;
  }
  // A frame replaces the best one if it closes more than a tenth of the gap to full coverage. With
  // an area of 5120 and a best count of 3120 the gap is 2000, so the new count must be at least
  // 3321. The raw frame is kept because enroll() processes it itself.
  if (detect_type == kDetectEnroll && count - best_count() > (area - best_count()) / 10) {
    best_percent_ = press_percent_;
    memcpy(best_frame(), image, static_cast<size_t>(params_.frame_bytes()));
    best_count() = count;
  }
  return 1;
}

// Scores the frame as a background and keeps it if none is marked as saved, the score is positive,
// and it is either the first one kept or lower than the stored score: 40 replaces 50, 60 does not.
// The score is returned either way.
int ModelDriver::tell_bkg(const uint8_t* image) {
  int stored_score = 0;
  int saved = 0;
  chip_.get_bkg_value(&stored_score);
  chip_.get_bkg_saved(&saved);
  int still = 0;
  int score = 0;
  // The returned value is assigned after the call, so it overrides whatever the call writes
  // through &score.
  score = chip_.tell_bkg(image, params_.frame_bytes(), 1, &still, &score);
  if (saved == 0 && score > 0 && (bkg_stored_ == 0 || score < stored_score)) {
    bkg_stored_ = 1;
    chip_.set_bkg_image(image);
    chip_.set_bkg_value(score);
  }
  return score;
}

int ModelDriver::capture_background() {
  int rc = chip_.capture_mode();
  if (rc != 0) {
    log(tag("sensor", "_get_proper_image"), __LINE__, "set capture_mode error\n");
    return rc;
  }
  uint8_t* frame = g_frame;
  memset(frame, 0, kMaxFrameBytes);
  proper_frame(frame, params_.frame_bytes(), 1);
  // Must come before tell_bkg, which keeps no frame while the saved flag is set.
  chip_.set_bkg_saved(0);
  tell_bkg(frame);
  return 0;
}

// ---------------------------------------------------------------- chip operations

int ModelDriver::reset_mode() { return chip_.reset_mode(); }
int ModelDriver::idle_mode() { return chip_.idle_mode(); }
int ModelDriver::detect_mode(int type) { return type == 1 ? chip_.detect_mode() : chip_.detect_mode_alt(); }

int ModelDriver::reverse_wakeup() {
  int rc = chip_.capture_mode();
  if (rc != 0) {
    log(tag("sensor", "_reverse_wakeup"), __LINE__, "set capture_mode error\n");
    return rc;
  }
  sensor_set_register(kRegControl, kControlWakeup);
  return 0;
}

// Drops the saved mark of the calibration, calculates new parameters and then takes a background
// with them. save_properties() sets both marks again.
int ModelDriver::calc_init_parameters() {
  chip_.set_cali_saved(0);
  int rc = chip_.calc_init_parameters();
  if (rc != 0) return rc;
  return capture_background();
}

int ModelDriver::calibrate() {
  int rc = calc_init_parameters();
  if (rc != 0) return rc;
  return chip_.calc_interrupt_parameters();
}

// Returns the id, the error of the mode reset, or 0 when the register cannot be read.
int ModelDriver::read_product_id() {
  int rc = chip_.reset_mode();
  if (rc != 0) return rc;
  uint8_t id = 0;
  if (sensor_get_register(kRegProductId, &id) != 0) return 0;
  return id;
}

int ModelDriver::calc_interrupt_parameters() { return chip_.calc_interrupt_parameters(); }
int ModelDriver::clear_interrupt_parameters() { return chip_.clear_interrupt_parameters(); }

// Once the flags are set, tell_bkg leaves the stored background alone until capture_background
// clears its flag.
int ModelDriver::save_properties() {
  chip_.set_bkg_saved(1);
  chip_.set_cali_saved(1);
  return chip_.save_properties();
}

// Compares rather than returns the id: 0 if it is the model's, -1 if it is another.
int ModelDriver::get_product_id() {
  const Tag t = {"sensor_get_product_id"};
  int rc = chip_.reset_mode();
  if (rc != 0) {
    log(t, __LINE__, "reset mode failed.\n");
    return rc;
  }
  int id = sensor_read_product_id();
  if (id != params_.product_id) {
    log(t, __LINE__, "unknown chip id %d\n\n", id);
    return -1;
  }
  return 0;
}

int ModelDriver::deadpix_factory_test() { return chip_.deadpix_factory_test(); }
int ModelDriver::interrupt_factory_test_pre() { return chip_.interrupt_factory_test_pre(); }
int ModelDriver::interrupt_factory_test() { return chip_.interrupt_factory_test(); }

// Reads one frame at the level already set, without the saturation and temperature steps of
// proper_frame.
int ModelDriver::capture_detect() {
  int rc = chip_.capture_mode();
  if (rc != 0) return rc;
  uint8_t* frame = g_frame;
  memset(frame, 0, kMaxFrameBytes);
  chip_.read_image(frame, params_.frame_bytes(), 1);
  return press_detect_texture(frame, kDetectCapture);
}

// A result is handed out once: it is cleared on reading, even when direction_out is null.
int ModelDriver::nav_get_result(int* direction_out) {
  if (direction_out) *direction_out = nav_result_;
  nav_result_ = 0;
  return 0;
}

// ---------------------------------------------------------------- enrolment and matching

int ModelDriver::window_width() const { return crop_enabled() ? config_->crop_width : params_.width; }
int ModelDriver::window_height() const { return crop_enabled() ? config_->crop_height : params_.height; }

// Packs the window to the front of the image, with rows crop_width long, and zeroes the rest. Run
// it once per image, since a second pass would read the packed rows with the full width. An offset
// of -1 means centred and is written back to the configuration: width 80 and crop width 64 give 8.
void ModelDriver::crop(uint8_t* image) {
  if (!crop_enabled()) return;
  protocol_config& c = *config_;
  if (c.crop_x == -1) c.crop_x = (params_.width - c.crop_width) / 2;
  if (c.crop_y == -1) c.crop_y = (params_.height - c.crop_height) / 2;
  const size_t window = static_cast<size_t>(c.crop_width) * static_cast<size_t>(c.crop_height);
  // Source and destination are the same buffer, so the window has to leave it before the image is
  // cleared.
  uint8_t* copy = static_cast<uint8_t*>(teeos::heap_alloc(window));
  if (!copy) return;
  util_copy_window(image, params_.width, params_.height, copy, c.crop_width, c.crop_height, c.crop_x, c.crop_y);
  memset(image, 0, static_cast<size_t>(params_.image_bytes()));
  memcpy(image, copy, window);
  teeos::heap_free(copy);
}

// Works on the window size, so crop() must have run on the image before. A negative result fails
// the call just for models with extraction_checked.
int ModelDriver::extract(const uint8_t* image, const Tag& function) {
  int n = feature().extract(image, window_height(), window_width(), protocol_extract_param() / kStampDivisor);
  if (n < 0 && params_.extraction_checked) {
    log(function, __LINE__, "failed. ext=%d\n\n", n);
    return kErrNoMemory;
  }
  return 0;
}

// Drops the first byte of each frame row and whatever follows the width, so row r starts at r *
// stride + 1. out receives rows * width bytes without gaps.
void ModelDriver::frame_pixels(const uint8_t* frame, uint8_t* out) const {
  for (int r = 0; r < params_.rows; ++r) {
    memcpy(out + static_cast<size_t>(r) * params_.width, frame + static_cast<size_t>(r) * params_.stride + 1,
           static_cast<size_t>(params_.width));
  }
}

// Three images back to back: raw frame, processed image, background. Needs debug_image_ to be
// allocated.
void ModelDriver::fill_debug_image(const uint8_t* frame, const uint8_t* processed) {
  const size_t n = static_cast<size_t>(params_.image_bytes());
  memset(debug_image_, 0, kDebugImageSize);
  frame_pixels(frame, debug_image_);
  memcpy(debug_image_ + n, processed, n);
  frame_pixels(background(), debug_image_ + 2 * n);
}

int ModelDriver::enroll_start(uint64_t user_id) {
  best_count() = 0;
  memset(best_frame(), 0, static_cast<size_t>(params_.frame_bytes()));
  memset(work_template_bytes(), 0, TEMPLATE_DATA_SIZE);
  int id = policy_generate_id(user_id);
  work_template_id() = id;
  return id;
}

// Turns the best frame of the last touches into one more record of the work template. Whatever the
// result, the best frame and its count are cleared, so the next touch is collected from nothing.
int ModelDriver::enroll() {
  uint8_t* image = sensor_get_imgbuf();
  chip_.process_image(best_frame(), background(), image, context_work(), capture_level());
  int result = 0;
  if (debug_image_) debug_enrolment(best_frame(), image);
  const int t = config_->quality_check ? chip_.texture_check(image, sensor_get_readimagebuf()) : 0;
  // With the check on and a threshold of 40, a score of 30 is too low, 70 goes on to extraction
  // and 103 gives kErrStill.
  if (config_->quality_check && t < config_->texture_threshold) {
    result = kErrTextureLow;
  } else if (config_->quality_check && t > kTextureMax) {
    result = kErrStill;
  } else {
    crop(image);
    result = extract(image, tag("algorithm", "_enroll"));
  }
  // match takes no image; it relies on the extraction just done. The ids are tried from the end of
  // the list, and the first hit stops the search.
  if (result == 0 && config_->check_duplicate) {
    int ids[TEMPLATE_SLOTS];
    int count = 0;
    template_list_ids(ids, &count);
    for (int i = count - 1; i >= 0 && result == 0; --i) {
      const uint8_t* bytes = template_data(ids[i]);
      if (!bytes) continue;
      int records = get_i32(bytes);
      if (records > kDuplicateRecords) records = kDuplicateRecords;
      if (feature().match(bytes + kRecordsOffset, &records) > 0) result = kErrEnrolled;
    }
  }
  if (result == 0) {
    uint8_t* bytes = work_template_bytes();
    // The record count at byte 0 goes in by pointer next to the records from byte 8. A return of 1
    // is a refusal.
    int merged = feature().merge(bytes + kRecordsOffset, reinterpret_cast<int*>(bytes), 0, config_->enroll_merge_param);
    if (merged == 1) result = kErrMergeRefused;
  }
  best_count() = 0;
  memset(best_frame(), 0, static_cast<size_t>(params_.frame_bytes()));
  return result;
}

int ModelDriver::enroll_end() {
  // The store's answer tells the client whether the template was kept.
  return template_store_put(work_template_id(), work_template_bytes());
}

int ModelDriver::clear_templates() {
  template_forget_unsaved();
  return 0;
}

// 0 does not by itself mean a match: the caller has to look at *matched_id_out, which stays 0 when
// nothing matched. *count_out is set even if extraction fails, the matched id is not. The image is
// wiped after the search.
int ModelDriver::authenticate(int* count_out, int* matched_id_out) {
  crop(current_image());
  int ids[TEMPLATE_SLOTS];
  int count = 0;
  template_list_ids(ids, &count);
  *count_out = count;
  int rc = extract(current_image(), tag("algorithm", "_authenticate"));
  if (rc != 0) return rc;
  *matched_id_out = 0;
  const size_t image_bytes = static_cast<size_t>(params_.image_bytes());
  for (int i = count - 1; i >= 0; --i) {
    const uint8_t* bytes = template_data(ids[i]);
    if (!bytes) continue;
    int records = get_i32(bytes);
    last_score_ = feature().match(bytes + kRecordsOffset, &records);
    if (last_score_ > 0) {
      last_match_id_ = ids[i];
      memset(current_image(), 0, image_bytes);
      *matched_id_out = ids[i];
      return 0;
    }
  }
  memset(current_image(), 0, image_bytes);
  // Without a match the texture score picks the answer: 103 gives kErrUnconvincing on models that
  // have that code, other scores above 100 give kErrStill, 60 to 100 return 0 with no id, and 59
  // or less is kErrNoMatch.
  if (params_.unconvincing_texture_code && texture_score_ == kTextureUnconvincing) return kErrUnconvincing;
  if (texture_score_ > kTextureMax) return kErrStill;
  if (texture_score_ > kTexturePoor) return 0;
  return kErrNoMatch;
}

// Works on the score and id the last authenticate left. Clearing the score afterwards stops a
// second update from the same match when update_min_score is above 0.
int ModelDriver::update_template() {
  if (last_score_ < params_.update_min_score) return -1;
  uint8_t* bytes = template_data(last_match_id_);
  if (!bytes) return -1;
  feature().update(bytes + kRecordsOffset, reinterpret_cast<int*>(bytes));
  template_select(last_match_id_, bytes);
  last_score_ = 0;
  return 0;
}

// last_score_ serves as the record count here: merge gets its address, and
// factory_test_authenticate passes it on to match. The records start at byte 0 of the work
// template, not at byte 8 as in enroll(). Call reset_work_template() first to start from an empty
// template and a count of 0.
int ModelDriver::factory_test_enroll() {
  uint8_t* image = sensor_get_imgbuf();
  chip_.process_image(best_frame(), background(), image, context_work(), capture_level());
  crop(image);
  int rc = extract(image, tag("sensor", "_factory_test_enroll"));
  if (rc != 0) return rc;
  feature().merge(work_template_bytes(), &last_score_, kFactoryMergeCountArgument, params_.factory_merge_threshold);
  best_count() = 0;
  memset(best_frame(), 0, static_cast<size_t>(params_.frame_bytes()));
  return last_score_;
}

int ModelDriver::factory_test_authenticate() {
  crop(current_image());
  int rc = extract(current_image(), tag("sensor", "_factory_test_authenticate"));
  if (rc != 0) return rc;
  int score = feature().match(work_template_bytes(), &last_score_);
  memset(current_image(), 0, static_cast<size_t>(params_.image_bytes()));
  return score > 0 ? 0 : -1;
}

int ModelDriver::reset_work_template() {
  last_score_ = 0;
  memset(work_template_bytes(), 0, TEMPLATE_DATA_SIZE);
  memset(best_frame(), 0, static_cast<size_t>(params_.frame_bytes()));
  return 0;
}

// ---------------------------------------------------------------- images

void ModelDriver::put_image(uint8_t* out, int index, const uint8_t* pixels) const {
  // Image index starts at index * image_step, so the step must cover the header and the pixels or
  // the next image would overwrite the end of this one.
  uint8_t* at = out + static_cast<size_t>(index) * static_cast<size_t>(params_.image_step);
  grey_bmp_header(at, GREY_BMP_HEADER_SIZE, params_.width, params_.height);
  memcpy(at + GREY_BMP_HEADER_SIZE, pixels, static_cast<size_t>(params_.image_bytes()));
}

// Writes four images to out: raw frame, processed image twice, background. Returns the press
// count, or the error if the capture fails.
int ModelDriver::factory_test_get_image(uint8_t* out) {
  uint8_t* frame = g_frame;
  uint8_t* pixels = g_pixels;
  uint8_t* image = g_image;
  memset(frame, 0, kMaxFrameBytes);
  int rc = capture_frame(frame);
  if (rc != 0) return rc;
  const int count = chip_.press_detect(frame, params_.frame_bytes(), background(), capture_level());
  chip_.process_image(frame, background(), image, context_work(), capture_level());
  frame_pixels(frame, pixels);
  put_image(out, 0, pixels);
  put_image(out, 1, image);
  put_image(out, 2, image);
  frame_pixels(background(), pixels);
  put_image(out, 3, pixels);
  return count;
}

// Writes the raw and the processed image, then the texture score and the difference from the
// previous call's image, which is 0 on the first call. The detection runs as verify, so it also
// moves the quality history on. Returns the press result.
int ModelDriver::capture_debug_images(uint8_t* out) {
  uint8_t* frame = g_frame;
  uint8_t* pixels = g_pixels;
  uint8_t* image = g_image;
  memset(frame, 0, kMaxFrameBytes);
  int rc = capture_frame(frame);
  if (rc != 0) return rc;
  const int r = press_detect_texture(frame, kDetectVerify);
  chip_.process_image(frame, background(), image, context_work(), capture_level());
  const size_t n = static_cast<size_t>(params_.image_bytes());
  frame_pixels(frame, pixels);
  put_image(out, 0, pixels);
  put_image(out, 1, image);
  int32_t results[2];
  results[0] = chip_.texture_check(image, sensor_get_readimagebuf());
  results[1] = 0;
  if (debug_previous_) {
    results[1] = chip_.image_difference(debug_previous_, image);
  } else {
    // Allocated on first use and kept between calls; free_created() releases it.
    debug_previous_ = static_cast<uint8_t*>(teeos::heap_alloc(n));
  }
  if (debug_previous_) memcpy(debug_previous_, image, n);
  memcpy(out + 2 * static_cast<size_t>(params_.image_step), results, sizeof(results));
  return r;
}

// Finds the highest point of the correlation surface, turns its position into a signed shift and
// adds that to the sums if the peak is strong enough. On equal values the last one wins; a surface
// without positive values adds nothing.
void ModelDriver::add_correlation_shift(const int* surface, int* shift_sum_y, int* shift_sum_x) {
  constexpr int kSide = kCorrelationSide;
  constexpr int kMaxShift = 15;
  constexpr int kPeakBase = 9000;
  constexpr int kPeakPerShift = 400;
  int peak = 0;
  int index = 0;
  for (int i = 0; i < kSide * kSide; ++i) {
    if (surface[i] >= peak) {
      peak = surface[i];
      index = i;
    }
  }
  const int r = index / kSide;
  const int k = index % kSide;
  // The upper half of the indexes stands for negative shifts. Rows are offset by one against
  // columns: row 0 means 1 and row 63 means 0, while column 0 means 0.
  const int dy = r <= 31 ? r + 1 : r - 63;
  const int dx = k <= 31 ? k : k - kSide;
  const int ay = dy < 0 ? -dy : dy;
  const int ax = dx < 0 ? -dx : dx;
  const int m = ay > ax ? ay : ax;
  // The required peak falls by 400 per step of shift. Row 2 and column 5 give dy 3 and dx 5, so m
  // is 5 and the peak must exceed 7000; at the largest shift, 15, it must exceed 3000.
  if (m <= kMaxShift && peak > kPeakBase - kPeakPerShift * m) {
    *shift_sum_y += dy;
    *shift_sum_x += dx;
  }
}

int ModelDriver::get_debug_image(int index, uint8_t* out) {
  // Without the image that create allocated there is nothing to hand out,
  // and no chunk lies beyond its 400.
  if (!debug_image_ || index < 0 || index >= kDebugChunks || !out) return -1;
  memcpy(out, debug_image_ + static_cast<size_t>(index) * kDebugChunkSize, kDebugChunkSize);
  return 0;
}

}  // namespace fp_driver
