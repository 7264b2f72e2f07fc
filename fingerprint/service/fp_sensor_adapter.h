// The sensor adapter: the table of operations (fp_sensor_ops.h) through which
// the command dispatcher reaches the model driver, and one thin function per
// operation.
//
// init_adapter_sensor reads the chip's product id, zeroes the table and hands
// it to the fill function of the model that owns the id. The fill (and the
// algorithm initialisation that it calls last) sets the data words and the
// operations; operations a model does not provide stay empty. An empty
// optional operation answers 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fingerprint/service/fp_sensor_ops.h"

// Test seam: choose fills from this list (ended by a null fill) until reset;
// nullptr restores the built-in list.
void sensor_adapter_use_fills(const sensor_model_fill* fills);

// Reads the product id and fills the table for its model. The product id (a
// positive value) with *out set; -3198 for an id no model owns, with the
// table all zero and *out set; the fill's own negative code, *out untouched.
int init_adapter_sensor(sensor_ops** out);

// The product id; *variant_out = 4 when the variant check passes, else 5 when
// the secondary-id check passes, else 0.
int sensor_product_check(int* variant_out);

// One function per operation: calls it in the table and returns its result.
// An empty optional position answers 0 without a call. An empty mandatory
// position (no model identified) answers -3198 without a call.
int adapter_create(protocol_config* config);  // shared buffers first: -3084 when they fail
int adapter_destroy();                              // then frees the shared buffers
int adapter_get_proper_image(uint8_t* image, int size, int mode);
int adapter_reset_mode();
int adapter_idle_mode();
int adapter_detect_mode(int type);
int adapter_reverse_wakeup();
int adapter_calc_init_parameters();
int adapter_read_product_id();
int adapter_calc_interrupt_parameters();
int adapter_clear_interrupt_parameters();
int adapter_save_properties();
int adapter_read_raw_line();
int adapter_calibrate();
int adapter_calc_cali_data();
int adapter_enroll_start(uint64_t user_id);
int adapter_enroll();
int adapter_enroll_end();
int adapter_clear_templates();
int adapter_press_detect_texture(const uint8_t* image, int detect_type);
int adapter_tell_bkg(const uint8_t* image);
int adapter_authenticate(int* count_out, int* matched_id_out);
int adapter_update_template();
int adapter_nav_start();
int adapter_nav_track(int* state);
int adapter_nav_get_result(int* direction_out);
int adapter_image_check_result(const uint8_t* image, int* result_out);
int adapter_get_product_id();
int adapter_deadpix_factory_test();
int adapter_interrupt_factory_test_pre();
int adapter_interrupt_factory_test();
int adapter_capture_detect();
int adapter_factory_test_enroll();
int adapter_factory_test_authenticate();
int adapter_reset_work_template();
int adapter_factory_test_get_image(uint8_t* out);
int adapter_read_raw_image(uint8_t* out);
int adapter_read_product_id_alt();
int adapter_get_bkg_image(uint8_t* out);
int adapter_storage_test(uint8_t* out);
int adapter_capture_debug_images(uint8_t* out);
int adapter_get_debug_image(int index, uint8_t* out);
int adapter_reserved_1();
int adapter_reserved_2();
int adapter_image_check(const uint8_t* image, int a, int b, int c);
