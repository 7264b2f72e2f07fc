// hidl_test_server [--name INSTANCE] [--keep-peer]: serves the test
// interface from its own process for the cross-process tests. It registers
// it under INSTANCE ("default" when omitted) with the service manager of
// DEVICE_SOCKET_PREFIX, starts its pool and serves until killed; a second
// one for the same INSTANCE and prefix is refused (exit 1) and the first
// keeps its registration.
//
// Its answers are scripted for the tests:
//   echo("notified")  the values of the oneway notify calls received so far,
//                     comma-separated;
//   callPeer(peer)    first sends the peer 1000 oneway notify calls (0..999),
//                     then calls its add(20, 22) back and answers the sum;
//                     with --keep-peer it keeps the peer instead of the
//                     notify calls;
//   echo("give NAME") passes the kept peer to the callPeer of the server
//                     registered as NAME, and answers its result;
//   echo("call")      the kept peer's add(20, 22), or "failed";
//   echo("flood N")   sends the kept peer N oneway notify calls (0..N-1)
//                     and answers the values of those whose call returned
//                     OK, comma-separated;
//   echo("flood N and end") sends them so, then ends the process (status
//                     0) without an answer;
//   echo("forget")    drops the kept peer;
//   echo("holds")     the references other processes hold to this service;
//   echo("peer kind") "remote" when the last peer received was a proxy,
//                     "local" when it was an object of this process.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <hidl/HidlTransportSupport.h>
#include <hidl/SocketEndpoint.h>
#include <hwbinder/ProcessState.h>

#include "platform/command_line.h"
#include "platform/hidl/testing/test_server_main.h"
#include "platform/hidl/testing/test_service.h"
#include "platform/server_signals.h"

using android::sp;
using android::hardware::hidl_string;
using android::hardware::Return;
using platform::hidl::test::V1_0::ITestService;
using platform::hidl::test::V1_0::TestService;

namespace {

constexpr char kProgram[] = "hidl_test_server";

class ScriptedService : public TestService {
 public:
  explicit ScriptedService(bool keepPeer) : mKeepPeer(keepPeer) {}

  Return<void> echo(const hidl_string& text, echo_cb cb) override {
    std::string command = text.c_str();
    std::string out;
    if (command == "notified") {
      for (uint32_t v : notified()) out += (out.empty() ? "" : ",") + std::to_string(v);
    } else if (command.rfind("give ", 0) == 0) {
      sp<ITestService> other = ITestService::getService(command.substr(5));
      out = other == nullptr ? "no such service"
                             : std::to_string(other->callPeer(kept()).withDefault(0));
    } else if (command == "call") {
      sp<ITestService> peer = kept();
      auto sum = peer == nullptr ? Return<uint32_t>(0u) : peer->add(20, 22);
      out = sum.isOk() && peer != nullptr ? std::to_string(static_cast<uint32_t>(sum)) : "failed";
    } else if (command.rfind("flood ", 0) == 0) {
      out = flood(command.substr(6));
    } else if (command == "holds") {
      out = std::to_string(android::hardware::endpoint::holdCount(android::hardware::getOrCreateCachedBinder(this)));
    } else if (command == "peer kind") {
      out = peerWasRemote ? "remote" : "local";
    } else if (command == "forget") {
      std::lock_guard<std::mutex> l(mLock);
      mPeer = nullptr;
      out = "ok";
    } else {
      return TestService::echo(text, cb);
    }
    cb(out, static_cast<uint32_t>(out.size()));
    return Return<void>();
  }

  Return<uint32_t> callPeer(const sp<ITestService>& peer) override {
    if (peer == nullptr) return 0u;
    if (mKeepPeer) {
      std::lock_guard<std::mutex> l(mLock);
      mPeer = peer;
    } else {
      for (uint32_t i = 0; i < 1000; ++i) {
        if (!peer->notify(i).isOk()) return 0u;
      }
    }
    return TestService::callPeer(peer);
  }

 private:
  // "N" or "N and end".
  std::string flood(const std::string& how) {
    const uint32_t n = static_cast<uint32_t>(strtoul(how.c_str(), nullptr, 10));
    sp<ITestService> peer = kept();
    std::string sent;
    for (uint32_t i = 0; peer != nullptr && i < n; ++i) {
      if (peer->notify(i).isOk()) sent += (sent.empty() ? "" : ",") + std::to_string(i);
    }
    if (how.find(" and end") != std::string::npos) exit(0);
    return sent;
  }

  sp<ITestService> kept() {
    std::lock_guard<std::mutex> l(mLock);
    return mPeer;
  }

  const bool mKeepPeer;
  std::mutex mLock;
  sp<ITestService> mPeer;  // guarded by mLock
};

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name(kProgram);
  platform::ignore_sigpipe();
  hidl_testing::ServerOptions options;
  int rc = hidl_testing::parseServerOptions(argc, argv, {"--keep-peer"}, &options);
  if (rc == 0) rc = hidl_testing::claimInstance(kProgram, options.name);
  if (rc != 0) return rc;
  sp<ITestService> service = new ScriptedService(!options.flags.empty());
  if (!hidl_testing::registerServices(options.name, {{service, ITestService::descriptor}})) {
    return platform::kExitFailed;
  }
  android::hardware::ProcessState::self()->startThreadPool();
  android::hardware::ProcessState::self()->joinThreadPool();
}
