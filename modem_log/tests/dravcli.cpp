// dravcli [-t MS] [-n LINES] [--hold S] 'LINE'
//
// A client of the modem log daemon's control socket: writes LINE and a line
// feed in one write and prints the reply lines. Exit status: 0 when LINES
// lines (default 1) arrived, 1 when it cannot connect, 2 on time-out
// (default 5000 ms), 3 when the daemon closed the connection first.
// --hold S connects and sends nothing for S seconds.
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

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int usage() {
  fprintf(stderr, "usage: dravcli [-t MS] [-n LINES] [--hold S] 'LINE'\n");
  return 64;
}

bool parse_uint(const char* text, long& value) {
  char* end = nullptr;
  errno = 0;
  value = strtol(text, &end, 10);
  return *text && !*end && !errno && value >= 0;
}

enum Exit { kDone = 0, kNoConnect = 1, kTimeout = 2, kClosed = 3 };

}  // namespace

int main(int argc, char** argv) {
  long timeout_ms = 5000, lines = 1, hold_s = -1;
  const char* line = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-t" || a == "-n" || a == "--hold") && i + 1 < argc) {
      long v;
      if (!parse_uint(argv[++i], v)) return usage();
      (a == "-t" ? timeout_ms : a == "-n" ? lines : hold_s) = v;
    } else if (!line) {
      line = argv[i];
    } else {
      return usage();
    }
  }
  if (!line && hold_s < 0) return usage();
  signal(SIGPIPE, SIG_IGN);

  int fd = socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (fd < 0) {
    fprintf(stderr, "dravcli: cannot connect: %s\n", strerror(errno));
    return kNoConnect;
  }

  int64_t deadline;
  if (hold_s >= 0) {
    deadline = now_ms() + hold_s * 1000;
    lines = 0;
  } else {
    std::string req = std::string(line) + "\n";
    ssize_t n = write(fd, req.data(), req.size());
    if (n != static_cast<ssize_t>(req.size())) {
      fprintf(stderr, "dravcli: write: %s\n", n < 0 ? strerror(errno) : "short");
      close(fd);
      return (n < 0 && (errno == EPIPE || errno == ECONNRESET)) ? kClosed : kNoConnect;
    }
    deadline = now_ms() + timeout_ms;
  }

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
      status = hold_s >= 0 ? kDone : kTimeout;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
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
    // Print whole lines as they come.
    size_t nl = got.rfind('\n');
    if (nl != std::string::npos) {
      fwrite(got.data(), 1, nl + 1, stdout);
      fflush(stdout);
      got.erase(0, nl + 1);
    }
  }
  if (!got.empty()) fwrite(got.data(), 1, got.size(), stdout);
  close(fd);
  if (status == kTimeout) fprintf(stderr, "dravcli: no reply within %ld ms\n", timeout_ms);
  if (status == kClosed) fprintf(stderr, "dravcli: the daemon closed the connection\n");
  return status;
}
