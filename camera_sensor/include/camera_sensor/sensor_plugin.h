// The camera sensor manager's interface for sensor, focus-motor and OTP
// plug-ins: the sensor device handle and its commands.
//
// Results, unless a function says otherwise: 0 success, 1 a failed command or
// a null handle ("Handle is invalid hw_handle").
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENSOR_API __attribute__((visibility("default")))

typedef void* cmr_handle;

struct sensor_hw_handle {
  int32_t fd;  // -1 when closed
  uint32_t sensor_id;
  uint8_t i2c_cfg;  // bits 5-7 bus speed index; the whole byte is the "bits" word of register commands
  void* caller;
};

// Input of hw_sensor_drv_create.
struct hw_drv_init_para {
  uint32_t sensor_id;
  void* caller;
};

// Register table information of one sensor mode (tables of {u16 address, u16 value}).
struct sensor_reg_tab_info {
  const void* sensor_reg_tab_ptr;
  uint32_t reg_count;
  const void* sensor_reg_expend_tab_ptr;
  uint32_t reg_expend_count;
  uint16_t width;
  uint16_t height;
  uint32_t xclk_to_sensor;
  uint32_t image_format;
};

// Creates the handle (*out, also when the device does not open) and opens the
// device. Returns the descriptor, -1 when the device did not open, 1 for a
// null input or out, or a failed allocation.
SENSOR_API int32_t hw_sensor_drv_create(struct hw_drv_init_para* input, cmr_handle* out);
// Closes and frees. Returns close's result as an unsigned byte (0 or 255), 0 when not open.
SENSOR_API int32_t hw_sensor_drv_delete(cmr_handle handle);
SENSOR_API int32_t hw_sensor_drv_cfg(cmr_handle handle, const uint8_t* i2c_cfg);
SENSOR_API int32_t hw_sensor_drv_ioctl(cmr_handle handle, int32_t command, void* argument);
// Nr 2, 1, 3 in that order; the first failure's result (1 DVDD, -1 AVDD or IOVDD).
SENSOR_API int32_t hw_sensor_set_voltage(cmr_handle handle, uint32_t dvdd, uint32_t avdd, uint32_t iovdd);
SENSOR_API int32_t hw_sensor_set_avdd_val(cmr_handle handle, uint32_t value);   // -1 on failure
SENSOR_API int32_t hw_sensor_set_dvdd_val(cmr_handle handle, uint32_t value);
SENSOR_API int32_t hw_sensor_set_iovdd_val(cmr_handle handle, uint32_t value);  // -1 on failure
SENSOR_API int32_t hw_sensor_set_monitor_val(cmr_handle handle, uint32_t value);
SENSOR_API int32_t hw_sensor_power_config(cmr_handle handle, void* record92);
SENSOR_API int32_t hw_sensor_power_down(cmr_handle handle, uint8_t level);
// Pulse width clamped to 10..200 ms.
SENSOR_API int32_t hw_sensor_reset(cmr_handle handle, uint32_t level, uint32_t width_ms);
SENSOR_API int32_t hw_sensor_set_reset_level(cmr_handle handle, uint32_t level);  // -1 on failure
// 0 only when every byte was written.
SENSOR_API int32_t hw_sensor_write_data(cmr_handle handle, const uint8_t* data, uint32_t length);
SENSOR_API int32_t hw_sensor_set_mclk(cmr_handle handle, uint32_t mclk);
SENSOR_API int32_t hw_sensor_mipi_init(cmr_handle handle, uint64_t lane_num, uint32_t phy_id, uint32_t phy_id2,
                                       uint32_t bps_per_lane, uint32_t is_cphy);  // -1 on failure
SENSOR_API int32_t hw_sensor_mipi_switch(cmr_handle handle, uint64_t lane_num, uint32_t phy_id, uint32_t phy_id2,
                                         uint32_t bps_per_lane, uint32_t is_cphy);  // -1 on failure
SENSOR_API int32_t hw_sensor_mipi_deinit(cmr_handle handle);  // -1 on failure
SENSOR_API int32_t hw_sensor_set_mipi_level(cmr_handle handle, uint32_t level);
SENSOR_API int32_t hw_sensor_i2c_init(cmr_handle handle, uint32_t sensor_id);
SENSOR_API int32_t hw_sensor_i2c_deinit(cmr_handle handle);
SENSOR_API int32_t hw_sensor_i2c_set_clk(cmr_handle handle);
SENSOR_API int32_t hw_sensor_i2c_set_addr(cmr_handle handle, uint16_t address);
// The register's value; 0xffff on failure.
SENSOR_API uint16_t hw_sensor_read_reg(cmr_handle handle, uint16_t reg);
// 0 with the byte stored; 0xffff on failure with *value untouched.
SENSOR_API uint16_t hw_sensor_read_reg_8bits(cmr_handle handle, uint16_t reg, uint8_t* value);
SENSOR_API int32_t hw_sensor_write_reg(cmr_handle handle, uint16_t reg, uint16_t value);
SENSOR_API int32_t hw_sensor_write_reg_8bits(cmr_handle handle, uint16_t reg, uint8_t value);
// count: low half bytes sent first; high half bytes read (the low half when 0).
SENSOR_API int32_t hw_sensor_read_i2c(cmr_handle handle, uint16_t slave_addr, uint8_t* buffer, uint32_t count);
SENSOR_API int32_t hw_sensor_write_i2c(cmr_handle handle, uint16_t slave_addr, uint8_t* buffer, uint16_t count);
// Width types 0-3 (address bytes 1,1,2,2; value bytes 1,2,1,2). The read
// returns the value, 1 for a failed command or a bad type; the write 0, or
// 0xffff for a failed command or a bad type.
SENSOR_API uint16_t hw_sensor_grc_read_i2c(cmr_handle handle, uint16_t slave_addr, uint16_t reg, uint32_t type);
SENSOR_API uint16_t hw_sensor_grc_write_i2c(cmr_handle handle, uint16_t slave_addr, uint16_t reg, uint16_t value,
                                            uint32_t type);
// The record is the multi-I2C record of the HAL header (112 bytes here).
SENSOR_API int32_t hw_sensor_muti_i2c_write(cmr_handle handle, void* record56);
SENSOR_API int32_t hw_sensor_get_flash_level(cmr_handle handle, void* record8);
// One or two register-table commands; the last one's result.
SENSOR_API int32_t hw_Sensor_SendRegTabToSensor(cmr_handle handle, const struct sensor_reg_tab_info* info);

// ---- Helpers for plug-ins: instance records, table matching, OTP buffers ----

// A plug-in callback as the init record carries it; the plug-in interface gives the real forms.
typedef intptr_t (*sensor_ic_callback)(cmr_handle handle, uintptr_t param);

// What a sensor plug-in's create receives (64 bytes).
struct sensor_ic_drv_init_para {
  cmr_handle hw_handle;
  cmr_handle caller_handle;
  uint8_t sensor_id;
  uint8_t reserved0;
  uint16_t module_id;
  uint8_t reserved1[4];
  // The library's sensor_set_exif_common, sensor_get_exif_common,
  // sensor_set_mode_common, sensor_set_mode_done_common and
  // sensor_get_mode_common: cast a slot back to its function's form to call it.
  sensor_ic_callback ops_cb[5];
};

// The EXIF record of a sensor (2,032 bytes, little-endian words at fixed offsets).
struct sensor_exif_info {
  uint8_t bytes[2032];
};

// Sensor instance.
struct sensor_ic_drv_cxt {
  uint8_t sensor_id;
  uint8_t reserved0[3];
  cmr_handle hw_handle;
  cmr_handle caller_handle;
  uint32_t stream_param;
  uint8_t reserved1[2];
  uint16_t module_id;
  uint8_t reserved2[44];
  struct sensor_exif_info* exif_ptr;
  uint8_t exif_malloc;  // 1 when exif_ptr was allocated by sensor_ic_get_init_exif_info
  uint8_t reserved3[31];
  void* static_info;
  void* fps_info;
  void* res_tab_info;
  void* trim_tab_info;
  void* module_info;
  sensor_ic_callback ops_cb[5];
};

// Focus-motor instance and its create record.
struct af_drv_init_para {
  cmr_handle hw_handle;
  uint32_t vcm_mode;
};
struct af_drv_cxt {
  cmr_handle hw_handle;
  uint32_t reserved0[2];
  uint16_t vcm_mode;
  uint8_t reserved1[6];
};

// OTP instance and its init record.
struct otp_drv_init_para {
  cmr_handle hw_handle;
  const char* sensor_name;
  uint32_t sensor_id;
  uint8_t sensor_i2c_addr;
  uint8_t otp_i2c_addr;
  uint8_t reserved0[2];
  uint32_t e2prom_num;
  uint32_t e2prom_size;
  uint16_t src_width;
  uint16_t src_height;
};
struct otp_drv_cxt {
  uint32_t sensor_id;
  char dev_name[32];
  uint8_t sensor_i2c_addr;
  uint8_t otp_i2c_addr;
  uint8_t reserved0[2];
  uint32_t e2prom_num;
  uint32_t e2prom_size;
  cmr_handle hw_handle;
  void* otp_raw_data;
  uint32_t reserved1;
  void* compat_convert_data;  // 1,500 bytes
  uint8_t reserved2[126];
  uint16_t src_width;
  uint16_t src_height;
};

// One module's entry of the resolution table handed to
// sensor_ic_set_match_resolution_info: the matched pointer is reg_tab.
struct sensor_res_tab_entry {
  uint32_t module_id;
  struct sensor_reg_tab_info reg_tab[9];
};

// Private data codes of sensor_ic_get_private_data.
enum { SENSOR_CMD_GET_TRIM_TAB = 0, SENSOR_CMD_GET_RESOLUTION, SENSOR_CMD_GET_MODULE_CFG, SENSOR_CMD_GET_EXIF,
       SENSOR_CMD_GET_STATIC_INFO };

SENSOR_API int32_t sensor_ic_drv_create(const struct sensor_ic_drv_init_para* init, cmr_handle* out);
SENSOR_API int32_t sensor_ic_drv_delete(cmr_handle instance);
SENSOR_API int32_t sensor_ic_get_private_data(cmr_handle instance, unsigned long code, void** out);
// The slot's EXIF record with its defaults (slots 0 to 3).
SENSOR_API int32_t sensor_ic_get_init_exif_info(cmr_handle instance, struct sensor_exif_info** out);
// Each stores a pointer just behind the module id of the first entry whose id
// is the instance's; 1, with the pointer unchanged, when none is.
SENSOR_API int32_t sensor_ic_set_match_static_info(cmr_handle instance, uint32_t count, const void* table);
SENSOR_API int32_t sensor_ic_set_match_fps_info(cmr_handle instance, uint32_t count, const void* table);
SENSOR_API int32_t sensor_ic_set_match_resolution_info(cmr_handle instance, uint32_t count, const void* table);
SENSOR_API int32_t sensor_ic_set_match_trim_info(cmr_handle instance, uint32_t count, const void* table);
SENSOR_API int32_t sensor_ic_set_match_module_info(cmr_handle instance, uint32_t count, const void* table);
SENSOR_API void sensor_ic_print_static_info(const char* prefix, const void* static_info);

SENSOR_API int32_t af_drv_create(const struct af_drv_init_para* init, cmr_handle* out);
SENSOR_API int32_t af_drv_delete(cmr_handle instance);

SENSOR_API int32_t sensor_otp_drv_create(const struct otp_drv_init_para* init, cmr_handle* out);
SENSOR_API int32_t sensor_otp_drv_delete(cmr_handle instance);
// Buffers 0 to 5 that outlive the instances; another index gives null (state 0).
SENSOR_API void* sensor_otp_get_raw_buffer(uint32_t length, uint32_t index);
SENSOR_API void* sensor_otp_copy_raw_buffer(uint32_t length, uint32_t from, uint32_t to);
SENSOR_API void* sensor_otp_get_formatted_buffer(uint32_t length, uint32_t index);
SENSOR_API void sensor_otp_set_buffer_state(uint32_t index, uint32_t state);
SENSOR_API uint32_t sensor_otp_get_buffer_state(uint32_t index);
// Operation 1 reads "/data/vendor/cameraserver/" + name into a new *data
// (the caller frees it) of *length bytes; 2 writes *length bytes of *data. 0 or 1.
SENSOR_API int32_t sensor_otp_rw_data_from_file(uint8_t operation, const char* name, void** data, uint32_t* length);
SENSOR_API int32_t sensor_otp_dump_raw_data(const uint8_t* buffer, uint32_t length, const char* name);
SENSOR_API int32_t sensor_otp_dump_data2txt(const uint8_t* values, uint32_t byte_count, const char* name);
// Unpacks 12- or 14-bit values from 16-bit little-endian words; the count written
// (one less when compare equals the width), 0 for bad input.
SENSOR_API uint32_t sensor_otp_decompress_gain(const uint8_t* source, uint32_t source_bytes, uint32_t compare,
                                               uint16_t* destination, uint32_t bit_width, uint32_t mask);
SENSOR_API int32_t sensor_otp_change_pattern(uint32_t pattern, uint16_t* destination, const uint16_t* c0,
                                             const uint16_t* c1, const uint16_t* c2, const uint16_t* c3,
                                             uint32_t count);
SENSOR_API int32_t sensor_otp_lsc_decompress(void* lsc_cal_data, void* otp_base_info);

SENSOR_API extern int32_t isp_cur_bv;
SENSOR_API extern int32_t isp_cur_ct;

// ---- Plug-in interface: entry symbols, information record, operation slots ----
//
// Plug-ins are loaded by file name through the loader's search path:
// "libsensor_<SensorName>.so" (entry sensor_ic_open_lib), "libvcm_<AfName>.so"
// (vcm_driver_open_lib), "libotp_<OtpName>.so" (otp_driver_open_lib) and
// "libparam_<TuningName>.so" (tuning_param_get_ptr). A sensor plug-in creates
// its instance with sensor_ic_drv_create: the library writes the stream
// parameter into that instance record.

// One operation slot; each slot number has its own form (below).
typedef void (*sensor_op)(void);

enum {
  SENSOR_OP_CREATE = 0,          // int (const sensor_ic_drv_init_para*, void** out)
  SENSOR_OP_DELETE = 1,          // int (void*, void*)
  SENSOR_OP_GET_DATA = 2,        // int (void*, uint32_t code, void** out)
  SENSOR_OP_POWER = 3,           // int (void*, uint32_t on)
  SENSOR_OP_IDENTIFY = 4,        // int (void*, uint32_t)
  SENSOR_OP_EX_WRITE_EXP = 6,    // int (void*, uintptr_t) for 6 to 9
  SENSOR_OP_WRITE_GAIN = 7,
  SENSOR_OP_WRITE_AE = 8,
  SENSOR_OP_READ_AEC = 9,
  SENSOR_OP_STREAM_ON = 97,      // int (void*, uint32_t stream_param)
  SENSOR_OP_STREAM_OFF = 99,     // int (void*, uint32_t stream_param)
  SENSOR_OP_CONTROL = 101,       // int (void*, struct sensor_ctrl_cmd*)
  SENSOR_OP_NUM = 102,
  VCM_OP_CREATE = 2,             // int (const af_drv_init_para*, void** out)
  VCM_OP_DELETE = 3,             // int (void*, void*)
  VCM_OP_SET_POS = 4,            // int (void*, uint16_t)
  VCM_OP_GET_POS = 5,            // int (void*, uint16_t* out)
  VCM_OP_CONTROL = 6,            // int (void*, uint32_t cmd, void* arg)
  VCM_OP_NUM = 7,
  OTP_OP_CREATE = 13,            // int (const otp_drv_init_para*, void** out)
  OTP_OP_DELETE = 14,            // int (void*)
  OTP_OP_READ = 15,              // int (void*, void*) for 15 to 17
  OTP_OP_WRITE = 16,
  OTP_OP_PARSE = 17,
  OTP_OP_CALIBRATION = 18,       // int (void*)
  OTP_OP_CONTROL = 19,           // int (void*, uint32_t cmd, void* param)
  OTP_OP_NUM = 20,
};

typedef int (*sensor_op_create)(const struct sensor_ic_drv_init_para* init, void** out);
typedef int (*sensor_op_delete)(void* handle, void* param);
typedef int (*sensor_op_get_data)(void* handle, uint32_t code, void** out);
typedef int (*sensor_op_u32)(void* handle, uint32_t param);
typedef int (*sensor_op_param)(void* handle, uintptr_t param);
typedef int (*sensor_op_control)(void* handle, struct sensor_ctrl_cmd* cmd);
typedef int (*vcm_op_create)(const struct af_drv_init_para* init, void** out);
typedef int (*vcm_op_delete)(void* handle, void* param);
typedef int (*vcm_op_set_pos)(void* handle, uint16_t pos);
typedef int (*vcm_op_get_pos)(void* handle, uint16_t* out);
typedef int (*vcm_op_control)(void* handle, uint32_t cmd, void* arg);
typedef int (*otp_op_create)(const struct otp_drv_init_para* init, void** out);
typedef int (*otp_op_handle)(void* handle);
typedef int (*otp_op_data)(void* handle, void* param);
typedef int (*otp_op_control)(void* handle, uint32_t cmd, void* param);

// Extended control commands (slot 101).
enum {
  SENSOR_CTRL_GET_EXT_INFO = 16,
  SENSOR_CTRL_GET_PDAF_INFO = 18,
  SENSOR_CTRL_GET_RAW_INFO = 22,
  SENSOR_CTRL_PARSE_EBD = 24,
  SENSOR_CTRL_OTP_DATA = 25,
  SENSOR_CTRL_GET_4IN1_INFO = 30,
  SENSOR_CTRL_3DNR_THRESHOLD = 31,
};

struct sensor_ctrl_cmd {
  uint32_t cmd;
  void* param;
};

struct sensor_ic_ops {
  sensor_op ops[SENSOR_OP_NUM];
};
struct vcm_drv_entry {
  sensor_op ops[VCM_OP_NUM];
};
struct otp_drv_entry {
  sensor_op ops[OTP_OP_NUM];
};

// A module the plug-in drives (112 bytes).
struct sensor_module_entry {
  uint16_t module_id;
  uint8_t reserved0[6];
  uint8_t major_i2c_addr;
  uint8_t minor_i2c_addr;  // 0: none
  uint8_t i2c_config;      // bits 5 to 7: bus speed index
  uint8_t plugin_data[101];
};

// What sensor_ic_open_lib returns; owned by the plug-in.
struct sensor_info {
  uint8_t flags;
  uint32_t exported[4];
  uint8_t unread0[20];
  uint16_t source_width;
  uint16_t source_height;
  const char* name;
  uint32_t image_format;  // 4: raw
  uint32_t unread1;
  struct sensor_ic_ops* sns_ops;
  void** tuning_ptr;  // written by the library: the slot's stored tuning pointer
  void* video_tab;
  uint32_t exported_word;
  struct sensor_module_entry* module_info_tab;
  uint32_t module_num;
  const char* version;
  uint8_t focus_enable;
};

// A command for the OTP dispatcher.
struct sensor_otp_cmd {
  uint8_t type;
  uint8_t control_code;
  void* data;
};

// ---- Plug-in data the library reads through get data (slot 2) ----

enum { SENSOR_MODE_NUM = 9 };

// Resolution trim entry of one mode (28 bytes). The scaler words count only
// when both halves of the second one are nonzero.
struct sensor_trim_info {
  uint16_t trim_start_x;
  uint16_t trim_start_y;
  uint16_t trim_width;
  uint16_t trim_height;
  uint32_t line_time;
  uint32_t bps_per_lane;  // Mbps
  uint32_t frame_line;
  uint32_t scaler_trim[2];
};

// A module's trim table as sensor_ic_set_match_trim_info takes it (256 bytes).
struct sensor_trim_tab_entry {
  uint32_t module_id;
  struct sensor_trim_info trim_info[SENSOR_MODE_NUM];
};

// Module information (104 bytes: a module entry's data behind its 8-byte id).
struct sensor_module_info {
  uint32_t plugin_data[4];
  uint32_t image_pattern;  // 16
  uint32_t word20, word24, word28, word32, word36, word40;
  uint16_t half44[4];
  uint32_t unread52;
  uint32_t sensor_interface_type;  // 56; 4 is MIPI
  uint32_t lane_num;               // 60
  uint32_t word64, word68;
  uint32_t is_custom_phy;  // 72
  uint32_t word76;
  uint32_t phy_id;   // 80
  uint32_t phy_id2;  // 84
  uint32_t phy_type;  // 88; 1 is C-PHY
  uint32_t word92;
  uint32_t word96;
  uint16_t half100[2];
};

// A module's module information as sensor_ic_set_match_module_info takes it.
struct sensor_module_info_entry {
  uint32_t module_id;
  uint32_t reserved;
  struct sensor_module_info info;
};

enum { SENSOR_VIDEO_INFO_SIZE = 68, SENSOR_STATIC_INFO_PDAF_OFFSET = 20 };

// Control 30: four-in-one information (16 bytes).
struct sensor_4in1_info {
  uint32_t is_4in1_supported;
  uint32_t word1;
  uint32_t word2;
  uint32_t word3;
};

// Control 16: extended information (84 bytes); words 12 to 15 are the
// field-of-view words (f32).
struct sensor_ex_info {
  uint32_t words[12];
  float fov_info[4];
  uint32_t words16[5];
};

// Control 18: PDAF pattern information (64 bytes). The three arrays hold
// 32-bit values, one per point.
struct sensor_pdaf_info {
  uint16_t word0;
  uint16_t word2;
  uint8_t reserved0[12];
  uint16_t pattern_count;  // 16
  uint8_t reserved1[10];
  uint32_t word28;
  uint16_t word32;
  uint16_t word34;
  uint32_t reserved2;
  uint32_t* pattern_a;  // 40
  uint32_t* pattern_b;  // 48
  uint32_t* pattern_c;  // 56
};

// The tuning plug-in's data: the library writes the trim summary and the ISP
// callback table through the two pointers.
struct sensor_trim_summary {
  uint32_t image_pattern;
  struct {
    uint16_t trim_start_x;
    uint16_t trim_start_y;
    uint16_t trim_width;
    uint16_t trim_height;
    uint32_t line_time;
    uint32_t frame_line;
  } mode[SENSOR_MODE_NUM];
};
struct sensor_tuning_data {
  uint8_t plugin_data[136];
  struct sensor_trim_summary* trim_summary;
  void* isp_ioctl_ops;
};

typedef struct sensor_info* (*sensor_ic_open_lib_fn)(void);
typedef void* (*plugin_open_lib_fn)(void);  // vcm_driver_open_lib, otp_driver_open_lib, tuning_param_get_ptr

#ifdef __cplusplus
}
#endif
