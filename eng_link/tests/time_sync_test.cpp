// CP events and time: the events of the modem control daemon's texts, the
// time stamp of a CP time record with a fixed clock, the frames as they
// reach the PC's diagnostic port, and the time-zone offset with summer time.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "eng_link/cp_ctl.h"
#include "eng_link/module_mgr.h"
#include "eng_link/port.h"
#include "eng_link/tests/port_harness.h"
#include "eng_link/time_sync.h"
#include "platform/clock.h"
#include "platform/log_capture.h"

namespace {

using testing_support::ScopedEnv;
using tolvd_test::DeviceRoot;
using tolvd_test::hex;
using tolvd_test::read_exact;

// Uptime 105 s; time of day 1700000000.500000 UTC.
int fixed_clock(clockid_t clock, timespec* ts) {
  // Only CLOCK_REALTIME gets the time of day; any other clock id gets the uptime.
  if (clock == CLOCK_REALTIME) {
    ts->tv_sec = 1700000000;
    ts->tv_nsec = 500000000;
  } else {
    ts->tv_sec = 105;
    // The quarter of a second shows whether fractions of the uptime are counted: they would turn
    // the expected counter 128456 into 128706.
    ts->tv_nsec = 250000000;
  }
  return 0;
}

// Ties the fixed clock to a scope. The destructor also runs when an ASSERT leaves the test early,
// so later tests do not inherit the clock.
struct FixedClock {
  FixedClock() { platform::set_clock_source(fixed_clock); }
  ~FixedClock() { platform::set_clock_source(nullptr); }
};

// The search is case-sensitive and takes an explicit length, so a zero byte in front does not end
// it. In the rows with two events, Reset is expected over Alive and Assert over Reset.
TEST(CpEvents, TextsGiveEvents) {
  struct Row {
    std::string text;
    CpEvent event;
  } rows[] = {
      {"Modem Alive", CP_ALIVE},
      {"Modem Reset", CP_RESET},
      {"P-ARM Modem Assert", CP_ASSERT},
      {"TD Modem Assert", CP_ASSERT},
      {"Modem Blocked", CP_BLOCKED},
      {"Modem Alive Modem Reset", CP_RESET},
      {"Modem Reset Modem Assert", CP_ASSERT},
      {std::string("\0Modem Reset", 12), CP_RESET},
      {"modem reset", CP_OTHER},
      {"", CP_OTHER},
  };
  for (const Row& r : rows) EXPECT_EQ(cp_event_of(r.text.data(), r.text.size()), r.event) << r.text;
}

// The frames are written to a port of the device root and read back at its master end, as the PC
// would get them.
class TimeFrames : public ::testing::Test {
 protected:
  DeviceRoot root;
  ScopedEnv env{"DEVICE_ROOT", root.path()};
  ScopedEnv tz{"TZ", "UTC"};
  platform::LogCapture log;
  CModuleMgr mods{"/vendor/lib/npidevice"};
  std::unique_ptr<CPort> pc;

  void SetUp() override {
    root.add_port("PC_DIAG", "/dev/ttyGS0");
    pc = std::make_unique<CPort>("pc", "COM_CP_DIAG", "GSER", "/dev/ttyGS0", "DATA_DIAG", "", "");
    ASSERT_EQ(pc->open(), 0);
    mods.setHostDiagPort(pc.get());
    // The handlers under test take no manager argument and reach the PC port through this
    // instance.
    CModuleMgr::setInstance(&mods);
  }
  // mods is a member of the fixture, so the global pointer must be cleared before the fixture is
  // destroyed.
  void TearDown() override { CModuleMgr::setInstance(nullptr); }
};

TEST_F(TimeFrames, RecordGivesTheTimeFrame) {
  FixedClock clock;
  time_sync rec = {0x0001E240, 100};
  modem_timestamp ts;
  current_ap_time_stamp_handle(&rec, &ts);
  // The record holds the counter 0x0001E240 = 123456 at uptime 100 s. The uptime is now 105 s, so
  // 5 s * 1000 = 5000 is added, which gives 128456.
  EXPECT_EQ(ts.sys_cnt, 128456u);
  EXPECT_EQ(ts.tv_sec, 1700000000u);
  EXPECT_EQ(ts.tv_usec, 500000u);
  EXPECT_TRUE(log.contains("AP Time 2023-11-14 22:13:20 500000 Micorseconds"));

  ASSERT_EQ(time_sync_rsp_handle(ts), 0);
  // Between the flags lie 0x18 = 24 bytes. The last twelve are three values, low byte first: 00 F1
  // 53 65 is 1700000000 s, 20 A1 07 00 is 500000 us and C8 F5 01 00 is the counter 128456.
  EXPECT_EQ(hex(read_exact(root.master("PC_DIAG"), 26)),
            "7E 00 00 00 00 18 00 05 11 00 00 0C 00 00 F1 53 65 20 A1 07 00 C8 F5 01 00 7E");
}

TEST_F(TimeFrames, FlagInTheCounterIsEscaped) {
  // The counter's low byte is 0x7E, the flag itself. It goes out as 7D 5E, so the frame takes 27
  // bytes on the wire where the plain one takes 26.
  modem_timestamp ts = {1, 2, 0x0001F57E};
  ASSERT_EQ(time_sync_rsp_handle(ts), 0);
  std::string wire = read_exact(root.master("PC_DIAG"), 27);
  // The counter starts at offset 21: the flag, 12 bytes of headers and 8 bytes of seconds and
  // microseconds come before it.
  EXPECT_EQ(hex(wire.substr(21)), "7D 5E F5 01 00 7E");
}

TEST_F(TimeFrames, ResetGivesTheEventFrame) {
  ASSERT_EQ(cp_event_notify_rsp_handle(), 0);
  EXPECT_EQ(hex(read_exact(root.master("PC_DIAG"), 12)), "7E 00 00 00 00 0A 00 33 FF 01 02 7E");
}

TEST_F(TimeFrames, NoPcPortLosesTheFrameWithALine) {
  mods.setHostDiagPort(nullptr);
  EXPECT_EQ(cp_event_notify_rsp_handle(), -1);
  // The write reports 0 bytes, and the handler turns that into its own result of -1.
  EXPECT_TRUE(log.contains("cp_event_notify_rsp_handle: eng_diag_write2pc ret=0 !"));
}

TEST(TimeZone, SummerTimeCounts) {
  ScopedEnv tz("TZ", "Europe/Paris");
  struct Row {
    int y, m, d;
    int offset;
  } rows[] = {{2023, 7, 1, 7200}, {2023, 1, 15, 3600}};
  // Paris is two hours ahead of UTC in July (7200 s) and one hour in January (3600 s), so the
  // offset must follow the date asked for and not today's.
  for (const Row& r : rows) {
    struct tm tm = {};
    tm.tm_year = r.y - 1900;
    tm.tm_mon = r.m - 1;
    tm.tm_mday = r.d;
    tm.tm_hour = 12;
    // timegm reads the fields as UTC whatever TZ says, so the moment asked for does not depend on
    // the zone under test.
    EXPECT_EQ(CCPCtl::get_timezone_at(static_cast<long>(timegm(&tm))), r.offset) << r.m;
  }
  ScopedEnv utc("TZ", "UTC");
  EXPECT_EQ(CCPCtl::get_timezone(), 0);
}

}  // namespace
