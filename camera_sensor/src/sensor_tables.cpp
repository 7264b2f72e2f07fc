// Static tables: physical and logical sensors, multi-camera groups, the
// per-slot register-table placeholders, module-maker names, and the getters
// the HAL reads them by.
#include "camera_sensor/src/sensor_tables.h"

#include <strings.h>

#include <cstring>

#include "camera_sensor/src/sensor_log.h"

// Owns the single copy of the sensor tables and hands out plain pointers into it, so whoever fills
// a record and whoever reads it work on the same memory, with no lock taken here. The getters that
// take a slot use it as an index below SENSOR_PHY_NUM and return null beyond that, which callers
// must check. The name check walks the comma-separated list that the name getter returns.
#define SENSOR_LOG_TAG "sensor_cfg"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

template <size_t N>
struct PhyTable {
  phy_sensor_info entries[N];
  // entries() zeroes the records first; the ids then need a value of their own, because zero would
  // read as slot 0.
  PhyTable() : entries() {
    for (auto& e : entries) e.phy_id = e.slot_id = SENSOR_ID_NONE;
  }
};

template <size_t N>
struct LogicalTable {
  logical_sensor_info entries[N];
  LogicalTable() : entries() {
    for (auto& e : entries) e.logical_id = e.multi_camera_id = SENSOR_ID_NONE;
  }
};

PhyTable<SENSOR_PHY_NUM> g_phy;
LogicalTable<SENSOR_LOGICAL_NUM> g_logical;
sensor_drv_scan_state g_scan;

// One empty list shared by every slot.
const char g_name_list[] = "";

}  // namespace

phy_sensor_info* phy_sensor_table() { return g_phy.entries; }
logical_sensor_info* logical_sensor_table() { return g_logical.entries; }
sensor_drv_scan_state* scan_state() { return &g_scan; }

}  // namespace camera_sensor

// The initialisers are positional, so their order must follow the members of the struct.
#define SENSOR_ANY_GROUP(id, group)                                 \
  {                                                                 \
    id, group, 0, {"any", "any", "any", "any", "any", "any"}, 1, 270 \
  }

extern "C" {

struct multi_camera_sensor_group multi_camera_sensor_group[SENSOR_MULTI_CAM_GROUPS] = {
    SENSOR_ANY_GROUP(27, 8), SENSOR_ANY_GROUP(30, 14), SENSOR_ANY_GROUP(31, 15)};

// Each of these tables has one entry, which is why sensor_get_entry_by_idx accepts index 0 alone.
struct sensor_match_tab back_sensor_infor_tab[1] = {{0, "0"}};
struct sensor_match_tab front_sensor_infor_tab[1] = {{0, "0"}};
struct sensor_match_tab back_sensor2_infor_tab[1] = {{0, "0"}};
struct sensor_match_tab front_sensor2_infor_tab[1] = {{0, "0"}};
struct sensor_match_tab back_sensor3_infor_tab[1] = {{0, "0"}};
struct sensor_match_tab front_sensor3_infor_tab[1] = {{0, "0"}};

// A new name belongs at the end: inserting one earlier shifts the index of every later row. A row
// holds 19 characters and the terminator.
char camera_module_name_str[26][20] = {
    "default", "Sunny",     "Truly",  "ReachTech", "Qtech",   "Altek",   "CameraKing", "Shine",  "Darling",
    "Broad",   "DMEGC",     "Seasons", " Sunwin",  "Oflim",   "Hongshi", "Sunniness",  "Riyong", "Tongju",
    "A-kerr",  "LiteArray", "Huaquan", "Kingcom",  "Booyi",   "Laimu",   "Wdsen",      "Sunrise"};

struct multi_camera_sensor_group* sensor_get_multi_cam_cfg_group(uint32_t* count) {
  if (count != nullptr) *count = SENSOR_MULTI_CAM_GROUPS;
  return multi_camera_sensor_group;
}

// Back and front tables alternate: slot 2 gives back_sensor2_infor_tab, slot 3
// front_sensor2_infor_tab.
struct sensor_match_tab* sensor_get_regist_table(uint32_t slot) {
  static sensor_match_tab* const tables[SENSOR_PHY_NUM] = {back_sensor_infor_tab,  front_sensor_infor_tab,
                                                           back_sensor2_infor_tab, front_sensor2_infor_tab,
                                                           back_sensor3_infor_tab, front_sensor3_infor_tab};
  return slot < SENSOR_PHY_NUM ? tables[slot] : nullptr;
}

uint32_t sensor_get_regist_tab_size(void) { return 0; }

struct sensor_match_tab* sensor_get_entry_by_idx(uint32_t slot, uint32_t entry) {
  return entry == 0 ? sensor_get_regist_table(slot) : nullptr;
}

const char* sensor_get_name_list(uint32_t slot) {
  return slot < SENSOR_PHY_NUM ? camera_sensor::g_name_list : nullptr;
}

// Returns 0 on a match and 1 otherwise, null arguments included. The name starts two bytes into
// the record and must be terminated, since strlen runs over it.
int32_t sensor_check_name(uint32_t slot, const void* record) {
  const char* list = sensor_get_name_list(slot);
  if (list == nullptr || record == nullptr) return 1;
  const char* name = static_cast<const char*>(record) + 2;
  size_t name_len = std::strlen(name);
  for (const char* p = list; *p != '\0';) {
    const char* comma = std::strchr(p, ',');
    size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
    // Comparing lengths first stops a prefix from matching: with the list "ab,abc" and the name
    // "abc", "ab" fails on 2 against 3 and the next item matches, whatever its case.
    if (len > 0 && len == name_len && strncasecmp(p, name, len) == 0) {
      SENSOR_LOGI("%s name match succesful\n", name);
      return 0;
    }
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return 1;
}

void sensor_customize_cam_attribute(struct phy_sensor_info* phy, uint32_t slot) {
  if (phy == nullptr) return;
  bool ultra_wide = phy->module_id == 0x300;
  // One byte longer than the field and zeroed, so the copy is terminated even when sensor_name
  // fills its field.
  char name[sizeof phy->sensor_name + 1] = {};
  std::memcpy(name, phy->sensor_name, sizeof phy->sensor_name);
  // module_id 0x300 is enough on any slot, while the sensor name counts on slot 3 alone and must
  // match in case.
  if (ultra_wide || (slot == 3 && std::strcmp(name, "ov8856_shine") == 0)) {
    phy->facing = 0;
    phy->orientation = 90;
  }
}

int32_t isp_raw_para_update_from_file(void*, uint32_t) { return 0; }
int32_t read_position(void*) { return 0; }
int32_t read_otp_awb_gain(void*) { return 0; }
int32_t read_sensor_shutter(void*) { return 0; }
int32_t read_sensor_gain(void*) { return 0; }

}  // extern "C"
