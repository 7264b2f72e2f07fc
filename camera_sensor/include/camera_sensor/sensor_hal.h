// The camera sensor manager's interface for the camera HAL: dual-camera
// calibration blocks, the sensor configuration XML and the static tables,
// the hardware scan's queries, and the sensor context that opens, sets modes,
// streams and closes one physical sensor.
//
// Results: 0 success, 1 failure, 2 a null context or missing sensor
// information.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "camera_sensor/include/camera_sensor/sensor_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SENSOR_HAL_API __attribute__((visibility("default")))

// Calibration kinds: 1 bokeh, 2 tele-wide, 3 super-wide, 4 3D structured
// light, 5 and 6 optical zoom.
enum { SENSOR_CALIBRATION_KIND_MIN = 1, SENSOR_CALIBRATION_KIND_MAX = 6, SENSOR_CALIBRATION_MAX_SIZE = 228 };

// Filled by a successful read. Both data pointers point into the kind's
// static buffer: valid until that kind's next read.
struct sensor_calibration_result {
  uint8_t* data;
  uint32_t size;
  uint8_t reserved[448];
  uint32_t kind;
  uint8_t* data_again;
  uint32_t size_again;
};

// Reads the kind's working copy, or its backup when the working copy is
// missing or damaged (and then rewrites the working copy from it).
SENSOR_HAL_API int32_t sensor_read_calibration_otp(uint32_t kind, struct sensor_calibration_result* result);
// Writes the backup and the working copy; 1 to 228 bytes. Succeeds when the
// working copy was written.
SENSOR_HAL_API int32_t sensor_write_calibration_otp(const uint8_t* data, uint32_t kind, uint32_t length);

// ---- Sensor configuration XML ("sensor_config.xml") and static tables ----

struct _xmlDoc;
struct _xmlNode;

enum { SENSOR_PHY_NUM = 6, SENSOR_LOGICAL_NUM = 10, SENSOR_MULTI_CAM_GROUPS = 3, SENSOR_ID_NONE = 255 };

// One module candidate as the XML describes it; cleared before each parse.
struct sensor_module_xml_cfg {
  uint8_t slot_id;  // 255 until parsed
  char sensor_name[39];
  uint32_t facing;  // 0 back, 1 front
  uint32_t orientation;
  uint32_t resource_cost;
  uint8_t reserved0[36];
  char otp_name[36];
  uint32_t i2c_addr;
  uint32_t e2prom_num;
  uint32_t e2prom_size;
  uint8_t reserved1[36];
  char af_name[36];
  uint8_t vcm_mode;
  char tuning_name[39];
};

// One slot's configuration: the document, its CameraModuleCfg element and the
// record the section parsers fill.
struct sensor_drv_xml {
  struct _xmlDoc* doc;
  struct _xmlNode* node;
  struct sensor_module_xml_cfg* cfg;
};

// Kinds: 1 the text of a child element named `name`, 2 the attribute `name`.
// Data types: 0 text; 1, 2 low 8 bits; 3, 4 low 16 bits; 5 64 bits; 6, 7
// low 32 bits (integers base 0); 8 f32. `capacity` bounds a text destination
// (with its terminator); a text or number that does not fit is refused and the
// destination keeps its value.
struct xml_tag {
  char name[24];
  void* dest;
  uint32_t kind;
  uint32_t data_type;
  uint32_t capacity;
};

struct phy_sensor_info {
  int32_t phy_id;   // 255 when not identified
  int32_t slot_id;  // 255 when not identified
  uint16_t module_id;
  uint16_t reserved0;
  uint32_t reserved1;
  uint32_t facing;
  uint32_t orientation;
  uint32_t resource_cost;
  uint32_t image_format;
  uint32_t reserved2;
  uint8_t focus_supported;
  float fov_info[4];
  uint16_t source_width;
  uint16_t source_height;
  uint32_t sensor_type;
  uint16_t pdaf_supported;
  char sensor_name[38];
};

struct logical_sensor_info {
  int32_t logical_id;       // 255 for none
  int32_t multi_camera_id;  // 255 for a single sensor
  uint32_t group;
  uint32_t member_num;
  int32_t member_phy_id[SENSOR_PHY_NUM];
};

struct multi_camera_sensor_group {
  uint32_t multi_camera_id;
  uint32_t group;
  uint32_t member_num;
  char sensor_name[SENSOR_PHY_NUM][36];
  uint32_t facing;
  uint32_t orientation;
};

// A register-table placeholder entry: module id, then the name text.
struct sensor_match_tab {
  uint16_t module_id;
  char sn_name[66];
};

SENSOR_HAL_API extern struct multi_camera_sensor_group multi_camera_sensor_group[SENSOR_MULTI_CAM_GROUPS];
SENSOR_HAL_API extern struct sensor_match_tab back_sensor_infor_tab[1];
SENSOR_HAL_API extern struct sensor_match_tab front_sensor_infor_tab[1];
SENSOR_HAL_API extern struct sensor_match_tab back_sensor2_infor_tab[1];
SENSOR_HAL_API extern struct sensor_match_tab front_sensor2_infor_tab[1];
SENSOR_HAL_API extern struct sensor_match_tab back_sensor3_infor_tab[1];
SENSOR_HAL_API extern struct sensor_match_tab front_sensor3_infor_tab[1];
SENSOR_HAL_API extern char camera_module_name_str[26][20];

// Loads the file at the phone path `path`. 0, or -1 (null path, unreadable or
// malformed file, no root, a root not named `root_name`; the document is then
// freed).
SENSOR_HAL_API int32_t sensor_drv_xml_load_file(const char* path, struct _xmlDoc** doc, struct _xmlNode** root,
                                                const char* root_name);
SENSOR_HAL_API int32_t sensor_drv_xml_unload_file(struct _xmlDoc* doc);
// The index-th (0-based) element named `name` in document order within the
// subtree of `node` (itself included), or null.
SENSOR_HAL_API struct _xmlNode* sensor_drv_xml_get_node(struct _xmlNode* node, const char* name, int32_t index);
SENSOR_HAL_API struct _xmlNode* sensor_drv_xml_get_node_recursive(struct _xmlNode* node, const char* name,
                                                                  int32_t index);
SENSOR_HAL_API int32_t sensor_drv_xml_get_node_num(struct _xmlNode* node, const char* name);
SENSOR_HAL_API int32_t sensor_drv_xml_get_node_num_recursive(struct _xmlNode* node, const char* name);
SENSOR_HAL_API int32_t sensor_drv_xml_parse_node_data(struct _xmlNode* node, const char* name,
                                                      struct xml_tag* tags, uint32_t tag_num, int32_t index);
SENSOR_HAL_API int32_t sensor_drv_xml_parse_camera_module_info(struct sensor_drv_xml* xml);
SENSOR_HAL_API int32_t sensor_drv_xml_parse_vcm_info(struct sensor_drv_xml* xml);
SENSOR_HAL_API int32_t sensor_drv_xml_parse_otp_info(struct sensor_drv_xml* xml);
SENSOR_HAL_API int32_t sensor_drv_xml_parse_tuning_param_info(struct sensor_drv_xml* xml);

SENSOR_HAL_API struct multi_camera_sensor_group* sensor_get_multi_cam_cfg_group(uint32_t* count);
SENSOR_HAL_API struct sensor_match_tab* sensor_get_regist_table(uint32_t slot);
SENSOR_HAL_API uint32_t sensor_get_regist_tab_size(void);
SENSOR_HAL_API struct sensor_match_tab* sensor_get_entry_by_idx(uint32_t slot, uint32_t entry);
SENSOR_HAL_API const char* sensor_get_name_list(uint32_t slot);
// 0 when the name at byte 2 of `record` is in the slot's list, else 1.
SENSOR_HAL_API int32_t sensor_check_name(uint32_t slot, const void* record);
SENSOR_HAL_API void sensor_customize_cam_attribute(struct phy_sensor_info* phy, uint32_t slot);

// Placeholders kept for callers; each returns 0.
SENSOR_HAL_API int32_t isp_raw_para_update_from_file(void* sensor_info, uint32_t sensor_id);
SENSOR_HAL_API int32_t read_position(void* handle);
SENSOR_HAL_API int32_t read_otp_awb_gain(void* handle);
SENSOR_HAL_API int32_t read_sensor_shutter(void* handle);
SENSOR_HAL_API int32_t read_sensor_gain(void* handle);


// ---- Hardware scan: physical and logical sensors ----

// Each count runs the scan once per process (a missing or unloadable
// sensor_config.xml leaves the counts 0 and lets a later call scan again).
SENSOR_HAL_API uint32_t sensorGetPhysicalSnsNum(void);
SENSOR_HAL_API uint32_t sensorGetLogicalSnsNum(void);
// Entries 0 to 5 (physical) and 0 to 9 (logical), else null. No scan.
SENSOR_HAL_API struct phy_sensor_info* sensorGetPhysicalSnsInfo(int32_t index);
SENSOR_HAL_API struct logical_sensor_info* sensorGetLogicalSnsInfo(int32_t index);

// ---- Sensor context ----

// One mode as the ISP sees it (44 bytes).
struct sensor_mode_info {
  uint32_t mode;  // 9 when the mode has neither register table nor width
  uint16_t width;
  uint16_t height;
  uint16_t trim_start_x;
  uint16_t trim_start_y;
  uint16_t trim_width;
  uint16_t trim_height;
  uint32_t line_time;
  uint32_t image_format;
  uint32_t bps_per_lane;
  uint32_t frame_line;
  uint32_t scaler_trim[2];
  uint16_t out_width;
  uint16_t out_height;
};

// What the ISP is told about an open raw sensor.
struct sensor_export_info {
  uint32_t image_format;  // 4 raw
  uint32_t image_pattern;
  uint8_t flags[4];  // bit 0, bit 2, bit 4, bits 5 to 7 of the information record's flag byte
  uint16_t source_width;
  uint16_t source_height;
  uint32_t exported[4];
  struct sensor_mode_info mode_info[SENSOR_MODE_NUM];
  struct sensor_ic_ops* sns_ops;
  void* tuning_data;
  uint32_t exported_word;
  uint32_t module_words[5];  // module information words 20, 24, 32, 36, 28
  uint32_t module_word40;
  uint16_t module_half44[4];
  // Interface type, lane number, words 64 and 68, custom-PHY flag, word 76,
  // PHY id, second PHY word, PHY type, word 92.
  uint32_t mipi_words[10];
  const char* name;
  uint8_t video_info[SENSOR_MODE_NUM][SENSOR_VIDEO_INFO_SIZE];
  uint32_t module_word96;
  uint32_t format8;  // 8 when some mode's register information has format 8
  uint16_t module_half100[2];
  const char* version;
};

enum { SENSOR_EXPORT_LANE_NUM = 1, SENSOR_EXPORT_CUSTOM_PHY = 4, SENSOR_EXPORT_PHY_ID = 6,
       SENSOR_EXPORT_PHY_ID2 = 7, SENSOR_EXPORT_PHY_TYPE = 8 };

struct sensor_module_cfg;

// One open sensor, allocated and owned by the caller (sensor_context_init
// clears it). The library keeps pointers into its own tables inside it.
struct sensor_drv_context {
  uint32_t sensor_inited;
  uint8_t* slot_index_ptr;
  uint16_t i2c_addr;  // 255 after init
  int32_t fd;         // -1 after init
  uint32_t calibration;
  uint32_t stream_on;  // read and written under `mutex` while the control thread lives
  uint32_t sensor_id;  // slot; 6 (none) after init
  uint8_t identified;
  struct sensor_info* sensor_info_ptr;
  struct sensor_export_info export_info;
  struct sensor_drv_xml* xml_cfg;
  uint32_t sensor_mode;  // 9 (none) after init; under `mutex` as stream_on
  uint32_t autotest;
  uint32_t i2c_inited;
  struct sensor_exif_info exif_info;
  uint8_t reserved0[272];
  uint32_t ctrl_thread_inited;
  cmr_handle ctrl_thread;
  sem_t sem;
  pthread_mutex_t mutex;
  uint32_t stream_param;
  float fov_info[4];
  void* static_info;
  uint32_t sensor_type;
  cmr_handle hw_drv_handle;
  struct sensor_module_cfg* module;
  cmr_handle hw_handle;
  cmr_handle otp_drv_handle;
  cmr_handle af_drv_handle;
  cmr_handle sns_ic_drv_handle;
  uint32_t reserved1;
};

// Control-thread events.
enum {
  SENSOR_CTRL_EVT_INIT = 0x80800,
  SENSOR_CTRL_EVT_EXIT,
  SENSOR_CTRL_EVT_SETMODE,
  SENSOR_CTRL_EVT_SETMODONE,
  SENSOR_CTRL_EVT_CFGOTP,
  SENSOR_CTRL_EVT_STREAM_CTRL,
};

// Clears the context; with `with_thread` starts its control thread. Opens the
// device for `slot`. 0, 1, or 2 for a null context.
SENSOR_HAL_API int32_t sensor_context_init(struct sensor_drv_context* ctx, uint32_t slot, uint32_t autotest,
                                           uint32_t with_thread);
SENSOR_HAL_API int32_t sensor_context_deinit(struct sensor_drv_context* ctx, uint32_t with_thread);

// Identifies, powers and sets up physical sensor `phy_id` (0 to 5): mode 0,
// OTP, the exported block, stream off. A failed first open is retried once
// after a fresh identification.
SENSOR_HAL_API int32_t sensor_open_common(struct sensor_drv_context* ctx, uint32_t phy_id, uint32_t autotest);
SENSOR_HAL_API int32_t sensor_close_common(struct sensor_drv_context* ctx);
// These queue work for the control thread; 1 when the send failed.
SENSOR_HAL_API int32_t sensor_set_mode_common(struct sensor_drv_context* ctx, uint32_t mode);
SENSOR_HAL_API int32_t sensor_set_mode_done_common(struct sensor_drv_context* ctx);
// Command 1 streams on, 2 switches MIPI, anything else streams off. Returns
// after the control thread handled it.
SENSOR_HAL_API int32_t sensor_stream_ctrl_common(struct sensor_drv_context* ctx, uint32_t on_off);
SENSOR_HAL_API int32_t sensor_get_mode_common(struct sensor_drv_context* ctx, uint32_t* mode);
SENSOR_HAL_API int32_t sensor_is_init_common(struct sensor_drv_context* ctx);
// The plug-in's result; 255 when already streaming (the plug-in is not called).
SENSOR_HAL_API int32_t sensor_stream_on(struct sensor_drv_context* ctx);

// The static copy: the context last used for identification, stream off or
// power, kept for callers that hold no context.
SENSOR_HAL_API void sensor_set_cxt_common(struct sensor_drv_context* ctx);
SENSOR_HAL_API struct sensor_drv_context* sensor_get_dev_cxt(void);
SENSOR_HAL_API struct sensor_drv_context* sensor_get_dev_cxt_Ex(void);

// Reads whitespace-separated words of at most 3 characters from the file at
// the phone path `path` into `dest`, 4 bytes per word: `dest` must hold 4
// bytes for every word of the file. The number of bytes stored; 0 when the
// file cannot be read or a word is longer.
SENSOR_HAL_API uint32_t read_txt_file(const char* path, void* dest);

// ---- Information export ----

SENSOR_HAL_API void sensor_power_on(struct sensor_drv_context* ctx, uint32_t on);
// The plug-in's data 0 (trim), 1 (register tables), 2 (module information),
// 3 (EXIF) or 4 (static information); null for other codes or without it.
SENSOR_HAL_API void* sensor_ic_get_data(struct sensor_drv_context* ctx, uint32_t code);
SENSOR_HAL_API int32_t sensor_set_raw_infor(struct sensor_drv_context* ctx, uint8_t vendor_id);
SENSOR_HAL_API int32_t sensor_set_otp_data(struct sensor_drv_context* ctx);
SENSOR_HAL_API void sensor_set_export_Info(struct sensor_drv_context* ctx);


// ---- What the ISP and the HAL call on an open sensor ----

// A 16-bit array as the multi-I2C record carries it.
struct sensor_u16_array {
  uint16_t* data;
  uint16_t count;
};
// The multi-I2C record (device command 23): slot ids, three words per
// sensor, and each of at most 3 sensors' (address, value) pairs.
struct sensor_multi_i2c_info {
  struct sensor_u16_array slot_ids;
  struct sensor_u16_array words[3];
  struct sensor_u16_array reg_list[3];
};

// One sensor of a multi-sensor AE request (ioctl 0x101); entry 0's word2 is
// the number of sensors.
struct sensor_multi_ae_entry {
  uint32_t phy_id;
  struct sensor_drv_context* ctx;
  uint32_t word2;
  uint32_t word3;
  uint32_t a, b, c, d, e;
};
struct sensor_aec_reg_table {
  uint16_t* pairs;  // (address, value) pairs
  uint16_t count;
};
// What the sensor plug-in's read-AEC operation points the request at.
struct sensor_aec_info {
  uint16_t words[3];
  struct sensor_aec_reg_table* tables[4];
};
struct sensor_aec_request {
  uint32_t b, c, d, e, a;
  struct sensor_aec_info* aec_info;  // written by the plug-in
};

enum { SENSOR_IOCTL_MULTI_AE = 0x101, SENSOR_IOCTL_PARSE_EBD = 0x102, SENSOR_IOCTL_3DNR_THRESHOLD = 0x104 };

// The ISP callbacks (word 0 of the callback table is the context they take).
SENSOR_HAL_API int32_t sensor_af_set_pos(cmr_handle ctx, uint32_t position);
SENSOR_HAL_API int32_t sensor_af_get_pos_info(cmr_handle ctx, void* arg);
SENSOR_HAL_API int32_t sensor_af_get_pos(cmr_handle ctx, uint16_t* position);
SENSOR_HAL_API int32_t sensor_ic_write_ae_value(cmr_handle ctx, uintptr_t param);
SENSOR_HAL_API int32_t sensor_ic_write_gain(cmr_handle ctx, uintptr_t param);
SENSOR_HAL_API int32_t sensor_ic_ex_write_exposure(cmr_handle ctx, uintptr_t param);
SENSOR_HAL_API int32_t sensor_ic_read_aec_info(cmr_handle ctx, void* param);
SENSOR_HAL_API int32_t sensor_hw_write_i2c(cmr_handle ctx, uint16_t slave_addr, uint8_t* buffer, uint16_t count);
SENSOR_HAL_API int32_t sensor_muti_i2c_write(cmr_handle ctx, struct sensor_multi_i2c_info* info);
// 0x200-0x2ff the focus motor, 0x100-0x1ff the sensor, below 0x100 the OTP
// plug-in; 0x300 and above do nothing.
SENSOR_HAL_API int32_t sensor_drv_ioctl(cmr_handle ctx, uint32_t cmd, void* arg);

// EXIF fields by type (the plug-in's record, or the context's own).
SENSOR_HAL_API int32_t sensor_set_exif_common(struct sensor_drv_context* ctx, uint32_t type, uint32_t value);
SENSOR_HAL_API int32_t sensor_get_exif_common(struct sensor_drv_context* ctx, struct sensor_exif_info** out);
SENSOR_HAL_API int32_t sensor_get_info_common(struct sensor_drv_context* ctx, struct sensor_export_info** out);
// The static copy's block, or null before an open. The block is shared: the
// next identification, stream off or power step of any context overwrites it.
// The id is not used: there is one copy.
SENSOR_HAL_API struct sensor_export_info* Sensor_GetInfo(void);
SENSOR_HAL_API struct sensor_export_info* Sensor_GetInfo_withid(uint32_t sensor_id);
SENSOR_HAL_API int32_t Sensor_set_calibration(uint32_t value);
SENSOR_HAL_API int32_t sensor_get_flash_level(struct sensor_drv_context* ctx, void* record);
SENSOR_HAL_API int32_t sensor_update_isparm_from_file(struct sensor_drv_context* ctx);
SENSOR_HAL_API int32_t _sensor_calil_lnc_param_recover(void* a, void* b);
SENSOR_HAL_API int32_t _sensor_cali_lnc_param_update(void* a, void* b);
SENSOR_HAL_API int32_t _sensor_cali_awb_param_update(void* a, void* b);
SENSOR_HAL_API int32_t _sensor_cali_flashlight_param_update(void* a, void* b);
SENSOR_HAL_API int32_t _sensor_cali_load_param(void* a, void* b);

// ---- Roles and multi-camera queries of the scan ----

// The first logical entry past the physical ones with this multi-camera id.
SENSOR_HAL_API struct logical_sensor_info* sensorGetLogicaInfo4MulitCameraId(int32_t multi_camera_id);
// The slot of the first physical entry with this module id (role), or -1.
SENSOR_HAL_API int32_t sensorGetRole(uint32_t role);
struct sensor_zoom_param {
  uint32_t count;
  float values[8];
};
// From persist.vendor.cam.multi.section (3 or 2); other values leave `out`.
SENSOR_HAL_API int32_t sensorGetZoomParam(struct sensor_zoom_param* out);

#ifdef __cplusplus
}
#endif
