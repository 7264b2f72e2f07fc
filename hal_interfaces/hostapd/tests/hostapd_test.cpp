// The vendor hostapd package: its identities, its calls through a proxy on
// the loopback endpoint (proxy, wire form, stub) and through the passthrough
// wrapper, the requests as they go out, the stub's refusals and fatal checks,
// and the passthrough queue and trace sections.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/LoopbackEndpoint.h>
#include <hidl/Static.h>
#include <vendor/tulk/hardware/wifi/hostapd/1.1/IHostapd.h>
#include <vendor/tulk/hardware/wifi/hostapd/1.1/IHostapdCallbackEx.h>

#include "hal_interfaces/hostapd/tests/test_hostapd.h"
#include "hal_interfaces/tests/vendor_checks.h"
#include "platform/testing/test_support.h"

using android::sp;
using android::status_t;
using android::hardware::hidl_array;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::LoopbackEndpoint;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;
using android::hidl::base::V1_0::IBase;
using vendor_checks::HalTrace;
using namespace hostapd_testing;

namespace {

// The calls a client makes, the same through a proxy or a wrapper.
void checkValues(const sp<HV::IHostapd>& hostapd, Hostapd* service) {
  // The second pattern has zeros in the middle and a nonzero last byte. A path that treated the
  // extension as text ending at the first zero, or that lost its tail, would pass with kExt (1 to
  // 8) and fail the memcmp below with this one.
  const uint8_t odd[8] = {0xff, 0, 0x80, 0x7f, 0, 0, 0, 0x01};
  for (const auto* ext : {&kExt, &odd}) {
    // The service answers code 0 and "up " plus the interface name, so these starting values
    // survive only if the result callback did not run, and the checks below then fail.
    H10::HostapdStatus got{1, "unset"};
    ASSERT_TRUE(hostapd->addAccessPointEx_1_1(ifaceParams("wlan1"), networkParams("demo", *ext),
                                              [&](const H10::HostapdStatus& s) { got = s; })
                    .isOk());
    EXPECT_EQ(got.code, 0u);
    EXPECT_EQ(std::string(got.debugMessage), "up wlan1");
    // Taken after the call has returned and released at the end of each pass. The service locks
    // the same mutex inside addAccessPointEx_1_1, so holding it across the next call would
    // deadlock.
    std::lock_guard<std::mutex> l(service->lock);
    EXPECT_EQ(service->lastIface, "wlan1");
    EXPECT_EQ(service->lastSsid, "demo");
    EXPECT_EQ(service->lastPsk, "secret");
    EXPECT_EQ(0, memcmp(service->lastExt, *ext, 8));
  }

  // The service returns cmd == "true", so "yes" is an ordinary false and not an error. These
  // commands also broadcast an event, but no callback is registered yet. Registered earlier, the
  // listener would hold "wlan0 true" and more, and the exact comparison after the ping would fail.
  Return<bool> yes = hostapd->doHostapdBooleanCommand(ifaceParams("wlan0"), "true");
  Return<bool> no = hostapd->doHostapdBooleanCommand(ifaceParams("wlan0"), "yes");
  ASSERT_TRUE(yes.isOk() && no.isOk());
  EXPECT_TRUE(static_cast<bool>(yes));
  EXPECT_FALSE(static_cast<bool>(no));
  // 4294967295 is 0xFFFFFFFF, the largest value the service's parser accepts, so all 32 bits have
  // to survive the trip. The default 0 differs from it, so a failed call cannot pass.
  EXPECT_EQ(hostapd->doHostapdIntCommand(ifaceParams("wlan0"), "4294967295").withDefault(0), 0xFFFFFFFFu);
  std::string text;
  ASSERT_TRUE(hostapd->doHostapdStringCommand(ifaceParams("wlan1"), "pong",
                                              [&](const hidl_string& s) { text = s; })
                  .isOk());
  EXPECT_EQ(text, "wlan1:pong");

  // Events come back through a callback registered by the client; a null
  // one is registered as null.
  sp<Events> events = new Events();
  // Starts at 1 so that the 0 checked below can only come from the service's answer.
  H10::HostapdStatus registered{1, ""};
  ASSERT_TRUE(hostapd->registerCallbackEx(events, [&](const H10::HostapdStatus& s) { registered = s; }).isOk());
  EXPECT_EQ(registered.code, 0u);
  ASSERT_TRUE(hostapd->registerCallbackEx(nullptr, [&](const H10::HostapdStatus& s) { registered = s; }).isOk());
  {
    std::lock_guard<std::mutex> l(service->lock);
    // The exact count needs a service on which nothing was registered before. The inner block
    // gives the lock back before broadcast, which takes it to copy the list.
    ASSERT_EQ(service->callbacks.size(), 2u);
    EXPECT_NE(service->callbacks[0], nullptr);
    EXPECT_EQ(service->callbacks[1], nullptr);
  }
  // broadcast skips the null entry and calls the listener. The event may arrive on another thread
  // after the call has returned, hence the wait; the comparison is with the whole list, so an
  // additional event would fail it too.
  service->broadcast("wlan1 ping");
  EXPECT_TRUE(testing_support::wait_until([&] { return events->received() == std::vector<std::string>{"wlan1 ping"}; }));

  hostapd->terminate();
  // terminate is oneway, so its return says nothing about whether the service has run it; the
  // counter is polled instead.
  EXPECT_TRUE(testing_support::wait_until([&] { return service->terminated == 1; }));
}

// Builds the remote path by hand within one process: service, its stub, a remote binder for that
// stub from the loopback endpoint, and a proxy on the remote binder. Members are initialised in
// the order of declaration and each step uses earlier ones, so the order must stay.
class HostapdOnLoopback : public ::testing::Test {
 protected:
  sp<Hostapd> impl_ = new Hostapd();
  sp<LoopbackEndpoint> loopback_ = new LoopbackEndpoint();
  sp<IBinder> stub_ = android::hardware::getOrCreateCachedBinder(impl_.get());
  sp<IBinder> remote_ = loopback_->remoteFor(stub_);
  sp<HV::IHostapd> proxy_ = new HV::BpHwHostapd(remote_);
};

TEST_F(HostapdOnLoopback, ValuesCrossTheWire) {
  // Leaves two registrations behind, the listener first and null second, which is why index 0 is
  // examined below.
  checkValues(proxy_, impl_.get());
  // The event callback reached the service as a proxy.
  std::lock_guard<std::mutex> l(impl_->lock);
  EXPECT_TRUE(impl_->callbacks[0]->isRemote());
}

TEST(HostapdWrapper, ValuesPassThrough) {
  sp<Hostapd> impl = new Hostapd();
  sp<HV::IHostapd> wrapper = HV::IHostapd::castFrom(android::hardware::details::wrapPassthroughInternal(impl));
  ASSERT_NE(wrapper, nullptr);
  // Shows that the calls go through a wrapper object; with the implementation itself the test
  // would pass without touching the passthrough code.
  ASSERT_NE(wrapper, sp<HV::IHostapd>(impl));
  checkValues(wrapper, impl.get());
  // The local event callback was handed on as its own wrapper.
  std::lock_guard<std::mutex> l(impl->lock);
  EXPECT_FALSE(impl->callbacks[0]->isRemote());
}

TEST_F(HostapdOnLoopback, IdentitiesAndChains) {
  // An object and the descriptors it should report, from its own interface down to the root.
  struct Case {
    sp<IBase> object;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {proxy_,
       {"vendor.tulk.hardware.wifi.hostapd@1.1::IHostapd", "android.hardware.wifi.hostapd@1.1::IHostapd",
        "android.hardware.wifi.hostapd@1.0::IHostapd", "android.hidl.base@1.0::IBase"}},
      {new Events(), {"vendor.tulk.hardware.wifi.hostapd@1.1::IHostapdCallbackEx", "android.hidl.base@1.0::IBase"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> chain;
    ASSERT_TRUE(c.object->interfaceChain([&](const hidl_vec<hidl_string>& got) {
                          for (const auto& d : got) chain.push_back(d);
                        }).isOk());
    EXPECT_EQ(chain, c.chain);
    hidl_vec<hidl_array<uint8_t, 32>> digests;
    ASSERT_TRUE(c.object->getHashChain([&](const auto& h) { digests = h; }).isOk());
    // The two lists run in parallel, one digest for each descriptor. The size is asserted first
    // because the checks below index the first two entries and the last.
    ASSERT_EQ(digests.size(), c.chain.size());
    EXPECT_FALSE(digests[0] == digests[1]);
    EXPECT_TRUE(digests[digests.size() - 1] == android::hidl::base::V1_0::standInDigest(IBase::descriptor));
  }
  EXPECT_EQ(std::string(HV::IHostapd::descriptor), cases[0].chain[0]);
  EXPECT_EQ(std::string(HV::IHostapdCallbackEx::descriptor), cases[1].chain[0]);

  // The published parents see the service as theirs, and it casts back.
  sp<H10::IHostapd> asOld = new H10::BpHwHostapd(remote_);
  // asOld is a proxy of the 1.0 parent class on the same remote binder, so its C++ type says
  // nothing of the vendor interface; the cast has to find it in what the object reports about
  // itself.
  sp<HV::IHostapd> back = HV::IHostapd::castFrom(asOld);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->isRemote());
  // The default is a non-null listener, so a cast that failed as a call would not compare equal to
  // null. The check passes only when the cast succeeds and finds that the service is no callback.
  EXPECT_EQ(HV::IHostapdCallbackEx::castFrom(sp<IBase>(impl_)).withDefault(new Events()), nullptr);
}

TEST_F(HostapdOnLoopback, RequestsGoOutWithTheirFlagsAndBuffers) {
  // Must exist before the first call: the checks below pick requests by index, in the order of the
  // calls that follow.
  vendor_checks::RequestKeeper keeper;
  auto params = ifaceParams("wlan1");
  proxy_->addAccessPointEx_1_1(params, networkParams("demo", kExt), [](const H10::HostapdStatus&) {});
  // Registering null also keeps the count exact. The command calls below make the service
  // broadcast, and with a real listener registered those events would be requests of their own.
  proxy_->registerCallbackEx(nullptr, [](const H10::HostapdStatus&) {});
  proxy_->doHostapdBooleanCommand(params, "true");
  proxy_->doHostapdIntCommand(params, "1");
  proxy_->doHostapdStringCommand(params, "x", [](const hidl_string&) {});
  proxy_->terminate();
  sp<Events> events = new Events();
  // The listener gets its own stub and remote binder, so that its event method is seen as a
  // request too, the seventh.
  sp<IBinder> eventsRemote = loopback_->remoteFor(android::hardware::getOrCreateCachedBinder(events.get()));
  sp<HV::IHostapdCallbackEx> eventsProxy = new HV::BpHwHostapdCallbackEx(eventsRemote);
  eventsProxy->HostApEvents("e");

  auto seen = keeper.transactions();
  ASSERT_EQ(seen.size(), 7u);
  using Codes = HV::IHostapd::Codes;
  const uint32_t oneway = IBinder::FLAG_ONEWAY;
  // One row for each call above, in the same order: the transaction code and the expected flags.
  // Calls that return a result have flags 0.
  const uint32_t want[][2] = {{Codes::addAccessPointEx_1_1, 0},
                              {Codes::registerCallbackEx, 0},
                              {Codes::doHostapdBooleanCommand, 0},
                              {Codes::doHostapdIntCommand, 0},
                              {Codes::doHostapdStringCommand, 0},
                              {Codes::terminate, oneway},
                              {HV::IHostapdCallbackEx::Codes::HostApEvents, oneway}};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(seen[i].code, want[i][0]) << i;
    EXPECT_EQ(seen[i].flags, want[i][1]) << "code " << want[i][0];
  }
  EXPECT_EQ(seen[0].token, HV::IHostapd::descriptor);
  // terminate is declared by the published 1.0 interface, and an inherited method goes out under
  // the descriptor of the interface that declares it, even when called through the vendor proxy.
  EXPECT_EQ(seen[5].token, H10::IHostapd::descriptor);
  EXPECT_EQ(seen[6].token, HV::IHostapdCallbackEx::descriptor);

  // Code 6: the interface parameters with their name and ranges, then the
  // network record with its SSID and passphrase; code 8: the parameters
  // and the command string.
  struct Child {
    // Where an embedded buffer hangs: the index of its parent in the request's buffer list, and
    // the offset in that parent of the pointer to it.
    uint32_t parent, offset;
    bool operator==(const Child& o) const { return parent == o.parent && offset == o.offset; }
  };
  auto shape = [](const std::vector<Parcel::BufferInfo>& buffers, std::vector<uint32_t>* top,
                  std::vector<Child>* children) {
    for (const auto& b : buffers) {
      if (b.parent == Parcel::kNoParent) {
        top->push_back(b.length);
      } else {
        children->push_back({b.parent, b.parentOffset});
      }
    }
  };
  std::vector<uint32_t> top;
  std::vector<Child> children;
  shape(seen[0].buffers, &top, &children);
  EXPECT_EQ(top, (std::vector<uint32_t>{48, 48}));
  // Parent indexes count all buffers of the request. The parameters are buffer 0 and their two
  // children 1 and 2, so the network record is buffer 3, with its own children at offsets 0 and
  // 24.
  EXPECT_EQ(children, (std::vector<Child>{{0, 0}, {0, 32}, {3, 0}, {3, 24}}));
  // shape appends to both lists, so they are emptied before the next request.
  top.clear();
  children.clear();
  shape(seen[2].buffers, &top, &children);
  // A string argument goes out as a 16-byte hidl_string structure, with its characters in a child
  // buffer.
  EXPECT_EQ(top, (std::vector<uint32_t>{48, 16}));
  EXPECT_TRUE(seen[1].objects.size() == 1 && seen[1].objects[0].binder == nullptr);

  // The record's bytes 40 to 47 carry the extension as given.
  Parcel request;
  ASSERT_EQ(keeper.received(0, &request), android::OK);
  // Reads the interface token at the front of the request, which leaves the read position at the
  // first argument.
  ASSERT_TRUE(request.enforceInterface(HV::IHostapd::descriptor));
  size_t handle = 0;
  const void* raw = nullptr;
  ASSERT_EQ(request.readBuffer(48, &handle, &raw), android::OK);
  // The embedded buffers of the parameters lie between the two 48-byte structures and have to be
  // read in order before the next readBuffer can reach the network record.
  ASSERT_EQ(H11::readEmbeddedFromParcel(*static_cast<const H11::IHostapd::IfaceParams*>(raw), request, handle, 0),
            android::OK);
  ASSERT_EQ(request.readBuffer(48, &handle, &raw), android::OK);
  EXPECT_EQ(0, memcmp(static_cast<const uint8_t*>(raw) + 40, kExt, 8));
}

// An empty result callback is refused as every package's are (the
// interfaces' contract suite).
TEST_F(HostapdOnLoopback, AnExceptionReplyStopsAtTheProxy) {
  vendor_checks::RequestKeeper keeper;
  auto params = ifaceParams("wlan0");
  // The reply carries a value after the failed status: it must not be read.
  keeper.answer(HV::IHostapd::Codes::doHostapdBooleanCommand, [](Parcel* reply) {
    Status::fromExceptionCode(Status::EX_NULL_POINTER, "gone").writeToParcel(reply);
    reply->writeBool(true);
  });
  Return<bool> r = proxy_->doHostapdBooleanCommand(params, "true");
  EXPECT_FALSE(r.isOk());
  EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_NULL_POINTER);
  EXPECT_EQ(r.getStatus().exceptionMessage(), "gone");
  // The prepared reply stands in for the service, so the request must not have reached it.
  EXPECT_EQ(impl_->calls, 0);
}

TEST(HostapdWrapper, EventsQueueWithTheirOwnCopyOfTheText) {
  sp<Events> events = new Events();
  sp<HV::IHostapdCallbackEx> wrapper =
      HV::IHostapdCallbackEx::castFrom(android::hardware::details::wrapPassthroughInternal(events));
  ASSERT_NE(wrapper, nullptr);
  // While closed, the listener waits before it records. HostApEvents returning at all then shows
  // that the wrapper queued the event and did not run it on the caller's thread, where it would
  // block for good.
  events->setOpen(false);
  hidl_string text = "wlan1 started";
  Return<void> r = wrapper->HostApEvents(text);
  EXPECT_TRUE(r.isOk());
  EXPECT_TRUE(events->received().empty());
  // Changed while the event is still held back: the queued call must have its own copy of the
  // text, or the listener would be given the new one.
  text = "changed by the caller";
  events->setOpen(true);
  ASSERT_TRUE(testing_support::wait_until([&] { return !events->received().empty(); }));
  // Locked only after the wait, since received() takes the same mutex.
  std::lock_guard<std::mutex> l(events->lock);
  EXPECT_EQ(events->seen, std::vector<std::string>{"wlan1 started"});
  EXPECT_NE(events->threads[0], vendor_checks::thisThread());
}

TEST_F(HostapdOnLoopback, ClientAndServerSectionsOfTheOwnMethods) {
  HalTrace trace;
  proxy_->addAccessPointEx_1_1(ifaceParams("wlan1"), networkParams("demo", kExt), [](const H10::HostapdStatus&) {});
  std::vector<std::string> texts;
  for (const auto& m : trace.markers()) texts.push_back(m.text);
  // The server section lies inside the client one: the proxy opens its section, the stub runs
  // within it, and the two ends close the inner and then the outer.
  EXPECT_EQ(texts, (std::vector<std::string>{HalTrace::begin("HIDL::IHostapd::addAccessPointEx_1_1::client"),
                                             HalTrace::begin("HIDL::IHostapd::addAccessPointEx_1_1::server"),
                                             HalTrace::end(), HalTrace::end()}));
}

}  // namespace
