// hidl_servicemanager: the host's service manager. It serves the abstract
// name ${DEVICE_SOCKET_PREFIX}hidl_servicemanager until stopped; a second
// one on the same prefix exits with status 1, an argument with status 2.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <hidl/HidlTransportSupport.h>
#include <hidl/SocketEndpoint.h>
#include <hwbinder/ProcessState.h>

#include "platform/command_line.h"
#include "platform/hidl/servicemanager/service_manager.h"
#include "platform/server_signals.h"

namespace {

// The options: none but --help.
int readCommandLine(int argc, char** argv) {
  // A parse error and a stray positional argument both yield kExitBadInput, so main sees one
  // nonzero code for bad input and 0 for going on.
  platform::CommandLine line;
  if (line.parse(argc, argv) != 0) return platform::kExitBadInput;
  if (line.positional().empty()) return 0;
  return platform::tool_failure(platform::kExitBadInput,
                                "unknown argument " + platform::quoted(line.positional()[0]) + " (it takes none)");
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("hidl_servicemanager");
  // Help is looked for only in the first place and before parsing, so it answers without opening a
  // socket.
  if (argc > 1 && !strcmp(argv[1], "--help")) {
    printf("usage: hidl_servicemanager\n");
    return 0;
  }
  if (int rc = readCommandLine(argc, argv)) return rc;
  // Writing to a client that has closed its socket raises SIGPIPE, whose default action would end
  // the manager for everyone; with it ignored the write fails with an error instead.
  platform::ignore_sigpipe();
  android::sp<platform::hidl::ServiceManager> manager = new platform::hidl::ServiceManager();
  android::sp<android::hardware::IBinder> stub =
      android::hardware::getOrCreateCachedBinder(manager.get());
  android::status_t rc = android::hardware::endpoint::startAsServiceManager(stub);
  if (rc != android::OK) {
    // The full name is put together only for the message; an unset prefix counts as empty, since
    // building a std::string from a null pointer is undefined.
    const char* prefix = getenv("DEVICE_SOCKET_PREFIX");
    const std::string name = std::string(prefix ? prefix : "") + android::hardware::endpoint::kServiceManagerName;
    return platform::tool_failure(
        platform::kExitFailed,
        (rc == android::ALREADY_EXISTS ? "a service manager already serves " : "cannot serve ") + name);
  }
  android::hardware::ProcessState::self()->startThreadPool();
  // The main thread serves alongside the pool, which keeps the process up. Should this call
  // return, main ends with status 0.
  android::hardware::ProcessState::self()->joinThreadPool();
}
