// hidlctl: the service manager's client for shells and the demo.
//   hidlctl list
//   hidlctl chain|hash|ping|debug-info DESCRIPTOR [INSTANCE]
//   hidlctl wait-death DESCRIPTOR [INSTANCE] [--timeout S]
// Exit status: 0 done; 1 no such service; 2 no service manager, or the
// manager refused this process; 3 time-out; 4 the call failed (its status
// on standard error); 5 the standard output could not be written.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>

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

int usage() {
  fprintf(stderr,
          "usage: hidlctl list\n"
          "       hidlctl chain|hash|ping|debug-info DESCRIPTOR [INSTANCE]\n"
          "       hidlctl wait-death DESCRIPTOR [INSTANCE] [--timeout S]\n");
  return kUsage;
}

int failed(const android::hardware::return_status& ret) {
  fprintf(stderr, "hidlctl: the call failed: %s\n", ret.description().c_str());
  return kCallFailed;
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

int serviceCommand(const sp<IServiceManager>& manager, const std::string& command,
                   const std::vector<std::string>& args, double timeoutSeconds) {
  std::string instance = args.size() > 1 ? args[1] : "default";
  Return<sp<IBase>> got = manager->get(args[0], instance);
  if (!got.isOk()) return failed(got);
  sp<IBase> service = got;
  if (service == nullptr) return kNoService;
  if (command == "chain") {
    Return<void> ret = service->interfaceChain([](const hidl_vec<hidl_string>& chain) {
      for (const hidl_string& d : chain) printf("%s\n", d.c_str());
    });
    return ret.isOk() ? kDone : failed(ret);
  }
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
  fprintf(stderr, "hidlctl: waiting for the end of %s/%s\n", args[0].c_str(), instance.c_str());
  auto timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
  if (!recipient->wait(timeout)) return kTimeout;
  printf("died\n");
  return kDone;
}

int run_tool(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  std::vector<std::string> args;
  double timeout = 10;
  for (int i = 2; i < argc; ++i) {
    if (!strcmp(argv[i], "--timeout") && command == "wait-death" && i + 1 < argc) {
      char* end = nullptr;
      timeout = strtod(argv[++i], &end);
      if (*end != '\0' || !(timeout >= 0)) return usage();
    } else {
      args.push_back(argv[i]);
    }
  }
  bool known = command == "chain" || command == "hash" || command == "ping" ||
               command == "debug-info" || command == "wait-death";
  if (command == "list" ? !args.empty() : (!known || args.empty() || args.size() > 2)) {
    return usage();
  }
  sp<IServiceManager> manager = android::hardware::defaultServiceManager();
  if (manager == nullptr) {
    fprintf(stderr, "hidlctl: no service manager\n");
    return kNoManager;
  }
  if (command == "list") {
    Return<void> ret = manager->list([](const hidl_vec<hidl_string>& names) {
      for (const hidl_string& n : names) printf("%s\n", n.c_str());
    });
    return ret.isOk() ? kDone : failed(ret);
  }
  int rc = serviceCommand(manager, command, args, timeout);
  fflush(stdout);
  return rc;
}

}  // namespace

int main(int argc, char** argv) { return platform::finish_stdout("hidlctl", run_tool(argc, argv), kOutputLost); }
