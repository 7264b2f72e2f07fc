// The stop request of a server: the first SIGTERM or SIGINT only asks (its
// descriptor becomes readable), a second one ends the process by its own
// default action. Each case runs in a child process of its own, since the
// handlers are the whole process's.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/server_signals.h"
#include "platform/testing/test_support.h"

namespace {

// Exit statuses of the child that name the step that went wrong.
enum ChildFailure { kNoDescriptor = 10, kNotReadable, kNotRequested, kSurvivedTheSecond, kReadableEarly };

TEST(ServerSignals, TheFirstSignalAsksTheSecondEnds) {
  struct Case {
    int first, second;
  } cases[] = {{SIGTERM, SIGTERM}, {SIGTERM, SIGINT}, {SIGINT, SIGTERM}};
  for (const Case& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = platform::watch_stop_signals();
      if (fd < 0 || platform::watch_stop_signals() != fd) _exit(kNoDescriptor);
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 0 || platform::stop_requested()) _exit(kReadableEarly);
      // raise() returns once the handler has run.
      raise(c.first);
      if (poll(&p, 1, 0) != 1) _exit(kNotReadable);
      if (!platform::stop_requested()) _exit(kNotRequested);
      raise(c.second);
      _exit(kSurvivedTheSecond);
    }
    // Ended by the second signal: 128 + its number.
    EXPECT_EQ(testing_support::wait_child(pid), 128 + c.second) << "signals " << c.first << " then " << c.second;
  }
}

// Whether each stop signal is blocked on the calling thread: "TERM INT" as
// 0s and 1s.
std::string stopSignalsBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return std::to_string(sigismember(&mask, SIGTERM)) + " " + std::to_string(sigismember(&mask, SIGINT));
}

// A serving thread leaves the stop signals to other threads from its start,
// and its starter's mask is as it was, whatever that was: a starter left
// blocking them (a server's main) would never take its own stop.
TEST(ServerSignals, AServingThreadBlocksTheStopSignalsAndItsStarterKeepsItsMask) {
  struct Case {
    const char* starter;
    int blocked;  // 0 for none
  } cases[] = {{"blocking none", 0}, {"blocking SIGINT", SIGINT}, {"blocking SIGTERM", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starter);
    sigset_t own, saved;
    sigemptyset(&own);
    if (c.blocked) sigaddset(&own, c.blocked);
    pthread_sigmask(SIG_SETMASK, &own, &saved);
    const std::string before = stopSignalsBlocked();
    std::string served;
    platform::serving_thread([&] { served = stopSignalsBlocked(); }).join();
    const std::string after = stopSignalsBlocked();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_EQ(served, "1 1");
    EXPECT_EQ(after, before);
  }
}

}  // namespace
