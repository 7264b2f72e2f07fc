// dravcli [-t MS] [-n LINES] [--hold S] 'LINE'
//
// A client of the modem log daemon's control socket: writes LINE and a line
// feed in one write and prints the reply lines. A daemon that is still
// starting is waited for, within the same time-out. Exit status: 0 when
// LINES lines (default 1) arrived, 1 when it cannot connect, 2 on time-out
// (default 5000 ms), 3 when the daemon closed the connection first (after
// part of the reply, the line says how many of the lines came: "1 of 3 lines
// within 1000 ms"), 4 when the reply could not be written to standard output
// (its reader left, a full disk, a standard output closed; said with 2 and 3
// too), 64 for a usage error (one line on standard error says what, as it
// does for every failure). --hold S connects and sends nothing for S seconds.
#include <cutils/sockets.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/output_file.h"

namespace {

enum Exit { kDone = 0, kNoConnect = 1, kTimeout = 2, kClosed = 3, kLostOutput = 4, kUsage = 64 };

constexpr char kUsageText[] = "usage: dravcli [-t MS] [-n LINES] [--hold S] 'LINE'\n";

// The longest wait, in milliseconds or seconds, and the most lines a
// request waits for: a day, and far more than any reply holds.
constexpr long kMaxTimeoutMs = 86400000;
constexpr long kMaxHoldS = 86400;
constexpr long kMaxLines = 1000000;

struct Options {
  long timeout_ms = 5000, lines = 1, hold_s = -1;
  std::string line;
};

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The options into o; a usage status after its line, or kDone. --hold 0
// connects and leaves at once.
int parse(int argc, char** argv, Options& o) {
  platform::CommandLine cl;
  cl.number<long>("-t", 1, kMaxTimeoutMs, &o.timeout_ms)
      .number<long>("-n", 1, kMaxLines, &o.lines)
      .number<long>("--hold", 0, kMaxHoldS, &o.hold_s);
  // No request of the protocol begins with a dash: such a word is an option.
  if (cl.parse(argc, argv) != 0) return kUsage;
  const std::vector<std::string>& lines = cl.positional();
  if (lines.size() > 1) {
    return platform::tool_failure(kUsage, "one request line only; " + platform::quoted(lines[1]) + " is a second");
  }
  if (lines.empty() && o.hold_s < 0) return platform::tool_failure(kUsage, "no request line");
  if (!lines.empty()) o.line = lines[0];
  return kDone;
}

// Connects, waiting while nothing serves the socket yet; -1 at the deadline.
int connect_by(int64_t deadline) {
  for (;;) {
    int fd = socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    if (fd >= 0 || errno != ECONNREFUSED || now_ms() >= deadline) return fd;
    usleep(20000);
  }
}

// Prints the reply lines as they come until `lines` arrived (0: until the
// deadline); the exit status, and in *complete the whole lines that came.
int receive(int fd, long lines, int64_t deadline, bool holding, long* complete_out) {
  std::string got;
  long& complete = *complete_out;
  complete = 0;
  int status = kTimeout;
  for (;;) {
    if (lines > 0 && complete >= lines) {
      status = kDone;
      break;
    }
    int64_t left = deadline - now_ms();
    if (left <= 0) {
      status = holding ? kDone : kTimeout;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r <= 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      status = kClosed;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      got += buf[i];
      if (buf[i] == '\n') ++complete;
    }
    size_t nl = got.rfind('\n');
    if (nl != std::string::npos) {
      fwrite(got.data(), 1, nl + 1, stdout);
      fflush(stdout);
      got.erase(0, nl + 1);
    }
  }
  if (!got.empty()) fwrite(got.data(), 1, got.size(), stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("dravcli");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsageText, &status)) {
    return status == kDone ? platform::finish_stdout("dravcli", kDone, kLostOutput) : kUsage;
  }
  Options o;
  if (int parsed = parse(argc, argv, o)) return parsed;
  signal(SIGPIPE, SIG_IGN);

  int fd = connect_by(now_ms() + o.timeout_ms);
  if (fd < 0) {
    const char* prefix = getenv("DEVICE_SOCKET_PREFIX");
    return platform::tool_failure(kNoConnect, std::string("cannot connect to ") + (prefix ? prefix : "") +
                                                  "dravmodem: " + strerror(errno));
  }
  int64_t deadline;
  long lines = o.lines;
  if (o.hold_s >= 0) {
    deadline = now_ms() + o.hold_s * 1000;
    lines = 0;
  } else {
    std::string req = o.line + "\n";
    ssize_t n = write(fd, req.data(), req.size());
    if (n != static_cast<ssize_t>(req.size())) {
      const int e = n < 0 ? errno : 0;
      close(fd);
      return platform::tool_failure(e == EPIPE || e == ECONNRESET ? kClosed : kNoConnect,
                                    std::string("cannot send the request: ") + (e ? strerror(e) : "short write"));
    }
    deadline = now_ms() + o.timeout_ms;
  }
  long got = 0;
  status = receive(fd, lines, deadline, o.hold_s >= 0, &got);
  close(fd);
  // Part of a reply is said as such: a script that asked for three lines
  // and got one learns how far it came.
  const std::string part = std::to_string(got) + " of " + std::to_string(lines) + " lines";
  if (status == kTimeout) {
    platform::tool_failure(status, (got ? part : std::string("no reply")) + " within " +
                                       std::to_string(o.timeout_ms) + " ms");
  } else if (status == kClosed) {
    platform::tool_failure(status, "the daemon closed the connection" + (got ? " after " + part : std::string()));
  }
  // A reply that never reached the reader is no reply to a script: a status
  // of its own, since 1 would say that the daemon was not there. A line lost
  // on the way to a time-out or a closed connection is said too, beside the
  // status that tells those.
  return platform::finish_stdout("dravcli", status, kLostOutput);
}
