// The table of operations that a model driver fills for its chip: the
// contract between the model drivers and the sensor adapter above them. A
// model's fill sets the data words and the operations it provides; the
// others stay empty.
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
