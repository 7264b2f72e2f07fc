/*
 * Drops messages above the current level, formats the rest with the calling thread's id and hands
 * them to the Android log. The level functions generated at the end only collect their arguments
 * for vlog. vlogTagged goes through those functions, so a tagged line passes the level test twice.
 */
#include "eng_link/eng_log.h"

#include <android/log.h>
#include <stdio.h>

#include <tolvd_adapt.h>

std::atomic<int> EngLog::s_level{EngLog::kDefaultLevel};

void EngLog::vlog(Kind kind, const char* fmt, va_list ap) {
  if (!enabled(kind)) return;
  // Each call builds its line on its own stack, so lines of different threads never mix.
  char msg[kMaxMessage + 1];
  vsnprintf(msg, sizeof(msg), fmt, ap);
  char line[kMaxMessage + 64];
  snprintf(line, sizeof(line), kind == kInfo ? " [tid:%d]%s\r\n" : "[tid:%d]%s\r\n", sys_gettid(), msg);
  __android_log_write(ANDROID_LOG_DEBUG, "TOLVD:", line);
}

void EngLog::vlogTagged(Kind kind, const char* tag, const char* fmt, va_list ap) {
  if (!enabled(kind)) return;
  char msg[kMaxMessage + 1];
  // The message is cut to 1023 characters here; with the tag in front, a full one is cut again in
  // vlog.
  vsnprintf(msg, sizeof(msg), fmt, ap);
  switch (kind) {
    case kError: error("%s %s", tag, msg); break;
    case kWarn: warn("%s %s", tag, msg); break;
    case kDebug: debug("%s %s", tag, msg); break;
    case kInfo: info("%s %s", tag, msg); break;
  }
}

#define ENG_LOG_LEVEL(name, kind)        \
  void EngLog::name(const char* fmt, ...) { \
    va_list ap;                          \
    va_start(ap, fmt);                   \
    vlog(kind, fmt, ap);                 \
    va_end(ap);                          \
  }

ENG_LOG_LEVEL(error, kError)
ENG_LOG_LEVEL(warn, kWarn)
ENG_LOG_LEVEL(debug, kDebug)
ENG_LOG_LEVEL(info, kInfo)
