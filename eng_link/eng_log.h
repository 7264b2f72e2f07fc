// The PC link daemon's log sink: every line of the daemon, from any thread,
// becomes one Android log entry of priority debug with the tag "TOLVD:".
#pragma once

#include <stdarg.h>

#include <atomic>

class CModuleMgr;

class EngLog {
 public:
  // Lines longer than this are cut before the thread prefix is added.
  static constexpr int kMaxMessage = 1023;
  static constexpr int kDefaultLevel = 4;

  // A line is logged at error when the level is above 0, warn above 1,
  // debug above 2 and info above 3.
  static void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  enum Kind { kError = 1, kWarn = 2, kDebug = 3, kInfo = 4 };
  static void vlog(Kind kind, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
  // Logs "<tag> <message>", the message first cut to kMaxMessage characters:
  // the lines of the configuration objects and the transfers.
  static void vlogTagged(Kind kind, const char* tag, const char* fmt, va_list ap)
      __attribute__((format(printf, 3, 0)));
  static bool enabled(Kind kind) { return s_level.load(std::memory_order_relaxed) >= kind; }

  static int level() { return s_level.load(std::memory_order_relaxed); }
  static void setLevel(int level) { s_level.store(level, std::memory_order_relaxed); }

  // The PC tool's log-level command, registered as a built-in AT handler.
  static void regCallBack(CModuleMgr* mgr);
  static int logLevelHandle(char* cmd, char* rsp);

 private:
  static std::atomic<int> s_level;
};
