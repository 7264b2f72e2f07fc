#include <android/log.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/log_capture.h"

namespace {

std::mutex g_mutex;
platform::LogSink g_sink = nullptr;
void* g_sink_ctx = nullptr;
std::string g_path;  // the DEVICE_LOG file currently open
int g_fd = -1;
std::string g_told;  // the DEVICE_LOG file last said to be unusable
// The DEVICE_LOG FIFO whose reader left: its entries are dropped until a
// reader opens it again, and the first such FIFO said so.
std::string g_reader_left;
std::string g_told_left;

char priority_letter(int prio) {
  static const char letters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

// Opens the file DEVICE_LOG names, or says once on standard error why the
// entries go there instead; called with g_mutex held. A FIFO with no reader
// must not hold the program before it serves: it is opened without waiting
// (which fails with ENXIO), and once open it is written as any file is.
int open_log(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0 && g_told != path && g_reader_left != path) {
    // The open is tried again at each entry (a reader may come), but told once.
    g_told = path;
    const std::string line = std::string(program_invocation_short_name) + ": DEVICE_LOG " + path +
                             ": cannot open: " + strerror(errno) + "; logging to standard error\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
  return fd;
}

// Returns the descriptor entries go to, or -1 while they are dropped; called
// with g_mutex held. The setting is read on every entry so that a test can
// move the log between cases.
int log_fd() {
  const char* path = getenv("DEVICE_LOG");
  if (!path || !*path) return STDERR_FILENO;
  if (g_fd < 0 || g_path != path) {
    if (g_fd >= 0) ::close(g_fd);
    g_fd = open_log(path);
    g_path = path;
  }
  if (g_fd >= 0) {
    g_reader_left.clear();  // a reader came back
    return g_fd;
  }
  return g_reader_left == path ? -1 : STDERR_FILENO;
}

// The reader of the log's FIFO closed it (the write met EPIPE; a server
// ignores SIGPIPE): the entries are dropped, rather than sent where the
// FIFO's reader never looks, until a reader opens it again. Said once on
// standard error; called with g_mutex held.
void reader_left() {
  ::close(g_fd);
  g_fd = -1;
  g_reader_left = g_path;
  if (g_told_left == g_path) return;
  g_told_left = g_path;
  const std::string line = std::string(program_invocation_short_name) + ": DEVICE_LOG " + g_path +
                           ": its reader left; log lines are dropped\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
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
  // One write per entry keeps lines whole among threads and processes.
  const int fd = log_fd();
  if (fd < 0) return -1;
  const ssize_t n = ::write(fd, line.data(), line.size());
  if (n < 0 && errno == EPIPE && fd == g_fd) reader_left();
  return n < 0 ? -1 : static_cast<int>(n);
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
  std::string line = std::string(tag ? tag : "") + ": " + buf + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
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
