// dravmodem on a simulated phone whose DEVICE_LOG cannot take its lines: a
// FIFO that a reader opened and never reads (a paused pager, `sleep 900 <
// FIFO`), or a full disk. The log must cost lines, never the daemon's
// answers or its intake.
#include <cutils/sockets.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "modem_log/tests/phone_fixture.h"
#include "platform/testing/scoped_env.h"

namespace {

using testing_support::read_file;

struct LostLog {
  const char* name;
  bool fifo;  // else the full device
  const char* why;
};

// Named in the test's listing by its name.
void PrintTo(const LostLog& log, std::ostream* out) { *out << log.name; }

class DravmodemLostLog : public PhoneTest, public ::testing::WithParamInterface<LostLog> {
 protected:
  void SetUp() override {
    setup_root();
    if (GetParam().fifo) {
      ASSERT_EQ(mkfifo(log_path().c_str(), 0600), 0);
      reader_ = open(log_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader_, 0);
    }
    env()["DEVICE_LOG"] = log_path();
    start_sim();
    start_daemon();
  }
  void TearDown() override {
    PhoneTest::TearDown();
    if (reader_ >= 0) close(reader_);
  }

  std::string log_path() const { return GetParam().fifo ? root_ / "log.fifo" : "/dev/full"; }

  int reader_ = -1;
};

// Reads from fd until count more lines came, each waited for at most
// testing_support::kPatience; the lines read.
int read_lines(int fd, int count, std::string* text) {
  int lines = 0;
  char buf[4096];
  while (lines < count) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(testing_support::kPatience.count())) != 1) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  return lines;
}

// 10,000 requests that the daemon does not know, each of which it logs (a
// pipe holds about 900 of those lines), all answered on one connection;
// then a client's request and a GNSS log that reaches its file. The loss is
// said once on the daemon's standard error.
TEST_P(DravmodemLostLog, AnswersAndTakesInLogsAfterTenThousandLogLines) {
  constexpr int kRequests = 10000;
  constexpr int kRound = 100;  // requests sent before their replies are read
  testing_support::ScopedEnv prefix("DEVICE_SOCKET_PREFIX", env()["DEVICE_SOCKET_PREFIX"]);
  const int fd = socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  std::string round;
  for (int i = 0; i < kRound; ++i) round += "NO_SUCH_REQUEST\n";
  int answered = 0;
  std::string replies;
  while (answered < kRequests) {
    if (send(fd, round.data(), round.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(round.size())) break;
    const int lines = read_lines(fd, kRound, &replies);
    answered += lines;
    if (lines < kRound) break;
  }
  close(fd);
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(replies.find_first_not_of("ERROR 1\n"), std::string::npos);
  EXPECT_EQ(request("GET_STORAGE_CHOICE").out, "OK INTERNAL\n");

  const std::string gnss = random_bytes(8192, 1);
  write_fifo("/dev/gnss_log", gnss);
  EXPECT_TRUE(testing_support::wait_until([&] {
    const std::string file = newest(kGnssDir, "gps_");
    return !file.empty() && read_file(file) == gnss;
  }));
  EXPECT_EQ(read_file(root_ / "stderr"), "dravmodem: DEVICE_LOG " + log_path() + ": " + GetParam().why + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Logs, DravmodemLostLog,
    ::testing::Values(
        LostLog{"FifoNeverRead", true, "its reader does not keep up; log lines it cannot take are dropped"},
        LostLog{"FullDisk", false, "cannot write the log: No space left on device; log lines are dropped"}),
    [](const ::testing::TestParamInfo<LostLog>& info) { return std::string(info.param.name); });

}  // namespace
