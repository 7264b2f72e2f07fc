// The control record's life, mode selection, boost through the mixer, the
// battery voltage in its three forms, and the status lines of the HAL's dump.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <climits>
#include <cutils/str_parms.h>
#include <tinyalsa/asoundlib.h>

#include "platform/device_root.h"
#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/memory.h"
#include "smart_amp/src/control/amp_log.h"
#include "smart_amp/src/control/dump_files.h"

namespace smart_amp {
namespace {

const char* const kMonitorPaths[2] = {"/data/vendor/local/media/smart_amp_monitor_1.bin",
                                      "/data/vendor/local/media/smart_amp_monitor_1.bin"};

// Undoes an initialisation that stopped part-way. The algorithm handle may not exist yet, so
// close_ISC is called only when there is one.
void release(SMART_AMP_CTL* ctl) {
  isc_free(ctl->inBuf);
  isc_free(ctl->outBuf);
  isc_free(ctl->workBuf);
  if (ctl->mspk_ptr) close_ISC(ctl->mspk_ptr);
  isc_free(ctl);
}

// A decimal number after optional blanks that fits an int; false otherwise.
bool parse_decimal(const char* text, int* value) {
  char* end = nullptr;
  // strtol leaves errno alone on success, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  long v = strtol(text, &end, 10);
  // A long can be wider than an int, hence the explicit range test. Text after the digits is
  // accepted, so "3850" followed by a newline gives 3850.
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

// Logs and hands back the code so that a caller can return in one statement. The reporting
// function's name is written out because __func__ here would give the helper's.
int battery_file_error(int rc) {
  AMP_LOGE("%s error: rc = %d", "smart_amp_get_battery_voltage", rc);
  return rc;
}

// write may take only part of the text, so the loop advances by what was taken. An interrupted
// call is repeated; on another error, or when nothing is taken, the rest of the text is dropped.
void write_whole(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" SMART_AMP_CTL* init_smart_amp(const char* param_path, const SMART_AMP_CFG* cfg) {
  // Nothing below sets useSize, CfgMode or setVoltageMv, yet later calls read them as starting at
  // zero, so the record depends on isc_alloc returning zeroed memory.
  SMART_AMP_CTL* ctl = param_path && cfg ? static_cast<SMART_AMP_CTL*>(isc_alloc(sizeof(SMART_AMP_CTL))) : nullptr;
  if (!ctl) {
    AMP_LOGE("%s create SMART_AMP_CTL is fail!", __func__);
    return nullptr;
  }
  if (cfg->channel_mask != 3 || cfg->format != 1) {
    // Only the record itself exists at this point, so it is freed directly.
    isc_free(ctl);
    return nullptr;
  }
  ctl->inBuf = isc_alloc(SMART_AMP_BLOCK_BYTES);
  ctl->outBuf = isc_alloc(SMART_AMP_OUT_BYTES);
  ctl->workBuf = isc_alloc(SMART_AMP_BLOCK_BYTES);
  ctl->channel_mask = cfg->channel_mask;
  ctl->format = cfg->format;
  ctl->mixer = cfg->mixer;
  ctl->dump_enable = cfg->dump_enable;
  // The three buffers are tested together, after the settings are copied; one missing buffer gives
  // up the whole record.
  if (!ctl->inBuf || !ctl->outBuf || !ctl->workBuf) {
    AMP_LOGE("%s malloc buffer is fail!!", __func__);
    release(ctl);
    return nullptr;
  }
  int rc = init_ISC(&ctl->mspk_ptr, param_path, kMonitorPaths);
  if (rc != 0) {
    AMP_LOGE("%s rc = %d call init_ISC is fail! ", __func__, rc);
    release(ctl);  // init_ISC left no handle behind
    return nullptr;
  }
  return ctl;
}

extern "C" int deinit_smart_amp(SMART_AMP_CTL* ctl) {
  if (!ctl) {
    AMP_LOGE("%s error: ctl is NULL !", __func__);
    AMP_LOGE("%s error: is fail!", __func__);
    return -1;
  }
  isc_free(ctl->inBuf);
  isc_free(ctl->outBuf);
  isc_free(ctl->workBuf);
  // The result of close_ISC is kept and returned, but a failure does not stop the teardown: the
  // record is gone in either case and must not be used again.
  int rc = close_ISC(ctl->mspk_ptr);
  close_dump_files();
  memset(ctl, 0, sizeof(*ctl));
  isc_free(ctl);
  return rc;
}

extern "C" int select_smart_amp_config(SMART_AMP_CTL* ctl, int mode) {
  if (!ctl) {
    AMP_LOGE("%s  ArgIn Is NULL!", __func__);
    AMP_LOGE("%s is fail rc = %d!", __func__, -1);
    return -1;
  }
  // Selecting the current mode again does nothing: the parameters are not reloaded and the stored
  // voltage is not sent again.
  if (mode == ctl->CfgMode) {
    AMP_LOGI("%s  CfgMode and select mode is same CfgMode:%d mode:%d ", __func__, ctl->CfgMode, mode);
    return 0;
  }
  AMP_LOGI("%s set mode to %d ", __func__, mode);
  if (mode != 1 && mode != 2) {
    AMP_LOGE("%s mode Is error! mode:%d", __func__, mode);
    AMP_LOGE("%s is fail rc = %d!", __func__, -2);
    return -2;
  }
  int rc = config_para_ISC(ctl->mspk_ptr, mode == 1 ? "Handsfree" : "Headfree");
  if (rc != 0) {
    if (mode == 1) AMP_LOGE("%s call config_para_ISC (handsfree) is fail rc = %d!", __func__, rc);
    else AMP_LOGE("%s call config_para_ISC (headfree) is fail rc = %d!", __func__, rc);
    AMP_LOGE("%s is fail rc = %d!", __func__, rc);
    return rc;
  }
  // Recorded only once the configuration has succeeded, so a failed switch can be retried with the
  // same mode. An error from the voltage call below still leaves the new mode in place.
  ctl->CfgMode = mode;
  // Only smart_amp_set_battery_voltage_uv stores this value. Zero stands for no stored voltage,
  // and also results from an input under 1000 microvolts.
  if (ctl->setVoltageMv == 0) {
    AMP_LOGI("%s input_battery_voltage_ISC setVoltageMv = %d so don't set valtage to isc", __func__,
             ctl->setVoltageMv);
    return 0;
  }
  rc = input_battery_voltage_ISC(ctl->setVoltageMv);
  if (rc != 0) {
    AMP_LOGE("%s call input_battery_voltage_ISC is fail! rc = %d", __func__, rc);
    AMP_LOGE("%s is fail rc = %d!", __func__, rc);
  }
  return rc;
}

extern "C" int smart_amp_set_boost(SMART_AMP_CTL* ctl, unsigned int mode) {
  if (!ctl || mode >= 2) {
    AMP_LOGE("%s argin is error!", __func__);
    AMP_LOGE("%s goto error! rc = %d", __func__, -1);
    return -1;
  }
  // An unchanged mode returns before the mixer is touched, so it succeeds even without a mixer
  // control.
  if (static_cast<int32_t>(mode) == ctl->boostMode) return 0;
  // The control is looked up on first need and kept in the record. Without a mixer it stays null
  // and the call ends with -3, as it does when the name is not found.
  if (!ctl->boost_ctl && ctl->mixer) ctl->boost_ctl = mixer_get_ctl_by_name(ctl->mixer, "SmartAmp Boost");
  if (!ctl->boost_ctl) {
    AMP_LOGE("%s get mixer ctl is fail!", __func__);
    AMP_LOGE("%s goto error! rc = %d", __func__, -3);
    return -3;
  }
  // A card that refuses the value leaves the boost as it was; the next call
  // tries again.
  if (mixer_ctl_set_value(ctl->boost_ctl, 0, static_cast<int>(mode)) != 0) {
    AMP_LOGE("%s goto error! rc = %d", __func__, -3);
    return -3;
  }
  ctl->boostMode = static_cast<int32_t>(mode);
  return 0;
}

// Gives -1 when the file cannot be opened and -2 when it holds no usable number; the caller's
// value is written only on success.
extern "C" int smart_amp_get_battery_voltage(int* value, const char* path) {
  FILE* f = value && path ? fopen(platform::device_path(path), "r") : nullptr;
  if (!f) {
    AMP_LOGE("%s error: open file is fail!", __func__);
    return battery_file_error(-1);
  }
  // One byte more than is read, all zero, so the text stays terminated even when 128 bytes arrive.
  char text[129] = {};
  size_t n = fread(text, 1, 128, f);
  fclose(f);
  int parsed = 0;
  if (n == 0 || !parse_decimal(text, &parsed)) {
    AMP_LOGE("%s error: read file is fail!", __func__);
    return battery_file_error(-2);
  }
  *value = parsed;
  return 0;
}

extern "C" int smart_amp_set_battery_voltage(const char* kv_pairs) {
  AMP_LOGD("%s in", __func__);
  str_parms* parms = kv_pairs ? str_parms_create_str(kv_pairs) : nullptr;
  if (!parms) {
    AMP_LOGE("%s error: argin is NULL!", __func__);
    AMP_LOGE("%s error: rc = %d", __func__, -1);
    return -1;
  }
  char value[128];
  int rc = str_parms_get_str(parms, "battery_voltage", value, sizeof(value));
  // Pairs without a battery_voltage key return the negative lookup code and log no error. The
  // parsed pairs are destroyed on this path as on the one below.
  if (rc < 0) {
    AMP_LOGD("%s out", __func__);
    str_parms_destroy(parms);
    return rc;
  }
  long mv = strtol(value, nullptr, 10);
  str_parms_destroy(parms);
  // This overwrites the lookup's non-negative result, so a successful call returns 0 and not the
  // length of the text.
  rc = input_battery_voltage_ISC(static_cast<int32_t>(mv));
  if (rc != 0) {
    AMP_LOGE("%s call set_battery_voltage_ISC is fail! rc = %d", __func__, rc);
    AMP_LOGE("%s error: rc = %d", __func__, rc);
    return rc;
  }
  AMP_LOGD("%s battery_voltage = %ld", __func__, mv);
  AMP_LOGD("%s out", __func__);
  return 0;
}

extern "C" int smart_amp_set_battery_voltage_uv(SMART_AMP_CTL* ctl, int uv) {
  if (!ctl) {
    AMP_LOGE("%s error: rc = %d", __func__, -1);
    return -1;
  }
  // Division drops the fraction: 3850999 microvolts becomes 3850 millivolts.
  int32_t mv = uv / 1000;
  int rc = input_battery_voltage_ISC(mv);
  if (rc != 0) {
    AMP_LOGE("%s call smart_amp_direct_set_battery_voltage is fail! rc = %d", __func__, rc);
    AMP_LOGE("%s error: rc = %d", __func__, rc);
    return rc;
  }
  // Stored only after the algorithm has accepted it; select_smart_amp_config sends it again after
  // each change of mode.
  ctl->setVoltageMv = mv;
  return 0;
}

extern "C" int smart_amp_get_battery_delta(int* delta_mv) {
  if (!delta_mv) {
    AMP_LOGE("%s argin is NULL !", __func__);
    AMP_LOGE("%s is fail rc = %d!", __func__, -1);
    return -1;
  }
  // A local receives the reading so that the caller's variable keeps its value when the call
  // fails.
  int32_t delta = 0;
  int rc = get_delta_battery_voltage_mv_ISC(&delta);
  if (rc != 0) {
    AMP_LOGE("%s call:get_delta_battery_voltage_mv_ISC is fail! rc = %d!", __func__, rc);
    AMP_LOGE("%s is fail rc = %d!", __func__, rc);
    return rc;
  }
  AMP_LOGD("%s get delta:%d mv", __func__, delta);
  *delta_mv = delta;
  return 0;
}

extern "C" void smart_amp_dump(int fd, SMART_AMP_CTL* ctl) {
  if (!ctl) return;
  char lines[2][256];
  snprintf(lines[0], sizeof(lines[0]), "SmartAmp outBuffer:%p size:%d inBuffer:%p size:%d inBuffer:%p size:%d\n",
           ctl->workBuf, ctl->workSize, ctl->inBuf, ctl->useSize, ctl->outBuf, ctl->outSize);
  snprintf(lines[1], sizeof(lines[1]), "SmartAmp boostMode:%d Voltage:%d boost_ctl:%p mspk_ptr:0x%" PRIxPTR
           " CfgMode:0x%x\n", ctl->boostMode, ctl->setVoltageMv, static_cast<void*>(ctl->boost_ctl),
           reinterpret_cast<uintptr_t>(ctl->mspk_ptr), static_cast<unsigned>(ctl->CfgMode));
  for (const char* line : lines) {
    // Descriptor 0 and negative values select the Android log. That call bypasses amp_log, so
    // amp_log_level does not silence the dump.
    if (fd >= 1) write_whole(fd, line, strlen(line));
    else __android_log_print(ANDROID_LOG_INFO, "audio_hw_smart_amp", "%s\n", line);
  }
}
