/*
 * Routes the service's sensor calls to the driver of the fingerprint chip that is present.
 * init_adapter_sensor reads the product id, finds the matching fill function and lets it write the
 * driver's entry points into one shared table. The adapter_ functions then only check their entry
 * in that table and forward the call, so until a fill has run there is nothing to forward to.
 * Creating and destroying also set up and free the sensor buffer around the driver's own work.
 */
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_porting.h"
#include "fingerprint/service/fp_sensor_adapter.h"

namespace {

sensor_ops g_ops;
// Null selects the built-in sensor_model_fills. Only the pointer is kept, so a table passed to
// sensor_adapter_use_fills must stay alive while it is in use.
const sensor_model_fill* g_fills = nullptr;

void reset_adapter() {
  memset(&g_ops, 0, sizeof(g_ops));
  g_fills = nullptr;
}

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_adapter);

sensor_fill_fn fill_for(int product_id) {
  // The walk stops at the first entry whose fill is null, so a table without that closing entry
  // would be read past its end. The id of the closing entry is never compared.
  for (const sensor_model_fill* f = g_fills ? g_fills : sensor_model_fills; f->fill; ++f) {
    if (f->product_id == product_id) return f->fill;
  }
  return nullptr;
}

}  // namespace

void sensor_adapter_use_fills(const sensor_model_fill* fills) { g_fills = fills; }

int init_adapter_sensor(sensor_ops** out) {
  int id = sensor_read_product_id();
  // Cleared before the lookup, so an unknown chip cannot leave the entry points of an earlier
  // driver callable.
  memset(&g_ops, 0, sizeof(g_ops));
  sensor_fill_fn fill = fill_for(id);
  if (!fill) {
    tee_log(0, "[GLENVARROW][%s][%d]chipid read errer, init sensor fail, chipid= %d\n\n", "init_adapter_sensor",
            __LINE__, id);
    // The caller still receives a table here, but one with every entry null, alongside
    // FP_ERR_NOT_READY.
    if (out) *out = &g_ops;
    return FP_ERR_NOT_READY;
  }
  int rc = fill(&g_ops, id);
  // A fill that fails hands back its own code and leaves *out as the caller had it.
  if (rc != 0) return rc;
  if (out) *out = &g_ops;
  // Success is reported as the product id, not as 0.
  return id;
}

int sensor_product_check(int* variant_out) {
  int id = sensor_read_product_id();
  int variant;
  // The first check takes precedence: sensor_sid_check runs only when sensor_check_variant is not
  // 0. The outcome is 4, 5 or, when neither check answers 0, 0.
  if (sensor_check_variant() == 0) {
    variant = 4;
  } else {
    variant = sensor_sid_check() == 0 ? 5 : 0;
  }
  if (variant_out) *variant_out = variant;
  return id;
}

int adapter_create(protocol_config* config) {
  int rc = init_sensor_buffer();
  if (rc != 0) return rc;
  if (!g_ops.create) return FP_ERR_NOT_READY;
  return g_ops.create(config);
}

int adapter_destroy() {
  if (!g_ops.destroy) return FP_ERR_NOT_READY;
  // The driver is shut down before its buffer is freed, and its code is kept so that the buffer
  // goes even when destroy reports a failure.
  int rc = g_ops.destroy();
  free_sensor_buffer();
  return rc;
}

// A mandatory position: absent only while no model was identified, and then
// there is nothing to call.
#define ADAPTER_MANDATORY(name, params, args) \
  int adapter_##name params {                 \
    if (!g_ops.name) return FP_ERR_NOT_READY; \
    return g_ops.name args;                   \
  }

// An entry a driver may leave null. The call then answers 0 and leaves its out parameters
// unwritten, so callers should initialise them: adapter_image_check_result can return 0 without
// touching result_out.
#define ADAPTER_OPTIONAL(name, params, args) \
  int adapter_##name params {                \
    if (!g_ops.name) return 0;               \
    return g_ops.name args;                  \
  }

ADAPTER_MANDATORY(get_proper_image, (uint8_t * image, int size, int mode), (image, size, mode))
ADAPTER_MANDATORY(reset_mode, (), ())
ADAPTER_MANDATORY(idle_mode, (), ())
ADAPTER_MANDATORY(detect_mode, (int type), (type))
ADAPTER_MANDATORY(reverse_wakeup, (), ())
ADAPTER_MANDATORY(calc_init_parameters, (), ())
ADAPTER_MANDATORY(read_product_id, (), ())
ADAPTER_MANDATORY(calc_interrupt_parameters, (), ())
ADAPTER_MANDATORY(clear_interrupt_parameters, (), ())
ADAPTER_MANDATORY(save_properties, (), ())
ADAPTER_OPTIONAL(read_raw_line, (), ())
ADAPTER_OPTIONAL(calibrate, (), ())
ADAPTER_OPTIONAL(calc_cali_data, (), ())
ADAPTER_MANDATORY(enroll_start, (uint64_t user_id), (user_id))
ADAPTER_MANDATORY(enroll, (), ())
ADAPTER_MANDATORY(enroll_end, (), ())
ADAPTER_MANDATORY(clear_templates, (), ())
ADAPTER_MANDATORY(press_detect_texture, (const uint8_t* image, int detect_type), (image, detect_type))
ADAPTER_MANDATORY(tell_bkg, (const uint8_t* image), (image))
ADAPTER_MANDATORY(authenticate, (int* count_out, int* matched_id_out), (count_out, matched_id_out))
ADAPTER_OPTIONAL(update_template, (), ())
ADAPTER_MANDATORY(nav_start, (), ())
ADAPTER_MANDATORY(nav_track, (int* state), (state))
ADAPTER_MANDATORY(nav_get_result, (int* direction_out), (direction_out))
ADAPTER_OPTIONAL(image_check_result, (const uint8_t* image, int* result_out), (image, result_out))
ADAPTER_MANDATORY(get_product_id, (), ())
ADAPTER_MANDATORY(deadpix_factory_test, (), ())
ADAPTER_OPTIONAL(interrupt_factory_test_pre, (), ())
ADAPTER_MANDATORY(interrupt_factory_test, (), ())
ADAPTER_MANDATORY(capture_detect, (), ())
ADAPTER_MANDATORY(factory_test_enroll, (), ())
ADAPTER_MANDATORY(factory_test_authenticate, (), ())
ADAPTER_MANDATORY(reset_work_template, (), ())
ADAPTER_MANDATORY(factory_test_get_image, (uint8_t * out), (out))
ADAPTER_OPTIONAL(read_raw_image, (uint8_t * out), (out))
ADAPTER_OPTIONAL(read_product_id_alt, (), ())
ADAPTER_OPTIONAL(get_bkg_image, (uint8_t * out), (out))
ADAPTER_OPTIONAL(storage_test, (uint8_t * out), (out))
ADAPTER_OPTIONAL(capture_debug_images, (uint8_t * out), (out))
ADAPTER_MANDATORY(get_debug_image, (int index, uint8_t* out), (index, out))
ADAPTER_MANDATORY(reserved_1, (), ())
ADAPTER_MANDATORY(reserved_2, (), ())
ADAPTER_OPTIONAL(image_check, (const uint8_t* image, int a, int b, int c), (image, a, b, c))
