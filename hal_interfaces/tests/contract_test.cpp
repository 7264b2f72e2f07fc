// The contract every stub keeps, over every interface of every package of
// the method table (the published stand-ins, the vendor supplicant, hostapd
// and power packages, the generator's test package) and the runtime's base
// interface: a transaction whose oneway bit does not match its method is
// refused before anything is read, one whose interface token is not that of
// the interface declaring the method is refused as a bad type, and a code
// the interface does not have goes to the base stub, which does not know it.
// None of them writes a reply, hands one on or reaches the implementation.
//
// And the contract of result callbacks, over a table of calls of every
// package: an empty one is refused before anything is sent, and a server
// that calls one twice or never ends its process under its fatal-check tag.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <android/hardware/power/1.0/unmodelled.h>
#include <android/hardware/power/1.1/unmodelled.h>
#include <android/hardware/power/1.2/unmodelled.h>
#include <android/hardware/power/1.3/unmodelled.h>
#include <android/hardware/wifi/hostapd/1.0/unmodelled.h>
#include <android/hardware/wifi/hostapd/1.1/unmodelled.h>
#include <android/hardware/wifi/supplicant/1.0/unmodelled.h>
#include <android/hardware/wifi/supplicant/1.1/unmodelled.h>
#include <android/hardware/wifi/supplicant/1.2/unmodelled.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlInternal.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/LoopbackEndpoint.h>
#include <hwbinder/Parcel.h>
#include <platform/hidl/gentest/1.0/unmodelled.h>
#include <vendor/tulk/hardware/power/4.0/unmodelled.h>
#include <vendor/tulk/hardware/wifi/hostapd/1.1/unmodelled.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/unmodelled.h>

#include "hal_interfaces/hostapd/tests/test_hostapd.h"
#include "hal_interfaces/supplicant/tests/test_sim.h"
#include "platform/hidl/testing/transaction_recorder.h"

using android::sp;
using android::status_t;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::LoopbackEndpoint;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::details::MethodCode;
using android::hidl::base::V1_0::IBase;

namespace {

using supplicant_test::CountingSim;
using supplicant_test::gCalls;

// One interface: an implementation of it and its methods along the chain.
struct Interface {
  // Also the source of the test's name, so no two entries of the table may share one.
  std::string descriptor;
  // A factory and not an object: the table is built when the tests are registered, and each test
  // then makes its own implementation in SetUp.
  std::function<sp<IBase>()> make;
  // Holds inherited methods too, but not the base operations, which everyMethod adds. The highest
  // code must come last, because the unknown-code test takes the last code plus one as a code the
  // interface does not have.
  std::vector<MethodCode> methods;
};

// Lets a failing test show the descriptor; without it gtest would print the struct as raw bytes.
// It has to be in the namespace of Interface to be found.
void PrintTo(const Interface& i, std::ostream* os) { *os << i.descriptor; }

// An interface with methods, served by its generated unmodelled server.
template <template <typename> class Unmodelled>
Interface served() {
  using Impl = Unmodelled<CountingSim>;
  // The lambda captures nothing: Impl is fixed by the template argument, so each call makes a new
  // server of that type. The method list comes from the same class, which keeps the expectations
  // and the stub under test together.
  return {Impl::descriptor, [] { return sp<IBase>(new Impl()); },
          std::vector<MethodCode>(Impl::kMethods.begin(), Impl::kMethods.end())};
}

// An interface with no methods of its own along the chain: only the base
// operations reach its stub.
template <typename I>
Interface bare() {
  // An interface that gains a method stops the build here. Otherwise it would be tested with an
  // empty method list, and its new method would go unchecked.
  static_assert(I::kMethods.empty(), "an interface with methods is served");
  return {I::descriptor, [] { return sp<IBase>(new I()); }, {}};
}

namespace s10 = halsim::android::hardware::wifi::supplicant::V1_0;
namespace s11 = halsim::android::hardware::wifi::supplicant::V1_1;
namespace s12 = halsim::android::hardware::wifi::supplicant::V1_2;
namespace sv = halsim::vendor::tulk::hardware::wifi::supplicant::V1_2;
namespace h10 = halsim::android::hardware::wifi::hostapd::V1_0;
namespace h11 = halsim::android::hardware::wifi::hostapd::V1_1;
namespace hv = halsim::vendor::tulk::hardware::wifi::hostapd::V1_1;
namespace p10 = halsim::android::hardware::power::V1_0;
namespace p11 = halsim::android::hardware::power::V1_1;
namespace p12 = halsim::android::hardware::power::V1_2;
namespace p13 = halsim::android::hardware::power::V1_3;
namespace pv = halsim::vendor::tulk::hardware::power::V4_0;
namespace gen = halsim::platform::hidl::gentest::V1_0;

// Every interface of the method table, in its order.
std::vector<Interface> everyInterface() {
  // Kept by hand: an interface left out of this list is simply not tested. The base interface has
  // an empty method list because everyMethod appends the base operations for each entry; naming
  // them here would send them twice.
  return {
      {IBase::descriptor, [] { return sp<IBase>(new IBase()); }, {}},
      bare<::android::hardware::wifi::supplicant::V1_0::ISupplicantP2pIfaceCallback>(),
      bare<::android::hardware::wifi::supplicant::V1_0::ISupplicantStaIfaceCallback>(),
      served<s10::UnmodelledSupplicantNetwork>(),
      served<s10::UnmodelledSupplicantIface>(),
      served<s10::UnmodelledSupplicantP2pIface>(),
      served<s10::UnmodelledSupplicantStaIface>(),
      served<s10::UnmodelledSupplicantStaNetworkCallback>(),
      served<s10::UnmodelledSupplicantStaNetwork>(),
      bare<::android::hardware::wifi::supplicant::V1_1::ISupplicantStaIfaceCallback>(),
      served<s11::UnmodelledSupplicantStaIface>(),
      served<s11::UnmodelledSupplicantStaNetwork>(),
      bare<::android::hardware::wifi::supplicant::V1_2::ISupplicantStaIfaceCallback>(),
      served<s12::UnmodelledSupplicantP2pIface>(),
      served<s12::UnmodelledSupplicantStaIface>(),
      served<s12::UnmodelledSupplicantStaNetwork>(),
      served<sv::UnmodelledSupplicantStaIfaceCallbackEx>(),
      served<sv::UnmodelledSupplicantStaNetworkCallbackEx>(),
      served<sv::UnmodelledSupplicantP2pIface>(),
      served<sv::UnmodelledSupplicantStaIface>(),
      served<sv::UnmodelledSupplicantStaNetwork>(),
      served<gen::UnmodelledGenPeer>(),
      served<gen::UnmodelledGenTest>(),
      served<gen::UnmodelledGenTestEx>(),
      served<h10::UnmodelledHostapd>(),
      served<h11::UnmodelledHostapdCallback>(),
      served<h11::UnmodelledHostapd>(),
      served<hv::UnmodelledHostapdCallbackEx>(),
      served<hv::UnmodelledHostapd>(),
      served<p10::UnmodelledPower>(),
      served<p11::UnmodelledPower>(),
      served<p12::UnmodelledPower>(),
      served<p13::UnmodelledPower>(),
      served<pv::UnmodelledPower>(),
  };
}

// Tokens of other interfaces: a descriptor of no interface, one of no
// interface in a real package, one of a real interface (skipped where it is
// the declaring interface's own).
const std::vector<std::string> kForeignTokens = {
    "no.such@1.0::INothing",
    "vendor.tulk.hardware.wifi.supplicant@1.2::IOther",
    ::platform::hidl::gentest::V1_0::IGenPeer::descriptor,
};

// A code in the runtime's reserved range that no base operation has.
constexpr uint32_t kUnknownReservedCode = android::hidl::base::V1_0::kInterfaceChainCode + 0xff;

// Sends hand-made transactions straight to the stub of one interface, with no proxy in between,
// since a proxy would choose the right flags and token by itself.
class StubContract : public ::testing::TestWithParam<Interface> {
 protected:
  void SetUp() override {
    impl_ = GetParam().make();
    stub_ = android::hardware::getOrCreateCachedBinder(impl_.get());
    ASSERT_NE(stub_, nullptr);
    // The chain is read from the implementation by a local call, so it does not depend on the stub
    // under test.
    ASSERT_TRUE(impl_->interfaceChain([&](const hidl_vec<hidl_string>& c) {
                       for (const auto& d : c) chain_.push_back(d);
                     }).isOk());
    // The chain starts with the interface itself and goes on to its parents. This also shows that
    // the table's descriptor and its factory belong to the same interface.
    ASSERT_EQ(chain_.front(), GetParam().descriptor);
    // The counter is global and outlives a single test, so calls counted earlier would otherwise
    // break the checks for zero.
    gCalls = 0;
  }

  // The stub's answer to one hand-made transaction, which must leave the
  // reply empty and unsent.
  status_t send(uint32_t code, uint32_t flags, const std::string& token) {
    // The parcel holds a token and no arguments. That is enough for transactions that must be
    // refused before any argument is read, whatever the method's signature.
    Parcel data, reply;
    EXPECT_EQ(data.writeInterfaceToken(token.c_str()), android::OK);
    bool handedOn = false;
    // Two ways a reply could show are watched: bytes written to the reply parcel, and the callback
    // through which a stub hands its reply on. The status itself is returned, as the expected
    // value differs from test to test.
    status_t rc = stub_->transact(code, data, &reply, flags, [&](Parcel&) { handedOn = true; });
    EXPECT_EQ(reply.dataSize(), 0u) << "code " << code << ", token " << token;
    EXPECT_FALSE(handedOn) << "code " << code << ", token " << token;
    return rc;
  }

  // The interface's methods and the base operations every stub answers.
  std::vector<MethodCode> everyMethod() const {
    // Works on a copy, so the test parameter is left as it was. With the base operations appended,
    // an interface without methods of its own still has transactions to refuse.
    std::vector<MethodCode> all = GetParam().methods;
    all.insert(all.end(), android::hidl::base::V1_0::kBaseMethods.begin(),
               android::hidl::base::V1_0::kBaseMethods.end());
    return all;
  }

  sp<IBase> impl_;
  sp<IBinder> stub_;
  std::vector<std::string> chain_;
};

TEST_P(StubContract, AWrongOnewayBitIsRefusedWhateverTheToken) {
  for (const MethodCode& m : everyMethod()) {
    SCOPED_TRACE(m.name);
    // The opposite of what the method declares: a oneway method is sent without the flag, and a
    // method with a reply is sent with it.
    uint32_t wrong = m.oneway ? 0u : uint32_t{IBinder::FLAG_ONEWAY};
    // The right token is tried along with wrong ones. All must give UNKNOWN_ERROR: the right token
    // does not rescue the call, and a foreign one does not turn the answer into BAD_TYPE, which
    // shows that the flag is checked before the token. The first two entries are the same for a
    // method the interface declares itself, which only repeats a transaction.
    std::vector<std::string> tokens = {m.token, GetParam().descriptor};
    tokens.insert(tokens.end(), kForeignTokens.begin(), kForeignTokens.end());
    for (const std::string& token : tokens) {
      EXPECT_EQ(send(m.code, wrong, token), android::UNKNOWN_ERROR) << token;
    }
  }
  EXPECT_EQ(gCalls, 0) << "no implementation was called";
}

TEST_P(StubContract, ATokenOtherThanTheDeclaringInterfacesIsABadType) {
  for (const MethodCode& m : everyMethod()) {
    SCOPED_TRACE(m.name);
    // The flag is right here, so the token is the only thing left for the stub to object to.
    uint32_t right = m.oneway ? uint32_t{IBinder::FLAG_ONEWAY} : 0u;
    std::vector<std::string> tokens = kForeignTokens;
    // Relatives count as wrong too. For a method inherited from a parent, the descriptor of the
    // interface being served is refused, and so is that of any other interface in the chain; only
    // the declaring one is accepted.
    tokens.insert(tokens.end(), chain_.begin(), chain_.end());
    for (const std::string& token : tokens) {
      // Skips the one token that would be accepted. It may come from the chain or from the foreign
      // list, as when the method is declared by IGenPeer. Sending it would get past the token
      // check and on to reading arguments that are not there.
      if (token == m.token) continue;
      EXPECT_EQ(send(m.code, right, token), android::BAD_TYPE) << token;
    }
  }
  EXPECT_EQ(gCalls, 0) << "no implementation was called";
}

TEST_P(StubContract, ACodeTheInterfaceDoesNotHaveGoesToTheBaseStub) {
  const std::vector<MethodCode>& methods = GetParam().methods;
  // If the last method had code 12, this would be 13. An interface without methods uses 1. The
  // result is unknown to the stub only while the list ends with its highest code.
  uint32_t pastTheLast = methods.empty() ? 1 : methods.back().code + 1;
  // One code just past the interface's own and one in the reserved range, each with a right and a
  // wrong token and with both flag values: 2 * 2 * 2 = 8 transactions. The answer is the same for
  // all of them, so neither the token nor the flag is judged for a code nobody has.
  for (uint32_t code : {pastTheLast, kUnknownReservedCode}) {
    for (const std::string& token : {GetParam().descriptor, kForeignTokens[0]}) {
      for (uint32_t flags : {0u, uint32_t{IBinder::FLAG_ONEWAY}}) {
        EXPECT_EQ(send(code, flags, token), android::UNKNOWN_TRANSACTION)
            << "code " << code << ", token " << token << ", flags " << flags;
      }
    }
  }
  EXPECT_EQ(gCalls, 0) << "no implementation was called";
}

std::string testName(const ::testing::TestParamInfo<Interface>& info) {
  std::string name = info.param.descriptor;
  for (char& c : name) {
    // The cast matters because isalnum is undefined for a negative value, which a plain char may
    // hold.
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Runs each StubContract test once for each entry of the table.
INSTANTIATE_TEST_SUITE_P(EveryInterface, StubContract, ::testing::ValuesIn(everyInterface()), testName);

TEST(StatusValues, AStubsRefusalIsTheWireValueOfAnUnknownError) {
  // The tests above compare by name only and would still pass if the constant changed. This fixes
  // the number behind it, -2147483648.
  EXPECT_EQ(android::UNKNOWN_ERROR, std::numeric_limits<int32_t>::min());
}

// Objects of each package behind their stubs, reached through proxies on
// the loopback endpoint.
class Proxies {
 public:
  // Each call adds another stub to stubs_, which holds a reference to it for as long as this
  // object lives. A Proxies must therefore stay in scope while a proxy it returned is in use.
  template <typename Bp>
  sp<Bp> on(const sp<IBase>& impl) {
    sp<IBinder> stub = android::hardware::getOrCreateCachedBinder(impl.get());
    EXPECT_NE(stub, nullptr);
    stubs_.push_back(stub);
    return new Bp(loopback_->remoteFor(stub));
  }

 private:
  sp<LoopbackEndpoint> loopback_ = new LoopbackEndpoint();
  std::vector<sp<IBinder>> stubs_;
};

namespace bv = ::android::hidl::base::V1_0;
namespace supv = ::vendor::tulk::hardware::wifi::supplicant::V1_2;
namespace hostv = ::vendor::tulk::hardware::wifi::hostapd::V1_1;
namespace genv = ::platform::hidl::gentest::V1_0;
using ::android::hardware::wifi::supplicant::V1_0::SupplicantStatus;
using hostapd_testing::ifaceParams;
using hostapd_testing::kExt;
using hostapd_testing::networkParams;

// A call that passes an empty result callback, run by the test below. The name becomes part of the
// test's name unchanged, so it must be unique and made of letters, digits and underscores.
struct Call {
  std::string name;
  // Takes the Proxies as an argument because the table exists before any test runs, while the
  // endpoint and the stubs are made anew in each test.
  std::function<Return<void>(Proxies&)> call;
};
void PrintTo(const Call& c, std::ostream* os) { *os << c.name; }

class EmptyResultCallback : public ::testing::TestWithParam<Call> {};

TEST_P(EmptyResultCallback, IsRefusedBeforeAnythingIsSent) {
  Proxies proxies;
  // In place before the call, so that a request sent in spite of the empty callback would be
  // recorded and fail the last check.
  android::hardware::testing::TransactionRecorder recorder;
  Return<void> ret = GetParam().call(proxies);
  // Both the code and the text are compared, so an illegal-argument answer given for some other
  // reason does not pass.
  EXPECT_EQ(ret.getStatus().exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
  EXPECT_EQ(ret.getStatus().exceptionMessage(), "Null synchronous callback passed.");
  EXPECT_TRUE(recorder.transactions().empty());
}

// The helpers put an implementation behind a proxy only when a row runs. Rows capture them by
// value because the helpers are locals of this function, gone by the time the tests run. One row
// calls the base object directly, without a proxy, to show that the local implementation refuses
// an empty callback as well.
std::vector<Call> emptyCallbackCalls() {
  auto base = [](Proxies& p) { return p.on<bv::BpHwBase>(new IBase()); };
  auto p2p = [](Proxies& p) {
    return p.on<supv::BpHwSupplicantP2pIface>(new sv::UnmodelledSupplicantP2pIface<CountingSim>());
  };
  auto sta = [](Proxies& p) {
    return p.on<supv::BpHwSupplicantStaIface>(new sv::UnmodelledSupplicantStaIface<CountingSim>());
  };
  auto network = [](Proxies& p) {
    return p.on<supv::BpHwSupplicantStaNetwork>(new sv::UnmodelledSupplicantStaNetwork<CountingSim>());
  };
  auto hostapd = [](Proxies& p) { return p.on<hostv::BpHwHostapd>(new hostapd_testing::Hostapd()); };
  auto genTest = [](Proxies& p) { return p.on<genv::BpHwGenTestEx>(new gen::UnmodelledGenTestEx<CountingSim>()); };
  return {
      {"IBase_interfaceChain", [=](Proxies& p) { return base(p)->interfaceChain(nullptr); }},
      {"IBase_interfaceDescriptor", [=](Proxies& p) { return base(p)->interfaceDescriptor(nullptr); }},
      {"IBase_getHashChain", [=](Proxies& p) { return base(p)->getHashChain(nullptr); }},
      {"IBase_getDebugInfo", [=](Proxies& p) { return base(p)->getDebugInfo(nullptr); }},
      {"IBase_interfaceChain_of_a_local_object",
       [](Proxies&) { return sp<IBase>(new IBase())->interfaceChain(nullptr); }},
      {"ISupplicantP2pIface_setParamToP2pSupplicant",
       [=](Proxies& p) { return p2p(p)->setParamToP2pSupplicant("a", "b", nullptr); }},
      {"ISupplicantP2pIface_getParamToP2pSupplicant",
       [=](Proxies& p) { return p2p(p)->getParamToP2pSupplicant("a", nullptr); }},
      {"ISupplicantStaIface_setParamToSupplicant",
       [=](Proxies& p) { return sta(p)->setParamToSupplicant("a", "b", nullptr); }},
      {"ISupplicantStaIface_registerCallback_tulk_1_2",
       [=](Proxies& p) { return sta(p)->registerCallback_tulk_1_2(nullptr, nullptr); }},
      {"ISupplicantStaNetwork_setNetworkParam",
       [=](Proxies& p) { return network(p)->setNetworkParam("a", "b", nullptr); }},
      {"ISupplicantStaNetwork_getNetworkParam", [=](Proxies& p) { return network(p)->getNetworkParam("a", nullptr); }},
      {"ISupplicantStaNetwork_registerCallback_tulk_1_2",
       [=](Proxies& p) { return network(p)->registerCallback_tulk_1_2(nullptr, nullptr); }},
      {"IHostapd_addAccessPointEx_1_1",
       [=](Proxies& p) {
         return hostapd(p)->addAccessPointEx_1_1(ifaceParams("wlan0"), networkParams("x", kExt), nullptr);
       }},
      {"IHostapd_registerCallbackEx", [=](Proxies& p) { return hostapd(p)->registerCallbackEx(nullptr, nullptr); }},
      {"IHostapd_doHostapdStringCommand",
       [=](Proxies& p) { return hostapd(p)->doHostapdStringCommand(ifaceParams("wlan0"), "x", nullptr); }},
      {"IGenTestEx_extra", [=](Proxies& p) { return genTest(p)->extra("x", nullptr); }},
  };
}

// Row names are used as they stand, unlike descriptors, which testName has to rewrite.
std::string callName(const ::testing::TestParamInfo<Call>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryPackage, EmptyResultCallback, ::testing::ValuesIn(emptyCallbackCalls()), callName);

// Servers that break the contract: they return without calling the result
// callback, or call it twice.
class SilentP2p : public sv::UnmodelledSupplicantP2pIface<CountingSim> {
 public:
  // Returns success without touching the callback. The omission can be noticed only once the
  // method has returned to the stub.
  Return<void> getParamToP2pSupplicant(const hidl_string&, getParamToP2pSupplicant_cb) override {
    return android::hardware::Void();
  }
};
class SilentSta : public sv::UnmodelledSupplicantStaIface<CountingSim> {
 public:
  // The same omission in a method that takes a callback interface besides its result callback.
  Return<void> registerCallback_tulk_1_2(const sp<supv::ISupplicantStaIfaceCallbackEx>&,
                                         registerCallback_tulk_1_2_cb) override {
    return android::hardware::Void();
  }
};
class TwiceNetwork : public sv::UnmodelledSupplicantStaNetwork<CountingSim> {
 public:
  // The first call is a proper answer, so it is the second one alone that must be caught.
  Return<void> getNetworkParam(const hidl_string&, getNetworkParam_cb cb) override {
    cb(SupplicantStatus{0, ""}, "v");
    cb(SupplicantStatus{0, ""}, "again");
    return android::hardware::Void();
  }
};
class SilentGenTest : public gen::UnmodelledGenTestEx<CountingSim> {
 public:
  Return<void> extra(const hidl_string&, extra_cb) override { return android::hardware::Void(); }
};

// A call on a server that breaks the contract, and the log line it must die with. The call returns
// nothing, because it is not expected to come back.
struct FatalCall {
  std::string name;
  std::function<void(Proxies&)> call;
  // EXPECT_DEATH searches the child's error output for this, so it may match a part of the line.
  // Dots are escaped in some rows and not in others; an unescaped one matches a dot as well.
  std::string message;  // the fatal log line's tag and text, as a pattern
};
void PrintTo(const FatalCall& c, std::ostream* os) { *os << c.name; }

class BrokenResultCallback : public ::testing::TestWithParam<FatalCall> {};

TEST_P(BrokenResultCallback, EndsTheServingProcessUnderItsTag) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  Proxies proxies;
  // The call runs in the child only. Over the loopback endpoint, client and server share that
  // process, so the server's fatal check ends the child, and the parent sees both the death and
  // the log text.
  EXPECT_DEATH(GetParam().call(proxies), GetParam().message);
}

std::vector<FatalCall> brokenCallbackCalls() {
  // The part of the log line shared by the hostapd rows; each adds its method and its message.
  const std::string hostapdTag = "vendor.tulk.hardware.wifi.hostapd@1.1::Hostapd: ";
  // Hostapd uses its existing test object instead of a subclass for each fault. The flag is set
  // before the object goes behind a proxy and serves the registration row; the other two hostapd
  // rows ask for their fault through the command text "twice" and the interface name "silent".
  auto hostapd = [](Proxies& p) {
    sp<hostapd_testing::Hostapd> impl = new hostapd_testing::Hostapd();
    impl->silentRegistration = true;
    return p.on<hostv::BpHwHostapd>(impl);
  };
  return {
      {"ISupplicantP2pIface_getParamToP2pSupplicant_never",
       [](Proxies& p) {
         // The client side is correct here and in the other rows: it passes a real result
         // callback. With an empty one the proxy would refuse the call, the server would never run
         // and nothing would die.
         p.on<supv::BpHwSupplicantP2pIface>(new SilentP2p())
             ->getParamToP2pSupplicant("k", [](const SupplicantStatus&, uint32_t) {});
       },
       "vendor\\.tulk\\.hardware\\.wifi\\.supplicant@1\\.2::SupplicantP2pIface: getParamToP2pSupplicant: "
       "_hidl_cb not called, but must be called once\\."},
      {"ISupplicantStaNetwork_getNetworkParam_twice",
       [](Proxies& p) {
         p.on<supv::BpHwSupplicantStaNetwork>(new TwiceNetwork())
             ->getNetworkParam("k", [](const SupplicantStatus&, const hidl_string&) {});
       },
       "vendor\\.tulk\\.hardware\\.wifi\\.supplicant@1\\.2::SupplicantStaNetwork: getNetworkParam: "
       "_hidl_cb called a second time, but must be called once\\."},
      {"ISupplicantStaIface_registerCallback_tulk_1_2_never",
       [](Proxies& p) {
         // The null argument is the event callback, which may be null; the result callback after
         // it may not.
         p.on<supv::BpHwSupplicantStaIface>(new SilentSta())
             ->registerCallback_tulk_1_2(nullptr, [](const SupplicantStatus&) {});
       },
       "vendor\\.tulk\\.hardware\\.wifi\\.supplicant@1\\.2::SupplicantStaIface: registerCallback_tulk_1_2: "
       "_hidl_cb not called, but must be called once\\."},
      {"IHostapd_doHostapdStringCommand_twice",
       [=](Proxies& p) {
         hostapd(p)->doHostapdStringCommand(ifaceParams("wlan0"), "twice", [](const hidl_string&) {});
       },
       hostapdTag + "doHostapdStringCommand: _hidl_cb called a second time, but must be called once."},
      {"IHostapd_addAccessPointEx_1_1_never",
       [=](Proxies& p) {
         hostapd(p)->addAccessPointEx_1_1(ifaceParams("silent"), networkParams("x", kExt),
                                          [](const hostapd_testing::H10::HostapdStatus&) {});
       },
       hostapdTag + "addAccessPointEx_1_1: _hidl_cb not called, but must be called once."},
      {"IHostapd_registerCallbackEx_never",
       [=](Proxies& p) { hostapd(p)->registerCallbackEx(nullptr, [](const hostapd_testing::H10::HostapdStatus&) {}); },
       hostapdTag + "registerCallbackEx: _hidl_cb not called, but must be called once."},
      {"IGenTestEx_extra_never",
       [](Proxies& p) { p.on<genv::BpHwGenTestEx>(new SilentGenTest())->extra("x", [](const hidl_string&) {}); },
       "platform.hidl.gentest@1.0::GenTestEx: extra: _hidl_cb not called, but must be called once."},
  };
}

std::string fatalName(const ::testing::TestParamInfo<FatalCall>& info) { return info.param.name; }

// Runs the death test once for each row, each with a child process of its own.
INSTANTIATE_TEST_SUITE_P(EveryPackage, BrokenResultCallback, ::testing::ValuesIn(brokenCallbackCalls()), fatalName);

}  // namespace
