#include "platform/server_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

// Written by the handler, which may run on any thread: a lock-free atomic
// and a write() are all it may use.
std::atomic<bool> g_requested{false};
std::atomic<int> g_notice_fd{-1};
int g_watch_fd = -1;

void on_stop_signal(int sig) {
  if (g_requested.exchange(true)) {
    // The second one: the default action, once this handler returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const int fd = g_notice_fd.load();
  // One byte, never read: the pipe cannot fill and the write cannot wait.
  if (fd >= 0 && ::write(fd, "", 1) < 0) {
    // Nothing a handler could do about it; the flag is set.
  }
  errno = saved;
}

}  // namespace

int watch_stop_signals() {
  if (g_watch_fd >= 0) return g_watch_fd;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_watch_fd = fds[0];
  g_notice_fd.store(fds[1]);
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // Each handler keeps the other signal out while it runs, so the two never
  // interleave their look at the flag.
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return g_watch_fd;
}

bool stop_requested() { return g_requested.load(); }

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopSignalsBlocked::StopSignalsBlocked() {
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, &saved_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void take_stop_signals() {
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

}  // namespace platform
