// tolvd as a process on fixture F next to a fake modem log daemon: the modem
// log switched by the PC tool and by local programs, channels stopped and
// started on the control socket, peers of other users, and USB states.
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "eng_link/tests/fake_dravmodem.h"
#include "eng_link/tests/port_harness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::wait_until;
using tolvd_test::abstract_client;
using tolvd_test::at_frame;
using tolvd_test::B;
using tolvd_test::count_fds_on;
using tolvd_test::DeviceRoot;
using tolvd_test::FakeDravmodem;
using tolvd_test::Fixture;
using tolvd_test::hex;
using tolvd_test::install_module;
using tolvd_test::kATI;
using tolvd_test::kD5;
using tolvd_test::kOK;
using tolvd_test::kReplyOK;
using tolvd_test::read_exact;
using tolvd_test::Tolvd;
using tolvd_test::usb_uevent;
using tolvd_test::write_all;

// A request of type 0x68, AT text. The length field 18 00 is 24, the bytes between the flags: 8 of
// header and 16 of text.
const std::string kToStorage = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x68, 0x00, 0x41, 0x54, 0x2B, 0x58, 0x45,
                                  0x41, 0x54, 0x43, 0x50, 0x4C, 0x4F, 0x47, 0x3D, 0x31, 0x2C, 0x32, 0x7E});
// The reply to a refused move, of type 0x9C. Its length field 1E 00 is 30: 8 header bytes and 22
// of text.
const std::string kErrorReply = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x9C, 0x00, 0x2B, 0x58, 0x45, 0x41, 0x54,
                                   0x43, 0x50, 0x4C, 0x4F, 0x47, 0x3A, 0x20, 0x65, 0x72, 0x72, 0x6F, 0x72, 0x20, 0x2D,
                                   0x31, 0x0D, 0x0A, 0x7E});

// How long tolvd waits for the modem log daemon's answer to a line.
constexpr std::chrono::milliseconds kDaemonWait{3000};

// Runs tolvd as a process of its own, seen through its ports, sockets, log and the files under
// tolvd_adapt. fake is built here but not started: a test that needs the modem log daemon starts
// it itself.
class ControlE2E : public ::testing::Test {
 protected:
  DeviceRoot root;
  FakeDravmodem fake{root.socket_prefix()};
  std::unique_ptr<Tolvd> tolvd;

  // The default readers are the two ends of the diagnostic channel. A set-up in which one of them
  // does not run has to pass its own list, or the wait fails.
  void start(const Fixture& f = Fixture(), std::initializer_list<std::string> readers = {"[pc: COM_CP_DIAG]",
                                                                                          "[cp: COM_DIAG]"}) {
    f.build(root);
    tolvd = std::make_unique<Tolvd>(root);
    ASSERT_TRUE(tolvd->start());
    ASSERT_TRUE(tolvd->wait_ready(readers)) << tolvd->log();
  }
  // tolvd goes first, so that it does not lose its modem log daemon while it is still running.
  void TearDown() override {
    tolvd.reset();
    fake.stop();
  }
  int m(const char* key) { return root.master(key); }
  std::string adapt(const char* file) { return read_file(root.host(std::string("/data/vendor/tolvd_adapt/") + file)); }
  std::vector<std::string> fake_lines() {
    std::vector<std::string> out;
    for (auto& l : fake.lines()) out.push_back(std::to_string(l.conn) + " " + l.text);
    return out;
  }
  // The three frames of an AT answer on the PC's diagnostic port.
  void pc_gets_answer(const std::string& reply, std::chrono::milliseconds t = testing_support::kPatience) {
    // All three frames are read at once, so a missing or extra byte between them shows as a
    // difference. They are compared in hex because they hold unprintable bytes.
    std::string want = kD5 + reply + kOK;
    EXPECT_EQ(hex(read_exact(m("PC_DIAG"), want.size(), t)), hex(want));
  }
  // The socket may not listen yet when the ports are ready, so the connect is repeated. A negative
  // result means it failed until the time ran out; the caller closes the descriptor.
  int client(const char* name) {
    int fd = -1;
    wait_until([&] { return (fd = abstract_client(root.socket_prefix() + name)) >= 0; });
    return fd;
  }
  // A control record is 386 bytes: byte 0 is 1, byte 1 the act, the boot mode's name is at 2 and
  // the channel's at 66. The tests use act 4 to stop and 3 to start. What is not filled stays
  // zero, which also ends both names.
  static std::string channel_record(int act, const char* name) {
    std::string r(386, '\0');
    r[0] = 1;
    r[1] = static_cast<char>(act);
    r.replace(2, 6, "normal");
    r.replace(66, strlen(name), name);
    return r;
  }
};

TEST_F(ControlE2E, PcToolMovesTheModemLog) {
  ASSERT_TRUE(fake.start());
  start();
  ASSERT_TRUE(write_all(m("PC_DIAG"), kToStorage));
  pc_gets_answer(kReplyOK);
  ASSERT_TRUE(fake.wait_lines(2));
  EXPECT_EQ(fake_lines(), (std::vector<std::string>{"1 ENABLE_LOG 5MODE\n", "2 ENABLE_LOG AG-DSP\n"}));
  EXPECT_EQ(adapt("logdest_1"), "2");
  // This failure does not undo the move: the reply above was OK and logdest_1 is 2 although the
  // AG-DSP notice is logged as failed.
  EXPECT_TRUE(tolvd->wait_log("notify dravmodem to enable agdsp log fail!"));
  const std::string slave = root.pty("CP_LOG").slave_name;
  // With the log moved away, tolvd no longer holds the modem's log port open. Only its own process
  // is counted, so the test's descriptors need no exception.
  EXPECT_TRUE(wait_until([&] { return count_fds_on(slave, {}, tolvd->pid()) == 0; }));

  // Already there: an error, and the modem log daemon hears nothing.
  ASSERT_TRUE(write_all(m("PC_DIAG"), kToStorage));
  pc_gets_answer(kErrorReply);
  EXPECT_EQ(fake.connections(), 2);
  EXPECT_TRUE(tolvd->wait_log("modem log already to t card!"));

  // Back to the PC.
  ASSERT_TRUE(write_all(m("PC_DIAG"), at_frame("AT+XEATCPLOG=1,1")));
  pc_gets_answer(kReplyOK);
  ASSERT_TRUE(fake.wait_lines(4));
  EXPECT_EQ(fake_lines()[2], "3 DISABLE_LOG 5MODE\n");
  EXPECT_EQ(fake_lines()[3], "4 DISABLE_LOG AG-DSP\n");
  EXPECT_EQ(adapt("logdest_1"), "1");
  ASSERT_TRUE(write_all(m("CP_LOG"), "LOG-CHUNK"));
  EXPECT_EQ(read_exact(m("PC_LOG"), 9), "LOG-CHUNK");
}

TEST_F(ControlE2E, ModemLogDaemonThatFailsChangesNothing) {
  fake.set_mode(FakeDravmodem::kSilent);
  ASSERT_TRUE(fake.start());
  start();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_all(m("PC_DIAG"), kToStorage));
  pc_gets_answer(kErrorReply);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The silent daemon was waited for in full: the error comes after at least 3000 ms and, by the
  // check below, before 6000.
  EXPECT_GE(took, kDaemonWait.count());
  // One wait, not a second one after it (a retry, or a deadline counted
  // again): that would end at twice it, which leaves the wait's length again
  // for load.
  EXPECT_LT(took, 2 * kDaemonWait.count());
  EXPECT_EQ(adapt("logdest_1"), "1");

  // Now there is no daemon to connect to. Stopping it also frees the socket name for the second
  // fake further down.
  fake.stop();
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_all(m("PC_DIAG"), kToStorage));
  pc_gets_answer(kErrorReply);
  // Sooner than the wait for a daemon that is there.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kDaemonWait);
  EXPECT_EQ(adapt("logdest_1"), "1");

  FakeDravmodem pieces(root.socket_prefix(), FakeDravmodem::kPieces);
  ASSERT_TRUE(pieces.start());
  ASSERT_TRUE(write_all(m("PC_DIAG"), kToStorage));
  pc_gets_answer(kReplyOK);
  EXPECT_EQ(adapt("logdest_1"), "2");
}

TEST_F(ControlE2E, LocalProgramsMoveTheLogs) {
  ASSERT_TRUE(fake.start());
  install_module(root, "libmod_ext.so");
  start();
  root.put("/data/vendor/tolvd_adapt/usb_conf", "");
  // Set after start: read at start-up, a 2 would have switched the cp channels off and the test
  // would begin in another state.
  root.put("/data/vendor/tolvd_adapt/logdest_1", "2");
  int c = client("tolvd_soc.l");
  ASSERT_GE(c, 0);

  ASSERT_TRUE(write_all(c, B({0x00, 0x01, 0x01})));
  // The reply repeats the first two bytes and puts the result in the third: 00 for done, FF for
  // refused.
  EXPECT_EQ(hex(read_exact(c, 3)), "00 01 00");
  EXPECT_EQ(fake_lines(), (std::vector<std::string>{"1 DISABLE_LOG 5MODE\n", "2 DISABLE_LOG AG-DSP\n"}));
  EXPECT_EQ(adapt("restart_count"), "1");
  EXPECT_NE(read_file(root.host("/data/mod_ext.log")).find("at AT+DIAGOPEN\n"), std::string::npos);

  ASSERT_TRUE(write_all(c, B({0x00, 0x01, 0x01})));
  EXPECT_EQ(hex(read_exact(c, 3)), "00 01 FF");
  // The count rises although the request was refused, the log being at that destination already.
  EXPECT_EQ(adapt("restart_count"), "2");

  // One byte at a time: each arrives in a read of its own.
  ASSERT_TRUE(write_all(c, B({0x07})));
  // Without waiting for this line the next byte could arrive in the same read, and the case would
  // not be tested.
  ASSERT_TRUE(tolvd->wait_log("cplogctl: 1 of 3 bytes, waiting for the rest"));
  ASSERT_TRUE(write_all(c, B({0x02})));
  ASSERT_TRUE(tolvd->wait_log("cplogctl: 2 of 3 bytes, waiting for the rest"));
  ASSERT_TRUE(write_all(c, B({0x02})));
  EXPECT_EQ(hex(read_exact(c, 3)), "07 02 00");
  ASSERT_TRUE(fake.wait_lines(3));
  EXPECT_EQ(fake_lines()[2], "3 ENABLE_LOG WCN\n");
  // One reply only.
  ASSERT_TRUE(write_all(c, B({0x09, 0x02, 0x02})));
  // A second reply to the request in pieces would be read here in place of 09 02 FF.
  EXPECT_EQ(hex(read_exact(c, 3)), "09 02 FF");
  close(c);
}

TEST_F(ControlE2E, LogSocketRefusesOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_TRUE(fake.start());
  start();
  int probe = client("tolvd_soc.l");  // it listens
  ASSERT_GE(probe, 0);
  close(probe);
  auto addr = tolvd_test::abstract_addr(root.socket_prefix() + "tolvd_soc.l");
  // The child's exit code tells where it went wrong: 2 for no connection or a failed send, 3 for a
  // close before the full reply, 4 for a reply other than the refusal 00 01 FF.
  pid_t pid = tolvd_test::spawn_as_nobody([&] {
    int fd = tolvd_test::raw_client(addr);
    const unsigned char req[3] = {0x00, 0x01, 0x02};
    if (fd < 0 || write(fd, req, 3) != 3) return 2;
    unsigned char rep[3];
    size_t got = 0;
    while (got < 3) {
      ssize_t n = read(fd, rep + got, 3 - got);
      if (n <= 0) return 3;
      got += static_cast<size_t>(n);
    }
    return (rep[0] == 0x00 && rep[1] == 0x01 && rep[2] == 0xFF) ? 0 : 4;
  });
  EXPECT_EQ(tolvd_test::wait_child(pid), 0);
  EXPECT_TRUE(tolvd->wait_log("peer uid 65534 may not switch logs"));
  EXPECT_EQ(fake.connections(), 0);
  EXPECT_EQ(adapt("logdest_1"), "1");
}

TEST_F(ControlE2E, ChannelsStopAndStartOnTheControlSocket) {
  start();
  int c = client("tolvd_ctl");
  ASSERT_GE(c, 0);
  const std::string zeros(256, '\0');

  ASSERT_TRUE(write_all(c, channel_record(4, "diag_cp")));
  EXPECT_EQ(read_exact(c, 256), zeros);
  // The reply can come before the channel has stopped reading, so the log line is waited for;
  // otherwise the request below might still be forwarded.
  ASSERT_TRUE(tolvd->wait_log("[diag_cp] read fail, break"));
  ASSERT_TRUE(write_all(m("PC_DIAG"), kATI));  // waits in the PC port
  const std::string fromModem = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x02, 0x00, 0x7E});
  ASSERT_TRUE(write_all(m("CP_DIAG"), fromModem));
  EXPECT_EQ(hex(read_exact(m("PC_DIAG"), fromModem.size())), hex(fromModem));

  ASSERT_TRUE(write_all(c, channel_record(3, "diag_cp")));
  EXPECT_EQ(read_exact(c, 256), zeros);
  // What was sent while the channel stood still was not lost: it waited in the port and is passed
  // on after the start.
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), kATI.size())), hex(kATI));

  // An act that is neither: answered the same, nothing changes.
  ASSERT_TRUE(write_all(c, channel_record(5, "diag_cp")));
  EXPECT_EQ(read_exact(c, 256), zeros);
  ASSERT_TRUE(write_all(m("PC_DIAG"), kATI));
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), kATI.size())), hex(kATI));

  // In two pieces: one command, one reply.
  size_t stops = tolvd->count_log("[diag_cp] read fail, break");
  std::string rec = channel_record(4, "diag_cp");
  ASSERT_TRUE(write_all(c, rec.substr(0, 200)));
  ASSERT_TRUE(tolvd->wait_log("engCtl: 200 of 386 bytes, waiting for the rest"));
  ASSERT_TRUE(write_all(c, rec.substr(200)));
  EXPECT_EQ(read_exact(c, 256), zeros);
  // The same line was logged at the first stop, so one more than the count taken before is waited
  // for.
  ASSERT_TRUE(tolvd->wait_log("[diag_cp] read fail, break", testing_support::kPatience, stops + 1));
  // Acts 4, 3 and 5 and the record in pieces make four commands; its 200 and 186 bytes count as
  // one.
  EXPECT_EQ(tolvd->count_log("m_cmd_recv = 386"), 4u);
  EXPECT_EQ(tolvd->count_log("write return 256"), 4u);
  close(c);
}

TEST_F(ControlE2E, ControlSocketClosesOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  start();
  int first = client("tolvd_ctl");
  ASSERT_GE(first, 0);
  close(first);
  auto addr = tolvd_test::abstract_addr(root.socket_prefix() + "tolvd_ctl");
  static std::string record = channel_record(4, "diag_cp");
  pid_t pid = tolvd_test::spawn_as_nobody([&] {
    int fd = tolvd_test::raw_client(addr);
    if (fd < 0) return 2;
    // The server may close before it has all of it.
    send(fd, record.data(), record.size(), MSG_NOSIGNAL);
    char buf[256];
    // End of file or an error is what is wanted here: this peer is closed without a reply, unlike
    // on the log socket, which answers with FF.
    return read(fd, buf, sizeof(buf)) <= 0 ? 0 : 3;
  });
  EXPECT_EQ(tolvd_test::wait_child(pid), 0);
  EXPECT_TRUE(tolvd->wait_log("peer uid 65534 may not control channels, closed"));
  // The server goes on, and the channel was never stopped.
  int c = client("tolvd_ctl");
  ASSERT_TRUE(write_all(c, channel_record(5, "diag_cp")));
  // Act 5 changes nothing, but its reply shows that the server still works and has dealt with a
  // command since, so the count below is not taken too early.
  EXPECT_EQ(read_exact(c, 256), std::string(256, '\0'));
  EXPECT_EQ(tolvd->count_log("[diag_cp] read fail, break"), 0u);
  close(c);
}

TEST_F(ControlE2E, WritingToThePcFollowsUsb) {
  start(Fixture(), {"[pc: COM_CP_DIAG]", "[cp: COM_DIAG]"});
  ASSERT_TRUE(wait_until([&] { return file_exists(root.uevent_socket()); }));
  ASSERT_TRUE(tolvd_test::send_datagram(root.uevent_socket(), usb_uevent("DISCONNECTED")));
  ASSERT_TRUE(tolvd->wait_log("disable arm log"));
  ASSERT_TRUE(write_all(m("CP_LOG"), "A"));
  ASSERT_TRUE(tolvd->wait_log("[log_cp] write fail, continue"));
  // Reading from the PC goes on.
  ASSERT_TRUE(write_all(m("PC_DIAG"), kATI));
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), kATI.size())), hex(kATI));

  ASSERT_TRUE(tolvd_test::send_datagram(root.uevent_socket(), usb_uevent("CONNECTED")));
  ASSERT_TRUE(tolvd->wait_log("'android_usb', 'CONNECTED' }"));
  ASSERT_TRUE(write_all(m("CP_LOG"), "A2"));
  // CONNECTED alone does not switch writing back on: a second failure is expected, and the count
  // of 2 keeps the first from satisfying the wait.
  ASSERT_TRUE(tolvd->wait_log("[log_cp] write fail, continue", testing_support::kPatience, 2));

  ASSERT_TRUE(tolvd_test::send_datagram(root.uevent_socket(), usb_uevent("CONFIGURED")));
  ASSERT_TRUE(tolvd->wait_log("enable arm log"));
  // The line is logged just before the port's writing is switched on: a byte
  // read in between is still dropped, as a failed write, and sent again.
  std::string got;
  for (int attempt = 0; attempt < 5 && got.empty(); ++attempt) {
    const size_t fails = tolvd->count_log("[log_cp] write fail, continue");
    ASSERT_TRUE(write_all(m("CP_LOG"), "B"));
    ASSERT_TRUE(wait_until([&] {
      got = read_exact(m("PC_LOG"), 1, 100ms);
      return !got.empty() || tolvd->count_log("[log_cp] write fail, continue") > fails;
    })) << "a byte neither passed nor failed";
  }
  // B comes first, so the A and A2 sent while writing was off were dropped and not kept.
  EXPECT_EQ(got, "B");
  ASSERT_TRUE(write_all(m("PC_DIAG"), kATI));
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), kATI.size())), hex(kATI));
}

TEST_F(ControlE2E, BootModeAutotestPreparesUsb) {
  Fixture f;
  f.cmdline = "androidboot.mode=autotest";
  f.chnl_file = "autotest";
  start(f, {"[pc: COM_CP_DIAG]"});
  EXPECT_NE(tolvd->log().find("bootmode = autotest"), std::string::npos);
  // Hex shows the zero byte that text would hide: charge_stop holds one at its end, max_speed does
  // not.
  EXPECT_EQ(hex(adapt("max_speed")), "32");
  EXPECT_EQ(hex(adapt("charge_stop")), "31 00");
  EXPECT_EQ(adapt("vser_enable"), "0");
}

TEST_F(ControlE2E, BootModeNormalLeavesUsbAlone) {
  start();
  // usb_mode is called before the channels run, so once the readers are ready an unwanted file
  // would already be there.
  EXPECT_FALSE(file_exists(root.host("/data/vendor/tolvd_adapt/max_speed")));
  EXPECT_FALSE(file_exists(root.host("/data/vendor/tolvd_adapt/charge_stop")));
}

}  // namespace
