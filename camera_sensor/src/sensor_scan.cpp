// The hardware scan: once per process, every configured module of
// sensor_config.xml is tried on its slot, and the identified sensors fill the
// physical and logical tables that the HAL's queries hand out.
#include <libxml/tree.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "camera_sensor/src/sensor_drv.h"
#include "camera_sensor/src/sensor_log.h"
#include "camera_sensor/src/sensor_tables.h"
#include "platform/device_root.h"

// Finds out which configured sensors are really present and publishes them in the physical and
// logical tables. The scan parses each module element into g_parsed, then probe_module moves it to
// its slot's holder, identifies the sensor and fills the physical entry. The logical table is
// derived after the last element. The two count getters run the scan themselves, while the two
// info getters only index the tables, so a count has to be asked for first.
#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

constexpr const char* kConfigPath = "/vendor/etc/sensor_config.xml";

// Covers the scan state and the two shared work records below. It isn't recursive, so nothing
// called during the scan may use the count getters.
std::mutex g_scan_lock;
// One context serves all the modules in turn, which is why each attempt ends with a deinit before
// the next init.
sensor_drv_context g_scan_cxt;
// Where each CameraModuleCfg is parsed before its slot is known.
sensor_module_xml_cfg g_parsed;

void reset_tables() {
  for (uint32_t slot = 0; slot < SENSOR_PHY_NUM; ++slot) *slot_index_byte(slot) = 255;
  phy_sensor_info* phy = phy_sensor_table();
  for (uint32_t i = 0; i < SENSOR_PHY_NUM; ++i) phy[i].phy_id = phy[i].slot_id = SENSOR_ID_NONE;
  logical_sensor_info* logical = logical_sensor_table();
  for (uint32_t i = 0; i < SENSOR_LOGICAL_NUM; ++i)
    logical[i].logical_id = logical[i].multi_camera_id = SENSOR_ID_NONE;
}

// Needs a slot that has just been identified and a context that isn't torn down yet, because it
// reads the module record, its sensor info and ctx->static_info.
void fill_phy_entry(const sensor_drv_context* ctx, uint32_t slot, const sensor_module_xml_cfg& cfg) {
  const sensor_module_cfg* mod = module_record(slot);
  const sensor_info* info = mod->sensor_info_ptr;
  phy_sensor_info& phy = phy_sensor_table()[slot];
  std::memset(&phy, 0, sizeof phy);
  phy.phy_id = phy.slot_id = static_cast<int32_t>(slot);
  std::memcpy(phy.sensor_name, mod->sensor_name, sizeof phy.sensor_name);
  phy.focus_supported = mod->af_dev != nullptr ? 1 : 0;
  phy.source_width = info->source_width;
  phy.source_height = info->source_height;
  phy.image_format = info->image_format;
  phy.module_id = mod->module_id;
  phy.facing = cfg.facing;
  phy.orientation = cfg.orientation;
  phy.resource_cost = cfg.resource_cost;
  // Without static info the field keeps the 0 from the memset.
  if (ctx->static_info != nullptr) {
    uint32_t pdaf = 0;
    std::memcpy(&pdaf, static_cast<const uint8_t*>(ctx->static_info) + SENSOR_STATIC_INFO_PDAF_OFFSET, sizeof pdaf);
    phy.pdaf_supported = static_cast<uint16_t>(pdaf);
  }
  SENSOR_LOGD("phy_id %d,slot_id %d,sensor_name %s", phy.phy_id, phy.slot_id, phy.sensor_name);
  // Comes last, so the customisation sees a complete entry and what it changes isn't overwritten.
  sensor_customize_cam_attribute(&phy, slot);
}

// Tries one CameraModuleCfg element on its slot. `seen` collects the slots
// named; `probed` those already identified.
void probe_module(xmlDoc* doc, xmlNode* node, bool* seen, bool* probed) {
  uint32_t slot = g_parsed.slot_id;
  // Checked before the slot indexes any array. The module is skipped without being marked as seen.
  if (slot >= SENSOR_PHY_NUM) {
    SENSOR_LOGE("slot_id %d has no place among %d slots: module %s skipped", static_cast<int>(slot),
                SENSOR_PHY_NUM, g_parsed.sensor_name);
    return;
  }
  // Several elements may name one slot as alternatives, tried in file order: if the first isn't
  // identified the second gets its turn, and after a success the rest are skipped.
  if (probed[slot]) {
    SENSOR_LOGI("slot_id %d has probed successful", static_cast<int>(slot));
    return;
  }
  // Set before the attempt, so a slot whose sensor isn't found still counts towards the table's
  // length.
  seen[slot] = true;
  sensor_drv_context* ctx = &g_scan_cxt;
  if (sensor_context_init(ctx, slot, 0, 0) != 0) {
    SENSOR_LOGE("sensor context init error id = %d", static_cast<int>(slot));
    sensor_context_deinit(ctx, 0);
    // Closes the slot although nothing was identified, so further alternatives for it aren't
    // tried.
    probed[slot] = true;
    return;
  }
  sensor_drv_xml* holder = xml_holder(slot);
  *holder->cfg = g_parsed;
  holder->doc = doc;
  holder->node = node;
  // Clears what an earlier failed alternative may have left in the slot's record.
  std::memset(module_record(slot), 0, sizeof(sensor_module_cfg));
  if (sensor_drv_identify(ctx, slot) == 0) {
    fill_phy_entry(ctx, slot, *holder->cfg);
    probed[slot] = true;
  }
  sensor_context_deinit(ctx, 0);
}

}  // namespace

// Returns no status. When the file is missing or an element can't be parsed, scanned stays unset
// and the counts aren't updated, so the next call runs the whole scan again.
void sensor_drv_scan_hw() {
  std::lock_guard<std::mutex> lock(g_scan_lock);
  sensor_drv_scan_state* state = scan_state();
  if (state->scanned) {
    SENSOR_LOGI("driver has scaned physical number %d logical_number %d", static_cast<int>(state->phy_num),
                static_cast<int>(state->logical_num));
    return;
  }
  // Done before the file is looked for, so a failed scan leaves blank ids instead of stale ones.
  reset_tables();
  std::string path = platform::device_path(kConfigPath).str();
  if (access(path.c_str(), R_OK) != 0) {
    SENSOR_LOGE("sensor_config.xml is not found");
    return;
  }
  xmlDoc* doc = nullptr;
  xmlNode* root = nullptr;
  if (sensor_drv_xml_load_file(path.c_str(), &doc, &root, "root") != 0) {
    SENSOR_LOGE("load sensor_config.xml file failed");
    return;
  }
  int32_t num = sensor_drv_xml_get_node_num(root, "CameraModuleCfg");
  SENSOR_LOGI("module_cfg_num %d", num);
  bool seen[SENSOR_PHY_NUM] = {};
  bool probed[SENSOR_PHY_NUM] = {};
  bool complete = true;
  for (int32_t i = 0; i < num; ++i) {
    xmlNode* node = sensor_drv_xml_get_node(root, "CameraModuleCfg", i);
    if (node == nullptr) {
      SENSOR_LOGE("CameraModuleCfg get nodePtr failed");
      complete = false;
      break;
    }
    // Points the parser at the shared g_parsed, which each round overwrites; probe_module copies
    // it before the next one.
    sensor_drv_xml parsed{doc, node, &g_parsed};
    if (sensor_drv_xml_parse_camera_module_info(&parsed) != 0) {
      SENSOR_LOGE("parse camera module info failed");
      complete = false;
      break;
    }
    probe_module(doc, node, seen, probed);
  }
  if (complete) {
    // The highest slot seen bounds the table, so a gap is an unidentified entry.
    uint32_t phy_num = 0;
    for (uint32_t slot = 0; slot < SENSOR_PHY_NUM; ++slot)
      if (seen[slot]) phy_num = slot + 1;
    logical_sensor_info* logical = logical_sensor_table();
    const phy_sensor_info* phy = phy_sensor_table();
    // Each logical sensor has exactly one physical member at the same index; a gap passes its
    // SENSOR_ID_NONE on to the logical id.
    for (uint32_t i = 0; i < phy_num; ++i) {
      logical[i] = logical_sensor_info{};
      logical[i].logical_id = phy[i].phy_id;
      logical[i].multi_camera_id = SENSOR_ID_NONE;
      logical[i].member_num = 1;
      logical[i].member_phy_id[0] = phy[i].phy_id;
    }
    state->phy_num = phy_num;
    state->logical_num = phy_num;
    state->scanned = 1;
  }
  // The document goes; each slot keeps its parsed record.
  for (uint32_t slot = 0; slot < SENSOR_PHY_NUM; ++slot) {
    // Dropped before the unload, so no holder keeps a pointer into a document that is gone.
    xml_holder(slot)->doc = nullptr;
    xml_holder(slot)->node = nullptr;
  }
  sensor_drv_xml_unload_file(doc);
  SENSOR_LOGI("scan physical number %d logical number %d", static_cast<int>(state->phy_num),
              static_cast<int>(state->logical_num));
}

}  // namespace camera_sensor

using namespace camera_sensor;

extern "C" {

uint32_t sensorGetPhysicalSnsNum(void) {
  // Has to return before the lock is taken below, since the scan takes the same mutex.
  sensor_drv_scan_hw();
  std::lock_guard<std::mutex> lock(g_scan_lock);
  return scan_state()->phy_num;
}

uint32_t sensorGetLogicalSnsNum(void) {
  sensor_drv_scan_hw();
  std::lock_guard<std::mutex> lock(g_scan_lock);
  return scan_state()->logical_num;
}

// The bound is the table's size, not the number found, so an entry without a sensor can be
// returned; its phy_id tells. The pointer leads into the shared table.
struct phy_sensor_info* sensorGetPhysicalSnsInfo(int32_t index) {
  return index >= 0 && index < SENSOR_PHY_NUM ? &phy_sensor_table()[index] : nullptr;
}

struct logical_sensor_info* sensorGetLogicalSnsInfo(int32_t index) {
  return index >= 0 && index < SENSOR_LOGICAL_NUM ? &logical_sensor_table()[index] : nullptr;
}

}  // extern "C"
