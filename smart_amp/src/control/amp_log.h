// The control layer's log: tag "audio_hw_smart_amp", gated by amp_log_level
// at every message. Each message passes the function's name as its first
// argument.
#pragma once

#include <android/log.h>

namespace smart_amp {

void amp_log(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace smart_amp

#define AMP_LOGE(...) ::smart_amp::amp_log(ANDROID_LOG_ERROR, __VA_ARGS__)
#define AMP_LOGI(...) ::smart_amp::amp_log(ANDROID_LOG_INFO, __VA_ARGS__)
#define AMP_LOGD(...) ::smart_amp::amp_log(ANDROID_LOG_DEBUG, __VA_ARGS__)
