// The sensor adapter: the table of operations through which the command
// dispatcher reaches the model driver, and one thin function per operation.
//
// init_adapter_sensor reads the chip's product id, zeroes the table and hands
// it to the fill function of the model that owns the id. The fill (and the
// algorithm initialisation that it calls last) sets the data words and the
// operations; operations a model does not provide stay empty. An empty
// optional operation answers 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct protocol_config;

// 50 pointer-sized words: 5 data words, then 45 operations (the comment is
// the position in the table).
struct sensor_ops {
  intptr_t template_version;       // 0: 2 in every model
  intptr_t image_size;             // 1: bytes of one raw frame
  uint8_t* protocol_image_buffer;  // 2: the driver's raw-frame buffer
  uint8_t* template_store;         // 3: the 5 template slots
  intptr_t template_slot_size;     // 4: 512,280

  int (*create)(protocol_config* config);                        // 5: writes its findings into config
  int (*destroy)();                                              // 6
  int (*get_proper_image)(uint8_t* image, int size, int mode);   // 7
  int (*reset_mode)();                                           // 8
  int (*idle_mode)();                                            // 9
  int (*detect_mode)(int type);                                  // 10
  int (*reverse_wakeup)();                                       // 11
  int (*calc_init_parameters)();                                 // 12
  int (*read_product_id)();                                      // 13
  int (*calc_interrupt_parameters)();                            // 14
  int (*clear_interrupt_parameters)();                           // 15
  int (*save_properties)();                                      // 16
  int (*read_raw_line)();                                        // 17, optional
  int (*calibrate)();                                            // 18, optional
  int (*calc_cali_data)();                                       // 19, optional
  int (*enroll_start)(uint64_t user_id);                         // 20
  int (*enroll)();                                               // 21
  int (*enroll_end)();                                           // 22
  int (*clear_templates)();                                      // 23
  int (*press_detect_texture)(const uint8_t* image, int detect_type);  // 24
  int (*tell_bkg)(const uint8_t* image);                         // 25
  int (*authenticate)(int* count_out, int* matched_id_out);      // 26
  int (*update_template)();                                      // 27, optional
  int (*nav_start)();                                            // 28
  int (*nav_track)(int* state);                                  // 29
  int (*nav_get_result)(int* direction_out);                     // 30
  int (*image_check_result)(const uint8_t* image, int* result_out);  // 31, optional
  int (*get_product_id)();                                       // 32
  int (*deadpix_factory_test)();                                 // 33
  int (*interrupt_factory_test_pre)();                           // 34, optional
  int (*interrupt_factory_test)();                               // 35
  int (*capture_detect)();                                       // 36
  int (*factory_test_enroll)();                                  // 37
  int (*factory_test_authenticate)();                            // 38
  int (*reset_work_template)();                                  // 39
  int (*factory_test_get_image)(uint8_t* out);                   // 40
  int (*read_raw_image)(uint8_t* out);                           // 41, optional
  int (*read_product_id_alt)();                                  // 42, optional
  int (*get_bkg_image)(uint8_t* out);                            // 43, optional
  int (*storage_test)(uint8_t* out);                             // 44, optional
  int (*capture_debug_images)(uint8_t* out);                     // 45, optional
  int (*get_debug_image)(int index, uint8_t* out);               // 46
  int (*reserved_1)();                                           // 47
  int (*reserved_2)();                                           // 48
  int (*image_check)(const uint8_t* image, int a, int b, int c);  // 49, optional
};
static_assert(sizeof(sensor_ops) == 50 * sizeof(void*), "sensor_ops is 50 pointer-sized words");

// A model's fill function: fills the zeroed table for the chip of product_id;
// 0, or a negative code (-3084 when the model cannot allocate).
using sensor_fill_fn = int (*)(sensor_ops* ops, int product_id);

// One line of the table of models: the product id and its fill. Lists of
// them end with a line whose fill is null.
struct sensor_model_fill {
  int product_id;
  sensor_fill_fn fill;
};

// The built-in list of models (sensor_models.cpp), which each model driver
// joins with its product id when it is built.
extern const sensor_model_fill sensor_model_fills[];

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
