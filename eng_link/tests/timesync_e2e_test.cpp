// tolvd as a process next to the phone simulator's modem control daemon and
// CP time source: a modem reset reaches the PC tool as a CP event, the next
// CP time record as a time frame, and a lost peer is connected again.
#include <gtest/gtest.h>
#include <stdint.h>
#include <time.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <string>

#include "eng_link/tests/port_harness.h"

namespace {

using namespace std::chrono_literals;
using tolvd_test::DeviceRoot;
using tolvd_test::Fixture;
using tolvd_test::hex;
using tolvd_test::PhoneSim;
using tolvd_test::read_frame;
using tolvd_test::Tolvd;

const char kResetFrame[] = "7E 00 00 00 00 0A 00 33 FF 01 02 7E";

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

TEST(TimeSyncE2E, ModemResetsAndCpTimeReachThePc) {
  DeviceRoot root;
  Fixture().build(root);
  PhoneSim sim(root);
  ASSERT_TRUE(sim.start());
  Tolvd tolvd(root, {{"DEVICE_BOOTTIME_S", "105"}, {"TZ", "UTC"}});
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(tolvd.start());
  ASSERT_TRUE(tolvd.wait_ready({"[pc: COM_CP_DIAG]"})) << tolvd.log();
  ASSERT_TRUE(tolvd.wait_log("connect modemd socket success"));
  ASSERT_TRUE(tolvd.wait_log("connect cp_time_sync_server socket success"));
  const int pc = root.master("PC_DIAG");

  ASSERT_EQ(sim.ctl("modemd Modem Alive"), 0);
  ASSERT_EQ(sim.ctl("modemd Modem Reset"), 0);
  EXPECT_EQ(hex(read_frame(pc)), kResetFrame);

  // The record in two pieces: 3 bytes, then 5.
  ASSERT_EQ(sim.ctl("timesync_bytes 0 3 123456 100"), 0);
  ASSERT_TRUE(tolvd.wait_log("timesync: read 3 bytes, waiting for the rest"));
  const time_t sent = time(nullptr);
  ASSERT_EQ(sim.ctl("timesync_bytes 3 8 123456 100"), 0);
  std::string frame = read_frame(pc);  // unescaped
  time_t now = time(nullptr);
  auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(frame.size(), 26u) << hex(frame);
  EXPECT_EQ(hex(frame.substr(0, 13)), "7E 00 00 00 00 18 00 05 11 00 00 0C 00");
  // The time of day when the record came, give or take its second.
  EXPECT_GE(static_cast<long long>(le32(frame, 13)), static_cast<long long>(sent) - 1);
  EXPECT_LE(static_cast<long long>(le32(frame, 13)), static_cast<long long>(now) + 1);
  uint32_t cnt = le32(frame, 21);
  EXPECT_GE(cnt, 128456u);
  EXPECT_EQ((cnt - 128456u) % 1000u, 0u);
  EXPECT_LE((cnt - 128456u) / 1000u, static_cast<uint32_t>(ran));

  // A second record sends nothing: the next frame is the next reset's.
  ASSERT_EQ(sim.ctl("timesync 123456 100"), 0);
  ASSERT_TRUE(tolvd.wait_log("receive time sync data from refnotify", testing_support::kPatience, 2));
  ASSERT_EQ(sim.ctl("modemd Modem Reset"), 0);
  EXPECT_EQ(hex(read_frame(pc)), kResetFrame);

  // The modem control daemon goes away and comes back.
  const char kTry[] = "connect modemd socket error";
  const size_t before = tolvd.count_log(kTry);
  ASSERT_EQ(sim.ctl("stop modemd"), 0);
  ASSERT_TRUE(tolvd.wait_log("modemd socket disconnect"));
  // Tried again once a second, not in a busy loop: the two or more tries
  // between two looks at the log are no more than the whole seconds between
  // the looks, plus one. Nor given up for seconds: the try at the loss and
  // two more come about 2 s after it, where a retry period of 5 s brings
  // the third at 10 s; 6 s leaves a loaded machine room on both sides.
  const auto from = std::chrono::steady_clock::now();
  const size_t tried = tolvd.count_log(kTry);
  ASSERT_TRUE(tolvd.wait_log(kTry, testing_support::kPatience, std::max(before + 3, tried + 2)));
  const size_t tries = tolvd.count_log(kTry) - tried;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
  EXPECT_LE(tries, static_cast<size_t>(ms.count() / 1000) + 1) << ms.count() << " ms";
  EXPECT_LT(ms.count(), 6000) << tries << " tries since the first look";
  ASSERT_EQ(sim.ctl("start modemd"), 0);
  EXPECT_TRUE(tolvd.wait_log("connect modemd socket success", testing_support::kPatience, 2));
}

}  // namespace
