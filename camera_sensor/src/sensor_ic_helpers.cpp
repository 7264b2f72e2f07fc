// Sensor-instance helpers for plug-ins: the instance record, its private
// data, the per-slot EXIF defaults and matching of the plug-in's tables.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "camera_sensor/src/core/exif_record.h"
#include "camera_sensor/src/sensor_log.h"

// Creates the record a sensor plug-in works on, lends out the pointers kept in it and frees it at
// the end. Create comes first, since the other entry points that take an instance refuse a null
// one. The set_match functions search a plug-in's table by the module id given at creation and
// store a pointer into that table, which sensor_ic_get_private_data later returns by command code.
// The tables therefore have to outlive the instance. EXIF records are shared by slot through
// g_exif, separately from any single instance.
#define SENSOR_LOG_TAG "sns_ic_drv"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace {

constexpr unsigned kExifSlots = 4;
// A record appears on the first request for its slot and is reused by later instances with the
// same sensor_id, until a delete frees it and empties the slot.
sensor_exif_info* g_exif[kExifSlots];  // the library's EXIF record of each slot

sensor_ic_drv_cxt* as_instance(cmr_handle h) { return static_cast<sensor_ic_drv_cxt*>(h); }

// The entry whose leading u16 is the module id; null when none is.
const uint8_t* find_entry(const void* table, uint32_t count, size_t entry_size, uint16_t module_id) {
  // Walks the table in byte strides, so entry_size must equal the plug-in's real entry size or the
  // ids are read from the wrong place. A count of 0 gives null.
  const auto* entry = static_cast<const uint8_t*>(table);
  for (uint32_t i = 0; i < count; ++i, entry += entry_size) {
    uint16_t id;
    // Copied out rather than read through a cast pointer, so the entry needs no particular
    // alignment.
    std::memcpy(&id, entry, sizeof id);
    SENSOR_LOGD("i:%d", i);
    if (id == module_id) return entry;
  }
  return nullptr;
}

// Does the work for all the set_match functions: the member pointer says which field of the
// instance gets the result. The first entry with the module id wins. On a miss the field keeps its
// earlier value and 1 is returned. The handle is used unchecked here, so callers test it first.
int32_t match(cmr_handle handle, uint32_t count, const void* table, size_t entry_size, size_t data_offset,
              void* sensor_ic_drv_cxt::*slot, const char* array_name) {
  sensor_ic_drv_cxt* cxt = as_instance(handle);
  SENSOR_LOGD("vendor_num:%d", count);
  const uint8_t* entry = find_entry(table, count, entry_size, cxt->module_id);
  if (!entry) {
    SENSOR_LOGE("to the end of %s array,size:%d", array_name, count);
    return 1;
  }
  // Steps over the id to the data. With trim entries of 256 bytes and an offset of 4, a hit at
  // index 2 stores table + 516. Nothing is copied, and const is dropped only because the field is
  // a plain void pointer.
  cxt->*slot = const_cast<uint8_t*>(entry + data_offset);
  return 0;
}

// Entries whose data start at the next aligned field after the id word.
constexpr size_t kStaticEntry = 60, kFpsEntry = 188, kTrimEntry = 256, kModuleEntry = 112;
// Taken from the type, so the stride follows the struct's layout just as the data offset does
// through offsetof in the resolution setter.
constexpr size_t kResolutionEntry = sizeof(sensor_res_tab_entry);

}  // namespace

// Returns from the enclosing function, so it fits only functions that return a number and hold
// nothing to release at that point.
#define CHECK_INSTANCE(h)                           \
  do {                                              \
    if (!(h)) {                                     \
      SENSOR_LOGE("Handle is invalid handle");      \
      return 1;                                     \
    }                                               \
  } while (0)
// The text is joined to the message by literal concatenation, so it has to be a string literal.
#define CHECK_ARG(p, text)                                   \
  do {                                                       \
    if (!(p)) {                                              \
      SENSOR_LOGE("ERROR: NULL pointer detected " text);     \
      return 1;                                              \
    }                                                        \
  } while (0)

extern "C" int32_t sensor_ic_drv_create(const struct sensor_ic_drv_init_para* init, cmr_handle* out) {
  if (!init || !out) {
    SENSOR_LOGE("Handle is invalid init_param");
    return 1;
  }
  // Zeroed memory matters: the matched pointers start null and exif_malloc starts at 0, so a
  // delete straight after create frees only the record.
  auto* cxt = static_cast<sensor_ic_drv_cxt*>(std::calloc(1, sizeof(sensor_ic_drv_cxt)));
  if (!cxt) {
    SENSOR_LOGE("malloc failed,create sensor ic instance failed!");
    return 1;
  }
  cxt->sensor_id = init->sensor_id;
  cxt->hw_handle = init->hw_handle;
  cxt->caller_handle = init->caller_handle;
  cxt->module_id = init->module_id;
  // The size comes from the destination, so init->ops_cb must supply at least that many bytes.
  std::memcpy(cxt->ops_cb, init->ops_cb, sizeof cxt->ops_cb);
  SENSOR_LOGD("sns_drv_cxt:%p", static_cast<void*>(cxt));
  *out = cxt;
  return 0;
}

extern "C" int32_t sensor_ic_drv_delete(cmr_handle instance) {
  sensor_ic_drv_cxt* cxt = as_instance(instance);
  CHECK_INSTANCE(cxt);
  // Only the instance that allocated the slot's record frees it, and only once its exif_ptr is
  // set; others leave it alone.
  if (cxt->exif_malloc == 1 && cxt->exif_ptr) {
    // Emptied before the free, so the next request for the slot allocates anew instead of handing
    // out freed memory.
    for (sensor_exif_info*& slot : g_exif)
      if (slot == cxt->exif_ptr) slot = nullptr;
    std::free(cxt->exif_ptr);
  }
  std::free(cxt);
  return 0;
}

// Returns borrowed pointers that the caller must not free. A table not yet matched comes back as
// null with result 0, so success alone doesn't prove there is data.
extern "C" int32_t sensor_ic_get_private_data(cmr_handle instance, unsigned long code, void** out) {
  sensor_ic_drv_cxt* cxt = as_instance(instance);
  CHECK_INSTANCE(cxt);
  void** param = out;
  CHECK_ARG(param, "param");
  switch (code) {
    case SENSOR_CMD_GET_TRIM_TAB: *out = cxt->trim_tab_info; break;
    case SENSOR_CMD_GET_RESOLUTION: *out = cxt->res_tab_info; break;
    case SENSOR_CMD_GET_MODULE_CFG: *out = cxt->module_info; break;
    case SENSOR_CMD_GET_EXIF:
      // Unlike the other commands, a missing EXIF record leaves *out untouched, so the caller
      // should set it to null beforehand.
      if (cxt->exif_ptr) *out = cxt->exif_ptr;
      break;
    case SENSOR_CMD_GET_STATIC_INFO: *out = cxt->static_info; break;
    default:
      SENSOR_LOGE("invalid cmd, cmd:%lu", code);
      return 1;
  }
  return 0;
}

extern "C" int32_t sensor_ic_get_init_exif_info(cmr_handle instance, struct sensor_exif_info** out) {
  sensor_ic_drv_cxt* cxt = as_instance(instance);
  CHECK_INSTANCE(cxt);
  CHECK_ARG(out, "param");
  if (cxt->sensor_id >= kExifSlots) {
    SENSOR_LOGE("sensor id is invalid,support sensor count:%ld", static_cast<long>(kExifSlots));
    return 1;
  }
  // A reference, so the allocation below lands in g_exif itself and is seen by later instances on
  // the slot.
  sensor_exif_info*& slot = g_exif[cxt->sensor_id];
  if (!slot) {
    slot = static_cast<sensor_exif_info*>(std::malloc(sizeof(sensor_exif_info)));
    if (!slot) {
      SENSOR_LOGE("malloc exif info mem failed");
      return 1;
    }
    // Marks this instance as the owner for sensor_ic_drv_delete. An instance that finds the slot
    // filled gets the same record with its flag still 0, and the defaults aren't written again.
    cxt->exif_malloc = 1;
    camera_sensor::exif_fill_defaults(slot, camera_sensor::ExifDefaults::kPlugin);
  }
  *out = slot;
  return 0;
}

extern "C" int32_t sensor_ic_set_match_static_info(cmr_handle instance, uint32_t count, const void* table) {
  CHECK_INSTANCE(instance);
  const void* static_info_ptr = table;
  CHECK_ARG(static_info_ptr, "static_info_ptr");
  return match(instance, count, table, kStaticEntry, 4, &sensor_ic_drv_cxt::static_info, "static info");
}

extern "C" int32_t sensor_ic_set_match_fps_info(cmr_handle instance, uint32_t count, const void* table) {
  CHECK_INSTANCE(instance);
  const void* fps_info_ptr = table;
  CHECK_ARG(fps_info_ptr, "fps_info_ptr");
  return match(instance, count, table, kFpsEntry, 4, &sensor_ic_drv_cxt::fps_info, "fps_info");
}

extern "C" int32_t sensor_ic_set_match_resolution_info(cmr_handle instance, uint32_t count, const void* table) {
  CHECK_INSTANCE(instance);
  const void* param = table;
  CHECK_ARG(param, "param");
  return match(instance, count, table, kResolutionEntry, offsetof(sensor_res_tab_entry, reg_tab), &sensor_ic_drv_cxt::res_tab_info, "res_solu");
}

extern "C" int32_t sensor_ic_set_match_trim_info(cmr_handle instance, uint32_t count, const void* table) {
  CHECK_INSTANCE(instance);
  const void* param = table;
  CHECK_ARG(param, "param");
  return match(instance, count, table, kTrimEntry, 4, &sensor_ic_drv_cxt::trim_tab_info, "trim");
}

extern "C" int32_t sensor_ic_set_match_module_info(cmr_handle instance, uint32_t count, const void* table) {
  CHECK_INSTANCE(instance);
  const void* module_info_ptr = table;
  CHECK_ARG(module_info_ptr, "module_info_ptr");
  return match(instance, count, table, kModuleEntry, 8, &sensor_ic_drv_cxt::module_info, "module info");
}

extern "C" void sensor_ic_print_static_info(const char* prefix, const void* static_info) {
  if (!static_info) return;
  const auto* bytes = static_cast<const uint8_t*>(static_info);
  auto word = [bytes](size_t offset) {
    int32_t v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
  };
  // Swaps a null pointer for a printable text, so %s always gets a string.
  auto text = [bytes](size_t offset) {
    const char* p;
    std::memcpy(&p, bytes + offset, sizeof p);
    return p ? p : "(null)";
  };
  SENSOR_LOGI("%s: f_num: %d", prefix, word(0));
  SENSOR_LOGI("%s: max_fps: %d", prefix, word(8));
  SENSOR_LOGI("%s: max_adgain: %d", prefix, word(12));
  SENSOR_LOGI("%s: ois_supported: %d", prefix, word(16));
  SENSOR_LOGI("%s: pdaf_supported: %d", prefix, word(20));
  SENSOR_LOGI("%s: exp_valid_frame_num: %d", prefix, word(28));
  SENSOR_LOGI("%s: clam_level: %d", prefix, word(32));
  SENSOR_LOGI("%s: adgain_valid_frame_num: %d", prefix, word(36));
  // The name and version pointers follow the named words, aligned for this host.
  SENSOR_LOGI("%s: sensor name is: %s", prefix, text(64));
  SENSOR_LOGI("%s: sensor version info is: %s", prefix, text(64 + sizeof(void*)));
  SENSOR_LOGI("%s: up2hori: %d", prefix, word(64 + 2 * sizeof(void*)));
  SENSOR_LOGI("%s: hori2down: %d", prefix, word(64 + 2 * sizeof(void*) + 4));
}
