/*
 * Parses a server's options, claims its instance and registers its services, in that order. The
 * claim is an abstract socket name, taken first so that a second server of the same name and
 * prefix stops before it reaches the service manager. The int results are exit codes that main can
 * return as they are, with 0 meaning go on.
 */
#include "platform/hidl/testing/test_server_main.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>

#include <cutils/sockets.h>

#include "platform/command_line.h"
#include "platform/socket_name.h"

namespace hidl_testing {

int parseServerOptions(int argc, char** argv, const std::vector<std::string>& allowed, ServerOptions* out) {
  platform::CommandLine line;
  line.text("--name", &out->name);
  // The lambda holds out as a pointer, so a flag met during parse lands in the caller's
  // ServerOptions.
  for (const std::string& flag : allowed) line.flag(flag, [out, flag] { out->flags.push_back(flag); });
  if (line.parse(argc, argv) != 0) return platform::kExitBadInput;
  if (!line.positional().empty()) {
    return platform::tool_failure(platform::kExitBadInput,
                                  "unknown argument " + platform::quoted(line.positional()[0]));
  }
  return 0;
}

int claimServerName(const std::string& name, const std::string& who) {
  const std::string full = platform::abstract_socket_name(name.c_str());
  // An abstract name is stored after a leading zero byte, hence the + 1. With Linux's 108-byte
  // sun_path a full name of 107 characters passes and one of 108 is refused.
  if (full.size() + 1 > sizeof(sockaddr_un::sun_path)) {
    return platform::tool_failure(platform::kExitBadInput,
                                  "cannot hold " + full + ": longer than a socket name may be");
  }
  // Bound only, never read: the name is the claim. The descriptor stays
  // open for the rest of the process on purpose.
  if (socket_local_server(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_DGRAM) >= 0) return 0;
  if (errno == EADDRINUSE) return platform::tool_failure(platform::kExitFailed, who + " already serves " + full);
  return platform::tool_failure(platform::kExitFailed, "cannot hold " + full + ": " + strerror(errno));
}

int claimInstance(const std::string& program, const std::string& instance) {
  return claimServerName(program + "." + instance, "another " + program);
}

bool registerServices(
    const std::string& name,
    const std::vector<std::pair<::android::sp<::android::hidl::base::V1_0::IBase>, const char*>>& services) {
  if (::android::hardware::waitForServiceManager(std::chrono::seconds(5)) == nullptr) {
    platform::tool_failure(platform::kExitFailed, ::android::hardware::registrationError(::android::NO_INIT));
    return false;
  }
  for (const auto& [service, descriptor] : services) {
    ::android::status_t rc = ::android::hardware::details::registerAsServiceInternal(service, name);
    if (rc != ::android::OK) {
      platform::tool_failure(platform::kExitFailed, std::string("cannot register ") + descriptor + "/" + name +
                                                        ": " + ::android::hardware::registrationError(rc));
      // Stops at the first failure. Services registered earlier in the loop are not withdrawn
      // here; they go when the server exits.
      return false;
    }
  }
  return true;
}

}  // namespace hidl_testing
