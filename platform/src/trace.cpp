#include <cutils/properties.h>
#include <cutils/trace.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "platform/device_root.h"

atomic_bool atrace_is_ready(false);
uint64_t atrace_enabled_tags = 0;

namespace {

std::mutex g_setup_mutex;

void write_marker(const char* text, int len) {
  // Opened per marker so that a test can lay out the file between cases.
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
  int n = snprintf(buf, sizeof(buf), "B|%d|%s\n", getpid(), name ? name : "");
  if (n > 0) write_marker(buf, n < static_cast<int>(sizeof(buf)) ? n : static_cast<int>(sizeof(buf)) - 1);
}

extern "C" void atrace_end_body(void) {
  char buf[32];
  int n = snprintf(buf, sizeof(buf), "E|%d\n", getpid());
  if (n > 0) write_marker(buf, n);
}
