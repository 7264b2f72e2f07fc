// The log control and the channel control in-process: telling the modem
// log daemon (a fake on the prefixed socket), switches, the USB step, idle
// limits of the two servers, and peers of other users.
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "eng_link/cp_ctl.h"
#include "eng_link/eng_ctl.h"
#include "eng_link/module_mgr.h"
#include "eng_link/tests/fake_dravmodem.h"
#include "eng_link/tests/port_harness.h"
#include "platform/clock.h"
#include "platform/log_capture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::wait_until;
using tolvd_test::abstract_client;
using tolvd_test::B;
using tolvd_test::DeviceRoot;
using tolvd_test::FakeDravmodem;
using tolvd_test::hex;
using tolvd_test::read_exact;
using tolvd_test::write_all;

std::atomic<int> g_diagClose{0};
int count_diag_close(char*, char* rsp) {
  ++g_diagClose;
  strcpy(rsp, "OK\r\n");
  return 4;
}

class ControlTest : public ::testing::Test {
 protected:
  DeviceRoot root;
  ScopedEnv env{"DEVICE_ROOT", root.path()};
  ScopedEnv prefix{"DEVICE_SOCKET_PREFIX", root.socket_prefix()};
  platform::LogCapture log;
  FakeDravmodem fake{root.socket_prefix()};

  void SetUp() override {
    root.put("/data/vendor/tolvd_adapt/logdest_1", "1");
    root.put("/data/vendor/tolvd_adapt/logdest_2", "1");
  }
  std::string adapt(const char* file) { return read_file(root.host(std::string("/data/vendor/tolvd_adapt/") + file)); }
  // A client of one of the servers, once it listens.
  int client(const char* name) {
    int fd = -1;
    wait_until([&] { return (fd = abstract_client(root.socket_prefix() + name)) >= 0; });
    return fd;
  }
  // True when the server closes fd within the time.
  static bool closed_within(int fd, std::chrono::milliseconds t) {
    pollfd p = {fd, POLLIN, 0};
    char c;
    return poll(&p, 1, static_cast<int>(t.count())) == 1 && read(fd, &c, 1) == 0;
  }
};

TEST_F(ControlTest, ModemLogDaemonAnswers) {
  int64_t t0;
  auto elapsed = [&] { return platform::monotonic_ms() - t0; };

  // Nobody serves the name: at once, sooner than the wait for one that does.
  t0 = platform::monotonic_ms();
  EXPECT_EQ(CCPCtl::notice_dravmodem("ENABLE_LOG 5MODE\n"), -1);
  EXPECT_LT(elapsed(), CCPCtl::kDravmodemReplyMs);
  EXPECT_TRUE(log.contains("can't connect to dravmodem server"));

  ASSERT_TRUE(fake.start());
  EXPECT_EQ(CCPCtl::notice_dravmodem("ENABLE_LOG 5MODE\n"), 0);
  EXPECT_EQ(CCPCtl::notice_dravmodem("ENABLE_LOG AG-DSP\n"), -1);
  EXPECT_TRUE(log.contains("err response from dravmodem"));

  fake.set_mode(FakeDravmodem::kPieces);
  EXPECT_EQ(CCPCtl::notice_dravmodem("DISABLE_LOG WCN\n"), 0);

  fake.set_mode(FakeDravmodem::kSilent);
  t0 = platform::monotonic_ms();
  EXPECT_EQ(CCPCtl::notice_dravmodem("DISABLE_LOG 5MODE\n"), -1);
  EXPECT_GE(elapsed(), CCPCtl::kDravmodemReplyMs);
  // One wait, not a second one after it (a retry, or a deadline counted
  // again): that would end at twice it, which leaves the wait's length again
  // for load.
  EXPECT_LT(elapsed(), 2 * CCPCtl::kDravmodemReplyMs);
  EXPECT_TRUE(log.contains("ERROR: get response 0"));

  ASSERT_TRUE(fake.wait_lines(4));
  auto lines = fake.lines();
  EXPECT_EQ(lines[0].text, "ENABLE_LOG 5MODE\n");
  EXPECT_EQ(lines[3].text, "DISABLE_LOG 5MODE\n");
  EXPECT_EQ(lines[3].conn, 4);
}

TEST_F(ControlTest, ServerOfAnotherUserCountsAsUnreachable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  auto addr = tolvd_test::abstract_addr(root.socket_prefix() + "dravmodem");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = tolvd_test::spawn_as_nobody([&] {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0 || listen(s, 4) != 0) return 2;
    if (write(ready[1], "r", 1) != 1) return 3;
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return 4;
    int c = accept(s, nullptr, nullptr);
    if (c < 0) return 5;
    // The daemon may already have hung up.
    send(c, "OK\n", 3, MSG_NOSIGNAL);
    return 0;
  });
  close(ready[1]);
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  close(ready[0]);
  EXPECT_EQ(CCPCtl::notice_dravmodem("ENABLE_LOG 5MODE\n"), -1);
  EXPECT_TRUE(log.contains("server uid 65534 is not trusted"));
  EXPECT_EQ(tolvd_test::wait_child(pid), 0);
}

TEST_F(ControlTest, SwitchesDoNotInterleave) {
  ASSERT_TRUE(fake.start());
  CCPCtl ctl;
  std::thread a([&] { EXPECT_EQ(ctl.logLocation('1', '2', 0), 0); });
  std::thread b([&] { EXPECT_EQ(ctl.logLocation('2', '2', 0), 0); });
  a.join();
  b.join();
  ASSERT_TRUE(fake.wait_lines(3));
  auto lines = fake.lines();
  // The modem switch's two lines follow each other.
  size_t first = lines[0].text == "ENABLE_LOG WCN\n" ? 1 : 0;
  EXPECT_EQ(lines[first].text, "ENABLE_LOG 5MODE\n");
  EXPECT_EQ(lines[first + 1].text, "ENABLE_LOG AG-DSP\n");
  EXPECT_EQ(adapt("logdest_1"), "2");
  EXPECT_EQ(adapt("logdest_2"), "2");
  EXPECT_TRUE(log.contains("notify dravmodem to enable agdsp log fail!"));
}

TEST_F(ControlTest, UsbFunctionFollowsTheDestination) {
  ASSERT_TRUE(fake.start());
  CModuleMgr mods("/vendor/lib/npidevice");
  CModuleMgr::setInstance(&mods);
  eng_callback rec = CModuleMgr::preset();
  strcpy(rec.at_cmd, "AT+DIAGCLOSE");
  rec.eng_linuxcmd_func = count_diag_close;
  mods.internalRegCallBack(&rec, 1);
  CCPCtl ctl;

  // Mode 2 drops the diagnostic function when the log leaves the PC (the
  // USB configuration has it: ",gser" when nothing is stored).
  EXPECT_EQ(ctl.logLocation('1', '0', 2), 0);
  EXPECT_EQ(g_diagClose.load(), 1);
  EXPECT_EQ(adapt("restart_count"), "1");
  // Also after an "already" answer.
  EXPECT_EQ(ctl.logLocation('1', '0', 2), -1);
  EXPECT_TRUE(log.contains("modem log already to no log!"));
  EXPECT_EQ(g_diagClose.load(), 2);
  EXPECT_EQ(adapt("restart_count"), "2");
  // Mode 0 leaves USB alone; an unknown type or location changes nothing.
  EXPECT_EQ(ctl.logLocation('1', '2', 0), 0);
  EXPECT_EQ(ctl.logLocation('3', '1', 0), -1);
  EXPECT_EQ(ctl.logLocation('1', '7', 0), -1);
  EXPECT_EQ(adapt("restart_count"), "2");
  EXPECT_EQ(g_diagClose.load(), 2);
  CModuleMgr::setInstance(nullptr);
}

// An idle limit of 200 ms in place of the servers' 30 s: a client is
// closed after the limit given, long before half the default has passed
// (which leaves that much for load).
constexpr std::chrono::milliseconds kBeforeTheDefault{CCPCtl::kIdleMs / 2};
static_assert(CCPCtl::kIdleMs == CEngCtl::kIdleMs, "the servers' default idle limit");

TEST_F(ControlTest, IdleClientsOfTheLogSocketAreDropped) {
  CCPCtl ctl(200);
  ASSERT_EQ(ctl.runSocket(), 0);
  int silent = client("tolvd_soc.l");
  ASSERT_GE(silent, 0);
  int next = client("tolvd_soc.l");  // waits in the queue meanwhile
  ASSERT_GE(next, 0);
  EXPECT_TRUE(closed_within(silent, kBeforeTheDefault));

  ASSERT_TRUE(write_all(next, B({0x00, 0x01})));
  EXPECT_TRUE(closed_within(next, kBeforeTheDefault));

  int served = client("tolvd_soc.l");
  ASSERT_TRUE(write_all(served, B({0x05, 0x01})));
  ASSERT_TRUE(write_all(served, B({0x01})));
  // The modem log is on the PC already: refused, nothing sent.
  EXPECT_EQ(hex(read_exact(served, 3)), "05 01 FF");
  EXPECT_TRUE(log.contains("modem log already to pc!"));
  close(silent);
  close(next);
  close(served);
  ctl.stop();
  EXPECT_TRUE(log.contains("eng_socket_rw_thread  idle for 200 ms, break"));
}

TEST_F(ControlTest, IdleClientsOfTheChannelSocketAreDropped) {
  CEngCtl ctl(200);
  ASSERT_EQ(ctl.run(), 0);
  int partial = client("tolvd_ctl");
  ASSERT_GE(partial, 0);
  ASSERT_TRUE(write_all(partial, std::string(200, '\0')));
  EXPECT_TRUE(closed_within(partial, kBeforeTheDefault));

  int served = client("tolvd_ctl");
  std::string cmd(386, '\0');
  cmd[0] = 2;  // neither channel nor device: nothing to do, 0
  ASSERT_TRUE(write_all(served, cmd));
  EXPECT_EQ(read_exact(served, 256), std::string(256, '\0'));
  close(partial);
  close(served);
  ctl.stop();
  EXPECT_TRUE(log.contains("eng_socket_rw_thread process return 0: "));
}

TEST(EngCtlProcess, Results) {
  platform::LogCapture log;
  CEngCtl ctl;
  char reply[256];
  auto record = [](int dst, int act, const char* name) {
    TOLVD_CMD_T cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.dst = static_cast<uint8_t>(dst);
    cmd.act = static_cast<uint8_t>(act);
    strcpy(cmd.chnl.name, name);
    return cmd;
  };
  struct Row {
    TOLVD_CMD_T cmd;
    int result;
  } rows[] = {
      {record(1, 4, "diag_cp"), -1},  // no channel manager
      {record(1, 5, "diag_cp"), -1},
      {record(0, 4, "diag_cp"), -1},
      {record(2, 4, "diag_cp"), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(ctl.process(&r.cmd, reply, sizeof(reply)), r.result);
  EXPECT_EQ(ctl.process(nullptr, reply, sizeof(reply)), -1);

  // Texts without their zero are not read past their field.
  TOLVD_CMD_T full;
  memset(&full, 'x', sizeof(full));
  full.dst = 1;
  full.act = 3;
  ctl.printfCmd(&full);
  EXPECT_TRUE(log.contains("    name = " + std::string(128, 'x') + " "));
  EXPECT_TRUE(log.contains("    ap_process = " + std::string(16, 'x') + " "));
}

}  // namespace
