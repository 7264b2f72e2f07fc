// tolvd as a process on fixture F: start-up, and forwarding between the
// PC's ports and the modem's and connectivity chip's ports.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <random>
#include <string>

#include "eng_link/tests/port_harness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;
using tolvd_test::B;
using tolvd_test::DeviceRoot;
using tolvd_test::Fixture;
using tolvd_test::hex;
using tolvd_test::kATI;
using tolvd_test::read_exact;
using tolvd_test::Tolvd;
using tolvd_test::write_all;

const std::string kFrame01 = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x7E});
const std::string kFrame02 = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x02, 0x00, 0x7E});
const std::string kSentinel = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x53, 0x7E});

// WCN AT commands from the PC that no handler answers go to the Bluetooth
// test library and no further; without processing they are forwarded.
Fixture unprocessedWcnAt() {
  Fixture f;
  for (std::string& c : f.channels) {
    if (c.rfind("wcn_at ", 0) == 0) c = "wcn_at pc COM_WCN_AT wcn COM_WCN_AT F DATA_WCN_AT 1 0";
  }
  return f;
}

TEST(StartupE2E, RunsOnFixtureF) {
  DeviceRoot root;
  Fixture().build(root);
  Tolvd tolvd(root);
  ASSERT_TRUE(tolvd.start());
  ASSERT_TRUE(tolvd.wait_ready({"[pc: COM_CP_DIAG]", "[cp: COM_DIAG]"})) << tolvd.log();
  EXPECT_TRUE(tolvd.running());
  std::string log = tolvd.log();
  for (const char* line : {"D TOLVD:  [tid:", "bootmode = normal", "enable normal", "normal run..size = 4",
                           "modem log dest: 1", "wcn log dest: 1"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(StartupE2E, MissingConfigurationDirectoryEndsStartUp) {
  struct Row {
    bool dev_dir, chnl_dir;
    const char* line;
  };
  for (const Row& r : {Row{false, true, "load devmgr fail."}, Row{true, false, "init chnlmgr fail."}}) {
    DeviceRoot root;
    Fixture f;
    f.dev_dir = r.dev_dir;
    f.chnl_dir = r.chnl_dir;
    f.build(root);
    Tolvd tolvd(root);
    ASSERT_TRUE(tolvd.start());
    EXPECT_EQ(tolvd.wait_exit(), 255) << r.line;
    EXPECT_NE(tolvd.log().find(r.line), std::string::npos) << r.line;
  }
}

TEST(StartupE2E, ModemLogStoredElsewhereSwitchesTheModemOff) {
  DeviceRoot root;
  Fixture f = unprocessedWcnAt();
  f.logdest1 = "2";
  f.build(root);
  Tolvd tolvd(root);
  ASSERT_TRUE(tolvd.start());
  ASSERT_TRUE(tolvd.wait_log("[log_cp] open src fail: COM_LOG")) << tolvd.log();
  EXPECT_GE(tolvd.count_log("[cp: COM_LOG] enable is false."), 1u);
  // The PC's own ports still run.
  ASSERT_TRUE(tolvd.wait_ready({"[pc: COM_CP_DIAG]", "[pc: COM_WCN_AT]"}));
  ASSERT_TRUE(write_all(root.master("PC_WCNAT"), "AT+X\r\n"));
  EXPECT_EQ(read_exact(root.master("WCN_AT"), 6), "AT+X\r\n");
}

class ForwardE2E : public ::testing::Test {
 protected:
  DeviceRoot root;
  std::unique_ptr<Tolvd> tolvd;

  void start(const Fixture& f, std::initializer_list<std::string> readers) {
    f.build(root);
    tolvd = std::make_unique<Tolvd>(root);
    ASSERT_TRUE(tolvd->start());
    ASSERT_TRUE(tolvd->wait_ready(readers)) << tolvd->log();
  }
  void TearDown() override { tolvd.reset(); }  // tolvd goes before its ports
  int m(const char* key) { return root.master(key); }
  // Sends a sentinel from the PC's diagnostic port: proves nothing else reached the modem before it.
  void expect_only_sentinel_next(const char* key = "CP_DIAG") {
    ASSERT_TRUE(write_all(m("PC_DIAG"), kSentinel));
    EXPECT_EQ(hex(read_exact(m(key), kSentinel.size())), hex(kSentinel));
  }
};

TEST_F(ForwardE2E, PcFramesReachTheModemWhole) {
  start(Fixture(), {"[pc: COM_CP_DIAG]", "[cp: COM_DIAG]"});
  ASSERT_TRUE(write_all(m("PC_DIAG"), kATI));
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), 13)), hex(kATI));
  expect_only_sentinel_next();

  ASSERT_TRUE(write_all(m("PC_DIAG"), kATI + kATI));
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), 26)), hex(kATI + kATI));
  expect_only_sentinel_next();
}

TEST_F(ForwardE2E, HalfFrameWaitsForItsRest) {
  start(Fixture(), {"[pc: COM_CP_DIAG]", "[cp: COM_DIAG]"});
  ASSERT_TRUE(write_all(m("PC_DIAG"), kATI.substr(0, 10)));
  ASSERT_TRUE(tolvd->wait_log("[pc: COM_CP_DIAG] this frame is half, continue read ..."));
  ASSERT_TRUE(write_all(m("PC_DIAG"), kATI.substr(10)));
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), 13)), hex(kATI));
  expect_only_sentinel_next();
  EXPECT_EQ(tolvd->count_log("[diag_cp] r_cnt = 13"), 1u);
  EXPECT_EQ(tolvd->count_log("[diag_cp] r_cnt = 10"), 0u);
}

TEST_F(ForwardE2E, FramesBehindJunkReachTheModem) {
  struct Row {
    const char* what;
    std::string junk;
    // What of the junk goes on to the modem ahead of the frames.
    std::string forwarded;
  };
  const std::string tooLong = B({0x7E}) + std::string(70000, 'A');
  const Row rows[] = {
      {"open frame", B({0x7E, 0x01, 0x02}), B({0x7E, 0x01, 0x02, 0x7E})},
      {"escape at the end", B({0x7E, 0x01, 0x02, 0x7D}), B({0x7E, 0x01, 0x02, 0x7D, 0x7E})},
      // A full buffer goes on as read; how much of the rest does depends on how the port's reads fall.
      {"longer than a request", tooLong, tooLong.substr(0, 65536)},
  };
  start(Fixture(), {"[pc: COM_CP_DIAG]", "[cp: COM_DIAG]"});
  const std::string frames = kFrame01 + kFrame02;
  for (const Row& r : rows) {
    ASSERT_TRUE(write_all(m("PC_DIAG"), r.junk));
    ASSERT_TRUE(write_all(m("PC_DIAG"), frames));
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
    while (std::chrono::steady_clock::now() < deadline &&
           (got.size() < frames.size() || got.compare(got.size() - frames.size(), frames.size(), frames) != 0)) {
      got += read_exact(m("CP_DIAG"), 1, 100ms);
    }
    ASSERT_GE(got.size(), r.forwarded.size() + frames.size()) << r.what;
    EXPECT_EQ(got.substr(got.size() - frames.size()), frames) << r.what;
    EXPECT_EQ(hex(got.substr(0, r.forwarded.size())), hex(r.forwarded)) << r.what;
    // Nothing but junk ahead of the frames.
    EXPECT_LE(got.size(), r.junk.size() + 1 + frames.size()) << r.what;
    expect_only_sentinel_next();
  }
}

TEST_F(ForwardE2E, ModemBytesReachThePcUnchanged) {
  start(Fixture(), {"[pc: COM_CP_DIAG]", "[cp: COM_DIAG]"});
  std::string bytes = B({0x41, 0x54, 0x0D, 0x0A, 0x7E, 0x7D});
  ASSERT_TRUE(write_all(m("CP_DIAG"), bytes));
  EXPECT_EQ(hex(read_exact(m("PC_DIAG"), 6)), hex(bytes));
  ASSERT_TRUE(write_all(m("CP_DIAG"), kSentinel));
  EXPECT_EQ(hex(read_exact(m("PC_DIAG"), kSentinel.size())), hex(kSentinel));
}

TEST_F(ForwardE2E, AgdspDataGoesBehindSmpHeaders) {
  start(Fixture(), {"[cp: COM_AGDSP]"});
  ASSERT_TRUE(write_all(m("CP_AGDSP"), B({0x01, 0x02, 0x03, 0x04})));
  EXPECT_EQ(hex(read_exact(m("PC_AGDSP"), 24)),
            "7E 7E 7E 7E 14 00 00 00 5A 5A 91 A5 00 00 00 00 0C 00 9D 41 01 02 03 04");
  ASSERT_TRUE(write_all(m("CP_AGDSP"), B({0x01, 0x02, 0x03, 0x04})));
  EXPECT_EQ(hex(read_exact(m("PC_AGDSP"), 24).substr(12, 4)), "01 00 00 00");
}

TEST_F(ForwardE2E, ModemLogReachesThePcAsRead) {
  start(Fixture(), {"[pc: COM_CP_DIAG]"});
  std::mt19937 rng(7);
  std::string data(4096, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  ASSERT_TRUE(write_all(m("CP_LOG"), data));
  std::string got = read_exact(m("PC_LOG"), data.size());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(tolvd->count_log("[log_cp] r_cnt"), 0u);
  EXPECT_EQ(tolvd->count_log("[cp: COM_LOG] read select"), 0u);
}

// SIGTERM while the PC does not read the modem log: tolvd, stalled on its
// write to the PC, holds a round it has read. Once the PC reads again it
// passes that round on and ends with status 0; the next start reads on
// where it stopped, and the PC gets every byte once, in order.
TEST_F(ForwardE2E, AStoppedDaemonPassesOnWhatItRead) {
  start(Fixture(), {"[pc: COM_CP_DIAG]"});
  const int cp = m("CP_LOG"), pc = m("PC_LOG");
  std::mt19937 rng(8);
  std::string data(2 << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  ASSERT_EQ(fcntl(cp, F_SETFL, fcntl(cp, F_GETFL) | O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(pc, F_SETFL, fcntl(pc, F_GETFL) | O_NONBLOCK), 0);
  size_t accepted = 0;
  // Writes as the modem until its port takes no more now: true then.
  auto push = [&] {
    while (accepted < data.size()) {
      const ssize_t n = write(cp, data.data() + accepted, std::min<size_t>(data.size() - accepted, 4096));
      if (n <= 0) return n < 0 && errno == EAGAIN;
      accepted += static_cast<size_t>(n);
    }
    return false;
  };
  std::string got;
  auto drain = [&] {
    char buf[65536];
    for (ssize_t n; (n = read(pc, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  };
  auto waiting_for_pc = [&] {
    int n = -1;
    return ioctl(pc, FIONREAD, &n) == 0 ? n : -1;
  };
  // Stalled: the modem's port is full and the PC's port holds the same
  // bytes as a moment before.
  int before = -1;
  ASSERT_TRUE(wait_until([&] {
    if (!push()) return false;
    const int now = waiting_for_pc();
    const bool still = now == before;
    before = now;
    return still;
  })) << accepted << " bytes written";
  ASSERT_LT(accepted, data.size()) << "the PC's port took the whole log";

  ASSERT_EQ(kill(tolvd->pid(), SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] {
    drain();
    return !tolvd->running();
  }));
  drain();
  EXPECT_EQ(tolvd->wait_exit(), 0) << tolvd->log();
  ASSERT_TRUE(data.compare(0, got.size(), got) == 0) << "the first " << got.size() << " bytes differ";

  tolvd = std::make_unique<Tolvd>(root);
  ASSERT_TRUE(tolvd->start());
  ASSERT_TRUE(wait_until([&] {
    push();
    drain();
    return got.size() >= data.size();
  })) << got.size() << " of " << data.size() << " bytes";
  EXPECT_TRUE(got == data) << "the PC got " << got.size() << " bytes, not the log in order";
}

TEST_F(ForwardE2E, WcnAtCommandsPassBothWays) {
  start(unprocessedWcnAt(), {"[pc: COM_WCN_AT]", "[wcn: COM_WCN_AT]"});
  ASSERT_TRUE(write_all(m("PC_WCNAT"), "AT+SPBTTEST?\r\n"));
  EXPECT_EQ(read_exact(m("WCN_AT"), 14), "AT+SPBTTEST?\r\n");
  ASSERT_TRUE(write_all(m("WCN_AT"), "\r\nOK\r\n"));
  EXPECT_EQ(read_exact(m("PC_WCNAT"), 6), "\r\nOK\r\n");
}

TEST_F(ForwardE2E, SharedPcPortAnswersWhoeverSpokeLast) {
  start(Fixture().withDiagWcn(), {"[pc: COM_CP_DIAG]", "[cp: COM_DIAG]", "[wcn: COM_WCN_DIAG]"});
  ASSERT_TRUE(write_all(m("WCN_DIAG"), kFrame01));
  EXPECT_EQ(hex(read_exact(m("PC_DIAG"), kFrame01.size())), hex(kFrame01));
  ASSERT_TRUE(write_all(m("PC_DIAG"), kATI));
  EXPECT_EQ(hex(read_exact(m("WCN_DIAG"), kATI.size())), hex(kATI));

  ASSERT_TRUE(write_all(m("CP_DIAG"), kFrame02));
  EXPECT_EQ(hex(read_exact(m("PC_DIAG"), kFrame02.size())), hex(kFrame02));
  ASSERT_TRUE(write_all(m("PC_DIAG"), kATI));
  // The first thing tolvd wrote to the modem's port.
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), kATI.size())), hex(kATI));
  expect_only_sentinel_next("CP_DIAG");
}

}  // namespace
