// vendor_test_server [--name INSTANCE]: registers the test access-point and
// power services of the vendor packages under INSTANCE ("default") and
// serves until stopped; each call of a package's own method is printed on
// standard output as one line, in the order the service got it.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include <hwbinder/ProcessState.h>

#include "hal_interfaces/hostapd/tests/test_hostapd.h"
#include "hal_interfaces/power/tests/test_power.h"
#include "platform/command_line.h"
#include "platform/hidl/testing/test_server_main.h"
#include "platform/server_signals.h"

namespace {

std::mutex g_out;

void print(const std::string& line) {
  std::lock_guard<std::mutex> l(g_out);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kProgram[] = "vendor_test_server";
  platform::set_tool_name(kProgram);
  platform::ignore_sigpipe();
  hidl_testing::ServerOptions options;
  int rc = hidl_testing::parseServerOptions(argc, argv, {}, &options);
  if (rc == 0) rc = hidl_testing::claimInstance(kProgram, options.name);
  if (rc != 0) return rc;
  android::sp<hostapd_testing::Hostapd> hostapd = new hostapd_testing::Hostapd();
  hostapd->onLog = print;
  android::sp<power_testing::Power> power = new power_testing::Power();
  power->onLog = print;
  power->platform = power_testing::platformStates();
  power->subsystems = power_testing::subsystemStates();
  if (!hidl_testing::registerServices(options.name,
                                      {{hostapd, vendor::tulk::hardware::wifi::hostapd::V1_1::IHostapd::descriptor},
                                       {power, vendor::tulk::hardware::power::V4_0::IPower::descriptor}})) {
    return platform::kExitFailed;
  }
  android::hardware::ProcessState::self()->startThreadPool();
  android::hardware::ProcessState::self()->joinThreadPool();
}
