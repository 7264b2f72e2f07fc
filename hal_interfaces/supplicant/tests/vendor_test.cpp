// The vendor supplicant package: the identities of its five interfaces and
// the factories it registers at load.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantP2pIface.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaIface.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaIfaceCallbackEx.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaNetwork.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaNetworkCallbackEx.h>

using android::sp;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hidl::base::V1_0::IBase;
namespace vendor_v = vendor::tulk::hardware::wifi::supplicant::V1_2;
namespace V1_0 = android::hardware::wifi::supplicant::V1_0;

namespace {

std::vector<std::string> chainOf(const sp<IBase>& object) {
  std::vector<std::string> out;
  object->interfaceChain([&](const hidl_vec<hidl_string>& c) {
    for (const auto& d : c) out.push_back(d.c_str());
  });
  return out;
}

class EventCallback : public vendor_v::ISupplicantStaIfaceCallbackEx {
 public:
  android::hardware::Return<void> onEventEx(const hidl_string&) override { return android::hardware::Void(); }
};

class NetworkCallback : public vendor_v::ISupplicantStaNetworkCallbackEx {
 public:
  using Gsm = android::hardware::wifi::supplicant::V1_0::NetworkRequestEapSimGsmAuthParams;
  using Umts = android::hardware::wifi::supplicant::V1_0::NetworkRequestEapSimUmtsAuthParams;
  android::hardware::Return<void> onNetworkEapSimGsmAuthRequest(const Gsm&) override {
    return android::hardware::Void();
  }
  android::hardware::Return<void> onNetworkEapSimUmtsAuthRequest(const Umts&) override {
    return android::hardware::Void();
  }
  android::hardware::Return<void> onNetworkEapIdentityRequest() override { return android::hardware::Void(); }
  android::hardware::Return<void> onNetworkEventEx(const hidl_string&) override {
    return android::hardware::Void();
  }
};

const char kBase[] = "android.hidl.base@1.0::IBase";
const char kPub[] = "android.hardware.wifi.supplicant@";

TEST(VendorSupplicant, FiveInterfacesHaveTheirDescriptorsAndChains) {
  struct Case {
    const char* descriptor;
    std::vector<std::string> chain;
  };
  std::string pub = kPub;
  const Case cases[] = {
      {vendor_v::ISupplicantP2pIface::descriptor,
       {"vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantP2pIface", pub + "1.2::ISupplicantP2pIface",
        pub + "1.0::ISupplicantP2pIface", pub + "1.0::ISupplicantIface", kBase}},
      {vendor_v::ISupplicantStaIface::descriptor,
       {"vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaIface", pub + "1.2::ISupplicantStaIface",
        pub + "1.1::ISupplicantStaIface", pub + "1.0::ISupplicantStaIface", pub + "1.0::ISupplicantIface",
        kBase}},
      {vendor_v::ISupplicantStaIfaceCallbackEx::descriptor,
       {"vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaIfaceCallbackEx", kBase}},
      {vendor_v::ISupplicantStaNetwork::descriptor,
       {"vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaNetwork", pub + "1.2::ISupplicantStaNetwork",
        pub + "1.1::ISupplicantStaNetwork", pub + "1.0::ISupplicantStaNetwork",
        pub + "1.0::ISupplicantNetwork", kBase}},
      {vendor_v::ISupplicantStaNetworkCallbackEx::descriptor,
       {"vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaNetworkCallbackEx",
        pub + "1.0::ISupplicantStaNetworkCallback", kBase}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(c.descriptor), c.chain[0]);
    // The stub factory the library registered for the descriptor.
    auto factory = android::hardware::details::getBnConstructorMap().get(c.descriptor);
    ASSERT_TRUE(factory) << c.descriptor;
    auto wrapperFactory = android::hardware::details::getBsConstructorMap().get(c.descriptor);
    ASSERT_TRUE(wrapperFactory) << c.descriptor;
  }
  // The chains as the objects give them, with as many digests.
  for (const sp<IBase>& object : {sp<IBase>(new EventCallback()), sp<IBase>(new NetworkCallback())}) {
    std::vector<std::string> chain = chainOf(object);
    bool found = false;
    for (const Case& c : cases) found = found || c.chain == chain;
    EXPECT_TRUE(found) << chain[0];
    size_t digests = 0;
    object->getHashChain([&](const auto& h) { digests = h.size(); });
    EXPECT_EQ(digests, chain.size());
  }
  sp<vendor_v::ISupplicantStaNetwork> none =
      vendor_v::ISupplicantStaNetwork::castFrom(sp<V1_0::ISupplicantNetwork>(nullptr));
  EXPECT_EQ(none, nullptr);
}

}  // namespace
