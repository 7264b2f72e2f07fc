// dravcli [-t MS] [-n LINES] [--hold S] 'LINE'
//
// A client of the modem log daemon's control socket: writes LINE and a line
// feed in one write and prints the reply lines. A daemon that is still
// starting is waited for, within the same time-out. Exit status: 0 when
// LINES lines (default 1) arrived, 1 when it cannot connect, 2 on time-out
// (default 5000 ms), 3 when the daemon closed the connection first, 64 for
// a usage error. --hold S connects and sends nothing for S seconds.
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

namespace {

enum Exit { kDone = 0, kNoConnect = 1, kTimeout = 2, kClosed = 3, kUsage = 64 };

constexpr char kUsageText[] = "usage: dravcli [-t MS] [-n LINES] [--hold S] 'LINE'\n";

struct Options {
  long timeout_ms = 5000, lines = 1, hold_s = -1;
  const char* line = nullptr;
};

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int usage_error(const std::string& why) {
  fprintf(stderr, "dravcli: %s\n", why.c_str());
  return kUsage;
}

bool parse_uint(const char* text, long& value) {
  char* end = nullptr;
  errno = 0;
  value = strtol(text, &end, 10);
  return *text && !*end && !errno && value >= 0;
}

// The options into o; a usage status, or kDone.
int parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-t" || a == "-n" || a == "--hold") {
      if (i + 1 == argc) return usage_error(a + " needs a number");
      long v;
      if (!parse_uint(argv[++i], v)) return usage_error(a + ": \"" + argv[i] + "\" is not a whole number");
      (a == "-t" ? o.timeout_ms : a == "-n" ? o.lines : o.hold_s) = v;
    } else if (a.size() > 1 && a[0] == '-') {
      // No request of the protocol begins with a dash.
      return usage_error("unknown option " + a);
    } else if (!o.line) {
      o.line = argv[i];
    } else {
      return usage_error("one request line only; \"" + a + "\" is a second");
    }
  }
  if (!o.line && o.hold_s < 0) return usage_error("no request line");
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
// deadline); the exit status.
int receive(int fd, long lines, int64_t deadline, bool holding) {
  std::string got;
  long complete = 0;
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
  if (argc == 1 || (argc == 2 && !strcmp(argv[1], "--help"))) {
    fputs(kUsageText, argc == 1 ? stderr : stdout);
    return argc == 1 ? kUsage : kDone;
  }
  Options o;
  if (int status = parse(argc, argv, o)) return status;
  signal(SIGPIPE, SIG_IGN);

  int fd = connect_by(now_ms() + o.timeout_ms);
  if (fd < 0) {
    fprintf(stderr, "dravcli: cannot connect to %sdravmodem: %s\n", getenv("DEVICE_SOCKET_PREFIX") ?: "",
            strerror(errno));
    return kNoConnect;
  }
  int64_t deadline;
  long lines = o.lines;
  if (o.hold_s >= 0) {
    deadline = now_ms() + o.hold_s * 1000;
    lines = 0;
  } else {
    std::string req = std::string(o.line) + "\n";
    ssize_t n = write(fd, req.data(), req.size());
    if (n != static_cast<ssize_t>(req.size())) {
      fprintf(stderr, "dravcli: cannot send the request: %s\n", n < 0 ? strerror(errno) : "short write");
      close(fd);
      return (n < 0 && (errno == EPIPE || errno == ECONNRESET)) ? kClosed : kNoConnect;
    }
    deadline = now_ms() + o.timeout_ms;
  }
  int status = receive(fd, lines, deadline, o.hold_s >= 0);
  close(fd);
  if (status == kTimeout) fprintf(stderr, "dravcli: no reply within %ld ms\n", o.timeout_ms);
  if (status == kClosed) fprintf(stderr, "dravcli: the daemon closed the connection\n");
  return status;
}
