// In-process capture of Android log entries, for unit tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Receives every entry instead of the log file while installed.
using LogSink = void (*)(int prio, const char* tag, const char* msg, void* ctx);
void set_log_sink(LogSink sink, void* ctx);

struct LogEntry {
  int prio;
  std::string tag;
  std::string msg;
};

// Collects entries for as long as it lives. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> entries() const;
  // True when some entry's message contains the text.
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;
  void clear();

 private:
  static void sink(int prio, const char* tag, const char* msg, void* ctx);
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

}  // namespace platform
