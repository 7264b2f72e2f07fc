// The hardware scan: once per process, every configured module of
// sensor_config.xml is tried on its slot, and the identified sensors fill the
// physical and logical tables that the HAL's queries hand out.
#include "camera_sensor/src/open/sensor_scan.h"

#include <cutils/properties.h>
#include <fcntl.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "camera_sensor/src/core/sensor_slots.h"
#include "camera_sensor/src/open/sensor_identify.h"
#include "camera_sensor/src/sensor_log.h"
#include "camera_sensor/src/sensor_tables.h"
#include "platform/device_root.h"

// Finds out which configured sensors are present and publishes them in a physical table indexed by
// slot and a logical table. Under one lock, the scan parses each module element into a shared
// record, copies it to its slot, identifies the sensor and fills the slot's entry. Logical entries
// mirror the physical ones first, and multi-camera groups follow them. The two count queries start
// the scan themselves, while the other queries only read the tables, so a caller has to ask for a
// count first.
#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

constexpr const char* kConfigPath = "/vendor/etc/sensor_config.xml";

constexpr const char* kNameFile = "/sys/devices/virtual/misc/tulk_sensor/camera_sensor_name";
constexpr size_t kNameListSize = 192;

// Held for a whole scan, which is what lets the scan context and the parsed record below be single
// shared objects. It is not recursive, so nothing called from the scan may call the count queries.
std::mutex g_scan_lock;
sensor_drv_context g_scan_cxt;
// Where each CameraModuleCfg is parsed before its slot is known.
sensor_module_xml_cfg g_parsed;

// The identified sensors by slot; the name holds every accepted name whole.
struct sensor_version_info {
  // Both this and the index hold 255 until the slot's sensor is identified.
  int32_t slot_id;
  uint32_t index;
  char name[36];
  float reserved;
};
sensor_version_info g_versions[SENSOR_PHY_NUM];
char g_name_list[kNameListSize];

// Appends "<name> <megapixels>M \n" to the name list, whole or not at all.
void store_version_info(uint32_t slot) {
  // The module record and its sensor information are used without a check, so this may run only
  // after sensor_drv_identify has returned 0 for the slot.
  const sensor_module_cfg* mod = module_record(slot);
  const sensor_info* info = mod->sensor_info_ptr;
  if (info->version == nullptr || std::strlen(info->version) <= 1) return;
  // Below one million pixels a single truncated decimal is printed: 640 x 480 is 307200, which
  // gives "0.3M". Above that, 0.2 is added before truncation, so a fraction of about .8 or more
  // rounds up: 3264 x 2448 is 7990272, 7.99 becomes 8.19 and prints "8M".
  long pixels = static_cast<long>(info->source_width) * info->source_height;
  char text[64];
  if (pixels < 1000000)
    std::snprintf(text, sizeof text, "%s 0.%ldM \n", mod->sensor_name, pixels / 100000);
  else
    std::snprintf(text, sizeof text, "%s %ldM \n", mod->sensor_name,
                  static_cast<long>(static_cast<double>(pixels) / 1000000.0 + 0.2));
  size_t used = std::strlen(g_name_list), len = std::strlen(text);
  // The equal case is refused too, because the terminator needs the last byte; the list therefore
  // holds at most 191 characters.
  if (used + len >= kNameListSize) {
    SENSOR_LOGE("sensor name list full: %s of slot %d left out", mod->sensor_name, static_cast<int>(slot));
    return;
  }
  std::memcpy(g_name_list + used, text, len + 1);
}

void save_sensor_info() {
  SENSOR_LOGI("E");
  SENSOR_LOGI("sensor_version_info info %s \n", g_name_list);
  int fd = open(platform::device_path(kNameFile), O_WRONLY | O_TRUNC);
  if (fd < 0) {
    SENSOR_LOGE("Failed to open: sensorInterface");
    return;
  }
  size_t len = std::strlen(g_name_list);
  // The property is set only after the whole list has been written, so a failed open or a short
  // write leaves it untouched.
  if (write(fd, g_name_list, len) != static_cast<ssize_t>(len)) {
    SENSOR_LOGE("write sensor_info failed \n");
  } else if (property_set("vendor.cam.sensor.info", g_name_list) != 0) {
    SENSOR_LOGE("set vendor.cam.sensor.info failed: %zu characters", len);
  }
  close(fd);
}

// Step 8: the multi-camera groups become logical entries past the physical ones.
uint32_t add_group_entries(uint32_t phy_num, int32_t front) {
  uint32_t count = 0;
  struct multi_camera_sensor_group* groups = sensor_get_multi_cam_cfg_group(&count);
  phy_sensor_info* phy = phy_sensor_table();
  logical_sensor_info* logical = logical_sensor_table();
  uint32_t added = 0;
  for (uint32_t g = 0; g < count; ++g) {
    const struct multi_camera_sensor_group& group = groups[g];
    SENSOR_LOGI("group_num %d\n", static_cast<int>(g));
    SENSOR_LOGI("sensorNum %d\n", static_cast<int>(group.member_num));
    // A group with more members than there are physical entries can't be complete, and no entry is
    // added past the logical table's end. A skipped group uses up no place, as only stored entries
    // raise the counter: with three physical entries, if the first group is skipped, the second
    // gets logical id 3.
    if (group.member_num > phy_num || phy_num + added >= SENSOR_LOGICAL_NUM) continue;
    logical_sensor_info entry{};
    entry.logical_id = static_cast<int32_t>(phy_num + added);
    entry.multi_camera_id = static_cast<int32_t>(group.multi_camera_id);
    entry.group = group.group;
    if (group.member_num <= 1) {
      // A group of one member, or of none, stands for the front sensor and is dropped when no
      // front sensor was identified.
      if (front == SENSOR_ID_NONE) continue;
      entry.member_num = 1;
      entry.member_phy_id[0] = front;
    } else {
      for (uint32_t i = 0; i < phy_num && entry.member_num < group.member_num; ++i) {
        if (phy[i].slot_id == SENSOR_ID_NONE) continue;
        SENSOR_LOGD("slotId %d\n", phy[i].slot_id);
        // The table's name field may be filled to its last byte without a terminator, so it is
        // copied into a buffer one byte longer before being logged and compared.
        char name[sizeof phy[i].sensor_name + 1] = {};
        std::memcpy(name, phy[i].sensor_name, sizeof phy[i].sensor_name);
        SENSOR_LOGD("group sensor_name %s,phyiscal sensor_name %s", group.sensor_name[phy[i].slot_id], name);
        // The group lists its names by slot, so a sensor counts as a member only if the name given
        // for its own slot matches.
        if (std::strncmp(group.sensor_name[phy[i].slot_id], name, sizeof group.sensor_name[0]) == 0)
          entry.member_phy_id[entry.member_num++] = phy[i].phy_id;
      }
      // A group that lacks even one of its sensors gets no logical entry, and this check comes
      // before the loop below so that it changes no physical entry either.
      if (entry.member_num < group.member_num) continue;
      for (uint32_t m = 0; m < entry.member_num; ++m) {
        // The group's values replace those from the module's own configuration. fill_phy_entry
        // sets the physical id to the slot, which is why it can index the table here. If a sensor
        // belongs to several accepted groups, the last one wins.
        phy[entry.member_phy_id[m]].facing = group.facing;
        phy[entry.member_phy_id[m]].orientation = group.orientation;
      }
    }
    logical[phy_num + added] = entry;
    ++added;
  }
  return added;
}

void reset_tables() {
  for (uint32_t slot = 0; slot < SENSOR_PHY_NUM; ++slot) {
    *slot_index_byte(slot) = 255;
    g_versions[slot] = sensor_version_info{255, 255, {}, 0};
  }
  std::memset(g_name_list, 0, sizeof g_name_list);
  phy_sensor_info* phy = phy_sensor_table();
  // Only the ids are reset here. The other fields keep their content until fill_phy_entry clears
  // the entry, so readers must look at the id before trusting an entry.
  for (uint32_t i = 0; i < SENSOR_PHY_NUM; ++i) phy[i].phy_id = phy[i].slot_id = SENSOR_ID_NONE;
  logical_sensor_info* logical = logical_sensor_table();
  for (uint32_t i = 0; i < SENSOR_LOGICAL_NUM; ++i)
    logical[i].logical_id = logical[i].multi_camera_id = SENSOR_ID_NONE;
}

// Needs an identified slot and a context that has not been deinitialised yet, because the field of
// view, sensor type and static information are read from it.
void fill_phy_entry(const sensor_drv_context* ctx, uint32_t slot, const sensor_module_xml_cfg& cfg) {
  const sensor_module_cfg* mod = module_record(slot);
  const sensor_info* info = mod->sensor_info_ptr;
  phy_sensor_info& phy = phy_sensor_table()[slot];
  std::memset(&phy, 0, sizeof phy);
  phy.phy_id = phy.slot_id = static_cast<int32_t>(slot);
  std::memcpy(phy.sensor_name, g_versions[slot].name, sizeof g_versions[slot].name);
  // The three field-of-view words together, else the first alone.
  const float* fov = ctx->fov_info;
  // With words of 78, 0 and 0 only the first is stored, and with a first word of 0 the cleared
  // entry keeps three zeros.
  if (fov[0] > 0 && fov[1] > 0 && fov[2] > 0)
    std::memcpy(phy.fov_info, fov, 3 * sizeof(float));
  else if (fov[0] > 0)
    phy.fov_info[0] = fov[0];
  phy.sensor_type = ctx->sensor_type;
  phy.focus_supported = mod->af_dev != nullptr ? 1 : 0;
  phy.source_width = info->source_width;
  phy.source_height = info->source_height;
  phy.image_format = info->image_format;
  phy.module_id = mod->module_id;
  phy.facing = cfg.facing;
  phy.orientation = cfg.orientation;
  phy.resource_cost = cfg.resource_cost;
  if (ctx->static_info != nullptr) {
    uint32_t pdaf = 0;
    // Copied bytewise because the static information is an untyped block read at a byte offset,
    // with no alignment to rely on.
    std::memcpy(&pdaf, static_cast<const uint8_t*>(ctx->static_info) + SENSOR_STATIC_INFO_PDAF_OFFSET, sizeof pdaf);
    phy.pdaf_supported = static_cast<uint16_t>(pdaf);
  }
  SENSOR_LOGD("phy_id %d,slot_id %d,sensor_name %s", phy.phy_id, phy.slot_id, phy.sensor_name);
  // Comes last so that it receives a completely filled entry and its changes are not overwritten
  // here.
  sensor_customize_cam_attribute(&phy, slot);
}

// Tries one CameraModuleCfg element on its slot. `seen` collects the slots
// named; `probed` those already identified.
void probe_module(xmlDoc* doc, xmlNode* node, bool* seen, bool* probed) {
  uint32_t slot = g_parsed.slot_id;
  if (slot >= SENSOR_PHY_NUM) {
    SENSOR_LOGE("slot_id %d has no place among %d slots: module %s skipped", static_cast<int>(slot),
                SENSOR_PHY_NUM, g_parsed.sensor_name);
    return;
  }
  // Several modules may name the same slot as alternatives. They are tried in file order, and the
  // first one identified ends the search for that slot.
  if (probed[slot]) {
    SENSOR_LOGI("slot_id %d has probed successful", static_cast<int>(slot));
    return;
  }
  seen[slot] = true;
  sensor_drv_context* ctx = &g_scan_cxt;
  if (sensor_context_init(ctx, slot, 0, 0) != 0) {
    SENSOR_LOGE("sensor context init error id = %d", static_cast<int>(slot));
    sensor_context_deinit(ctx, 0);
    // A context that can't be initialised closes the slot to later modules as well, whereas a
    // failed identification leaves it open for the next candidate.
    probed[slot] = true;
    return;
  }
  // The parsed record is overwritten by the next module, so the slot gets its own copy. The
  // document and node pointers are only borrowed until the scan unloads the document.
  sensor_drv_xml* holder = xml_holder(slot);
  *holder->cfg = g_parsed;
  holder->doc = doc;
  holder->node = node;
  // Clears what an earlier candidate for this slot may have left, so that identification starts
  // from an empty record.
  std::memset(module_record(slot), 0, sizeof(sensor_module_cfg));
  if (sensor_drv_identify(ctx, slot) == 0) {
    store_version_info(slot);
    g_versions[slot].slot_id = static_cast<int32_t>(slot);
    g_versions[slot].index = *slot_index_byte(slot);
    std::memcpy(g_versions[slot].name, module_record(slot)->sensor_name, sizeof g_versions[slot].name);
    fill_phy_entry(ctx, slot, *holder->cfg);
    probed[slot] = true;
  }
  sensor_context_deinit(ctx, 0);
}

}  // namespace

void sensor_drv_scan_hw() {
  std::lock_guard<std::mutex> lock(g_scan_lock);
  sensor_drv_scan_state* state = scan_state();
  // The flag is set only at the end of a complete scan. After a missing file, a failed load or a
  // parse failure, the next call scans again from reset tables.
  if (state->scanned) {
    SENSOR_LOGI("driver has scaned physical number %d logical_number %d", static_cast<int>(state->phy_num),
                static_cast<int>(state->logical_num));
    return;
  }
  reset_tables();
  std::string path = platform::device_path(kConfigPath).str();
  if (access(path.c_str(), R_OK) != 0) {
    SENSOR_LOGE("sensor_config.xml is not found");
    return;
  }
  xmlDoc* doc = nullptr;
  xmlNode* root = nullptr;
  if (sensor_drv_xml_load_file(kConfigPath, &doc, &root, "root") != 0) {
    SENSOR_LOGE("load sensor_config.xml file failed");
    return;
  }
  int32_t num = sensor_drv_xml_get_node_num(root, "CameraModuleCfg");
  SENSOR_LOGI("module_cfg_num %d", num);
  bool seen[SENSOR_PHY_NUM] = {};
  bool probed[SENSOR_PHY_NUM] = {};
  // Turns false when an element can't be fetched or parsed. The name list, the logical entries and
  // the counts are then not published, but the clean-up at the end still runs.
  bool complete = true;
  for (int32_t i = 0; i < num; ++i) {
    xmlNode* node = sensor_drv_xml_get_node(root, "CameraModuleCfg", i);
    if (node == nullptr) {
      SENSOR_LOGE("CameraModuleCfg get nodePtr failed");
      complete = false;
      break;
    }
    sensor_drv_xml parsed{doc, node, &g_parsed};
    if (sensor_drv_xml_parse_camera_module_info(&parsed) != 0) {
      SENSOR_LOGE("parse camera module info failed");
      complete = false;
      break;
    }
    probe_module(doc, node, seen, probed);
  }
  if (complete) {
    save_sensor_info();
    // The highest slot seen bounds the table, so a gap is an unidentified entry.
    uint32_t phy_num = 0;
    // With slots 0 and 2 named and slot 1 not, the count is 3 and entry 1 keeps the "none" id. A
    // slot that was named but not identified counts in the same way.
    for (uint32_t slot = 0; slot < SENSOR_PHY_NUM; ++slot)
      if (seen[slot]) phy_num = slot + 1;
    logical_sensor_info* logical = logical_sensor_table();
    const phy_sensor_info* phy = phy_sensor_table();
    int32_t front = SENSOR_ID_NONE;
    for (uint32_t i = 0; i < phy_num; ++i) {
      logical[i] = logical_sensor_info{};
      logical[i].logical_id = phy[i].phy_id;
      logical[i].multi_camera_id = SENSOR_ID_NONE;
      logical[i].member_num = 1;
      logical[i].member_phy_id[0] = phy[i].phy_id;
      // The first identified sensor with facing 1 is taken. This happens before the groups are
      // added, so a facing that a group assigns has no influence on the choice.
      if (front == SENSOR_ID_NONE && phy[i].phy_id != SENSOR_ID_NONE && phy[i].facing == 1) front = phy[i].phy_id;
    }
    state->phy_num = phy_num;
    // Three physical entries and two accepted groups give 5, with the groups at logical ids 3 and
    // 4.
    state->logical_num = phy_num + add_group_entries(phy_num, front);
    state->scanned = 1;
  }
  // The document goes; each slot keeps its parsed record.
  for (uint32_t slot = 0; slot < SENSOR_PHY_NUM; ++slot) {
    // These pointers lead into the document, so they are dropped before it is unloaded.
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
  sensor_drv_scan_hw();
  // The scan takes and releases the same lock itself, so it has to return before the lock is taken
  // here.
  std::lock_guard<std::mutex> lock(g_scan_lock);
  return scan_state()->phy_num;
}

uint32_t sensorGetLogicalSnsNum(void) {
  sensor_drv_scan_hw();
  std::lock_guard<std::mutex> lock(g_scan_lock);
  return scan_state()->logical_num;
}

// Returns a pointer into the live table, which the caller must not free. The bound is the table
// size, not the scanned count, so an entry may be one without a sensor.
struct phy_sensor_info* sensorGetPhysicalSnsInfo(int32_t index) {
  return index >= 0 && index < SENSOR_PHY_NUM ? &phy_sensor_table()[index] : nullptr;
}

struct logical_sensor_info* sensorGetLogicalSnsInfo(int32_t index) {
  return index >= 0 && index < SENSOR_LOGICAL_NUM ? &logical_sensor_table()[index] : nullptr;
}

struct logical_sensor_info* sensorGetLogicaInfo4MulitCameraId(int32_t multi_camera_id) {
  const sensor_drv_scan_state* state = scan_state();
  logical_sensor_info* logical = logical_sensor_table();
  // Searches the group entries only, since the physical ones before them carry no multi-camera id.
  // With three physical and two group entries, indexes 3 and 4 are examined.
  for (uint32_t i = state->phy_num; i < state->logical_num && i < SENSOR_LOGICAL_NUM; ++i)
    if (logical[i].logical_id != SENSOR_ID_NONE && logical[i].multi_camera_id == multi_camera_id)
      return &logical[i];
  return nullptr;
}

// Returns the index of the first physical entry whose module id equals the role, or -1. The role
// values singled out below change only the log text.
int32_t sensorGetRole(uint32_t role) {
  const phy_sensor_info* phy = phy_sensor_table();
  for (int32_t i = 0; i < SENSOR_PHY_NUM; ++i) {
    if (phy[i].module_id != role) continue;
    if (role == 0x210)
      SENSOR_LOG_DEBUG3("find opticszoom wide sensor, id %d", i);
    else if (role == 0x300)
      SENSOR_LOG_DEBUG3("find ultraWide sensor, id %d", i);
    else if (role == 0x220)
      SENSOR_LOG_DEBUG3("find opticszoom tele sensor, id %d", i);
    else
      SENSOR_LOG_DEBUG3("find sensor role 0x%x, id %d", role, i);
    return i;
  }
  SENSOR_LOG_DEBUG3("can't find sensor role 0x%x", role);
  return -1;
}

int32_t sensorGetZoomParam(struct sensor_zoom_param* out) {
  char value[PROPERTY_VALUE_MAX];
  property_get("persist.vendor.cam.multi.section", value, "3");
  // A value that is not a number becomes 0. For anything other than 2 or 3 the caller's structure
  // is left untouched and the result is still 0, so it should be initialised beforehand.
  int sections = std::atoi(value);
  if (out == nullptr) return 0;
  if (sections == 3)
    *out = sensor_zoom_param{3, {10.0f, 0.6f, 1.0f, 2.0f, 10.0f, 0.0f, 0.0f, 5.0f}};
  else if (sections == 2)
    *out = sensor_zoom_param{2, {8.0f, 0.6f, 1.0f, 8.0f, 0.0f, 0.0f, 0.0f, 8.0f}};
  return 0;
}

}  // extern "C"
