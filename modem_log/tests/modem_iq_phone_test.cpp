// dravmodem's WCDMA I/Q capture on a simulated phone: the simulator plays the
// I/Q buffer driver, announcing filled buffers of its memory file.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "modem_log/tests/modem_phone_fixture.h"

namespace {

using namespace std::chrono_literals;
using modem_phone::kModemDir;
using modem_phone::ModemPhone;
using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_file;

// Follows filled buffers from the driver's announcement to the segment files. capture_on()
// switches the capture on and restarts the modem log; after that, "iq" commands announce an offset
// and a length. The daemon writes "R" to the device for a buffer it is done with, and releases()
// counts these. Tests wait for that count before they look at the files, because a buffer is
// released after it has been saved.
class ModemIq : public ModemPhone {
 public:
  // Capture switched on; the modem log restarted so that it begins.
  void capture_on() {
    start_daemon();
    ASSERT_EQ(request("ENABLE_IQ 5MODE WCDMA").out, "OK\n");
    EXPECT_NE(read_file(path(kUserConf)).find("iq cp_5mode WCDMA"), std::string::npos) << read_file(path(kUserConf));
    ASSERT_EQ(request("DISABLE_LOG 5MODE").out, "OK\n");
    ASSERT_EQ(request("ENABLE_LOG 5MODE").out, "OK\n");
  }
  size_t releases() {
    size_t n = 0;
    const std::string r = rx("iq_mem");
    for (size_t at = r.find("R\n"); at != std::string::npos; at = r.find("R\n", at + 2)) ++n;
    return n;
  }
  std::vector<std::string> segments() { return files(kModemDir, "cp_5mode_wiq_"); }
};

TEST_F(ModemIq, BuffersAreSavedIntoAtMostSixtySegments) {
  capture_on();
  ASSERT_TRUE(wait_until([&] { return rx("iq_mem") == "T 1\n"; })) << rx("iq_mem");

  // 26214400 bytes are 25 MiB, so the buffer fits into the 32 MiB memory.
  peer("iq 0 26214400");
  ASSERT_TRUE(wait_until([&] { return releases() == 1; }));
  std::vector<std::string> seg = segments();
  ASSERT_EQ(seg.size(), 1u);
  const std::string first = content(kModemDir, seg[0]);
  ASSERT_EQ(first.size(), 26214400u);
  EXPECT_TRUE(first == read_file(path("/dev/iq_mem.buf")).substr(0, 26214400));

  // 61 more: the oldest two go.
  for (unsigned i = 0; i < 61; ++i) ASSERT_EQ(ctl("iq 4096 " + std::to_string(1000 + i)), 0);
  ASSERT_TRUE(wait_until([&] { return releases() == 62; })) << releases();
  seg = segments();
  EXPECT_EQ(seg.size(), 60u);
  std::multiset<size_t> sizes, expected;
  for (const std::string& n : seg) sizes.insert(content(kModemDir, n).size());
  // The sizes tell the segments apart. Of 62, the 25 MiB one and the one of 1000 bytes are gone,
  // which leaves 1001 to 1060.
  for (unsigned i = 1; i < 61; ++i) expected.insert(1000 + i);
  EXPECT_EQ(sizes, expected);

  // A buffer past the end of the 32 MiB memory: nothing copied, released.
  peer("iq 33554000 1000");
  ASSERT_TRUE(wait_until([&] { return releases() == 63; }));
  EXPECT_TRUE(wait_for_log("outside the mapping"));
  EXPECT_EQ(request("GET_LOG_STATE 5MODE").out, "OK ON\n");

  EXPECT_EQ(request("ENABLE_IQ WCN WCDMA").out, "ERROR 3\n");
  EXPECT_EQ(request("ENABLE_IQ 5MODE GSM").out, "ERROR 2\n");
  EXPECT_EQ(request("DISABLE_IQ 5MODE").out, "OK\n");
  const std::string r = rx("iq_mem");
  EXPECT_EQ(r.substr(r.size() - 4), "T 0\n");
}

TEST_F(ModemIq, DriverWithoutMemoryLeavesTheModemLogRunning) {
  // The size is set to 0 before the daemon starts, so the capture cannot begin while the normal
  // log must go on.
  ASSERT_TRUE(write_file(path("/sys/module/tulk_iq/parameters/iq_size"), "0"));
  capture_on();
  ASSERT_TRUE(wait_for_log("csize strtoul failed"));
  EXPECT_TRUE(logged("start saving WCDMA I/Q error"));
  modem_log(random_bytes(3000, 41));
  EXPECT_TRUE(wait_until([&] { return files(kModemDir, "md_").size() == 1; }));
  EXPECT_TRUE(segments().empty());
}

}  // namespace
