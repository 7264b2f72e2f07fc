// dravmodem with its standard error (its Android log) on a terminal that
// nobody reads (a `script` that was stopped): the two lines it logs for each
// client fill the terminal, and it still answers every request; the lines
// the terminal could not take are dropped, and that is said once.
#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "modem_log/tests/phone_fixture.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/unread_terminal.h"

namespace {

using testing_support::wait_until;

class DravmodemOnATerminal : public PhoneTest {
 protected:
  void SetUp() override {
    if (!terminal_.ok()) GTEST_SKIP() << "this host gives no pseudo-terminal";
    setup_root();
    env_["DEVICE_LOG"] = "";  // standard error
    start_sim();
    prefix_.reset(new testing_support::ScopedEnv("DEVICE_SOCKET_PREFIX", env_["DEVICE_SOCKET_PREFIX"]));
    ASSERT_TRUE(daemon_.start({DRAVMODEM_PATH}, env_, "", terminal_.path()));
    ASSERT_TRUE(wait_until([&] { return connected() >= 0 || !daemon_.running(); }));
  }

  // A connection to the daemon's control socket, as its clients make one;
  // -1 when there is none.
  int connected() {
    if (fd_ >= 0) close(fd_);
    fd_ = socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    return fd_;
  }

  // One request on a connection of its own, as dravcli sends it: its reply
  // line, or what came of it when none came in time.
  std::string request(const std::string& line) {
    if (connected() < 0) return "no connection";
    const std::string text = line + "\n";
    if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "not sent";
    std::string reply;
    const auto by = std::chrono::steady_clock::now() + testing_support::kPatience;
    while (reply.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
      pollfd p = {fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return reply + " (no reply in time)";
      char buf[256];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return reply + " (closed)";
      reply.append(buf, static_cast<size_t>(n));
    }
    close(fd_);
    fd_ = -1;
    return reply;
  }

  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    PhoneTest::TearDown();
  }

  testing_support::UnreadTerminal terminal_;
  std::unique_ptr<testing_support::ScopedEnv> prefix_;
  int fd_ = -1;
};

TEST_F(DravmodemOnATerminal, AnswersEveryRequestOfABurstWhileItsTerminalIsNotRead) {
  constexpr int kRequests = 3000;
  for (int i = 0; i < kRequests; ++i) {
    const std::string reply = request("GET_LOG_STATE GNSS");
    if (reply != "OK ON\n") {
      ADD_FAILURE() << "request " << i + 1 << " of " << kRequests << ": " << reply;
      break;
    }
  }
  // Read at last, the terminal gets the next client's lines, after the one
  // that says the loss.
  const std::string before = terminal_.drain();
  EXPECT_EQ(request("GET_LOG_STATE WCN"), "OK ON\n");
  std::string after;
  EXPECT_TRUE(terminal_.hear("client disconnected", &after)) << after;
  const std::string loss = "dravmodem: standard error: its reader does not keep up; lines it cannot take are dropped\n";
  EXPECT_EQ(testing_support::occurrences(before + after, loss), 1u);
  EXPECT_TRUE(daemon_.running());
}

}  // namespace
