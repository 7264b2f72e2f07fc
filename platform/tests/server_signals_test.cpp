// The stop request of a server: the first SIGTERM or SIGINT only asks (its
// descriptor becomes readable), a second one ends the process by its own
// default action. Each case runs in a child process of its own, since the
// handlers are the whole process's.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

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

}  // namespace
