// The camera sensor manager's interface for the camera HAL: dual-camera
// calibration blocks, the sensor configuration XML and the static tables.
//
// Results: 0 success, 1 failure.
#pragma once

#include <stdint.h>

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

// 0, or -1 (null path, unreadable or malformed file, no root, a root not
// named `root_name`; the document is then freed).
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

#ifdef __cplusplus
}
#endif
