// hidlctl: the service manager's client for shells and the demo.
//   hidlctl list
//   hidlctl chain|hash|ping|debug-info DESCRIPTOR [INSTANCE]
//   hidlctl wait|wait-death DESCRIPTOR [INSTANCE] [--timeout S]
// Exit status: 0 done; 1 no such service; 2 no service manager, or the
// manager refused this process; 3 time-out; 4 the call failed (its status
// on standard error); 5 the standard output could not be written; 64 the
// command line is wrong.
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>

#include "platform/command_line.h"
#include "platform/output_file.h"

using android::sp;
using android::wp;
using android::hardware::hidl_array;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hidl::base::V1_0::DebugInfo;
using android::hidl::base::V1_0::IBase;
using android::hidl::manager::V1_0::IServiceManager;

namespace {

enum Exit { kDone = 0, kNoService = 1, kNoManager = 2, kTimeout = 3, kCallFailed = 4, kOutputLost = 5, kUsage = 64 };

constexpr char kUsageText[] =
    "usage: hidlctl list\n"
    "       hidlctl chain|hash|ping|debug-info DESCRIPTOR [INSTANCE]\n"
    "       hidlctl wait|wait-death DESCRIPTOR [INSTANCE] [--timeout S]\n";

int badUsage(const std::string& why) { return platform::tool_failure(kUsage, why); }

int noService(const std::string& name) { return platform::tool_failure(kNoService, "no service " + name); }

int failed(const android::hardware::return_status& ret) {
  return platform::tool_failure(kCallFailed, "the call failed: " + ret.description());
}

// Seconds as the command line gave them ("0.2", "10").
std::string seconds(std::chrono::milliseconds t) {
  char text[32];
  snprintf(text, sizeof text, "%g", t.count() / 1000.0);
  return text;
}

class DeathWait : public hidl_death_recipient {
 public:
  void serviceDied(uint64_t, const wp<IBase>&) override {
    std::lock_guard<std::mutex> l(mLock);
    mDied = true;
    mCond.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mLock);
    return mCond.wait_for(l, timeout, [this] { return mDied; });
  }

 private:
  std::mutex mLock;
  std::condition_variable mCond;
  bool mDied = false;  // guarded by mLock
};

// Asks the manager for the service until it is registered or the deadline
// has passed (at once when the deadline is now); kDone with *service set, or
// the exit status.
int lookUp(const sp<IServiceManager>& manager, const std::string& descriptor, const std::string& instance,
           std::chrono::steady_clock::time_point deadline, sp<IBase>* service) {
  for (;;) {
    Return<sp<IBase>> got = manager->get(descriptor, instance);
    if (!got.isOk()) return failed(got);
    *service = got;
    if (*service != nullptr) return kDone;
    if (std::chrono::steady_clock::now() >= deadline) return kNoService;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int printChain(const sp<IBase>& service) {
  Return<void> ret = service->interfaceChain([](const hidl_vec<hidl_string>& chain) {
    for (const hidl_string& d : chain) printf("%s\n", d.c_str());
  });
  return ret.isOk() ? kDone : failed(ret);
}

int serviceCommand(const sp<IServiceManager>& manager, const std::string& command,
                   const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::string instance = args.size() > 1 ? args[1] : "default";
  std::string name = args[0] + "/" + instance;
  auto now = std::chrono::steady_clock::now();
  sp<IBase> service;
  int rc = lookUp(manager, args[0], instance, command == "wait" ? now + timeout : now, &service);
  if (rc == kNoService && command == "wait") {
    return platform::tool_failure(kTimeout, "no service " + name + " within " + seconds(timeout) + " s");
  }
  if (rc == kNoService) return noService(name);
  if (rc != kDone || command == "wait") return rc;
  if (command == "chain") return printChain(service);
  if (command == "hash") {
    Return<void> ret = service->getHashChain([](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
      for (const auto& digest : chain) {
        for (size_t i = 0; i < 32; ++i) printf("%02x", digest[i]);
        printf("\n");
      }
    });
    return ret.isOk() ? kDone : failed(ret);
  }
  if (command == "ping") {
    Return<void> ret = service->ping();
    return ret.isOk() ? kDone : failed(ret);
  }
  if (command == "debug-info") {
    Return<void> ret = service->getDebugInfo([](const DebugInfo& info) {
      printf("pid %d ptr 0x%llx arch %d\n", info.pid, static_cast<unsigned long long>(info.ptr),
             static_cast<int>(info.arch));
    });
    return ret.isOk() ? kDone : failed(ret);
  }
  sp<DeathWait> recipient = new DeathWait();
  Return<bool> linked = service->linkToDeath(recipient, 0);
  if (!linked.isOk()) return failed(linked);
  if (!static_cast<bool>(linked)) {
    // The service is gone already.
    printf("died\n");
    return kDone;
  }
  fprintf(stderr, "hidlctl: waiting for the end of %s\n", name.c_str());
  if (!recipient->wait(timeout)) {
    return platform::tool_failure(kTimeout, name + " did not end within " + seconds(timeout) + " s");
  }
  printf("died\n");
  return kDone;
}

bool isServiceCommand(const std::string& command) {
  return command == "chain" || command == "hash" || command == "ping" || command == "debug-info" ||
         command == "wait" || command == "wait-death";
}

// The longest wait a command line may ask for, in seconds: a day.
constexpr double kMaxTimeout = 86400;

// Reads the command line into *args and *timeout; kDone or the usage status.
int parseArgs(int argc, char** argv, std::vector<std::string>* args, std::chrono::milliseconds* timeout) {
  const std::string command = argv[1];
  if (command.size() > 1 && command[0] == '-') return badUsage("unknown option " + command);
  if (command != "list" && !isServiceCommand(command)) return badUsage("unknown command \"" + command + "\"");
  double seconds = timeout->count() / 1000.0;
  platform::CommandLine line;
  if (command == "wait" || command == "wait-death") line.number("--timeout", 0.0, kMaxTimeout, &seconds);
  if (line.parse(argc, argv, 2) != 0) return kUsage;
  *args = line.positional();
  *timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  if (command == "list") return args->empty() ? kDone : badUsage("list takes no argument");
  if (args->empty() || args->size() > 2) return badUsage(command + " takes DESCRIPTOR [INSTANCE]");
  return kDone;
}

int run_tool(int argc, char** argv) {
  int status = kDone;
  if (platform::usage_asked(argc, argv, kUsageText, &status)) return status == kDone ? kDone : kUsage;
  std::vector<std::string> args;
  std::chrono::milliseconds timeout(10000);
  int rc = parseArgs(argc, argv, &args, &timeout);
  if (rc != kDone) return rc;
  const std::string command = argv[1];
  sp<IServiceManager> manager = command == "wait" ? android::hardware::waitForServiceManager(timeout)
                                                  : android::hardware::defaultServiceManager();
  if (manager == nullptr) {
    return platform::tool_failure(kNoManager, android::hardware::registrationError(android::NO_INIT));
  }
  if (command == "list") {
    Return<void> ret = manager->list([](const hidl_vec<hidl_string>& names) {
      for (const hidl_string& n : names) printf("%s\n", n.c_str());
    });
    return ret.isOk() ? kDone : failed(ret);
  }
  rc = serviceCommand(manager, command, args, timeout);
  fflush(stdout);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("hidlctl");
  return platform::finish_stdout("hidlctl", run_tool(argc, argv), kOutputLost);
}
