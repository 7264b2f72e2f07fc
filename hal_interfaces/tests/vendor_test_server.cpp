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

namespace {

std::mutex g_out;

void print(const std::string& line) {
  std::lock_guard<std::mutex> l(g_out);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "default";
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--name") && i + 1 < argc) {
      name = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--name INSTANCE]\n", argv[0]);
      return 2;
    }
  }
  android::sp<hostapd_testing::Hostapd> hostapd = new hostapd_testing::Hostapd();
  hostapd->onLog = print;
  android::sp<power_testing::Power> power = new power_testing::Power();
  power->onLog = print;
  power->platform = power_testing::platformStates();
  power->subsystems = power_testing::subsystemStates();
  for (android::status_t rc : {hostapd->registerAsService(name), power->registerAsService(name)}) {
    if (rc != android::OK) {
      fprintf(stderr, "vendor_test_server: cannot register %s: %d\n", name.c_str(), rc);
      return 1;
    }
  }
  android::hardware::ProcessState::self()->startThreadPool();
  android::hardware::ProcessState::self()->joinThreadPool();
}
