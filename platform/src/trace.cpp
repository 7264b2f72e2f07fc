/*
 * Formats begin and end markers for trace sections and hands each one to an in-process sink, then
 * to the trace_marker file under the device root when a root is set. The enabled tags come from a
 * property, are read on first use and stay cached until atrace_update_tags runs again. The begin
 * and end functions do not look at the tags themselves. TraceCapture installs itself as the sink
 * while it lives and collects the markers in a list.
 */
#include <cutils/properties.h>
#include <cutils/trace.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include <sys/syscall.h>

#include "platform/device_root.h"
#include "platform/trace_capture.h"

atomic_bool atrace_is_ready(false);
atomic_uint_least64_t atrace_enabled_tags(0);

namespace {

std::mutex g_setup_mutex;
std::mutex g_sink_mutex;
platform::TraceSink g_sink = nullptr;  // guarded by g_sink_mutex
void* g_sink_ctx = nullptr;            // guarded by g_sink_mutex

void to_sink(const char* marker) {
  // Held across the call, so once set_trace_sink returns, the old sink is no longer running and
  // its context may go. A sink must therefore not emit markers or change the sink itself, as the
  // mutex is not recursive.
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink) g_sink(marker, g_sink_ctx);
}

void write_marker(const char* marker) {
  to_sink(marker);
  if (platform::device_root().empty()) return;
  char text[1100];
  int len = snprintf(text, sizeof(text), "%ld %s\n", static_cast<long>(syscall(SYS_gettid)), marker);
  if (len <= 0) return;
  // snprintf returns the length it wanted, not what it stored, so a cut text is written only up to
  // the buffer's last character.
  if (len >= static_cast<int>(sizeof(text))) len = sizeof(text) - 1;
  // Opened per marker so that a test can lay out the file between cases;
  // never created.
  int fd = ::open(platform::device_path("/sys/kernel/tracing/trace_marker"),
                  O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text, static_cast<size_t>(len));
  (void)ignored;
  ::close(fd);
}

}  // namespace

extern "C" void atrace_update_tags(void) {
  char value[PROPERTY_VALUE_MAX];
  property_get("debug.atrace.tags.enableflags", value, "0");
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  // Base 0 takes hexadecimal as well as decimal: "0x10" gives 16. The tags are stored before the
  // ready flag, so a thread that sees the flag set also sees loaded tags.
  atrace_enabled_tags = strtoull(value, nullptr, 0);
  atrace_is_ready = true;
}

extern "C" void atrace_setup(void) {
  if (atrace_is_ready) return;
  atrace_update_tags();
}

extern "C" uint64_t atrace_get_enabled_tags(void) {
  atrace_setup();
  return atrace_enabled_tags;
}

extern "C" void atrace_begin_body(const char* name) {
  char buf[1024];
  snprintf(buf, sizeof(buf), "B|%d|%s", getpid(), name ? name : "");
  write_marker(buf);
}

extern "C" void atrace_end_body(void) {
  char buf[32];
  snprintf(buf, sizeof(buf), "E|%d", getpid());
  write_marker(buf);
}

namespace platform {

void set_trace_sink(TraceSink sink, void* ctx) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
  g_sink_ctx = ctx;
}

TraceCapture::TraceCapture() { set_trace_sink(&TraceCapture::sink, this); }

TraceCapture::~TraceCapture() { set_trace_sink(nullptr, nullptr); }

void TraceCapture::sink(const char* marker, void* ctx) {
  auto* self = static_cast<TraceCapture*>(ctx);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->markers_.push_back(marker);
}

std::vector<std::string> TraceCapture::markers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return markers_;
}

void TraceCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  markers_.clear();
}

}  // namespace platform
