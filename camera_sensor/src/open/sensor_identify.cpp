// Plug-in loading by name and identification of a slot's sensor: the sensor
// plug-in's instance (through the module steps), the I2C probe on the major
// and minor addresses, and for an identified sensor its focus-motor, OTP and
// tuning plug-ins.
#include "camera_sensor/src/open/sensor_identify.h"

#include <cutils/properties.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <camera_common/camera_common.h>
#include "camera_sensor/src/core/plugin_calls.h"
#include "camera_sensor/src/core/sensor_slots.h"
#include "camera_sensor/src/module/module_steps.h"
#include "camera_sensor/src/sensor_log.h"
#include "platform/device_root.h"

#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

// Indexes both kKinds and g_libs, so the order must match the rows of kKinds; the last value is
// the count.
enum PluginKind { kSensorLib, kVcmLib, kOtpLib, kTuningLib, kPluginKinds };

// What differs between the kinds of plug-in: the file name pattern, the function to look up and
// the log texts. load_plugin does the rest alike for all of them.
struct PluginKindInfo {
  const char* file_format;
  const char* entry_symbol;
  const char* what;  // for the name check's line
  const char* open_failed;
  const char* no_entry;
  const char* null_entry;
};

const PluginKindInfo kKinds[kPluginKinds] = {
    {"libsensor_%s.so", "sensor_ic_open_lib", "sensor", "sensor lib handle failed",
     "sensor ic open lib function failed", "load sensor_info_ptr failed"},
    {"libvcm_%s.so", "vcm_driver_open_lib", "vcm", "vcm lib handle failed", "vcm driver open lib function failed",
     "load vcm_info_ptr failed"},
    {"libotp_%s.so", "otp_driver_open_lib", "otp", "otp lib handle failed", "otp driver open lib function failed",
     "load otp_info_ptr failed"},
    {"libparam_%s.so", "tuning_param_get_ptr", "tuning", "tuning lib handle failed",
     "tuning param open lib function failed", "load tuning_info_ptr failed"},
};

struct PluginLib {
  // The slot's current dlopen reference, replaced on a reload and closed by unload_plugin.
  void* handle;
  // What the plug-in's entry function returned. It is used as a record inside the library, so it
  // must not be used once the library is unmapped.
  void* entry;
  // The name it was loaded under, which keep_plugin needs to take a second reference.
  char file[64];
  // A reference never given back: a sensor plug-in that passed identification
  // stays loaded for the process, whatever later identifications of its slot
  // say, because contexts, the static copy and the ISP table keep its records.
  void* kept;
};

PluginLib g_libs[kPluginKinds][SENSOR_PHY_NUM];

// Names from the XML become file names: nothing that could leave the loader's
// search path or reach another file.
bool plugin_name_ok(const char* name) {
  // An empty name passes this loop; the callers of load_plugin test for that before they call.
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// Loads the kind's plug-in named `name` for the slot; 0 with the entry's
// result stored in the library table, else 1 and nothing stays loaded.
int32_t load_plugin(PluginKind kind, uint32_t slot, const char* name) {
  const PluginKindInfo& k = kKinds[kind];
  char file[64];
  // snprintf returns the length it wanted, so 64 or more means the name was cut. "libsensor_%s.so"
  // has 13 fixed characters, which leaves 50 for the name.
  int n = std::snprintf(file, sizeof file, k.file_format, name);
  if (!plugin_name_ok(name) || n < 0 || static_cast<size_t>(n) >= sizeof file) {
    SENSOR_LOGE("%s plug-in name \"%s\" refused: only letters, digits, '_', '-' and '.' make a file name", k.what,
                name);
    return 1;
  }
  SENSOR_LOG_DEBUG3("%s:libso_name %s", k.what, file);
  // RTLD_NOW makes an unresolved symbol fail here and not at a later call. RTLD_LOCAL keeps
  // symbols private, which matters because plug-ins of one kind all export the same entry name.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SENSOR_LOGE("%s", k.open_failed);
    return 1;
  }
  auto open_lib = reinterpret_cast<void* (*)(void)>(dlsym(handle, k.entry_symbol));
  if (open_lib == nullptr) {
    SENSOR_LOGE("%s", k.no_entry);
    dlclose(handle);
    return 1;
  }
  void* entry = open_lib();
  if (entry == nullptr) {
    SENSOR_LOGE("%s", k.null_entry);
    dlclose(handle);
    return 1;
  }
  // A slot loaded again (an open's fresh identification) keeps one reference.
  PluginLib& lib = g_libs[kind][slot];
  // The old reference is closed only after the new one is open. If both are the same library its
  // count goes from 1 to 2 and back to 1, so it is never unmapped and pointers into its records
  // stay good. The failure returns above come before this point, so a failed reload leaves the
  // previous library and entry in place.
  if (lib.handle != nullptr) dlclose(lib.handle);
  lib.handle = handle;
  lib.entry = entry;
  std::memcpy(lib.file, file, sizeof lib.file);
  return 0;
}

void keep_plugin(PluginKind kind, uint32_t slot) {
  PluginLib& lib = g_libs[kind][slot];
  // RTLD_NOLOAD loads nothing; it only adds a reference to a library already in memory. It is
  // taken once per slot, and a later unload_plugin then leaves the library mapped.
  if (lib.kept == nullptr && lib.handle != nullptr) lib.kept = dlopen(lib.file, RTLD_NOW | RTLD_NOLOAD);
}

void unload_plugin(PluginKind kind, uint32_t slot) {
  PluginLib& lib = g_libs[kind][slot];
  if (lib.handle != nullptr) dlclose(lib.handle);
  lib.handle = nullptr;
  lib.entry = nullptr;
}

template <typename Fn>
sensor_ic_callback as_callback(Fn* fn) {
  // The step through void (*)(void) is the usual way to convert between unrelated function types.
  // The pointer may be called only after it is cast back to its real type.
  return reinterpret_cast<sensor_ic_callback>(reinterpret_cast<void (*)(void)>(fn));
}

// Finds the first table entry with the module record's id, or null when the table or module is
// missing or nothing matches. The caller must have checked sensor_info_ptr. After
// sensor_drv_identify the id is that of entry 0, so the search ends there.
const sensor_module_entry* find_module_entry(sensor_drv_context* ctx) {
  const sensor_info* info = ctx->sensor_info_ptr;
  const sensor_module_cfg* mod = ctx->module;
  SENSOR_LOGD("p1:%p,p2:%p", static_cast<const void*>(info->module_info_tab), static_cast<const void*>(mod));
  SENSOR_LOGD("tab_size:%d,%d,%d", static_cast<int>(info->module_num), 4, static_cast<int>(sizeof(sensor_module_entry)));
  if (info->module_info_tab == nullptr || mod == nullptr) {
    SENSOR_LOGE("ERROR:module info or configure info is NULL\n");
    return nullptr;
  }
  for (uint32_t i = 0; i < info->module_num; ++i) {
    const sensor_module_entry* e = &info->module_info_tab[i];
    SENSOR_LOGD("mid1:%d,mid2:%d,index:%d", e->module_id, mod->module_id, static_cast<int>(i));
    if (e->module_id == mod->module_id) return e;
  }
  return nullptr;
}

// Parses a section while the scan's document is at hand; later the kept
// record already holds it.
void parse_section(sensor_drv_xml* holder, int32_t (*parse)(sensor_drv_xml*)) {
  // Both pointers are needed for a parse. Its result is not used: the loaders go on with whatever
  // names the record holds.
  if (holder->doc != nullptr && holder->node != nullptr) parse(holder);
}

void load_vcm(sensor_drv_context* ctx, uint32_t slot) {
  sensor_drv_xml* holder = xml_holder(slot);
  parse_section(holder, sensor_drv_xml_parse_vcm_info);
  const sensor_module_xml_cfg* cfg = holder->cfg;
  if (cfg->af_name[0] == '\0') {
    SENSOR_LOGI("don't config vcm in xml file");
    return;
  }
  // On failure af_dev keeps its earlier value, which still matches the library that load_plugin
  // left in the table.
  if (load_plugin(kVcmLib, slot, cfg->af_name) != 0) return;
  ctx->module->af_dev = static_cast<vcm_drv_entry*>(g_libs[kVcmLib][slot].entry);
  ctx->module->vcm_mode = cfg->vcm_mode;
}

void load_otp(sensor_drv_context* ctx, uint32_t slot) {
  sensor_drv_xml* holder = xml_holder(slot);
  parse_section(holder, sensor_drv_xml_parse_otp_info);
  const sensor_module_xml_cfg* cfg = holder->cfg;
  if (cfg->otp_name[0] == '\0') {
    SENSOR_LOGI("don't config otp in xml file");
    return;
  }
  if (load_plugin(kOtpLib, slot, cfg->otp_name) != 0) return;
  sensor_module_cfg* mod = ctx->module;
  // These module fields are what sensor_otp_module_init copies into its init record, so this load
  // has to run before it.
  mod->otp_drv = static_cast<otp_drv_entry*>(g_libs[kOtpLib][slot].entry);
  mod->otp_i2c_addr = static_cast<uint8_t>(cfg->i2c_addr);
  mod->e2prom_num = cfg->e2prom_num;
  mod->e2prom_size = cfg->e2prom_size;
}

void load_tuning(sensor_drv_context* ctx, uint32_t slot) {
  sensor_drv_xml* holder = xml_holder(slot);
  parse_section(holder, sensor_drv_xml_parse_tuning_param_info);
  const sensor_module_xml_cfg* cfg = holder->cfg;
  if (cfg->tuning_name[0] == '\0') {
    SENSOR_LOGI("don't config tuning in xml file");
    return;
  }
  if (load_plugin(kTuningLib, slot, cfg->tuning_name) != 0) return;
  // Stores the address of the table's entry field, not the entry itself, so a later reload for
  // this slot is seen through the same pointer.
  ctx->sensor_info_ptr->tuning_ptr = &g_libs[kTuningLib][slot].entry;
}

void get_sensor_type(sensor_drv_context* ctx) {
  // Zeroed first, so a query that fails without writing anything falls through to the format test
  // below.
  sensor_4in1_info info{};
  if (sensor_ic_control(ctx, SENSOR_CTRL_GET_4IN1_INFO, &info) != 0) SENSOR_LOGI("failed to get 4in1 info");
  uint32_t format = ctx->sensor_info_ptr->image_format;
  SENSOR_LOGI("is_4in1_supported %d, sensor_format = %d", static_cast<int>(info.is_4in1_supported),
              static_cast<int>(format));
  // The order sets the priority: 4in1 support gives 1 whatever else is set, then both words
  // non-zero give 3, then format 0 gives 2. With no 4in1, word1 = 1, word2 = 0 and format 4, the
  // type is 0.
  if (info.is_4in1_supported != 0)
    ctx->sensor_type = 1;
  else if (info.word1 != 0 && info.word2 != 0)
    ctx->sensor_type = 3;
  else if (format == 0)
    ctx->sensor_type = 2;
  else
    ctx->sensor_type = 0;
}

// A missing operation table or a failed query leaves the context's fov_info as it was.
void get_fov_info(sensor_drv_context* ctx) {
  if (ctx->sensor_info_ptr->sns_ops == nullptr) {
    SENSOR_LOGE("sns_ops null");
    return;
  }
  sensor_ex_info info{};
  if (sensor_ic_control(ctx, SENSOR_CTRL_GET_EXT_INFO, &info) != 0) {
    SENSOR_LOGE("get sensor ex info failed");
    return;
  }
  std::memcpy(ctx->fov_info, info.fov_info, sizeof ctx->fov_info);
}

// Copies bytes because the target is a plain byte buffer with no alignment promise; the value
// lands in the machine's own byte order.
void put_u16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, sizeof v); }

// The PDAF pattern file "/data/vendor/cameraserver/pd_<name>.bin" (204 bytes).
void save_pdaf_info(sensor_drv_context* ctx, uint32_t slot) {
  char value[PROPERTY_VALUE_MAX];
  property_get("persist.vendor.cam.sensor.store.pdaf.file", value, "0");
  SENSOR_LOGD("property_value is %s", value);
  uint32_t pdaf_supported = 0;
  // The flag is copied out of the static info block at a fixed offset, so gather_and_load must
  // fetch that block first; with none, the sensor counts as unsupported.
  if (ctx->static_info != nullptr)
    std::memcpy(&pdaf_supported, static_cast<const uint8_t*>(ctx->static_info) + SENSOR_STATIC_INFO_PDAF_OFFSET,
                sizeof pdaf_supported);
  // Both the property and the sensor must agree. atoi turns text that is not a number into 0,
  // which also means no file.
  if (std::atoi(value) == 0 || pdaf_supported == 0) {
    SENSOR_LOGE("cannot save file");
    return;
  }
  SENSOR_LOGD("support pdaf info is %u", pdaf_supported);
  sensor_pdaf_info info{};
  if (sensor_ic_control(ctx, SENSOR_CTRL_GET_PDAF_INFO, &info) != 0) {
    SENSOR_LOGE("unvalid param");
    return;
  }
  constexpr uint32_t kMaxPoints = 64;
  // A 12-byte header and 64 points of 3 bytes make 204. Unused points stay zero.
  uint8_t file[204] = {};
  // Two points for each count: pattern_count 8 gives 16 points in bytes 12 to 59, and a count
  // above 32 is cut to 64 points.
  uint32_t points = 2u * info.pattern_count;
  SENSOR_LOGD("number is %u", points);
  if (points > kMaxPoints) {
    SENSOR_LOGE("pdaf pattern of %u points: the file holds %u, the rest are left out", points, kMaxPoints);
    points = kMaxPoints;
  }
  put_u16(file, static_cast<uint16_t>(points));
  put_u16(file + 2, info.word0);
  put_u16(file + 4, info.word2);
  std::memcpy(file + 6, &info.word28, sizeof info.word28);
  file[10] = static_cast<uint8_t>(info.word32);
  file[11] = static_cast<uint8_t>(info.word34);
  SENSOR_LOGD("block_start_col is %u -->%u", info.word32, file[10]);
  SENSOR_LOGD("block_width is %u -->%u", info.word34, file[11]);
  // The order in the file is c, b, a. Each value is narrowed to one byte, and a null array writes
  // zeros in its column. Point 0 starts at byte 12, point 1 at byte 15.
  const uint32_t* arrays[3] = {info.pattern_c, info.pattern_b, info.pattern_a};
  for (uint32_t k = 0; k < points; ++k) {
    for (int a = 0; a < 3; ++a) file[12 + 3 * k + a] = arrays[a] != nullptr ? static_cast<uint8_t>(arrays[a][k]) : 0;
    SENSOR_LOGD("pixel coordinate is [%u, %u, %u]", file[12 + 3 * k], file[13 + 3 * k], file[14 + 3 * k]);
  }
  std::string path = std::string("/data/vendor/cameraserver/pd_") + xml_holder(slot)->cfg->sensor_name + ".bin";
  SENSOR_LOGD("finish prepare pd file with nam %s", path.c_str());
  FILE* out = std::fopen(platform::device_path(path), "wb+");
  if (out == nullptr) {
    SENSOR_LOGE("Cannot open file");
    return;
  }
  // The full 204 bytes are written however many points there are, so the file size is constant.
  std::fwrite(file, 1, sizeof file, out);
  std::fclose(out);
  SENSOR_LOGD("finish saving file");
}

// What the scan learns of an identified sensor while it is powered.
void gather_and_load(sensor_drv_context* ctx, uint32_t slot) {
  // These two queries go to the sensor plug-in's live instance, so the caller must not have
  // powered the module down yet.
  get_sensor_type(ctx);
  get_fov_info(ctx);
  // Both loads come before the inits below, which read af_dev and otp_drv from the module record
  // to find their create operations.
  load_vcm(ctx, slot);
  load_otp(ctx, slot);
  sensor_af_init(ctx);
  sensor_otp_module_init(ctx);
  sensor_module_cfg* mod = ctx->module;
  // Only this image format gets its OTP data read, parsed and calibrated during the scan, with no
  // buffer from the caller.
  if (ctx->sensor_info_ptr->image_format == 4) {
    if (mod->otp_drv != nullptr)
      sensor_otp_process(ctx, 1, 0, nullptr);
    else
      SENSOR_LOGI("otp_drv_entry not configured:mod:%p,otp_drv:%p", static_cast<void*>(mod), nullptr);
  }
  // The instances served the scan only. Their libraries and the module's plug-in pointers stay, so
  // new instances can be created later.
  sensor_otp_module_deinit(ctx);
  sensor_af_deinit(ctx);
  // Has to precede save_pdaf_info, which reads its support flag from this block.
  ctx->static_info = sensor_ic_get_data(ctx, SENSOR_CMD_GET_STATIC_INFO);
  load_tuning(ctx, slot);
  save_pdaf_info(ctx, slot);
}

}  // namespace

// Returns 2 for a null context, 1 for a bad slot, an empty name or a failed load, else the result
// of the probe. Success leaves the slot's module record filled for later contexts, but the sensor
// itself powered down.
int32_t sensor_drv_identify(sensor_drv_context* ctx, uint32_t slot) {
  sensor_set_cxt_common(ctx);
  if (ctx == nullptr) return 2;
  if (slot >= SENSOR_PHY_NUM) {
    SENSOR_LOGE("invalid id=%d", static_cast<int>(slot));
    return 1;
  }
  const char* name = xml_holder(slot)->cfg->sensor_name;
  if (name[0] == '\0') {
    SENSOR_LOGE("don't config sensor in xml file");
    SENSOR_LOGE("sensor drv load library failed");
    return 1;
  }
  if (load_plugin(kSensorLib, slot, name) != 0) {
    SENSOR_LOGE("sensor drv load library failed");
    return 1;
  }
  auto* info = static_cast<sensor_info*>(g_libs[kSensorLib][slot].entry);
  sensor_module_cfg* mod = module_record(slot);
  mod->sensor_info_ptr = info;
  // Takes the id of the first table entry, or 0 without a table; find_module_entry looks for this
  // id during the probe.
  mod->module_id = info->module_info_tab != nullptr && info->module_num > 0 ? info->module_info_tab[0].module_id : 0;
  // The reader keeps names to 35 characters; the record's bound is the same.
  std::memset(mod->sensor_name, 0, sizeof mod->sensor_name);
  std::memcpy(mod->sensor_name, name, strnlen(name, 35));
  ctx->module = mod;
  ctx->sensor_info_ptr = info;
  // The 1 asks for the scan form: on success gather the slot's details, then power down in either
  // case.
  int32_t ret = sensor_drv_ic_identify(ctx, slot, 1);
  if (ret == 0) {
    keep_plugin(kSensorLib, slot);
  } else {
    // Done only after the probe has returned, because deleting the instance runs plug-in code. The
    // two pointers below refer to the library's record, so they must go with it.
    unload_plugin(kSensorLib, slot);
    mod->sensor_info_ptr = nullptr;
    ctx->sensor_info_ptr = nullptr;
    // The copy was taken while the record and the instance were at hand.
    sensor_set_cxt_common(ctx);
  }
  SENSOR_LOGI("sensor identify id %d %s", static_cast<int>(slot), ret == 0 ? "ok" : "failed");
  return ret;
}

// With identify_only 0 a successful probe returns with the sensor powered and its instance alive.
// With 1 it gathers details and powers down; a failed probe powers down in both forms. A plug-in
// with no identify operation passes with 0, without I2C set-up or power-on.
int32_t sensor_drv_ic_identify(sensor_drv_context* ctx, uint32_t slot, uint32_t identify_only) {
  if (ctx == nullptr || ctx->sensor_info_ptr == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, null pointer \n");
    return 1;
  }
  const sensor_module_entry* entry = find_module_entry(ctx);
  if (entry == nullptr) {
    SENSOR_LOGE("get module config info failed");
    return 1;
  }
  // Each slot holds the function itself; the plug-in calls it in its own form.
  const SensorCallbacks callbacks = {{as_callback(&sensor_set_exif_common), as_callback(&sensor_get_exif_common),
                                      as_callback(&sensor_set_mode_common), as_callback(&sensor_set_mode_done_common),
                                      as_callback(&sensor_get_mode_common)}};
  // The local table may go out of scope later, since sensor_ic_create copies its five pointers
  // into the init record.
  int32_t created = sensor_ic_create(ctx, slot, callbacks);
  if (created != 0) return created;
  int32_t ret = 0;
  // Probing starts at the major address; the loop changes this field, so on success it holds the
  // address that answered.
  ctx->i2c_addr = entry->major_i2c_addr;
  auto identify = sensor_op_at<sensor_op_u32>(ctx, SENSOR_OP_IDENTIFY);
  if (identify != nullptr) {
    // Runs at most twice. With major 0x10 and minor 0x20, a failure at 0x10 switches to 0x20; a
    // failure there finds the minor address equal to the current one and stops. A minor address of
    // 0 means there is no second try.
    for (;;) {
      hw_sensor_drv_cfg(ctx->hw_handle, &entry->i2c_config);
      ctx->sensor_id = slot;
      SENSOR_LOGD("id %d", static_cast<int>(slot));
      if (slot < SENSOR_PHY_NUM) {
        // A failed set-up does not end the probe. The flag records it, so that sensor_i2c_deinit
        // later releases the bus only if it was set up.
        ctx->i2c_inited = hw_sensor_i2c_init(ctx->hw_handle, slot) == 0 ? 1 : 0;
        SENSOR_LOGI("i2c init %s", ctx->i2c_inited ? "ok" : "failed");
      } else {
        SENSOR_LOGI("invalid id=%d", static_cast<int>(slot));
      }
      SENSOR_LOGI("i2c_addr:0x%x", ctx->i2c_addr);
      // Address and clock must be in place before identify, which is called as soon as power is
      // on.
      hw_sensor_i2c_set_addr(ctx->hw_handle, ctx->i2c_addr);
      hw_sensor_i2c_set_clk(ctx->hw_handle);
      sensor_power_on(ctx, 1);
      ret = identify(ctx->sns_ic_drv_handle, 0);
      if (ret == 0) {
        SENSOR_LOGI("sensor ic identify ok");
        ctx->identified = 1;
        break;
      }
      ctx->identified = 0;
      if (entry->minor_i2c_addr == 0 || entry->minor_i2c_addr == ctx->i2c_addr) break;
      // Power goes off before the second address so that the next pass switches it on afresh. When
      // the loop ends in failure instead, the power-down at the end of the function does this.
      sensor_power_on(ctx, 0);
      ctx->i2c_addr = entry->minor_i2c_addr;
    }
  }
  if (ret == 0 && identify_only == 0) return 0;
  SENSOR_LOGI("sensor drv ic identify power off");
  // Must run before the power-down, which deletes the instance these queries use.
  if (identify_only == 1 && ret == 0) gather_and_load(ctx, slot);
  sensor_module_power_down(ctx, slot);
  return ret;
}

}  // namespace camera_sensor
