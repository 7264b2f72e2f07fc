// The vendor supplicant interfaces on the wire, in one process: proxies on
// the loopback endpoint seen through the transaction recorder, and stubs
// given hand-made transactions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/LoopbackEndpoint.h>
#include <hwbinder/ProcessState.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/unmodelled.h>

#include "hal_interfaces/supplicant/tests/test_sim.h"
#include "platform/hidl/testing/transaction_recorder.h"

using android::sp;
using android::status_t;
using android::hardware::hidl_string;
using android::hardware::IBinder;
using android::hardware::LoopbackEndpoint;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::testing::TransactionRecorder;
using android::hardware::wifi::supplicant::V1_0::SupplicantStatus;
using android::hidl::base::V1_0::IBase;
namespace vendor_v = vendor::tulk::hardware::wifi::supplicant::V1_2;
namespace unmodelled = halsim::vendor::tulk::hardware::wifi::supplicant::V1_2;
using P2pCodes = vendor_v::ISupplicantP2pIface::Codes;
using StaCodes = vendor_v::ISupplicantStaIface::Codes;
using NetworkCodes = vendor_v::ISupplicantStaNetwork::Codes;

namespace {

using supplicant_test::CountingSim;
using supplicant_test::gCalls;

using P2p = unmodelled::UnmodelledSupplicantP2pIface<CountingSim>;
using Sta = unmodelled::UnmodelledSupplicantStaIface<CountingSim>;
using Network = unmodelled::UnmodelledSupplicantStaNetwork<CountingSim>;
using Events = unmodelled::UnmodelledSupplicantStaIfaceCallbackEx<CountingSim>;
using NetworkEvents = unmodelled::UnmodelledSupplicantStaNetworkCallbackEx<CountingSim>;

// Spelled out by hand rather than read from the generated classes, so a descriptor that changes
// there no longer equals the token recorded or sent here.
const char kP2p[] = "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantP2pIface";
const char kSta[] = "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaIface";
const char kNetwork[] = "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaNetwork";
const char kEvents[] = "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaIfaceCallbackEx";
const char kNetworkEvents[] = "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaNetworkCallbackEx";

// Result callback for calls whose status does not matter to the test. It cannot be replaced by
// nullptr: a proxy refuses an empty result callback before it sends anything, and no transaction
// would be recorded.
void ignore(const SupplicantStatus&) {}

// The five objects, their stubs and proxies on the loopback.
class VendorWire : public ::testing::Test {
 protected:
  // Puts an implementation behind its stub and returns a proxy of type Bp whose calls reach that
  // stub through the loopback endpoint. The null check is an EXPECT because a function that
  // returns a value cannot use a fatal assertion.
  template <typename Bp>
  sp<Bp> proxyFor(const sp<IBase>& impl) {
    sp<IBinder> stub = android::hardware::getOrCreateCachedBinder(impl.get());
    EXPECT_NE(stub, nullptr);
    stubs_.push_back(stub);
    return new Bp(loopback_->remoteFor(stub));
  }

  // Members are initialised in the order they are declared, and each proxy initialiser below calls
  // proxyFor, which uses loopback_ and stubs_. Both must therefore stay above the proxies.
  sp<LoopbackEndpoint> loopback_ = new LoopbackEndpoint();
  std::vector<sp<IBinder>> stubs_;
  // Stays the first proxy declared: its stub is then stubs_[0], which the buffer test takes to
  // send a hand-made transaction.
  sp<vendor_v::ISupplicantP2pIface> p2p_ = proxyFor<vendor_v::BpHwSupplicantP2pIface>(new P2p());
  sp<vendor_v::ISupplicantStaIface> sta_ = proxyFor<vendor_v::BpHwSupplicantStaIface>(new Sta());
  sp<vendor_v::ISupplicantStaNetwork> network_ = proxyFor<vendor_v::BpHwSupplicantStaNetwork>(new Network());
  sp<vendor_v::ISupplicantStaIfaceCallbackEx> events_ =
      proxyFor<vendor_v::BpHwSupplicantStaIfaceCallbackEx>(new Events());
  sp<vendor_v::ISupplicantStaNetworkCallbackEx> networkEvents_ =
      proxyFor<vendor_v::BpHwSupplicantStaNetworkCallbackEx>(new NetworkEvents());
};

TEST_F(VendorWire, CodesFlagsAndTokens) {
  // One proxy call and what its transaction must carry. The call is wrapped in a function so that
  // it runs in the loop below, with a recorder already in place, and not while the table is built.
  struct Case {
    const char* what;
    std::function<Return<void>()> call;
    uint32_t code, flags;
    const char* token;
  };
  // The two event methods are oneway and expect FLAG_ONEWAY; the others wait for a reply and
  // expect 0. The last row calls a method inherited from the 1.0 interface through the vendor
  // proxy: its token must name ISupplicantIface, which declares it, and not kP2p.
  const Case cases[] = {
      {"setParamToP2pSupplicant", [&] { return p2p_->setParamToP2pSupplicant("a", "b", ignore); },
       P2pCodes::setParamToP2pSupplicant, 0, kP2p},
      {"getParamToP2pSupplicant",
       [&] { return p2p_->getParamToP2pSupplicant("a", [](const SupplicantStatus&, uint32_t) {}); },
       P2pCodes::getParamToP2pSupplicant, 0, kP2p},
      {"setParamToSupplicant", [&] { return sta_->setParamToSupplicant("a", "b", ignore); },
       StaCodes::setParamToSupplicant, 0, kSta},
      {"station registerCallback_tulk_1_2", [&] { return sta_->registerCallback_tulk_1_2(nullptr, ignore); },
       StaCodes::registerCallback_tulk_1_2, 0, kSta},
      {"setNetworkParam", [&] { return network_->setNetworkParam("a", "b", ignore); }, NetworkCodes::setNetworkParam, 0,
       kNetwork},
      {"getNetworkParam",
       [&] { return network_->getNetworkParam("a", [](const SupplicantStatus&, const hidl_string&) {}); },
       NetworkCodes::getNetworkParam, 0, kNetwork},
      {"network registerCallback_tulk_1_2", [&] { return network_->registerCallback_tulk_1_2(nullptr, ignore); },
       NetworkCodes::registerCallback_tulk_1_2, 0, kNetwork},
      {"onEventEx", [&] { return events_->onEventEx("e"); }, vendor_v::ISupplicantStaIfaceCallbackEx::Codes::onEventEx,
       IBinder::FLAG_ONEWAY, kEvents},
      {"onNetworkEventEx", [&] { return networkEvents_->onNetworkEventEx("e"); },
       vendor_v::ISupplicantStaNetworkCallbackEx::Codes::onNetworkEventEx, IBinder::FLAG_ONEWAY, kNetworkEvents},
      {"inherited getName", [&] { return p2p_->getName([](const SupplicantStatus&, const hidl_string&) {}); },
       P2pCodes::getName, 0, "android.hardware.wifi.supplicant@1.0::ISupplicantIface"},
  };
  for (const Case& c : cases) {
    // A new recorder for each row, made before the call, so the count of one below covers this row
    // alone.
    TransactionRecorder recorder;
    Return<void> ret = c.call();
    EXPECT_TRUE(ret.isOk()) << c.what << ": " << ret.description();
    auto seen = recorder.transactions();
    // Fatal, because the lines after it index seen[0].
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].code, c.code) << c.what;
    EXPECT_EQ(seen[0].flags, c.flags) << c.what;
    EXPECT_EQ(seen[0].token, c.token) << c.what;
  }
}

// The two strings differ in length, so their character buffers can be told apart: "a" takes 1 + 1
// = 2 bytes and "bcd" takes 3 + 1 = 4.
TEST_F(VendorWire, StringsAndStatusesTravelAsBuffersWithTheirParents) {
  TransactionRecorder recorder;
  ASSERT_TRUE(p2p_->setParamToP2pSupplicant("a", "bcd", ignore).isOk());
  auto seen = recorder.transactions();
  ASSERT_EQ(seen.size(), 1u);
  const auto& b = seen[0].buffers;
  // Two buffers for each of the two strings. The order matters as well as the number, since a
  // parent is named by its index in this list.
  ASSERT_EQ(b.size(), 4u);
  const uint32_t none = Parcel::kNoParent;
  // Each string: its 16-byte header, then its characters with the
  // terminating zero, embedded at offset 0 of the header.
  EXPECT_EQ(b[0].length, 16u);
  EXPECT_EQ(b[0].parent, none);
  EXPECT_EQ(b[1].length, 2u);
  EXPECT_EQ(b[1].parent, 0u);
  EXPECT_EQ(b[1].parentOffset, 0u);
  EXPECT_EQ(b[2].length, 16u);
  EXPECT_EQ(b[2].parent, none);
  // The second string's characters hang from buffer 2, its own header, and not from buffer 0, the
  // header of the first.
  EXPECT_EQ(b[3].length, 4u);
  EXPECT_EQ(b[3].parent, 2u);

  // The reply's SupplicantStatus, straight from the stub.
  Parcel data;
  // The request is built in the order the stub reads it: the token, then for each string its
  // header followed by its characters.
  ASSERT_EQ(data.writeInterfaceToken(kP2p), android::OK);
  size_t h = 0;
  hidl_string a("k"), v("v");
  // writeBuffer stores the header's handle in h, and the embedded write names that handle as the
  // parent. The second string can reuse h because the first one's characters are already written
  // by then.
  ASSERT_EQ(data.writeBuffer(&a, sizeof(a), &h), android::OK);
  ASSERT_EQ(android::hardware::writeEmbeddedToParcel(a, &data, h, 0), android::OK);
  ASSERT_EQ(data.writeBuffer(&v, sizeof(v), &h), android::OK);
  ASSERT_EQ(android::hardware::writeEmbeddedToParcel(v, &data, h, 0), android::OK);
  std::vector<Parcel::BufferInfo> reply;
  Parcel out;
  // Goes straight to the P2P stub, past proxy and endpoint. The buffer list is copied inside the
  // callback, from the reply the stub hands on, so an empty list afterwards would mean that no
  // reply was handed on.
  ASSERT_EQ(
      stubs_[0]->transact(P2pCodes::setParamToP2pSupplicant, data, &out, 0, [&](Parcel& r) { reply = r.buffers(); }),
      android::OK);
  // The status struct, then the characters of its message. The message's 16-byte string header
  // sits at offset 8 of the struct, after the code and its padding, which gives 8 + 16 = 24 bytes
  // and the parent offset of 8.
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0].length, 24u);
  EXPECT_EQ(reply[0].parent, none);
  EXPECT_EQ(reply[1].parent, 0u);
  EXPECT_EQ(reply[1].parentOffset, 8u);
}

TEST_F(VendorWire, ExceptionReplyIsReturnedWithoutTheResultCallback) {
  TransactionRecorder recorder;
  // The recorder's answer stands in for the server's reply and holds only the exception, with no
  // results behind it. The proxy has to stop at the exception and hand its code and message back
  // to the caller.
  recorder.answer(NetworkCodes::getNetworkParam, [](Parcel* reply) {
    Status::fromExceptionCode(Status::EX_NULL_POINTER, "no network").writeToParcel(reply);
  });
  bool called = false;
  Return<void> r = network_->getNetworkParam("k", [&](const SupplicantStatus&, const hidl_string&) { called = true; });
  EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_NULL_POINTER);
  EXPECT_EQ(r.getStatus().exceptionMessage(), "no network");
  EXPECT_FALSE(called);
}

// Thread-pool state is per process: each case runs in a child of its own.
TEST(VendorRegistration, NullCallbackSendsANullBinderWithThePoolStartedAndAnEmptyResultCallbackNeither) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child reports through its exit status, since an expectation that failed there would not be
  // counted in the parent. Each check owns one bit, so a status of 10 means checks 2 and 8 failed.
  // The empty result callback has to be tried first: once the second call has started the pool,
  // nothing could show that the first one left it alone.
  EXPECT_EXIT(
      {
        sp<Network> impl = new Network();
        sp<IBinder> stub = android::hardware::getOrCreateCachedBinder(impl.get());
        sp<LoopbackEndpoint> loopback = new LoopbackEndpoint();
        sp<vendor_v::ISupplicantStaNetwork> proxy = new vendor_v::BpHwSupplicantStaNetwork(loopback->remoteFor(stub));
        TransactionRecorder recorder;
        auto pool = android::hardware::ProcessState::self();
        bool startedWhenSent = false;
        recorder.answer(NetworkCodes::registerCallback_tulk_1_2, [&](Parcel* reply) {
          // Sampled while the transaction is being answered. Looking only after the call returned
          // would also accept a pool started too late, after the binder had been sent.
          startedWhenSent = pool->isThreadPoolStarted();
          Status::ok().writeToParcel(reply);
          // A complete successful reply: after the status come the struct and its embedded
          // message, so the proxy has a result to pass to the callback, which must then run
          // exactly once.
          SupplicantStatus s{0, ""};
          size_t h = 0;
          reply->writeBuffer(&s, sizeof(s), &h);
          writeEmbeddedToParcel(s, reply, h, 0);
        });
        int fault = 0;
        if (pool->isThreadPoolStarted()) fault |= 1;
        proxy->registerCallback_tulk_1_2(nullptr, nullptr);
        if (pool->isThreadPoolStarted() || !recorder.transactions().empty()) fault |= 2;
        int calls = 0;
        if (!proxy->registerCallback_tulk_1_2(nullptr, [&](const SupplicantStatus&) { ++calls; }).isOk()) fault |= 4;
        auto seen = recorder.transactions();
        if (seen.size() != 1 || seen[0].objects.size() != 1 || seen[0].objects[0].binder != nullptr) fault |= 8;
        if (!startedWhenSent || calls != 1) fault |= 16;
        _exit(fault);
      },
      ::testing::ExitedWithCode(0), "");
}

// An implementation that answers more than a message holds. (The result
// callback's contract is the interfaces' contract suite's.)
class HugeNetwork : public Network {
 public:
  // 2 << 20 is 2,097,152 characters. The implementation itself keeps the contract, calling cb once
  // and returning success, so the failure the client sees comes from writing the result.
  Return<void> getNetworkParam(const hidl_string&, getNetworkParam_cb cb) override {
    cb(SupplicantStatus{0, ""}, std::string(2 << 20, 'h'));
    return android::hardware::Void();
  }
};

class VendorFatal : public VendorWire {
 protected:
  // Initialised after the base fixture's members, so loopback_ and stubs_ already exist when
  // proxyFor uses them.
  sp<vendor_v::ISupplicantStaNetwork> badNetwork_ = proxyFor<vendor_v::BpHwSupplicantStaNetwork>(new HugeNetwork());
};

TEST_F(VendorFatal, ResultThatCannotBeWrittenIsAFailureNotAPartialReply) {
  // Counts runs of the client's callback, not of the server's cb, which does run once. The client
  // must get a failed Return and no result at all.
  int calls = 0;
  Return<void> r = badNetwork_->getNetworkParam("huge", [&](const SupplicantStatus&, const hidl_string&) { ++calls; });
  EXPECT_FALSE(r.isOk());
  EXPECT_EQ(calls, 0);
}

}  // namespace
