/*
 * Passes a message to the Android log if amp_log_level admits its priority: errors above 0, info
 * above 2, others above 3.
 */
#include "smart_amp/src/control/amp_log.h"

#include <stdarg.h>
#include <stdint.h>

#include "smart_amp/include/smart_amp.h"

int32_t amp_log_level = 3;

namespace smart_amp {

void amp_log(int prio, const char* fmt, ...) {
  int32_t level = amp_log_level;
  bool on = prio == ANDROID_LOG_ERROR ? level > 0 : prio == ANDROID_LOG_INFO ? level > 2 : level > 3;
  if (!on) return;
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(prio, "audio_hw_smart_amp", fmt, ap);
  va_end(ap);
}

}  // namespace smart_amp
