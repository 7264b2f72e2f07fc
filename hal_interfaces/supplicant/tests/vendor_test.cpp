// The vendor supplicant package: the identities of its five interfaces and
// the factories it registers at load.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/LoopbackEndpoint.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantP2pIface.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaIface.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaIfaceCallbackEx.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaNetwork.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaNetworkCallbackEx.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/unmodelled.h>

#include "hal_interfaces/supplicant/tests/test_sim.h"
#include "platform/hidl/testing/transaction_recorder.h"
#include "platform/testing/test_support.h"

using android::sp;
using android::hardware::hidl_array;
using android::hardware::hidl_string;
using android::hardware::LoopbackEndpoint;
using android::hardware::testing::TransactionRecorder;
using android::hardware::hidl_vec;
using android::hidl::base::V1_0::IBase;
namespace vendor_v = vendor::tulk::hardware::wifi::supplicant::V1_2;
namespace V1_0 = android::hardware::wifi::supplicant::V1_0;

namespace {

// Checks within one process the properties by which other code finds and calls these interfaces:
// descriptor chains, digests, virtual table slots and registered factories. Expected chains and
// slots are written out as tables, while the expected digests come from running the Python
// generator on the method table. Proxies are built over a loopback endpoint, so the same question
// can be put to an object directly and through a transaction. The chain helper serves both, since
// it calls through IBase and copies the descriptors out inside the callback.
std::vector<std::string> chainOf(const sp<IBase>& object) {
  std::vector<std::string> out;
  object->interfaceChain([&](const hidl_vec<hidl_string>& c) {
    for (const auto& d : c) out.push_back(d.c_str());
  });
  return out;
}

// Exists so that the interface can be instantiated. The tests read only its identity, so the event
// is dropped.
class EventCallback : public vendor_v::ISupplicantStaIfaceCallbackEx {
 public:
  android::hardware::Return<void> onEventEx(const hidl_string&) override { return android::hardware::Void(); }
};

// Like EventCallback, a do-nothing object to instantiate. It has to implement the requests
// inherited from the published 1.0 callback as well as the vendor's own onNetworkEventEx.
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

using P2pImpl = halsim::vendor::tulk::hardware::wifi::supplicant::V1_2::UnmodelledSupplicantP2pIface<
    supplicant_test::TestSim>;
using StaImpl = halsim::vendor::tulk::hardware::wifi::supplicant::V1_2::UnmodelledSupplicantStaIface<
    supplicant_test::TestSim>;
using NetworkImpl = halsim::vendor::tulk::hardware::wifi::supplicant::V1_2::UnmodelledSupplicantStaNetwork<
    supplicant_test::TestSim>;

// The root that ends every chain in the table below.
const char kBase[] = "android.hidl.base@1.0::IBase";
const char kPub[] = "android.hardware.wifi.supplicant@";

TEST(VendorSupplicant, FiveInterfacesHaveTheirDescriptorsAndChains) {
  struct Case {
    const char* descriptor;
    // Most derived interface first, then each parent in turn down to IBase.
    std::vector<std::string> chain;
  };
  // A std::string, because two character arrays cannot be joined with +.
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
    // The first entry of a chain is the interface's own descriptor, so the constant and the table
    // have to agree.
    EXPECT_EQ(std::string(c.descriptor), c.chain[0]);
    // The stub factory the library registered for the descriptor.
    auto factory = android::hardware::details::getBnConstructorMap().get(c.descriptor);
    ASSERT_TRUE(factory) << c.descriptor;
    // The second map makes the Bs classes, which wrap an implementation used in the caller's own
    // process, where the Bn stubs above serve remote callers.
    auto wrapperFactory = android::hardware::details::getBsConstructorMap().get(c.descriptor);
    ASSERT_TRUE(wrapperFactory) << c.descriptor;
  }
  // The chains as the objects give them, with as many digests.
  for (const sp<IBase>& object : {sp<IBase>(new EventCallback()), sp<IBase>(new NetworkCallback())}) {
    std::vector<std::string> chain = chainOf(object);
    bool found = false;
    // Accepts a match with any row; the failure message names the object by the first entry of its
    // chain.
    for (const Case& c : cases) found = found || c.chain == chain;
    EXPECT_TRUE(found) << chain[0];
    // Starts at zero, so a callback that is not called fails the comparison too.
    size_t digests = 0;
    object->getHashChain([&](const auto& h) { digests = h.size(); });
    // Digests pair with descriptors by position, so the two lists must be equally long.
    EXPECT_EQ(digests, chain.size());
  }
  sp<vendor_v::ISupplicantStaNetwork> none =
      vendor_v::ISupplicantStaNetwork::castFrom(sp<V1_0::ISupplicantNetwork>(nullptr));
  EXPECT_EQ(none, nullptr);
}

// The virtual slot of a member function, from its pointer-to-member: on
// this ABI a virtual one holds 1 + its offset in the table.
template <typename F>
size_t slotOf(F f) {
  // The first word is the one decoded below; the second holds the adjustment of the this pointer
  // and is ignored.
  static_assert(sizeof(F) == 2 * sizeof(uintptr_t), "a pointer to member function is two words here");
  uintptr_t word;
  // A pointer to member cannot be cast to an integer, so its bytes are copied, and only the first
  // word of them.
  memcpy(&word, &f, sizeof(word));
  // Table offsets are multiples of the pointer size, so adding 1 leaves a remainder of 1.
  EXPECT_EQ(word % sizeof(void*), 1u) << "not virtual";
  // With 8-byte pointers, slot 13 lies at offset 104 and is stored as 105; (105 - 1) / 8 gives 13
  // again.
  return (word - 1) / sizeof(void*);
}

TEST(VendorSupplicant, MethodCodeKSitsAtSlotTwelvePlusK) {
  using P2p = vendor_v::ISupplicantP2pIface;
  using Sta = vendor_v::ISupplicantStaIface;
  using Network = vendor_v::ISupplicantStaNetwork;
  using NetworkCb = vendor_v::ISupplicantStaNetworkCallbackEx;
  struct Case {
    const char* what;
    // The wanted slot of an interface method is written as 12 plus its transaction code, so code 1
    // belongs at slot 13. The IBase rows give plain slot numbers instead.
    size_t slot, want;
  };
  // Several rows sit next to each other on purpose of coverage: setMacRandomization has code 55
  // and setParamToP2pSupplicant 56, so a method inserted or removed before them shifts both.
  // Callers already compiled against the interface call by slot number, so a shift would send them
  // to the wrong method.
  const Case cases[] = {
      {"isRemote", slotOf(&IBase::isRemote), 0},
      {"interfaceChain", slotOf(&IBase::interfaceChain), 1},
      {"unlinkToDeath", slotOf(&IBase::unlinkToDeath), 10},
      {"P2P getName", slotOf(&P2p::getName), 12 + 1},
      {"P2P setMacRandomization", slotOf(&P2p::setMacRandomization), 12 + 55},
      {"setParamToP2pSupplicant", slotOf(&P2p::setParamToP2pSupplicant), 12 + 56},
      {"getParamToP2pSupplicant", slotOf(&P2p::getParamToP2pSupplicant), 12 + 57},
      {"station getName", slotOf(&Sta::getName), 12 + 1},
      {"stopDppInitiator", slotOf(&Sta::stopDppInitiator), 12 + 49},
      {"setParamToSupplicant", slotOf(&Sta::setParamToSupplicant), 12 + 50},
      {"station registerCallback_tulk_1_2", slotOf(&Sta::registerCallback_tulk_1_2), 12 + 51},
      {"network getId", slotOf(&Network::getId), 12 + 1},
      {"network registerCallback", slotOf(&Network::registerCallback), 12 + 4},
      {"setSaePasswordId", slotOf(&Network::setSaePasswordId), 12 + 88},
      {"setNetworkParam", slotOf(&Network::setNetworkParam), 12 + 89},
      {"getNetworkParam", slotOf(&Network::getNetworkParam), 12 + 90},
      {"network registerCallback_tulk_1_2", slotOf(&Network::registerCallback_tulk_1_2), 12 + 91},
      {"onEventEx", slotOf(&vendor_v::ISupplicantStaIfaceCallbackEx::onEventEx), 12 + 1},
      {"onNetworkEapSimGsmAuthRequest", slotOf(&NetworkCb::onNetworkEapSimGsmAuthRequest), 12 + 1},
      {"onNetworkEapIdentityRequest", slotOf(&NetworkCb::onNetworkEapIdentityRequest), 12 + 3},
      {"onNetworkEventEx", slotOf(&NetworkCb::onNetworkEventEx), 12 + 4},
  };
  // EXPECT rather than ASSERT, so one run lists every row that moved.
  for (const Case& c : cases) EXPECT_EQ(c.slot, c.want) << c.what;
}

// Objects of the five interfaces, and proxies of them on the loopback.
TEST(VendorSupplicant, DigestsAreTheRowsDigestAndTheSameThroughAProxy) {
  sp<LoopbackEndpoint> loopback = new LoopbackEndpoint();
  struct Case {
    sp<IBase> object;
    // Builds the proxy class that belongs to this row's object. A plain function pointer is enough
    // because the lambdas capture nothing, but each must name sp<IBase> as its return type to
    // convert to it.
    sp<IBase> (*proxy)(const sp<android::hardware::IBinder>&);
  };
  const Case cases[] = {
      {new P2pImpl(), [](const sp<android::hardware::IBinder>& b) -> sp<IBase> {
         return new vendor_v::BpHwSupplicantP2pIface(b);
       }},
      {new StaImpl(), [](const sp<android::hardware::IBinder>& b) -> sp<IBase> {
         return new vendor_v::BpHwSupplicantStaIface(b);
       }},
      {new NetworkImpl(), [](const sp<android::hardware::IBinder>& b) -> sp<IBase> {
         return new vendor_v::BpHwSupplicantStaNetwork(b);
       }},
      {new EventCallback(), [](const sp<android::hardware::IBinder>& b) -> sp<IBase> {
         return new vendor_v::BpHwSupplicantStaIfaceCallbackEx(b);
       }},
      {new NetworkCallback(), [](const sp<android::hardware::IBinder>& b) -> sp<IBase> {
         return new vendor_v::BpHwSupplicantStaNetworkCallbackEx(b);
       }},
  };
  // The generator's own digest of each interface's rows, in one run.
  std::string digests;
  // Prints one line for each descriptor, holding the descriptor, a space and the SHA-256 in hex.
  // The script's arguments are the generator's directory, the method table and then the five
  // descriptors. Working the digests out from the table means that no copied constants have to be
  // kept up to date here.
  ASSERT_EQ(testing_support::run({PYTHON, "-c",
                                  "import hashlib, sys\n"
                                  "sys.path.insert(0, sys.argv[1])\n"
                                  "import hidlgen\n"
                                  "t = hidlgen.load(sys.argv[2])\n"
                                  "for d in sys.argv[3:]:\n"
                                  "    text = t.canonical(t.interface(d)).encode()\n"
                                  "    print(d, hashlib.sha256(text).hexdigest())\n",
                                  HIDLGEN_DIR, METHOD_TABLE, vendor_v::ISupplicantP2pIface::descriptor,
                                  vendor_v::ISupplicantStaIface::descriptor,
                                  vendor_v::ISupplicantStaNetwork::descriptor,
                                  vendor_v::ISupplicantStaIfaceCallbackEx::descriptor,
                                  vendor_v::ISupplicantStaNetworkCallbackEx::descriptor},
                                 {}, &digests),
            0);
  for (const Case& c : cases) {
    std::vector<std::string> chain = chainOf(c.object);
    // Names the interface in any failure below, as the five rows share the same checks.
    SCOPED_TRACE(chain[0]);
    // The object is wrapped in its binder stub and the loopback hands out a remote reference to
    // that, so calls on the proxy go through a transaction instead of straight to the object.
    sp<IBase> proxy = c.proxy(loopback->remoteFor(android::hardware::getOrCreateCachedBinder(c.object.get())));
    EXPECT_EQ(chainOf(proxy), chain);
    // 32 bytes is the size of a SHA-256 digest. The callbacks copy into these, as the vectors
    // passed to them need not outlive the call.
    hidl_vec<hidl_array<uint8_t, 32>> local, remote;
    ASSERT_TRUE(c.object->getHashChain([&](const auto& h) { local = h; }).isOk());
    ASSERT_TRUE(proxy->getHashChain([&](const auto& h) { remote = h; }).isOk());
    // Both sizes are asserted before the loop, which indexes the two vectors with one counter.
    ASSERT_EQ(local.size(), chain.size());
    ASSERT_EQ(remote.size(), chain.size());
    for (size_t i = 0; i < local.size(); ++i) EXPECT_TRUE(local[i] == remote[i]) << i;
    // Only entry 0, the interface's own digest, is compared with the generator's output; the
    // parents' digests are checked just for being equal on both sides.
    std::string first(reinterpret_cast<const char*>(local[0].data()), 32);
    // Searching for descriptor and digest together ties the hash to its own interface, and the
    // closing newline makes the match reach the end of the line.
    EXPECT_NE(digests.find(chain[0] + " " + testing_support::hex(first) + "\n"), std::string::npos)
        << "the SHA-256 of the interface's rows";
  }
}

TEST(VendorSupplicant, CastOfNullIsNullWithoutATransaction) {
  // Created before the casts so that a transaction made by any of them would be recorded.
  TransactionRecorder recorder;
  sp<IBase> none;
  // In these five lines the default is a real object: a cast that ended in a transport error would
  // return it and fail the comparison, so null shows that the cast succeeded with a null result.
  EXPECT_EQ(vendor_v::ISupplicantP2pIface::castFrom(none).withDefault(new P2pImpl()), nullptr);
  EXPECT_EQ(vendor_v::ISupplicantStaIface::castFrom(none).withDefault(new StaImpl()), nullptr);
  EXPECT_EQ(vendor_v::ISupplicantStaNetwork::castFrom(none).withDefault(new NetworkImpl()), nullptr);
  EXPECT_EQ(vendor_v::ISupplicantStaIfaceCallbackEx::castFrom(none).withDefault(new EventCallback()), nullptr);
  EXPECT_EQ(vendor_v::ISupplicantStaNetworkCallbackEx::castFrom(none).withDefault(new NetworkCallback()), nullptr);
  // A cast of a live object has to ask for its interface chain; null must be answered before that
  // question is sent.
  EXPECT_TRUE(recorder.transactions().empty());
}

}  // namespace
