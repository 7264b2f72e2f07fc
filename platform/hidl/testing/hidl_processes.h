// Test support for the cross-process tests: a service manager of the test
// program's own prefix, test servers registered with it, and hidlctl.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <hidl/ServiceManagement.h>

#include "platform/hidl/testing/test_service.h"
#include "platform/testing/test_support.h"

namespace hidl_testing {

using platform::hidl::test::V1_0::ITestService;
using namespace std::chrono_literals;

// A prefix of this test program's own (CTest runs each test in a process of
// its own), inherited by every process it starts, so runs never meet.
inline const bool kPrefixSet = [] {
  setenv("DEVICE_SOCKET_PREFIX", ("hidltest." + std::to_string(getpid()) + ".").c_str(), 1);
  return true;
}();

// Time bounds of the tests are for a plain or AddressSanitizer build;
// ThreadSanitizer runs the same code several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif

// The runtime's programs; a test program built elsewhere names their folder
// in HIDL_PROGRAM_DIR.
inline std::string program(const std::string& name) {
#ifdef HIDL_PROGRAM_DIR
  return std::string(HIDL_PROGRAM_DIR) + "/" + name;
#else
  return testing_support::self_dir() + "/" + name;
#endif
}

// The descriptors a process has open (-1 when it cannot be seen).
inline int openDescriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// Lowers a running process's limit of open descriptors, so that what it
// keeps open shows soon.
inline bool limitDescriptors(pid_t pid, rlim_t limit) {
  const rlimit lower = {limit, limit};
  return prlimit(pid, RLIMIT_NOFILE, &lower, nullptr) == 0;
}

class HidlProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPrefixSet);
    ASSERT_TRUE(manager_.start({program("hidl_servicemanager")}, {}, "", managerLog()));
    ASSERT_TRUE(testing_support::wait_until(
        [] { return android::hardware::defaultServiceManager() != nullptr; }, 5000ms));
  }

  std::string managerLog() const { return dir_ / "manager.log"; }

  // Starts hidl_test_server under the name and waits for its registration.
  ::android::sp<ITestService> startServer(testing_support::Process* server,
                                          const std::string& name = "default",
                                          const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {program("hidl_test_server"), "--name", name};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!server->start(argv, {}, "", dir_ / ("server." + name + ".log"))) return nullptr;
    ::android::sp<ITestService> service;
    testing_support::wait_until([&] {
      service = ITestService::tryGetService(name);
      return service != nullptr;
    }, 5000ms);
    return service;
  }

  // hidlctl's exit status; its standard output in *out.
  int hidlctl(const std::vector<std::string>& args, std::string* out = nullptr,
              const std::vector<std::string>& runAs = {}) {
    std::vector<std::string> argv = runAs;
    argv.push_back(program("hidlctl"));
    argv.insert(argv.end(), args.begin(), args.end());
    std::string ignored;
    if (out) out->clear();
    return testing_support::run(argv, {}, out ? out : &ignored, 20000ms);
  }

  testing_support::TempDir dir_;
  testing_support::Process manager_;
};

}  // namespace hidl_testing
