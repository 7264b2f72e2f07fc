// phone_sim's platform daemons: several clients on the prefixed sockets,
// what they send is recorded, texts and time records go to every client,
// a record can come in pieces, and clients can be dropped.
#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::wait_until;

// Runs the simulator as a separate process and checks it from outside, with ctl commands on one
// side and socket clients on the other. SetUp starts it and waits for the ready line in its log,
// so no test talks to a socket that isn't up yet. A test then connects clients, runs a ctl command
// and compares its exit status and what each client reads. The process id in the prefix keeps test
// processes running side by side off each other's sockets, and ctl gets the same environment so
// that it reaches this simulator.
class SimPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = "simpeers" + std::to_string(getpid()) + "_";
    env_ = {{"DEVICE_ROOT", root_.path()}, {"DEVICE_SOCKET_PREFIX", prefix_}};
    testing_support::make_dirs(root_ / "dev");  // for the default pty
    ASSERT_TRUE(sim_.start({PHONE_SIM_PATH, "run"}, env_));
    ASSERT_TRUE(wait_until([&] { return read_file(root_ / "sim/log").find(" ready\n") != std::string::npos; }));
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    sim_.stop();
  }
  int ctl(const std::string& command) { return testing_support::run({PHONE_SIM_PATH, "ctl", command}, env_); }
  int client(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string full = prefix_ + name;
    // The name starts at byte 1 and byte 0 stays zero, which puts the socket in Linux's abstract
    // namespace, with no file on disk.
    memcpy(addr.sun_path + 1, full.data(), full.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Abstract names are not ended by a NUL: every byte in the length counts, so it must cover the
    // leading zero and the name and nothing more.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size())) != 0) {
      close(fd);
      return -1;
    }
    fds_.push_back(fd);
    return fd;
  }
  // Connected once the simulator's log shows it.
  int connected(const std::string& name, size_t nth) {
    int fd = client(name);
    // A connect can succeed before the peer accepts, and a text sent in that gap could miss the
    // client. The count never falls when clients are dropped, so nth goes on rising through a
    // test.
    wait_until([&] { return connections(name) >= nth; });
    return fd;
  }
  // Clients the peer has accepted so far.
  size_t connections(const std::string& name) {
    std::string log = read_file(root_ / "sim/log");
    size_t n = 0, start = 0;
    // Only whole lines count; one still being written has no line end yet and is picked up at the
    // next poll.
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = log.substr(start, end - start);
      if (line.find("peer " + name + ": client ") != std::string::npos && line.find(" connected (") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  // One read, waiting up to t.
  static std::string read_once(int fd, std::chrono::milliseconds t = testing_support::kPatience) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(t.count())) != 1) return "(nothing)";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "(closed)";
  }

  testing_support::TempDir root_;
  std::string prefix_;
  std::map<std::string, std::string> env_;
  testing_support::Process sim_;
  std::vector<int> fds_;
};

TEST_F(SimPeers, TextsGoToEveryClientAndWhatTheySendIsRecorded) {
  EXPECT_EQ(ctl("modemd Modem Alive"), 1);  // nobody to tell
  int a = connected("modemd", 1);
  int b = connected("modemd", 2);
  int w = connected("wcnd", 1);
  ASSERT_EQ(ctl("modemd Modem Reset"), 0);
  EXPECT_EQ(read_once(a), "Modem Reset");
  EXPECT_EQ(read_once(b), "Modem Reset");
  ASSERT_EQ(ctl("wcnd WCN-CP2-EXCEPTION"), 0);
  EXPECT_EQ(read_once(w), "WCN-CP2-EXCEPTION");

  ASSERT_EQ(write(a, "DUMP BEGIN", 10), 10);
  ASSERT_EQ(write(b, "DUMP END", 8), 8);
  // 10 + 8 bytes: both clients' data lands in one file. Only the size is checked, as the order
  // between two connections isn't fixed.
  EXPECT_TRUE(wait_until([&] { return read_file(root_ / "sim/rx/modemd").size() == 18; }));
  EXPECT_EQ(read_file(root_ / "sim/rx/cp_time_sync_server"), "");
}

TEST_F(SimPeers, TimeRecords) {
  int t = connected("cp_time_sync_server", 1);
  ASSERT_EQ(ctl("timesync 123456 100"), 0);
  // Two little-endian 32-bit numbers: 123456 is 0x0001E240, sent as 40 E2 01 00, and 100 is 0x64.
  // The explicit length keeps the zero bytes in the string.
  EXPECT_EQ(read_once(t), std::string("\x40\xE2\x01\x00\x64\x00\x00\x00", 8));
  ASSERT_EQ(ctl("timesync_bytes 0 3 0x0001F57E 7"), 0);
  EXPECT_EQ(read_once(t), std::string("\x7E\xF5\x01", 3));
  // The range is start to end, end excluded. The full record is 7E F5 01 00 07 00 00 00, so 0 to 3
  // gave the first three bytes and 3 to 8 gives the other five.
  ASSERT_EQ(ctl("timesync_bytes 3 8 0x0001F57E 7"), 0);
  EXPECT_EQ(read_once(t), std::string("\x00\x07\x00\x00\x00", 5));
  ASSERT_EQ(ctl("timesync 1"), 0);  // the host's uptime
  EXPECT_EQ(read_once(t).size(), 8u);
  EXPECT_EQ(ctl("timesync"), 1);
  // An end past the record's 8 bytes is refused, and so is the empty range on the next line.
  EXPECT_EQ(ctl("timesync_bytes 3 9 1 2"), 1);
  EXPECT_EQ(ctl("timesync_bytes 3 3 1 2"), 1);
  EXPECT_EQ(ctl("timesync x"), 1);
}

TEST_F(SimPeers, DropStopAndStart) {
  int a = connected("modemd", 1);
  ASSERT_EQ(ctl("drop modemd"), 0);
  EXPECT_EQ(read_once(a), "(closed)");
  // Second, not first: the dropped client's log line still counts.
  int b = connected("modemd", 2);
  ASSERT_GE(b, 0);

  ASSERT_EQ(ctl("stop modemd"), 0);
  EXPECT_EQ(read_once(b), "(closed)");
  EXPECT_EQ(client("modemd"), -1);
  ASSERT_EQ(ctl("start modemd"), 0);
  int c = connected("modemd", 3);
  ASSERT_EQ(ctl("modemd Modem Alive"), 0);
  EXPECT_EQ(read_once(c), "Modem Alive");
  EXPECT_EQ(ctl("drop nosuch"), 1);
}

}  // namespace
