// The road of one request, with every program real: the PC tool asks tolvd
// to move the modem log from the PC to storage, tolvd tells dravmodem, which
// then writes the modem log into a dated file that begins with the time
// record and the modem's version; asked back, tolvd brings the log to the PC
// again. The phone simulator plays the modem's diagnostic port (the version
// query), the modem control daemon and the CP time source; the test plays
// the modem's log device and the PC.
#include <gtest/gtest.h>
#include <stdint.h>
#include <time.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "eng_link/tests/modem_log_daemon.h"
#include "eng_link/tests/port_harness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::wait_until;
using tolvd_test::at_frame;
using tolvd_test::B;
using tolvd_test::count_fds_on;
using tolvd_test::DeviceRoot;
using tolvd_test::Dravmodem;
using tolvd_test::Fixture;
using tolvd_test::hex;
using tolvd_test::kD5;
using tolvd_test::kOK;
using tolvd_test::kReplyOK;
using tolvd_test::PhoneSim;
using tolvd_test::read_exact;
using tolvd_test::read_frame;
using tolvd_test::Tolvd;
using tolvd_test::write_all;

const char kModemDir[] = "/data/vendor/murl/modem";
// The simulator's answer to the version query.
const char kVersion[] = "MOCKVER";


unsigned le16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<unsigned>(static_cast<uint8_t>(s[at + 1])) << 8;
}

uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | static_cast<uint32_t>(le16(s, at + 2)) << 16; }

// The checksum of an SMP header: the one's complement sum of its three
// 16-bit words after the magic.
unsigned smp_checksum(const std::string& h) {
  uint32_t sum = le16(h, 4) + le16(h, 6) + le16(h, 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return ~sum & 0xFFFF;
}

class RoadE2E : public ::testing::Test {
 protected:
  // Declared first, so that the programs stop before the ports close.
  DeviceRoot root;
  PhoneSim sim{root, {{"TZ", "UTC"}}};
  Dravmodem dravmodem{root, {{"TZ", "UTC"}, {"DEVICE_BOOTTIME_S", "1000"}}};
  Tolvd tolvd{root, {{"TZ", "UTC"}, {"DEVICE_BOOTTIME_S", "1000"}}};
  std::chrono::steady_clock::time_point dravmodem_started;

  void SetUp() override {
    tolvd_test::lay_out_modem_log(root, tolvd_test::kModemLogOffConfig);
    Fixture().build(root);  // logdest_1 1, usb_state CONFIGURED
    // The modem log device is one node, read by whichever daemon has the log.
    tolvd_test::set_property(root, "ro.vendor.modem.log", "/dev/modem_log");
    tolvd_test::set_property(root, "ro.vendor.modem.diag", "/dev/md_diag");

    ASSERT_TRUE(sim.start());
    dravmodem_started = std::chrono::steady_clock::now();
    ASSERT_TRUE(dravmodem.start()) << dravmodem.log() << read_file(root.host("/dravmodem.stderr"));
    ASSERT_EQ(dravmodem.request("GET_LOG_STATE 5MODE"), "OK OFF\n");
    ASSERT_TRUE(tolvd.start());
    ASSERT_TRUE(tolvd.wait_ready({"[pc: COM_CP_DIAG]"})) << tolvd.log();
    // The modem log's reader reads quietly: it is there once the device is open.
    ASSERT_TRUE(wait_until([&] { return holds_modem_log(tolvd.pid()) > 0; })) << tolvd.log();
  }

  int m(const char* key) { return root.master(key); }
  std::string logdest1() { return read_file(root.host("/data/vendor/tolvd_adapt/logdest_1")); }
  // Descriptors that a daemon holds on the modem log device.
  int holds_modem_log(pid_t pid) { return count_fds_on(root.pty("CP_LOG").slave_name, {}, pid); }
  std::vector<std::string> modem_files() {
    std::vector<std::string> out;
    for (const std::string& name : list_dir(root.host(kModemDir))) {
      if (name.compare(0, 3, "md_") == 0) out.push_back(name);
    }
    return out;
  }

  // The PC tool's request, and the three frames of its answer. tolvd waits
  // up to 3 s for the modem log daemon's answer, and an answer later than
  // that is an error: OK frames show that the daemon answered in time, and
  // an answer sooner than those 3 s shows that tolvd passed it on when it
  // came, not when its wait ran out. The daemon's own work takes a small
  // part of them, which leaves the rest for load.
  void pc_switches(const std::string& text) {
    SCOPED_TRACE(text);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(write_all(m("PC_DIAG"), at_frame(text)));
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(hex(read_frame(m("PC_DIAG"))));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_LT(took.count(), 3000);
    EXPECT_EQ(frames, (std::vector<std::string>{hex(kD5), hex(kReplyOK), hex(kOK)})) << tolvd.log();
  }
};

TEST_F(RoadE2E, ModemLogMovesFromThePcToADatedFileAndBack) {
  const int pc_log = m("PC_LOG");
  ASSERT_TRUE(write_all(m("CP_LOG"), "PRE-0001"));
  ASSERT_EQ(read_exact(pc_log, 8), "PRE-0001");

  // The CP time, taken at an uptime of 1000 s (the daemons' boot clock
  // starts there), so that the file's time record is whole from the start.
  ASSERT_TRUE(wait_until([&] { return sim.ctl("timesync 5000 1000") == 0; }));
  ASSERT_TRUE(dravmodem.wait_log("MODEM time info: sys_cnt = 5000")) << dravmodem.log();
  const std::vector<std::string> before = modem_files();
  const time_t switched = time(nullptr);

  pc_switches("AT+XEATCPLOG=1,2");
  EXPECT_EQ(logdest1(), "2");
  EXPECT_TRUE(tolvd.wait_log("notify dravmodem to enable agdsp log fail!"));
  EXPECT_EQ(dravmodem.request("GET_LOG_STATE 5MODE"), "OK ON\n");
  // The device changes hands: tolvd lets go, dravmodem reads it.
  ASSERT_TRUE(wait_until([&] { return holds_modem_log(tolvd.pid()) == 0; }));
  ASSERT_TRUE(wait_until([&] { return holds_modem_log(dravmodem.pid()) > 0; })) << dravmodem.log();
  ASSERT_TRUE(dravmodem.wait_log(std::string("WAN MODEM ver: ") + kVersion)) << dravmodem.log();

  ASSERT_TRUE(write_all(m("CP_LOG"), "AFTER-0002"));
  std::string name, file;
  const size_t head = 16 + 20 + sizeof(kVersion) - 1;
  ASSERT_TRUE(wait_until(
      [&] {
        if (dravmodem.request("FLUSH") != "OK\n") return false;
        std::vector<std::string> now = modem_files();
        std::vector<std::string> added;
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
        if (added.size() != 1) return false;
        name = added[0];
        file = read_file(root.host(kModemDir) + "/" + name);
        return file.size() >= head + 10;
      }))
      << dravmodem.log();
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - dravmodem_started);
  EXPECT_EQ(modem_files().size(), before.size() + 1);
  // A dated name: md_YYYYMMDD-HHMMSS...
  EXPECT_TRUE(name.size() > 18 && isdigit(static_cast<unsigned char>(name[3])) && name[11] == '-') << name;
  // The time record: magic, the time of day (UTC here), microseconds, and
  // the CP count brought forward by whole seconds of uptime.
  EXPECT_EQ(hex(file.substr(0, 4)), "78 56 34 12");
  // Taken when the file was made, give or take its second.
  EXPECT_GE(static_cast<long long>(le32(file, 4)), static_cast<long long>(switched) - 1);
  EXPECT_LE(static_cast<long long>(le32(file, 4)), static_cast<long long>(time(nullptr)) + 1);
  EXPECT_LT(le32(file, 8), 1000000u);
  const uint32_t cnt = le32(file, 12);
  EXPECT_GE(cnt, 5000u);
  EXPECT_EQ((cnt - 5000u) % 1000u, 0u);
  EXPECT_LE((cnt - 5000u) / 1000u, static_cast<uint32_t>(ran.count()));
  const std::string smp = file.substr(16, 20);
  EXPECT_EQ(hex(smp.substr(0, 4)), "7E 7E 7E 7E");
  EXPECT_EQ(le16(smp, 4), 20 + sizeof(kVersion) - 1 - 4);
  EXPECT_EQ(hex(smp.substr(6, 4)), "01 9D 5A 5A");
  EXPECT_EQ(le16(smp, 10), smp_checksum(smp));
  EXPECT_EQ(hex(smp.substr(12, 4)), "FF FF FF FF");
  EXPECT_EQ(le16(smp, 16), 8 + sizeof(kVersion) - 1);
  EXPECT_EQ(hex(smp.substr(18, 2)), "00 00");
  EXPECT_EQ(file.substr(36, sizeof(kVersion) - 1), kVersion);
  EXPECT_EQ(file.substr(head), "AFTER-0002");
  EXPECT_EQ(file.find("PRE-0001"), std::string::npos);

  pc_switches("AT+XEATCPLOG=1,1");
  EXPECT_EQ(logdest1(), "1");
  EXPECT_EQ(dravmodem.request("GET_LOG_STATE 5MODE"), "OK OFF\n");
  ASSERT_TRUE(wait_until([&] { return holds_modem_log(dravmodem.pid()) == 0; }));
  ASSERT_TRUE(wait_until([&] { return holds_modem_log(tolvd.pid()) > 0; })) << tolvd.log();
  ASSERT_TRUE(write_all(m("CP_LOG"), "BACK-0003"));
  // The first bytes since "PRE-0001": nothing of the stored log leaked.
  EXPECT_EQ(read_exact(pc_log, 9), "BACK-0003");
  EXPECT_EQ(read_file(root.host(kModemDir) + "/" + name).find("BACK-0003"), std::string::npos);
}

}  // namespace
