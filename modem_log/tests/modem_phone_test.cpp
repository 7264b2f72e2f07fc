// dravmodem with its cellular modem on a simulated phone: the version query,
// the head of every modem log file and its corrections, switching, the
// power-on window, modem asserts with their dumps and reports, the WCN and
// sensor-hub dumps, and the platform daemons' sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modem_log/tests/modem_phone_fixture.h"

namespace {

using namespace std::chrono_literals;
using modem_phone::hex;
using modem_phone::kModemDir;
using modem_phone::ModemPhone;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_file;

constexpr const char kPoweronDir[] = "/data/vendor/murl/poweron/modem";
const std::string kQuery("\x7E\x00\x00\x00\x00\x08\x00\x00\x00\x7E", 10);
const std::string kModemEndFrame = std::string("\x7E\x00\x00\x00\x00\x1D\x00\x00\x00", 9) + "\nmodem_memdump_finish\x7E";
const std::string kSensorHubEndFrame = std::string("\x7E\x00\x00\x00\x00\x1A\x00\x00\x00", 9) + "\nPM_memdump_finish\x7E";

// A client subscribed to a CP's dump events, printing what it is told.
class Subscriber {
 public:
  Subscriber(PhoneTest& t, const std::string& cp, int lines) : out_(t.path("/sim/sub-" + cp + std::to_string(n_++))) {
    proc_.start(
        {DRAVCLI_PATH, "-n", std::to_string(lines), "-t", PhoneTest::reply_wait_ms(), "SUBSCRIBE " + cp + " DUMP"},
        t.env(), out_);
    subscribed_ = wait_until([&] { return read_file(out_).compare(0, 3, "OK\n") == 0; });
  }
  bool subscribed() const { return subscribed_; }
  // Everything it printed, once it has ended (by its own deadline at the
  // latest).
  std::string all() {
    proc_.wait(2 * testing_support::kPatience);
    return read_file(out_);
  }

 private:
  static int n_;
  std::string out_;
  testing_support::Process proc_;
  bool subscribed_ = false;
};
int Subscriber::n_ = 0;

TEST_F(ModemPhone, VersionIsAskedForAtStart) {
  start_daemon();
  EXPECT_TRUE(wait_until([&] { return rx("md_diag") == kQuery; })) << hex(rx("md_diag"));
  EXPECT_TRUE(wait_for_log("WAN MODEM ver: MOCKVER"));
}

TEST_F(ModemPhone, UnansweredVersionQueryIsSentThreeTimesAndAgainWhenTheModemIsAlive) {
  ASSERT_EQ(ctl("version off"), 0);
  start_daemon();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_log("query MODEM software version failed"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3500ms);
  EXPECT_EQ(rx("md_diag"), kQuery + kQuery + kQuery);
  modem_alive();
  EXPECT_TRUE(wait_until([&] { return rx("md_diag").size() == 40; })) << hex(rx("md_diag"));
}

TEST_F(ModemPhone, LogFileBeginsWithTimeRecordAndVersion) {
  start_daemon();
  ASSERT_TRUE(wait_for_log("WAN MODEM ver: MOCKVER"));
  peer("timesync 5000");
  ASSERT_TRUE(wait_for_log("MODEM time info: sys_cnt = 5000"));
  const std::string data = random_bytes(300000, 11);
  modem_log(data);
  const std::string name = file_of_size(kModemDir, "md_", 300043);
  ASSERT_FALSE(name.empty()) << testing_support::list_dir(path(kModemDir)).size();
  const std::string f = content(kModemDir, name);
  EXPECT_EQ(hex(f.substr(0, 4)), "78563412");
  EXPECT_EQ(hex(f.substr(16, 20)), "7e7e7e7e1700019d5a5a8d08ffffffff0f000000");
  EXPECT_EQ(f.substr(36, 7), "MOCKVER");
  EXPECT_TRUE(f.substr(43) == data);
}

TEST_F(ModemPhone, PlaceholdersAreCorrectedInPlace) {
  ASSERT_EQ(ctl("version off"), 0);
  start_daemon();
  const std::string first = random_bytes(5000, 12);
  modem_log(first);
  const std::string name = file_of_size(kModemDir, "md_", 16 + 220 + first.size());
  ASSERT_FALSE(name.empty());
  std::string f = content(kModemDir, name);
  EXPECT_EQ(f.substr(0, 16), std::string(16, '\0'));
  EXPECT_EQ(hex(f.substr(16, 20)), "7e7e7e7ed800019d5a5acc07ffffffffd0000000");
  EXPECT_EQ(f.substr(36, 13), "(unavailable)");
  EXPECT_EQ(f.substr(49, 187), std::string(187, ' '));
  const std::string header = f.substr(16, 20);

  // Answered within the query's 6 s, or, on a machine so loaded that they
  // have passed, at the query that the modem's next start brings.
  ASSERT_EQ(ctl("version MOCKVER"), 0);
  ASSERT_TRUE(wait_until(
      [&] { return logged("WAN MODEM ver: MOCKVER") || logged("query MODEM software version failed"); }));
  if (!logged("WAN MODEM ver: MOCKVER")) modem_alive();
  ASSERT_TRUE(wait_for_log("WAN MODEM ver: MOCKVER"));
  peer("timesync 5000");
  ASSERT_TRUE(wait_for_log("WAN MODEM time stamp is corrected."));
  const std::string second = random_bytes(3000, 13);
  modem_log(second);
  ASSERT_TRUE(wait_until(
      [&] {
        f = content(kModemDir, name);
        return f.size() == 16 + 220 + first.size() + second.size() && f.substr(36, 7) == "MOCKVER" &&
               f.substr(0, 4) == "\x78\x56\x34\x12";
      }))
      << f.size();
  EXPECT_EQ(f.substr(16, 20), header);
  EXPECT_EQ(f.substr(43, 193), std::string(193, ' '));
  EXPECT_TRUE(f.substr(236) == first + second);
  EXPECT_EQ(files(kModemDir, "md_").size(), 1u);
}

TEST_F(ModemPhone, SwitchingTheModemLog) {
  start_daemon();
  EXPECT_EQ(request("DISABLE_LOG 5MODE").out, "OK\n");
  EXPECT_EQ(request("GET_LOG_STATE 5MODE").out, "OK OFF\n");
  EXPECT_NE(read_file(path(kUserConf)).find("stream\tcp_5mode\toff\t512\t1024\t50\t0\ton\n"), std::string::npos)
      << read_file(path(kUserConf));
  EXPECT_EQ(request("ENABLE_LOG 5MODE").out, "OK\n");
  EXPECT_EQ(request("GET_LOG_STATE 5MODE").out, "OK ON\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request("SAVE_LAST_LOG MODEM").out, "OK\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

// The daemon's boot clock runs in real time from the setting: the first
// log must reach the daemon within the 15 s left of the two minutes, which
// leaves a slow start under a loaded sanitizer build its room, and the
// period's end comes as many seconds later.
TEST_F(ModemPhone, FirstTwoMinutesOfBootGoToThePoweronFolder) {
  env()["DEVICE_BOOTTIME_S"] = "105";
  start_daemon();
  modem_log(random_bytes(1000, 14));
  ASSERT_TRUE(wait_until([&] { return files(kPoweronDir, "md_").size() == 1; }));
  EXPECT_TRUE(files(kModemDir, "md_").empty());
  ASSERT_TRUE(wait_for_log("power on period is arrived"));
  modem_log(random_bytes(1000, 15));
  EXPECT_TRUE(wait_until([&] { return files(kModemDir, "md_").size() == 1; }));
  EXPECT_EQ(files(kPoweronDir, "md_").size(), 1u);
}

TEST_F(ModemPhone, AssertSavesIpcStateTraceAndMemoryDump) {
  ASSERT_EQ(ctl("dumpreply md_diag 100000"), 0);
  start_daemon();
  ASSERT_TRUE(wait_for_log("WAN MODEM ver: MOCKVER"));
  Subscriber sub(*this, "5MODE", 3);
  ASSERT_TRUE(sub.subscribed());
  peer("modemd Modem Assert");
  EXPECT_EQ(sub.all(), "OK\nCP_DUMP_START 5MODE\nCP_DUMP_END 5MODE\n");
  const std::string diag = rx("md_diag");
  EXPECT_EQ(hex(diag.substr(diag.size() - 2)), "330a");
  const std::string modemd = rx("modemd");
  EXPECT_EQ(modemd.compare(0, 42, "DRAVMODEM DUMP BEGINDRAVMODEM DUMP ONGOING"), 0) << modemd;
  ASSERT_GE(modemd.size(), 23u);
  EXPECT_EQ(modemd.substr(modemd.size() - 23), "DRAVMODEM DUMP COMPLETE");
  EXPECT_EQ(modemd.find('\0'), std::string::npos);
  EXPECT_EQ(modemd.find('\n'), std::string::npos);

  std::vector<std::string> dumps = files(kModemDir, "md_2");
  std::string dmp;
  for (const std::string& n : dumps) {
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dmp") == 0) dmp = n;
  }
  ASSERT_FALSE(dmp.empty());
  EXPECT_TRUE(content(kModemDir, dmp) == std::string(100000, '\x41') + kModemEndFrame);
  // Every file is named with the assert's time.
  const std::string t = dmp.substr(3, 15);
  struct Saved {
    const char* prefix;
    const char* source;
  } saved[] = {{"smsg_", "/d/zelm/smsg"},     {"sbuf_", "/d/zelm/sbuf"}, {"sblock_", "/d/zelm/sblock"},
               {"mailbox_", "/d/zelm/mbox"}, {"etb_", "/dev/tmc_etb"}};
  for (const Saved& s : saved) {
    std::string name = std::string(s.prefix) + t + ".log";
    EXPECT_TRUE(file_exists(path(kModemDir) + "/" + name)) << name;
    EXPECT_EQ(content(kModemDir, name), read_file(path(s.source))) << name;
  }
}

TEST_F(ModemPhone, FailedDisabledAndMiniDumps) {
  ASSERT_EQ(ctl("dumpreply md_diag off"), 0);
  start_daemon();
  ASSERT_TRUE(wait_for_log("WAN MODEM ver: MOCKVER"));

  // The stream stays silent: the /proc images are saved instead.
  {
    Subscriber sub(*this, "5MODE", 3);
    ASSERT_TRUE(sub.subscribed());
    modem_alive();
    peer("modemd Modem Assert");
    ASSERT_TRUE(wait_for_log("modem memory will be saved"));
    EXPECT_EQ(request("dravctl clear").out, "ERROR 4\n");
    EXPECT_EQ(sub.all(), "OK\nCP_DUMP_START 5MODE\nCP_DUMP_END 5MODE\n");
    std::string memory, aon;
    for (const std::string& n : files(kModemDir, "md_")) {
      EXPECT_EQ(n.find(".dmp"), std::string::npos) << n;
      EXPECT_EQ(n.find("pubcp-iram"), std::string::npos) << n;
      if (n.compare(0, 10, "md_memory_") == 0) memory = n;
      if (n.compare(0, 12, "md_aon-iram_") == 0) aon = n;
    }
    ASSERT_FALSE(memory.empty());
    ASSERT_FALSE(aon.empty());
    EXPECT_EQ(content(kModemDir, memory), read_file(path("/proc/cptl/mem")));
    EXPECT_EQ(content(kModemDir, aon), read_file(path("/proc/cptl/aon-iram")));
  }

  // Dumps switched off while the daemon runs.
  {
    write_file(path("/properties"), read_file(path("/properties")) + "persist.vendor.sys.modem.save_dump=0\n");
    modem_alive();
    const size_t sent = rx("md_diag").size();
    Subscriber sub(*this, "5MODE", 2);
    ASSERT_TRUE(sub.subscribed());
    peer("modemd Modem Assert");
    EXPECT_EQ(sub.all(), "OK\nCP_DUMP_END 5MODE\n");
    EXPECT_EQ(rx("md_diag").size(), sent);
  }

  // The mini dump, with the time record.
  {
    EXPECT_EQ(request("ENABLE_MD").out, "OK\n");
    EXPECT_NE(read_file(path(kUserConf)).find("minidump\tenable\texternal\t\t50\t50\n"), std::string::npos);
    modem_alive();
    peer("timesync 5000");
    ASSERT_TRUE(wait_for_log("MODEM time info: sys_cnt = 5000"));
    Subscriber sub(*this, "5MODE", 2);
    ASSERT_TRUE(sub.subscribed());
    peer("modemd Modem Assert");
    EXPECT_EQ(sub.all(), "OK\nCP_DUMP_END 5MODE\n");
    std::vector<std::string> md = files(kModemDir, "minidump_");
    ASSERT_EQ(md.size(), 1u);
    const std::string f = content(kModemDir, md[0]);
    ASSERT_GE(f.size(), 16u);
    EXPECT_EQ(hex(f.substr(0, 4)), "78563412");
    EXPECT_EQ(f.substr(16), read_file(path("/proc/cptl/mini_dump")));
  }
}

TEST_F(ModemPhone, WcnAndSensorHubDumps) {
  start_daemon();
  peer("wcnd WCN-CP2-EXCEPTION");
  ASSERT_TRUE(wait_for_log("external wcn is asserted"));
  ASSERT_EQ(ctl("wcndump 100000"), 0);
  // It ends at its end text, which came split over two reads, not by its
  // minute's read time-out, which would fail it: the order of what the
  // daemon says tells them apart whatever the load. The wait's own cap is
  // the hang check.
  ASSERT_TRUE(wait_for_log("dump_result: cp_wcn dump "));
  EXPECT_TRUE(logged("cp_wcn dump succeeded"));
  EXPECT_FALSE(logged("ext WCN read dump timeout"));
  std::vector<std::string> wcn = files(kWcnDir, "wcn_");
  ASSERT_EQ(wcn.size(), 1u);
  EXPECT_EQ(wcn[0].substr(wcn[0].size() - 4), ".dmp");
  EXPECT_TRUE(content(kWcnDir, wcn[0]) == std::string(100000, '\x41') + "hollin_memdump_finish");
  EXPECT_NE(read_file(path("/properties")).find("\npersist.vendor.sys.wcnlog.result=1\n"), std::string::npos);

  ASSERT_EQ(ctl("dumpreply sp_log 5000"), 0);
  peer("modemd P-ARM Modem Assert");
  ASSERT_TRUE(wait_for_log("pm_sh dump succeeded"));
  const std::string sp = rx("sp_log");
  EXPECT_EQ(hex(sp.substr(sp.size() - 2)), "310a");
  std::vector<std::string> sh = files(kSensorhubDir, "sh_");
  ASSERT_EQ(sh.size(), 1u);
  EXPECT_TRUE(content(kSensorhubDir, sh[0]) == std::string(5000, '\x41') + kSensorHubEndFrame);
}

// The platform's daemons may come after the log daemon.
class LatePeers : public ModemPhone {
 public:
  void SetUp() override { setup_root(); }
  // The simulator's monotonic time stamps of its log lines that hold text
  // (and also, when given, also), in order, as the test's steady clock reads
  // those moments.
  std::vector<std::chrono::steady_clock::time_point> sim_times(const std::string& text,
                                                               const std::string& also = "") const {
    const std::string log = read_file(path("/sim/log"));
    std::vector<std::chrono::steady_clock::time_point> out;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
      const std::string line = log.substr(begin, log.find('\n', at) - begin);
      if (line.find(also) == std::string::npos) continue;
      out.push_back(std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(atof(line.c_str())))));
    }
    return out;
  }
  // The first of them; nullopt before it.
  std::optional<std::chrono::steady_clock::time_point> sim_time(const std::string& text) const {
    const auto all = sim_times(text);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
};

// The listeners' first tries fail, and they try again, the CP time source's
// every 500 ms and those of modemd and wcnd every 3 s (the periods are
// checked to the millisecond in-process, on a clock the test moves). Here,
// on the processes: a 3 s listener connects at the first retry after the
// platform listens, within room for load (a retry that stalls for 20 s would
// not), and never sooner than 3 s after a try that failed. A start 3 s late
// bounds its first connection from below only when the platform came within
// those 3 s; so the bound is measured again from a moment its failed try
// must follow, on the simulator's own stamps: the peer drops its client and
// stops listening, the daemon says it lost the peer and answers a request
// (its try has failed by then), and the peer listens again. A busy loop or a
// period under a second connects within 3 s of the drop whenever the peer
// was back within 2 s; a round in which load kept it away longer is done
// again. The waits' own caps are the hang checks.
TEST_F(LatePeers, ListenersConnectOnceThePlatformDaemonsListen) {
  const auto started = std::chrono::steady_clock::now();
  start_daemon();
  // Answered: the daemon has set up its listeners, which found no platform.
  ASSERT_EQ(request("GET_STORAGE_CHOICE").status, 0);
  start_sim();
  for (const char* name : {"cp_time_sync_server", "modemd", "wcnd"}) {
    ASSERT_TRUE(wait_until([&] { return sim_time(std::string("peer ") + name + ": client").has_value(); })) << name;
  }
  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  for (const char* name : {"modemd", "wcnd"}) {
    const auto listening = sim_time(std::string("peer ") + name + " listening");
    const auto connected = sim_time(std::string("peer ") + name + ": client");
    ASSERT_TRUE(listening && connected) << name;
    EXPECT_GE(ms(*connected - started), 3000) << name << " connected, ms after the daemon started";
    EXPECT_LT(ms(*connected - *listening), 10000) << name << " connected, ms after it listened";
  }

  for (const std::string name : {"modemd", "wcnd"}) {
    const std::string client = "peer " + name + ": client ";
    bool measured = false;
    for (size_t round = 1; round <= 5 && !measured; ++round) {
      ASSERT_EQ(ctl("stop " + name), 0);
      // Closed or reset, as the daemon saw it.
      ASSERT_TRUE(wait_until([&] {
        return log_count(name + " closed the connection") + log_count(name + " connection error") >= round;
      })) << name;
      ASSERT_EQ(request("GET_STORAGE_CHOICE").status, 0);
      ASSERT_EQ(ctl("start " + name), 0);
      ASSERT_TRUE(wait_until([&] { return sim_times(client, " connected (").size() > round; })) << name;
      const auto dropped = sim_times(client, " dropped (").at(round - 1);
      const auto back = sim_times("peer " + name + " listening").at(round);
      const auto connected = sim_times(client, " connected (").at(round);
      if (ms(back - dropped) >= 2000) continue;
      measured = true;
      EXPECT_GE(ms(connected - dropped), 3000) << name << " connected, ms after it dropped the daemon";
    }
    if (!measured) GTEST_SKIP() << "the load kept " << name << " away for 2 s or more in every round";
  }
}

}  // namespace
