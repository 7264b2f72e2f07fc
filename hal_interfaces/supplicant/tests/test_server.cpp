// supplicant_test_server [--name INSTANCE]: serves the vendor supplicant
// interfaces from its own process for the cross-process tests, registered
// under INSTANCE ("default" when omitted) with the service manager of
// DEVICE_SOCKET_PREFIX. Its answers are scripted:
//   P2P setParamToP2pSupplicant(a, b)  {7, "bad"}; notes "a|b"
//   P2P getParamToP2pSupplicant(k)     {0, ""} and 0xDEADBEEF; "never": the
//                                      result callback is never called
//   P2P getName                        {0, ""} and "p2p0"
//   network setNetworkParam(a, b)      {0, ""}; notes "a|b"
//   network getNetworkParam(k)         {0, ""} and "v"; "last": the last
//                                      note; "twice": the result callback
//                                      twice; "big": a value over the
//                                      transport's message cap
//   station and network registerCallback_tulk_1_2(c)
//                                      {0, WHAT}, WHAT "null" or the class
//                                      c arrived as; the station then sends
//                                      a non-null c 1000 onEventEx "0".."999"
//   station getNetwork(0)              a network that implements only the
//                                      published interfaces; (1) the vendor
//                                      network
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include <android/hardware/wifi/supplicant/1.2/unmodelled.h>
#include <hwbinder/ProcessState.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/unmodelled.h>

#include "hal_interfaces/supplicant/tests/test_sim.h"
#include "platform/command_line.h"
#include "platform/hidl/testing/test_server_main.h"
#include "platform/server_signals.h"

using android::sp;
using android::hardware::hidl_string;
using android::hardware::Return;
using android::hardware::Void;
using android::hardware::wifi::supplicant::V1_0::SupplicantStatus;
namespace V1_0 = android::hardware::wifi::supplicant::V1_0;
namespace vendor_v = vendor::tulk::hardware::wifi::supplicant::V1_2;
namespace unmodelled = halsim::vendor::tulk::hardware::wifi::supplicant::V1_2;
namespace published = halsim::android::hardware::wifi::supplicant::V1_2;
using supplicant_test::TestSim;

namespace {

std::mutex gLock;
std::string gLast;  // guarded by gLock

void note(const std::string& text) {
  std::lock_guard<std::mutex> l(gLock);
  gLast = text;
}

std::string last() {
  std::lock_guard<std::mutex> l(gLock);
  return gLast;
}

// "null", bpName when the reference is a proxy of that class, else "local".
template <typename Bp, typename T>
std::string arrivedAs(const sp<T>& ref, const char* bpName) {
  if (ref == nullptr) return "null";
  return dynamic_cast<Bp*>(ref.get()) != nullptr ? bpName : "local";
}

class P2p : public unmodelled::UnmodelledSupplicantP2pIface<TestSim> {
 public:
  Return<void> setParamToP2pSupplicant(const hidl_string& a, const hidl_string& b,
                                       setParamToP2pSupplicant_cb cb) override {
    note(std::string(a) + "|" + std::string(b));
    cb(SupplicantStatus{7, "bad"});
    return Void();
  }
  Return<void> getParamToP2pSupplicant(const hidl_string& name, getParamToP2pSupplicant_cb cb) override {
    if (std::string(name) != "never") cb(SupplicantStatus{0, ""}, 0xDEADBEEFu);
    return Void();
  }
  Return<void> getName(getName_cb cb) override {
    cb(SupplicantStatus{0, ""}, "p2p0");
    return Void();
  }
};

class Network : public unmodelled::UnmodelledSupplicantStaNetwork<TestSim> {
 public:
  Return<void> setNetworkParam(const hidl_string& a, const hidl_string& b, setNetworkParam_cb cb) override {
    note(std::string(a) + "|" + std::string(b));
    cb(SupplicantStatus{0, ""});
    return Void();
  }
  Return<void> getNetworkParam(const hidl_string& name, getNetworkParam_cb cb) override {
    std::string key = name;
    if (key == "last") {
      cb(SupplicantStatus{0, ""}, last());
    } else if (key == "big") {
      cb(SupplicantStatus{0, ""}, std::string(300 * 1024, 'b'));
    } else {
      cb(SupplicantStatus{0, ""}, "v");
      if (key == "twice") cb(SupplicantStatus{0, ""}, "again");
    }
    return Void();
  }
  Return<void> registerCallback_tulk_1_2(const sp<vendor_v::ISupplicantStaNetworkCallbackEx>& callback,
                                         registerCallback_tulk_1_2_cb cb) override {
    cb(SupplicantStatus{0, arrivedAs<vendor_v::BpHwSupplicantStaNetworkCallbackEx>(
                               callback, "BpHwSupplicantStaNetworkCallbackEx")});
    return Void();
  }
};

// Implements the published network interfaces only.
class PlainNetwork : public published::UnmodelledSupplicantStaNetwork<TestSim> {};

class Sta : public unmodelled::UnmodelledSupplicantStaIface<TestSim> {
 public:
  Return<void> registerCallback_tulk_1_2(const sp<vendor_v::ISupplicantStaIfaceCallbackEx>& callback,
                                         registerCallback_tulk_1_2_cb cb) override {
    cb(SupplicantStatus{0, arrivedAs<vendor_v::BpHwSupplicantStaIfaceCallbackEx>(
                               callback, "BpHwSupplicantStaIfaceCallbackEx")});
    for (int i = 0; callback != nullptr && i < 1000; ++i) {
      if (!callback->onEventEx(std::to_string(i)).isOk()) break;
    }
    return Void();
  }
  Return<void> getNetwork(uint32_t id, getNetwork_cb cb) override {
    cb(SupplicantStatus{0, ""}, id == 0 ? sp<V1_0::ISupplicantNetwork>(mPlain) : sp<V1_0::ISupplicantNetwork>(mNetwork));
    return Void();
  }

  sp<Network> mNetwork = new Network();
  sp<PlainNetwork> mPlain = new PlainNetwork();
};

}  // namespace

int main(int argc, char** argv) {
  constexpr char kProgram[] = "supplicant_test_server";
  platform::set_tool_name(kProgram);
  platform::ignore_sigpipe();
  hidl_testing::ServerOptions options;
  int rc = hidl_testing::parseServerOptions(argc, argv, {}, &options);
  if (rc == 0) rc = hidl_testing::claimInstance(kProgram, options.name);
  if (rc != 0) return rc;
  sp<Sta> sta = new Sta();
  sp<P2p> p2p = new P2p();
  android::hardware::ProcessState::self()->startThreadPool();
  if (!hidl_testing::registerServices(options.name, {{sta, vendor_v::ISupplicantStaIface::descriptor},
                                                     {p2p, vendor_v::ISupplicantP2pIface::descriptor},
                                                     {sta->mNetwork, vendor_v::ISupplicantStaNetwork::descriptor}})) {
    return platform::kExitFailed;
  }
  android::hardware::ProcessState::self()->joinThreadPool();
}
