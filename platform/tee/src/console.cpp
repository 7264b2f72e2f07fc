/*
 * Sends console text to the installed sink, or to standard error when there is none. Formatted
 * text is built in a stack buffer and then takes the same path as raw bytes. One mutex guards the
 * sink with its context.
 */
#include <tee/console.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>

#include <tee/reset.h>

namespace teeos {

namespace {

std::mutex g_mutex;
ConsoleSink g_sink = nullptr;
void* g_ctx = nullptr;

void reset_console() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = nullptr;
  g_ctx = nullptr;
}

[[maybe_unused]] const bool g_registered = register_reset(&reset_console);

}  // namespace

void console_write(const char* data, size_t len) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink) {
    // Runs with the mutex held, so a sink must not write to the console or replace itself: the
    // mutex is not recursive.
    g_sink(data, len, g_ctx);
    return;
  }
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void console_printf(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the untruncated length: a 2000-character result is written as the 1023
  // characters that fit.
  size_t len = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1;
  console_write(buf, len);
}

void set_console_sink(ConsoleSink sink, void* ctx) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = sink;
  g_ctx = ctx;
}

}  // namespace teeos
