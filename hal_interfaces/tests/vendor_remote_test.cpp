// The hostapd and power vendor packages between processes: a service
// manager and vendor_test_server, reached from this program through the
// socket transport.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <hidl/ServiceManagement.h>

#include "hal_interfaces/hostapd/tests/test_hostapd.h"
#include "hal_interfaces/power/tests/test_power.h"
#include "platform/testing/test_support.h"

using android::sp;
using android::hardware::hidl_string;
using namespace std::chrono_literals;
namespace HV = hostapd_testing::HV;
namespace H10 = hostapd_testing::H10;
namespace PV = power_testing::PV;
namespace P10 = power_testing::P10;

namespace {

// A prefix of this test process's own, inherited by the processes it
// starts, so runs never meet.
const bool kPrefixSet = [] {
  // The 1 overwrites an inherited value. With process id 1234 the prefix is "vendortest.1234.". As
  // a static initialiser it runs before the tests start their processes.
  setenv("DEVICE_SOCKET_PREFIX", ("vendortest." + std::to_string(getpid()) + ".").c_str(), 1);
  return true;
}();

// gtest builds a new fixture for each test, so the two tests share neither a server nor a log.
class VendorAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPrefixSet);
    ASSERT_TRUE(manager_.start({SERVICE_MANAGER}, {}, "", dir_ / "manager.log"));
    // The manager has to answer before the server is started, because the services are found
    // through it.
    ASSERT_TRUE(testing_support::wait_until(
        [] { return android::hardware::defaultServiceManager() != nullptr; }));
    ASSERT_TRUE(server_.start({TEST_SERVER}, {}, log_, dir_ / "server.err"));
    // tryGetService does not wait for a service that is not registered yet, so both lookups are
    // repeated until both succeed.
    ASSERT_TRUE(testing_support::wait_until([&] {
      hostapd_ = HV::IHostapd::tryGetService();
      power_ = PV::IPower::tryGetService();
      return hostapd_ != nullptr && power_ != nullptr;
    }));
  }

  // The server's lines, once at least `count` are there.
  std::vector<std::string> lines(size_t count) {
    // The file is read anew on each try. If the time runs out, the lines found so far are
    // returned, and the caller's comparison then shows what is missing.
    std::vector<std::string> out;
    testing_support::wait_until([&] {
      out.clear();
      std::string text = testing_support::read_file(log_);
      // Text counts once a newline ends it: "a\nb" gives just "a", so a line still being written
      // is not returned half done.
      for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        out.push_back(text.substr(at, end - at));
      }
      return out.size() >= count;
    });
    return out;
  }

  // dir_ comes first because log_ is built from it. Destruction runs the other way: the proxies go
  // first, then the server, the manager and the directory.
  testing_support::TempDir dir_;
  std::string log_ = dir_ / "server.log";
  testing_support::Process manager_;
  testing_support::Process server_;
  sp<HV::IHostapd> hostapd_;
  sp<PV::IPower> power_;
};

TEST_F(VendorAcrossProcesses, HostapdValuesAndEvents) {
  using hostapd_testing::ifaceParams;
  ASSERT_TRUE(hostapd_->isRemote());
  sp<hostapd_testing::Events> events = new hostapd_testing::Events();
  // Starts at 1 so that the 0 expected below must come from the callback.
  H10::HostapdStatus status{1, ""};
  ASSERT_TRUE(hostapd_->registerCallbackEx(events, [&](const H10::HostapdStatus& s) { status = s; }).isOk());
  EXPECT_EQ(status.code, 0u);
  ASSERT_TRUE(hostapd_->addAccessPointEx_1_1(ifaceParams("wlan1"),
                                             hostapd_testing::networkParams("demo", hostapd_testing::kExt),
                                             [&](const H10::HostapdStatus& s) { status = s; })
                  .isOk());
  EXPECT_EQ(status.code, 0u);
  // The code was already 0 from the call before, so it is the message that shows this callback
  // ran.
  EXPECT_EQ(std::string(status.debugMessage), "up wlan1");
  EXPECT_EQ(lines(2), (std::vector<std::string>{"registerCallbackEx remote",
                                                "addAccessPointEx_1_1 wlan1 ssid=demo ext=0102030405060708"}));

  // The default is the opposite of the expected answer here and in the next two checks differs
  // from it too, so a failed call cannot pass.
  EXPECT_TRUE(hostapd_->doHostapdBooleanCommand(ifaceParams("wlan0"), "true").withDefault(false));
  EXPECT_FALSE(hostapd_->doHostapdBooleanCommand(ifaceParams("wlan0"), "false").withDefault(true));
  EXPECT_EQ(hostapd_->doHostapdIntCommand(ifaceParams("wlan0"), "4294967295").withDefault(0), 0xFFFFFFFFu);
  std::string text;
  ASSERT_TRUE(hostapd_->doHostapdStringCommand(ifaceParams("wlan1"), "pong",
                                               [&](const hidl_string& s) { text = s; })
                  .isOk());
  EXPECT_EQ(text, "wlan1:pong");
  std::vector<std::string> want = {"wlan0 true", "wlan0 false", "wlan0 4294967295", "wlan1 pong"};
  // Events may arrive after the calls have returned, hence the wait. Comparing the whole list
  // afterwards checks their order as well.
  EXPECT_TRUE(testing_support::wait_until([&] { return events->received().size() >= want.size(); }));
  EXPECT_EQ(events->received(), want);
}

TEST_F(VendorAcrossProcesses, PowerValuesReferencesAndOrder) {
  ASSERT_TRUE(power_->isRemote());
  EXPECT_EQ(power_->getSceneIdByName("game").withDefault(0), 42);
  EXPECT_EQ(power_->getSceneIdByName("-7").withDefault(0), -7);
  std::string platform, subsystems;
  ASSERT_TRUE(power_->getPlatformLowPowerStats([&](const auto& s, P10::Status) {
                        // Turned into text inside the callback, because the records it is given
                        // are valid only while it runs.
                        platform = power_testing::describe(s);
                      }).isOk());
  EXPECT_EQ(platform, power_testing::describe(power_testing::platformStates()));
  ASSERT_TRUE(power_->getSubsystemLowPowerStats([&](const auto& s, P10::Status) {
                        subsystems = power_testing::describe(s);
                      }).isOk());
  EXPECT_EQ(subsystems, power_testing::describe(power_testing::subsystemStates()));

  // A local object in this process; the server holds a proxy for it, so its log says "remote",
  // while the null reference of the first hint stays null.
  sp<android::hidl::base::V1_0::IBase> mine = new android::hidl::base::V1_0::IBase();
  power_->acquirePowerHintBySceneId(nullptr, "s", 3);
  power_->acquirePowerHintBySceneName(mine, "game", "high");
  for (int32_t i = 0; i < 1000; ++i) power_->controlPowerHint(i);
  std::vector<std::string> want = {"getSceneIdByName game", "getSceneIdByName -7", "acquireId null s 3",
                                   "acquireName remote game high"};
  // With the four lines above this makes 1004; the two statistics calls are expected to leave
  // none. The exact comparison notices a hint that is lost, repeated or out of order.
  for (int32_t i = 0; i < 1000; ++i) want.push_back("controlPowerHint " + std::to_string(i));
  EXPECT_EQ(lines(want.size()), want);
}

}  // namespace
