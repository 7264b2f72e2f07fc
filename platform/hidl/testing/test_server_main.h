// The command line and the start of the cross-process tests' servers
// (hidl_test_server, supplicant_test_server, vendor_test_server): each
// takes "[--name INSTANCE]" and flags of its own, waits for a service
// manager that a shell may have started just before it, registers its
// services and says in one line what went wrong when it cannot.
#pragma once

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <hidl/ServiceManagement.h>

namespace hidl_testing {

// Exit statuses, as every tool of the project answers (tools/README.md).
enum ServerExit { kServerFailed = 1, kServerUsage = 2 };

struct ServerOptions {
  std::string name = "default";
  std::vector<std::string> flags;  // the flags given, of those allowed
};

// Reads "[--name INSTANCE] [FLAG...]"; false after saying why.
inline bool parseServerOptions(const char* program, int argc, char** argv,
                               const std::vector<std::string>& allowed, ServerOptions* out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--name") {
      if (i + 1 == argc) {
        fprintf(stderr, "%s: --name needs an INSTANCE\n", program);
        return false;
      }
      out->name = argv[++i];
    } else if (std::find(allowed.begin(), allowed.end(), arg) != allowed.end()) {
      out->flags.push_back(arg);
    } else {
      fprintf(stderr, "%s: unknown argument \"%s\"\n", program, arg.c_str());
      return false;
    }
  }
  return true;
}

// Registers each (service, descriptor) under the name once the manager
// answers (waited for up to 5 s); false after saying why.
inline bool registerServices(
    const char* program, const std::string& name,
    const std::vector<std::pair<::android::sp<::android::hidl::base::V1_0::IBase>, const char*>>& services) {
  if (::android::hardware::waitForServiceManager(std::chrono::seconds(5)) == nullptr) {
    fprintf(stderr, "%s: %s\n", program,
            ::android::hardware::registrationError(::android::NO_INIT).c_str());
    return false;
  }
  for (const auto& [service, descriptor] : services) {
    ::android::status_t rc = ::android::hardware::details::registerAsServiceInternal(service, name);
    if (rc != ::android::OK) {
      fprintf(stderr, "%s: cannot register %s/%s: %s\n", program, descriptor, name.c_str(),
              ::android::hardware::registrationError(rc).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace hidl_testing
