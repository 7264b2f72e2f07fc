// In-process recording of trace markers ("B|pid|name", "E|pid"), for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Receives every marker while installed, besides the trace_marker file.
using TraceSink = void (*)(const char* marker, void* ctx);
void set_trace_sink(TraceSink sink, void* ctx);

// Collects markers for as long as it lives. One at a time.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> markers() const;
  void clear();

 private:
  static void sink(const char* marker, void* ctx);
  mutable std::mutex mutex_;
  std::vector<std::string> markers_;
};

}  // namespace platform
