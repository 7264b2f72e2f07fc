/*
 * Stands in for a sensor driver: fill() points a sensor_ops table at functions that log each call
 * as text in the one Driver, return a scripted result and copy scripted bytes or ints into the
 * caller's outputs. Results, outputs and pointer names are looked up at each call, so a test may
 * change them between calls. Omitted operations, the fill result and output lengths are read in
 * fill() alone and must be set before it runs. The script and the log last until reset().
 */
#include "fingerprint/tests/support/recording_ops.h"

#include <string.h>

#include <algorithm>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_output_stage.h"
#include "fingerprint/service/fp_template_store.h"

namespace recording_ops {

namespace {

using S = std::string;

S n(long long v) { return std::to_string(v); }

Driver& d() { return Driver::get(); }

int op_create(protocol_config* config) {
  // The pointer is logged and the result chosen first; edit_config then runs whatever that result
  // is, so a scripted failure does not skip it.
  int r = d().call("create", {d().ptr(config)});
  // The driver writes its findings into the stored configuration.
  d().edit_config(config);
  return r;
}
int op_destroy() { return d().call("destroy", {}); }
int op_get_proper_image(uint8_t* image, int size, int mode) {
  int r = d().call("get_proper_image", {d().ptr(image), n(size), n(mode)});
  // A negative size becomes a limit of 0. Cast directly to size_t it would turn into a huge limit,
  // and the whole scripted output would be copied.
  d().write_output("get_proper_image", image, size > 0 ? static_cast<size_t>(size) : 0);
  return r;
}
int op_reset_mode() { return d().call("reset_mode", {}); }
int op_idle_mode() { return d().call("idle_mode", {}); }
int op_detect_mode(int type) { return d().call("detect_mode", {n(type)}); }
int op_reverse_wakeup() { return d().call("reverse_wakeup", {}); }
int op_calc_init_parameters() { return d().call("calc_init_parameters", {}); }
int op_read_product_id() { return d().call("read_product_id", {}); }
int op_calc_interrupt_parameters() { return d().call("calc_interrupt_parameters", {}); }
int op_clear_interrupt_parameters() { return d().call("clear_interrupt_parameters", {}); }
int op_save_properties() { return d().call("save_properties", {}); }
int op_read_raw_line() { return d().call("read_raw_line", {}); }
int op_calibrate() { return d().call("calibrate", {}); }
int op_calc_cali_data() { return d().call("calc_cali_data", {}); }
// The id skips n(), which takes a signed long long: 18446744073709551615 would be logged as -1
// there.
int op_enroll_start(uint64_t user_id) { return d().call("enroll_start", {std::to_string(user_id)}); }
int op_enroll() { return d().call("enroll", {}); }
int op_enroll_end() { return d().call("enroll_end", {}); }
int op_clear_templates() { return d().call("clear_templates", {}); }
int op_press_detect_texture(const uint8_t* image, int detect_type) {
  return d().call("press_detect_texture", {d().ptr(image), n(detect_type)});
}
int op_tell_bkg(const uint8_t* image) { return d().call("tell_bkg", {d().ptr(image)}); }
int op_authenticate(int* count_out, int* matched_id_out) {
  // The arguments are logged before write_out_values changes them, so the log shows what the
  // caller passed in. A null pointer is logged as 0, the same as a pointer to 0.
  int r = d().call("authenticate", {n(count_out ? *count_out : 0), n(matched_id_out ? *matched_id_out : 0)});
  d().write_out_values("authenticate", {count_out, matched_id_out});
  return r;
}
int op_update_template() { return d().call("update_template", {}); }
int op_nav_start() { return d().call("nav_start", {}); }
int op_nav_track(int* state) {
  int r = d().call("nav_track", {n(state ? *state : 0)});
  d().write_out_values("nav_track", {state});
  return r;
}
int op_nav_get_result(int* direction_out) {
  int r = d().call("nav_get_result", {n(direction_out ? *direction_out : 0)});
  d().write_out_values("nav_get_result", {direction_out});
  return r;
}
int op_image_check_result(const uint8_t* image, int* result_out) {
  int r = d().call("image_check_result", {d().ptr(image), n(result_out ? *result_out : 0)});
  d().write_out_values("image_check_result", {result_out});
  return r;
}
int op_get_product_id() { return d().call("get_product_id", {}); }
int op_deadpix_factory_test() { return d().call("deadpix_factory_test", {}); }
int op_interrupt_factory_test_pre() { return d().call("interrupt_factory_test_pre", {}); }
int op_interrupt_factory_test() { return d().call("interrupt_factory_test", {}); }
int op_capture_detect() { return d().call("capture_detect", {}); }
int op_factory_test_enroll() { return d().call("factory_test_enroll", {}); }
int op_factory_test_authenticate() { return d().call("factory_test_authenticate", {}); }
int op_reset_work_template() { return d().call("reset_work_template", {}); }

// The image outputs go to the dispatcher's staging buffer.
#define OUTPUT_OP(name)                                      \
  int op_##name(uint8_t* out) {                              \
    int r = d().call(#name, {d().ptr(out)});                 \
    d().write_output(#name, out, PROTOCOL_STAGING_SIZE);     \
    return r;                                                \
  }
// Each use defines one op_ function, with the macro argument as its name in the log and its key in
// the script. The caller's buffer needs room for the scripted bytes up to PROTOCOL_STAGING_SIZE.
OUTPUT_OP(factory_test_get_image)
OUTPUT_OP(read_raw_image)
OUTPUT_OP(get_bkg_image)
OUTPUT_OP(storage_test)
OUTPUT_OP(capture_debug_images)
#undef OUTPUT_OP

int op_read_product_id_alt() { return d().call("read_product_id_alt", {}); }
int op_get_debug_image(int index, uint8_t* out) {
  int r = d().call("get_debug_image", {n(index), d().ptr(out)});
  // At most 512 bytes are copied: a scripted output of 600 is cut, and one of 100 leaves the rest
  // of out as it was.
  d().write_output("get_debug_image", out, 512);
  return r;
}
int op_reserved_1() { return d().call("reserved_1", {}); }
int op_reserved_2() { return d().call("reserved_2", {}); }
int op_image_check(const uint8_t* image, int a, int b, int c) {
  return d().call("image_check", {d().ptr(image), n(a), n(b), n(c)});
}

// Every product id shares one fill function, which tells them apart only in the log. The null
// entry marks the end, since fills() hands out a bare pointer without a count.
const sensor_model_fill kFills[] = {
    {FP_PRODUCT_ID_BRINE, &Driver::fill},  {FP_PRODUCT_ID_WISP, &Driver::fill},
    {FP_PRODUCT_ID_QUILL, &Driver::fill},  {FP_PRODUCT_ID_SORREL, &Driver::fill},
    {FP_PRODUCT_ID_TANSY, &Driver::fill},  {0, nullptr},
};

}  // namespace

// The table holds plain function pointers with no context argument, so the op_ functions can reach
// their script and log only through this single instance, built on first use.
Driver& Driver::get() {
  static Driver driver;
  return driver;
}

Driver::Driver() { reset(); }

// Back to the state in which every operation is filled in, returns 0 and writes no output. Lengths
// already handed to protocol_set_output_length are not taken back here.
void Driver::reset() {
  calls_.clear();
  queued_.clear();
  defaults_.clear();
  outputs_.clear();
  out_values_.clear();
  create_edit_ = nullptr;
  fill_result_ = 0;
  empty_.clear();
  output_lengths_.clear();
  names_.clear();
  frame_.assign(kImageSize, 0);
  store_.assign(size_t(TEMPLATE_SLOTS) * TEMPLATE_SLOT_SIZE, 0);
  // This comes after names_.clear(), which would drop the entry, and after the assign, which gives
  // frame_ its storage.
  names_[frame_.data()] = "frame";
}

void Driver::queue_result(const std::string& op, int result) { queued_[op].push_back(result); }
void Driver::set_result(const std::string& op, int result) { defaults_[op] = result; }
void Driver::set_output(const std::string& op, const std::vector<uint8_t>& bytes) { outputs_[op] = bytes; }
void Driver::set_out_values(const std::string& op, const std::vector<int>& values) { out_values_[op] = values; }
void Driver::set_create_edit(std::function<void(protocol_config*)> edit) { create_edit_ = std::move(edit); }
void Driver::set_fill_result(int result) { fill_result_ = result; }
// The name must be spelled as the sensor_ops member, because fill() compares it with the member's
// own name as text.
void Driver::leave_empty(const std::string& op) { empty_.insert(op); }
void Driver::set_output_length(uint32_t command, uint32_t length) { output_lengths_[command] = length; }
// A second name for the same address replaces the first, "frame" included. Naming null has no
// effect, as ptr() answers "null" before it looks here.
void Driver::name_pointer(const void* p, const std::string& name) { names_[p] = name; }

// Queued results are used up in order, then the default applies for good. With 5 and -1 queued and
// 3 set as the result, four calls return 5, -1, 3, 3. The log entry reads like "detect_mode(1)"
// and is added whatever the result.
int Driver::call(const std::string& op, const std::vector<std::string>& args) {
  std::string text = op + "(";
  for (size_t i = 0; i < args.size(); ++i) text += (i ? ", " : "") + args[i];
  calls_.push_back(text + ")");
  auto q = queued_.find(op);
  // A used-up queue stays in the map, so finding the operation is not enough: front() on an empty
  // queue is undefined.
  if (q != queued_.end() && !q->second.empty()) {
    int r = q->second.front();
    q->second.pop_front();
    return r;
  }
  auto def = defaults_.find(op);
  return def == defaults_.end() ? 0 : def->second;
}

std::string Driver::ptr(const void* p) const {
  if (!p) return "null";
  auto it = names_.find(p);
  // An unnamed address becomes "ptr" rather than its value, which keeps the log text the same from
  // run to run.
  return it == names_.end() ? "ptr" : it->second;
}

void Driver::write_output(const std::string& op, uint8_t* out, size_t limit) const {
  auto it = outputs_.find(op);
  if (it == outputs_.end() || !out) return;
  memcpy(out, it->second.data(), std::min(limit, it->second.size()));
}

void Driver::write_out_values(const std::string& op, std::vector<int*> outs) const {
  auto it = out_values_.find(op);
  if (it == out_values_.end()) return;
  // Values go by position, and a null pointer still uses up its place: with {1, 7} scripted for
  // authenticate and a null count_out, matched_id_out still receives 7. Surplus values are ignored
  // and surplus outputs keep their content.
  for (size_t i = 0; i < outs.size() && i < it->second.size(); ++i) {
    if (outs[i]) *outs[i] = it->second[i];
  }
}

int Driver::fill(sensor_ops* ops, int product_id) {
  Driver& self = get();
  self.calls_.push_back("fill(" + std::to_string(product_id) + ")");
  // A scripted failure is logged but leaves ops untouched and passes on no output lengths.
  if (self.fill_result_ != 0) return self.fill_result_;
  ops->template_version = 2;
  ops->image_size = kImageSize;
  // The table only borrows frame_ and store_. The Driver keeps owning them, so the operations'
  // user must not free them.
  ops->protocol_image_buffer = self.frame_.data();
  ops->template_store = self.store_.data();
  ops->template_slot_size = TEMPLATE_SLOT_SIZE;
// An operation named in leave_empty() is skipped, not set to null: its member keeps whatever ops
// held before. A new operation needs both its op_ function and an entry in the list below.
#define SET(name) \
  if (!self.empty_.count(#name)) ops->name = &op_##name;
  SET(create) SET(destroy) SET(get_proper_image) SET(reset_mode) SET(idle_mode) SET(detect_mode)
  SET(reverse_wakeup) SET(calc_init_parameters) SET(read_product_id) SET(calc_interrupt_parameters)
  SET(clear_interrupt_parameters) SET(save_properties) SET(read_raw_line) SET(calibrate) SET(calc_cali_data)
  SET(enroll_start) SET(enroll) SET(enroll_end) SET(clear_templates) SET(press_detect_texture) SET(tell_bkg)
  SET(authenticate) SET(update_template) SET(nav_start) SET(nav_track) SET(nav_get_result)
  SET(image_check_result) SET(get_product_id) SET(deadpix_factory_test) SET(interrupt_factory_test_pre)
  SET(interrupt_factory_test) SET(capture_detect) SET(factory_test_enroll) SET(factory_test_authenticate)
  SET(reset_work_template) SET(factory_test_get_image) SET(read_raw_image) SET(read_product_id_alt)
  SET(get_bkg_image) SET(storage_test) SET(capture_debug_images) SET(get_debug_image) SET(reserved_1)
  SET(reserved_2) SET(image_check)
#undef SET
  for (const auto& l : self.output_lengths_) protocol_set_output_length(l.first, l.second);
  return 0;
}

const sensor_model_fill* Driver::fills() { return kFills; }

}  // namespace recording_ops
