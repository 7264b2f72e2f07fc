// The encoder's logger: the Android log with the tag "VSP", gated by
// TULK_DEBUG, which is read at every message so that it can change while the
// encoder runs.
#include <android/log.h>
#include <stdarg.h>
#include <stdlib.h>

#include "mpeg4_encoder/src/osal_log.h"

namespace {

constexpr int kDefaultMaxLevel = MP4ENC_LOG_DEBUG;

// The highest level written. A value that is not a number reads as 0.
long max_level() {
  const char* value = getenv("TULK_DEBUG");
  if (!value) return kDefaultMaxLevel;
  return strtol(value, nullptr, 10);
}

int priority_of(int32_t level) {
  switch (level) {
    case MP4ENC_LOG_ERROR: return ANDROID_LOG_ERROR;
    case MP4ENC_LOG_WARN: return ANDROID_LOG_WARN;
    case MP4ENC_LOG_INFO: return ANDROID_LOG_INFO;
    default: return level < MP4ENC_LOG_ERROR ? ANDROID_LOG_ERROR : ANDROID_LOG_DEBUG;
  }
}

}  // namespace

extern "C" void OSAL_Log(int32_t level, const char* format, ...) {
  if (level > max_level()) return;
  va_list ap;
  va_start(ap, format);
  __android_log_vprint(priority_of(level), "VSP", format, ap);
  va_end(ap);
}
