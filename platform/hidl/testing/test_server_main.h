// The command line and the start of the project's HIDL servers
// (hidl_test_server, supplicant_test_server, vendor_test_server and
// "halsim serve"): each takes its options from one table, holds an abstract
// name of its own so that a second start on the same prefix is refused
// before it registers anything, waits for a service manager that a shell
// may have started just before it, registers its services and says in one
// line what went wrong when it cannot. main sets the tool's name first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <hidl/ServiceManagement.h>

namespace hidl_testing {

struct ServerOptions {
  std::string name = "default";
  std::vector<std::string> flags;  // the flags given, of those allowed
};

// Reads "[--name INSTANCE] [FLAG...]"; 0, or kExitBadInput after the line.
int parseServerOptions(int argc, char** argv, const std::vector<std::string>& allowed, ServerOptions* out);

// Holds ${DEVICE_SOCKET_PREFIX}name until the process ends (the kernel lets
// it go with the process, so a server that died leaves nothing behind).
// Returns 0, or after the line: kExitFailed when another process holds it
// ("WHO already serves PREFIXNAME"), kExitBadInput when it is too long for
// a socket name.
int claimServerName(const std::string& name, const std::string& who);

// The name a test server holds for an instance: "PROGRAM.INSTANCE".
int claimInstance(const std::string& program, const std::string& instance);

// Registers each (service, descriptor) under the name once the manager
// answers (waited for up to 5 s); false after saying why.
bool registerServices(
    const std::string& name,
    const std::vector<std::pair<::android::sp<::android::hidl::base::V1_0::IBase>, const char*>>& services);

}  // namespace hidl_testing
