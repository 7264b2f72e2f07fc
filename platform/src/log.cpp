#include <android/log.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "platform/log_capture.h"
#include "platform/log_output.h"

namespace {

std::mutex g_mutex;
platform::LogSink g_sink = nullptr;  // guarded by g_mutex
void* g_sink_ctx = nullptr;          // guarded by g_mutex
// The DEVICE_LOG file the output writes (empty for standard error), and the
// last one said to be unusable.
std::string g_path;  // guarded by g_mutex
std::string g_told;  // guarded by g_mutex

// Where the entries go: made at the first entry, whenever that comes, and
// never destroyed, as an entry may be logged while the process exits.
platform::LogOutput& output() {
  static platform::LogOutput* const out = new platform::LogOutput;
  return *out;
}

char priority_letter(int prio) {
  static const char letters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

// Points the output at the file DEVICE_LOG names, read on every entry so
// that a test can move the log between cases; called with g_mutex held. A
// file that cannot be opened leaves the entries on standard error, said
// once, and its open is tried again at the next entry.
void follow_setting() {
  const char* setting = getenv("DEVICE_LOG");
  const std::string path = setting ? setting : "";
  if (path == g_path) return;
  if (!path.empty() && output().open(path, "DEVICE_LOG " + path) == 0) {
    g_path = path;
    return;
  }
  const int error = errno;
  output().use_standard_error();
  g_path.clear();
  if (path.empty() || g_told == path) return;
  g_told = path;
  platform::write_standard_error(std::string(program_invocation_short_name) + ": DEVICE_LOG " + path +
                                 ": cannot open: " + strerror(error) + "; logging to standard error\n");
}

}  // namespace

namespace platform {

void set_log_sink(LogSink sink, void* ctx) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = sink;
  g_sink_ctx = ctx;
}

}  // namespace platform

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (!tag) tag = "";
  if (!text) text = "";
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink) {
    g_sink(prio, tag, text, g_sink_ctx);
    return 1;
  }
  // One line per entry: trailing line ends are dropped, inner ones become spaces.
  std::string line;
  line.reserve(strlen(tag) + strlen(text) + 4);
  line += priority_letter(prio);
  line += ' ';
  line += tag;
  line += ' ';
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  for (size_t i = 0; i < len; ++i) line += (text[i] == '\n') ? ' ' : text[i];
  line += '\n';
  follow_setting();
  // One write per entry keeps lines whole among threads and processes.
  return output().write(line) ? static_cast<int>(line.size()) : -1;
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char buf[4096];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  return __android_log_write(prio, tag, buf);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return r;
}

extern "C" void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
  char buf[4096];
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
  } else {
    snprintf(buf, sizeof(buf), "Assertion failed: %s", cond ? cond : "");
  }
  __android_log_write(ANDROID_LOG_FATAL, tag, buf);
  // Standard error as well, so a death test or a server's captured output
  // shows the reason even when the log goes to a file.
  platform::write_standard_error(std::string(tag ? tag : "") + ": " + buf + "\n");
  abort();
}

namespace platform {

LogCapture::LogCapture() { set_log_sink(&LogCapture::sink, this); }

LogCapture::~LogCapture() { set_log_sink(nullptr, nullptr); }

void LogCapture::sink(int prio, const char* tag, const char* msg, void* ctx) {
  auto* self = static_cast<LogCapture*>(ctx);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->entries_.push_back({prio, tag, msg});
}

std::vector<LogEntry> LogCapture::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

size_t LogCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& e : entries_) n += e.msg.find(text) != std::string::npos;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace platform
