// The vendor supplicant interfaces in one process: the passthrough wrappers
// that getService gives for an implementation in the process's registry,
// their oneway queue, and the trace sections of every form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cutils/trace.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/LoopbackEndpoint.h>
#include <hidl/Static.h>
#include <platform/trace_capture.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/unmodelled.h>

#include "hal_interfaces/supplicant/tests/test_sim.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

using android::sp;
using android::hardware::hidl_array;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;
using android::hardware::wifi::supplicant::V1_0::NetworkRequestEapSimGsmAuthParams;
using android::hardware::wifi::supplicant::V1_0::NetworkRequestEapSimUmtsAuthParams;
using android::hardware::wifi::supplicant::V1_0::SupplicantStatus;
using android::hidl::base::V1_0::IBase;
using supplicant_test::TestSim;
namespace vendor_v = vendor::tulk::hardware::wifi::supplicant::V1_2;
namespace unmodelled = halsim::vendor::tulk::hardware::wifi::supplicant::V1_2;
using namespace std::chrono_literals;

namespace {

// A client's network callback whose first onNetworkEventEx can be held.
class NetworkEvents : public unmodelled::UnmodelledSupplicantStaNetworkCallbackEx<TestSim> {
 public:
  // Announces its entry, then blocks the delivering thread while held is set. The wait gives up
  // the lock, so release and count can run meanwhile. The event is recorded only after the hold,
  // and once released later events pass straight through.
  Return<void> onNetworkEventEx(const hidl_string& event) override {
    std::unique_lock<std::mutex> l(lock);
    entered = true;
    changed.notify_all();
    changed.wait(l, [&] { return !held; });
    events.push_back(event);
    return Void();
  }
  // Does not look at held itself; behind a held event it is delayed only because the queue
  // delivers one call at a time.
  Return<void> onNetworkEapSimUmtsAuthRequest(const NetworkRequestEapSimUmtsAuthParams& p) override {
    std::lock_guard<std::mutex> l(lock);
    umts.push_back(p);
    return Void();
  }
  Return<void> onNetworkEapSimGsmAuthRequest(const NetworkRequestEapSimGsmAuthParams& p) override {
    std::lock_guard<std::mutex> l(lock);
    gsm.push_back(p);
    return Void();
  }
  void release() {
    std::lock_guard<std::mutex> l(lock);
    held = false;
    changed.notify_all();
  }
  // False when no event arrived within the patience time. entered is never reset, so this reports
  // the first event only.
  bool waitEntered() {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, testing_support::kPatience, [&] { return entered; });
  }
  // The sum over all three kinds, so a test can wait for a mixed batch with one number.
  size_t count() {
    std::lock_guard<std::mutex> l(lock);
    return events.size() + umts.size() + gsm.size();
  }

  std::mutex lock;
  std::condition_variable changed;
  bool held = true;      // guarded by lock
  bool entered = false;  // guarded by lock
  std::vector<std::string> events;                        // guarded by lock
  std::vector<NetworkRequestEapSimUmtsAuthParams> umts;   // guarded by lock
  std::vector<NetworkRequestEapSimGsmAuthParams> gsm;     // guarded by lock
};

// The supplicant's network: keeps the callback it was given.
class Network : public unmodelled::UnmodelledSupplicantStaNetwork<TestSim> {
 public:
  Return<void> registerCallback_tulk_1_2(const sp<vendor_v::ISupplicantStaNetworkCallbackEx>& callback,
                                         registerCallback_tulk_1_2_cb cb) override {
    ++calls;
    kept = callback;
    cb(SupplicantStatus{0, ""});
    return Void();
  }
  Return<void> getNetworkParam(const hidl_string&, getNetworkParam_cb cb) override {
    ++calls;
    cb(SupplicantStatus{0, ""}, "v");
    return Void();
  }
  Return<void> setHALInstrumentation() override {
    ++calls;
    return Void();
  }
  // Counts just the three methods overridden here; a call to any other method leaves it unchanged.
  int calls = 0;
  sp<vendor_v::ISupplicantStaNetworkCallbackEx> kept;
};

class P2p : public unmodelled::UnmodelledSupplicantP2pIface<TestSim> {};
class Events : public unmodelled::UnmodelledSupplicantStaIfaceCallbackEx<TestSim> {
 public:
  Return<void> onEventEx(const hidl_string&) override {
    ++received;
    return Void();
  }
  // Atomic because a binder thread increments it while the test thread polls it.
  std::atomic<int> received{0};
};

class VendorPassthrough : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registered factory captures this, so TearDown has to remove it before the fixture goes
    // away, or a later lookup would call into a dead object.
    android::hardware::details::registerPassthroughService(vendor_v::ISupplicantStaNetwork::descriptor, "default",
                                                           [this] { return impl_; });
    network_ = vendor_v::ISupplicantStaNetwork::getService("default");
    ASSERT_NE(network_, nullptr);
    // Makes sure the tests talk to the wrapper; getting the bare implementation back would leave
    // its checks and queue untested.
    ASSERT_NE(dynamic_cast<vendor_v::BsSupplicantStaNetwork*>(network_.get()), nullptr);
  }
  void TearDown() override {
    android::hardware::details::unregisterPassthroughService(vendor_v::ISupplicantStaNetwork::descriptor,
                                                             "default");
  }

  // Registers the client's callback; the wrapper the supplicant got.
  sp<vendor_v::ISupplicantStaNetworkCallbackEx> registerEvents() {
    int results = 0;
    // The result callback runs before the call returns, so results can be read at once. What the
    // implementation kept must be a wrapper as well, as it is that wrapper which queues the oneway
    // events.
    EXPECT_TRUE(network_->registerCallback_tulk_1_2(events_, [&](const SupplicantStatus&) { ++results; }).isOk());
    EXPECT_EQ(results, 1);
    EXPECT_NE(dynamic_cast<vendor_v::BsSupplicantStaNetworkCallbackEx*>(impl_->kept.get()), nullptr);
    return impl_->kept;
  }

  sp<Network> impl_ = new Network();
  sp<NetworkEvents> events_ = new NetworkEvents();
  sp<vendor_v::ISupplicantStaNetwork> network_;
};

// The wrapper answers these calls itself. calls stays 0 for getNetworkParam and
// setHALInstrumentation, and the last call, with a real callback, shows that the same path does
// reach the implementation.
TEST_F(VendorPassthrough, EmptyCallbackAndInstrumentationNeverReachTheImplementation) {
  Return<void> r = network_->getNetworkParam("k", nullptr);
  EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
  EXPECT_EQ(r.getStatus().exceptionMessage(), "Null synchronous callback passed.");
  r = network_->setSsid(hidl_vec<uint8_t>(), nullptr);
  EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
  EXPECT_TRUE(network_->setHALInstrumentation().isOk());
  EXPECT_EQ(impl_->calls, 0);
  std::string value;
  ASSERT_TRUE(network_->getNetworkParam("k", [&](const SupplicantStatus&, const hidl_string& v) { value = v; }).isOk());
  EXPECT_EQ(value, "v");
}

TEST_F(VendorPassthrough, QueueHoldsThreeThousandWaitingEventsAndRefusesTheNext) {
  events_->release();  // the registration's own path is not held
  events_->held = true;
  sp<vendor_v::ISupplicantStaNetworkCallbackEx> wrapper = registerEvents();
  ASSERT_TRUE(wrapper->onNetworkEventEx("first").isOk());
  // Waits until "first" has left the queue and is held in the callback. Were it still queued, it
  // would take one of the 3000 places and the call with i = 2999 would be refused.
  ASSERT_TRUE(events_->waitEntered());
  for (int i = 0; i < 3000; ++i) {
    Return<void> r = wrapper->onNetworkEventEx(std::to_string(i));
    ASSERT_TRUE(r.isOk()) << i;
  }
  // The queue is full: the call fails at once instead of blocking until there is room.
  Return<void> refused = wrapper->onNetworkEventEx("refused");
  EXPECT_EQ(refused.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(refused.getStatus().exceptionMessage(), "Passthrough oneway function queue exceeds maximum size.");
  events_->release();
  // 3001 is "first" plus the 3000 queued events; the refused one is not among them. Order is kept,
  // so events[3000] is "2999".
  ASSERT_TRUE(testing_support::wait_until([&] { return events_->count() == 3001; }));
  std::lock_guard<std::mutex> l(events_->lock);
  EXPECT_EQ(events_->events[0], "first");
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(events_->events[i + 1], std::to_string(i));
}

TEST_F(VendorPassthrough, QueuedArgumentsAreCopiesTheCallerMayChangeOrFree) {
  sp<vendor_v::ISupplicantStaNetworkCallbackEx> wrapper = registerEvents();
  ASSERT_TRUE(wrapper->onNetworkEventEx("hold").isOk());
  // With the queue's thread held here, the three calls below are still waiting when their
  // arguments are changed and freed.
  ASSERT_TRUE(events_->waitEntered());
  // On the heap, so that reset really frees them: a queued call that kept only a reference would
  // read freed memory.
  auto umts = std::make_unique<NetworkRequestEapSimUmtsAuthParams>();
  for (uint8_t i = 0; i < 16; ++i) {
    umts->rand[i] = i;
    umts->autn[i] = static_cast<uint8_t>(100 + i);
  }
  auto gsm = std::make_unique<NetworkRequestEapSimGsmAuthParams>();
  gsm->rands.resize(2);
  // Fills the second entry with 200 to 215, which shows that the vector's elements are copied and
  // not just its header.
  for (uint8_t i = 0; i < 16; ++i) gsm->rands[1][i] = static_cast<uint8_t>(200 + i);
  auto text = std::make_unique<hidl_string>("event text");
  NetworkRequestEapSimUmtsAuthParams umtsSent = *umts;
  ASSERT_TRUE(wrapper->onNetworkEapSimUmtsAuthRequest(*umts).isOk());
  ASSERT_TRUE(wrapper->onNetworkEapSimGsmAuthRequest(*gsm).isOk());
  ASSERT_TRUE(wrapper->onNetworkEventEx(*text).isOk());
  // Each argument is changed before it is freed, so a shared buffer would show up as a wrong
  // value: rand[0] was 0 and becomes 255.
  umts->rand[0] = 0xff;
  umts.reset();
  gsm->rands[1][0] = 0;
  gsm.reset();
  *text = "changed";
  text.reset();
  events_->release();
  // Two events, "hold" and the text, plus one UMTS and one GSM request.
  ASSERT_TRUE(testing_support::wait_until([&] { return events_->count() == 4; }));
  std::lock_guard<std::mutex> l(events_->lock);
  EXPECT_TRUE(events_->umts[0].rand == umtsSent.rand);
  EXPECT_TRUE(events_->umts[0].autn == umtsSent.autn);
  ASSERT_EQ(events_->gsm[0].rands.size(), 2u);
  EXPECT_EQ(events_->gsm[0].rands[1][0], 200);
  EXPECT_EQ(events_->gsm[0].rands[1][15], 215);
  EXPECT_EQ(events_->events[1], "event text");
}

TEST_F(VendorPassthrough, LocalCallbackThatCannotBeWrappedIsRefused) {
  auto& factories = android::hardware::details::getBsConstructorMap();
  const char* descriptor = vendor_v::ISupplicantStaNetworkCallbackEx::descriptor;
  auto factory = factories.get(descriptor);
  // Takes away the factory that makes wrappers for this callback type, so the registration cannot
  // wrap events_.
  factories.erase(descriptor);
  int results = 0;
  Return<void> r = network_->registerCallback_tulk_1_2(events_, [&](const SupplicantStatus&) { ++results; });
  // Put back before anything is checked, because the map belongs to the whole process and the
  // other tests need the entry.
  factories.set(descriptor, factory);
  EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(r.getStatus().exceptionMessage(), "Cannot wrap passthrough interface.");
  EXPECT_EQ(results, 0);
  // The refusal comes before the implementation is called, so it never sees an unwrapped callback.
  EXPECT_EQ(impl_->calls, 0);
}

class VendorTrace : public ::testing::Test {
 protected:
  // The enabled tags are cached in the process, so writing the property alone has no effect until
  // they are read again.
  void setTags(const char* value) {
    testing_support::write_file(dir_ / "properties", std::string("debug.atrace.tags.enableflags=") + value + "\n");
    atrace_update_tags();
  }
  // The sections the calls open, in order.
  std::vector<std::string> sections() {
    std::vector<std::string> out;
    std::string begin = "B|" + std::to_string(getpid()) + "|";
    for (const std::string& m : trace_.markers()) {
      // Keeps only begin markers of this process and strips the prefix: "B|123|name" gives "name"
      // when the pid is 123. End markers are skipped.
      if (m.rfind(begin, 0) == 0) out.push_back(m.substr(begin.size()));
    }
    return out;
  }
  void calls() {
    p2p_->setParamToP2pSupplicant("a", "b", [](const SupplicantStatus&) {});
    network_->setSsid(hidl_vec<uint8_t>(), [](const SupplicantStatus&) {});
    // Read before the call is sent, so that a delivery faster than the next line is not missed.
    int before = impl_->received;
    events_->onEventEx("e");
    // The oneway call runs on a binder thread; its section has ended once
    // the stub has asserted the implementation's return.
    testing_support::wait_until([&] { return impl_->received > before && trace_.markers().size() % 2 == 0; });
  }

  // Wraps the implementation directly, without the registry that VendorPassthrough goes through,
  // then casts the result to the interface wanted.
  template <typename I>
  static sp<I> wrapped(const sp<IBase>& impl) {
    sp<I> out = I::castFrom(android::hardware::details::wrapPassthroughInternal(impl));
    EXPECT_NE(out, nullptr);
    return out;
  }

  // Members are built in this order: the directory before the variables that name it, and
  // loopback_ and impl_ before events_, which uses both.
  testing_support::TempDir dir_;
  testing_support::ScopedEnv root_{"DEVICE_ROOT", dir_.path()};
  testing_support::ScopedEnv props_{"DEVICE_PROPERTIES", dir_ / "properties"};
  sp<android::hardware::LoopbackEndpoint> loopback_ = new android::hardware::LoopbackEndpoint();
  platform::TraceCapture trace_;
  sp<vendor_v::ISupplicantP2pIface> p2p_ = wrapped<vendor_v::ISupplicantP2pIface>(new P2p());
  sp<vendor_v::ISupplicantStaNetwork> network_ = wrapped<vendor_v::ISupplicantStaNetwork>(new Network());
  sp<Events> impl_ = new Events();
  // A client proxy over a loopback to the local stub, so one call in one process opens both the
  // client and the server section.
  sp<vendor_v::ISupplicantStaIfaceCallbackEx> events_ = new vendor_v::BpHwSupplicantStaIfaceCallbackEx(
      loopback_->remoteFor(android::hardware::getOrCreateCachedBinder(impl_.get())));
};

TEST_F(VendorTrace, SectionsOfEveryFormWithTheHalTagAndNoneWithout) {
  // 0x800 is the bit of the HAL trace tag; 0x400 further down leaves that bit clear.
  setTags("0x800");
  calls();
  std::vector<std::string> want = {"HIDL::ISupplicantP2pIface::setParamToP2pSupplicant::passthrough",
                                   "HIDL::ISupplicantStaNetwork::setSsid::passthrough",
                                   "HIDL::ISupplicantStaIfaceCallbackEx::onEventEx::client",
                                   "HIDL::ISupplicantStaIfaceCallbackEx::onEventEx::server"};
  EXPECT_EQ(sections(), want);
  trace_.clear();
  setTags("0x400");
  // The same calls still run and are delivered; only their markers must be missing.
  calls();
  EXPECT_TRUE(trace_.markers().empty());
  // The tags outlive the fixture, so they are switched off for the tests that follow.
  setTags("0");
}

}  // namespace
