// The vendor power package: its identity, its calls through a proxy on the
// loopback endpoint (proxy, wire form, stub) and through the passthrough
// wrapper, the requests as they go out, the stub's refusals, the order of
// oneway hints, the reference argument in each form, and trace sections.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/LoopbackEndpoint.h>
#include <hidl/Static.h>
#include <hwbinder/ProcessState.h>
#include <vendor/tulk/hardware/power/4.0/IPower.h>

#include "hal_interfaces/power/tests/test_power.h"
#include "hal_interfaces/tests/vendor_checks.h"
#include "platform/testing/test_support.h"

using android::sp;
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
using namespace std::chrono_literals;
using namespace power_testing;

namespace {

// The calls a client makes, the same through a proxy or a wrapper;
// `handedOn` is how a local reference reaches the service in this form.
void checkValues(const sp<PV::IPower>& power, Power* service, const char* handedOn) {
  // Set before any call, since the two statistics calls below are expected to return exactly these
  // states.
  service->platform = platformStates();
  service->subsystems = subsystemStates();
  // The default 0 is neither of the expected ids, 42 for a known name and -1 for an unknown one,
  // so a failed call cannot pass for either answer.
  EXPECT_EQ(power->getSceneIdByName("game").withDefault(0), 42);
  EXPECT_EQ(power->getSceneIdByName("none").withDefault(0), -1);

  std::string platform, subsystems;
  // 9 is none of the statuses expected below, so a callback that did not run is noticed.
  uint32_t status = 9;
  // The states are turned into text inside the callback, so nothing it was handed is used after
  // the call has ended.
  ASSERT_TRUE(power->getPlatformLowPowerStats([&](const auto& states, P10::Status s) {
                       platform = describe(states);
                       status = s;
                     }).isOk());
  EXPECT_EQ(platform, describe(platformStates()));
  EXPECT_EQ(status, 0u);
  ASSERT_TRUE(power->getSubsystemLowPowerStats([&](const auto& list, P10::Status s) {
                       subsystems = describe(list);
                       status = s;
                     }).isOk());
  EXPECT_EQ(subsystems, describe(subsystemStates()));
  // Differs from the 0 of the call before, so a value left over from there would fail. The list is
  // expected in full although the status is not 0.
  EXPECT_EQ(status, 1u);

  // Two-way calls have run when they return; oneway ones arrive in order.
  EXPECT_TRUE(power->setInteractive(true).isOk());
  EXPECT_TRUE(power->powerHint(2, -5).isOk());
  EXPECT_TRUE(power->setFeature(1, false).isOk());
  {
    // Empties the log so that it starts with the hints compared below. No wait is needed because
    // the calls above are two-way; a oneway call here could still arrive after the clear and shift
    // the list.
    std::lock_guard<std::mutex> l(service->lock);
    service->calls.clear();
  }
  sp<IBase> mine = new IBase();
  power->powerHintAsync(3, 1);
  power->powerHintAsync_1_2(4, 2);
  power->powerHintAsync_1_3(5, 3);
  power->acquirePowerHintBySceneId(nullptr, "s", 3);
  power->acquirePowerHintBySceneId(mine, "game", 7);
  power->releasePowerHintBySceneId(nullptr, 3);
  power->acquirePowerHintBySceneName(mine, "game", "high");
  power->releasePowerHintBySceneName(nullptr, "game");
  // A long run makes a change of order visible. With the eight calls before it, 1008 are sent,
  // well below the 3000 waiting tasks that the passthrough queue takes.
  for (int32_t i = 0; i < 1000; ++i) power->controlPowerHint(i);
  std::vector<std::string> want = {"powerHintAsync 3 1", "powerHintAsync_1_2 4 2", "powerHintAsync_1_3 5 3",
                                   "acquireId null s 3", std::string("acquireId ") + handedOn + " game 7",
                                   "releaseId null 3", std::string("acquireName ") + handedOn + " game high",
                                   "releaseName null game"};
  for (int32_t i = 0; i < 1000; ++i) want.push_back("controlPowerHint " + std::to_string(i));
  // Waits for at least the expected number; the comparison that follows then also catches a
  // surplus entry.
  EXPECT_TRUE(testing_support::wait_until([&] { return service->logged().size() >= want.size(); }));
  EXPECT_EQ(service->logged(), want);
  std::lock_guard<std::mutex> l(service->lock);
  // Five of the calls above carry a reference, and the service keeps each one, null or not. Entry
  // 0 is the null of the first acquire, entry 1 is what arrived for mine, which must be another
  // object than the one passed.
  ASSERT_EQ(service->refs.size(), 5u);
  EXPECT_EQ(service->refs[0], nullptr);
  EXPECT_NE(service->refs[1], mine);
}

// Service, stub, remote binder and proxy, each made from members declared before it, so the
// declaration order is also the order of construction. Tests can call through proxy_ and look at
// the result directly in impl_.
class PowerOnLoopback : public ::testing::Test {
 protected:
  sp<Power> impl_ = new Power();
  sp<LoopbackEndpoint> loopback_ = new LoopbackEndpoint();
  sp<IBinder> stub_ = android::hardware::getOrCreateCachedBinder(impl_.get());
  sp<IBinder> remote_ = loopback_->remoteFor(stub_);
  sp<PV::IPower> proxy_ = new PV::BpHwPower(remote_);
};

TEST_F(PowerOnLoopback, ValuesAndHintsCrossTheWire) { checkValues(proxy_, impl_.get(), "remote"); }

TEST(PowerWrapper, ValuesAndHintsPassThrough) {
  sp<Power> impl = new Power();
  sp<PV::IPower> wrapper = PV::IPower::castFrom(android::hardware::details::wrapPassthroughInternal(impl));
  ASSERT_NE(wrapper, nullptr);
  // If the cast handed back the implementation itself, checkValues would run without the wrapper's
  // queue and reference handling.
  ASSERT_NE(wrapper, sp<PV::IPower>(impl));
  checkValues(wrapper, impl.get(), "local");
}

TEST_F(PowerOnLoopback, IdentityAndChain) {
  // Own interface first, then its parents by falling version, and the common base last.
  const std::vector<std::string> want = {
      "vendor.tulk.hardware.power@4.0::IPower", "android.hardware.power@1.3::IPower",
      "android.hardware.power@1.2::IPower",     "android.hardware.power@1.1::IPower",
      "android.hardware.power@1.0::IPower",     "android.hidl.base@1.0::IBase"};
  EXPECT_EQ(std::string(PV::IPower::descriptor), want[0]);
  // The proxy and the local implementation must give the same answer, so a caller cannot tell the
  // two apart by their chains.
  for (const sp<IBase>& object : {sp<IBase>(proxy_), sp<IBase>(impl_)}) {
    std::vector<std::string> chain;
    ASSERT_TRUE(object->interfaceChain([&](const hidl_vec<hidl_string>& got) {
                        for (const auto& d : got) chain.push_back(d);
                      }).isOk());
    EXPECT_EQ(chain, want);
    hidl_vec<hidl_array<uint8_t, 32>> digests;
    ASSERT_TRUE(object->getHashChain([&](const auto& h) { digests = h; }).isOk());
    ASSERT_EQ(digests.size(), 6u);
    // Compares neighbours: a digest repeated for a parent and its direct child would show here.
    for (size_t i = 1; i < 6; ++i) EXPECT_FALSE(digests[i] == digests[i - 1]);
  }
  // Each published parent's view of the service casts back to the vendor's.
  const std::vector<sp<IBase>> views = {new P13::BpHwPower(remote_), new P12::BpHwPower(remote_),
                                        new P11::BpHwPower(remote_), new P10::BpHwPower(remote_),
                                        new android::hidl::base::V1_0::BpHwBase(remote_)};
  for (const auto& view : views) {
    // The view's C++ class is a parent's, so the cast depends on the chain that the remote object
    // reports. The result is again a proxy.
    sp<PV::IPower> back = PV::IPower::castFrom(view);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isRemote());
  }
  // With impl_ as the default, a cast that fails as a call gives a non-null pointer and fails the
  // check; null means the cast ran and found no IPower.
  EXPECT_EQ(PV::IPower::castFrom(sp<IBase>(new IBase())).withDefault(impl_), nullptr);
}

TEST_F(PowerOnLoopback, RequestsGoOutWithTheirFlagsAndNullBinders) {
  // Created before the calls, which follow in the order of their transaction codes, so that
  // request i below has the code acquirePowerHintBySceneId + i.
  android::hardware::testing::TransactionRecorder recorder;
  proxy_->acquirePowerHintBySceneId(nullptr, "s", 3);
  proxy_->releasePowerHintBySceneId(nullptr, 3);
  proxy_->acquirePowerHintBySceneName(nullptr, "s", "v");
  proxy_->releasePowerHintBySceneName(nullptr, "s");
  proxy_->getSceneIdByName("game");
  proxy_->controlPowerHint(1);
  auto seen = recorder.transactions();
  ASSERT_EQ(seen.size(), 6u);
  using Codes = PV::IPower::Codes;
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t code = Codes::acquirePowerHintBySceneId + i;
    EXPECT_EQ(seen[i].code, code);
    EXPECT_EQ(seen[i].flags, vendor_checks::flagsOf<PV::IPower>(code)) << "code " << code;
    EXPECT_EQ(seen[i].token, PV::IPower::descriptor);
    // The four acquire and release calls have the lowest of these codes, and the scene lookup and
    // controlPowerHint come after them. A null reference still takes its place in the request as
    // one object with a null binder.
    bool withReference = code <= Codes::releasePowerHintBySceneName;
    ASSERT_EQ(seen[i].objects.size(), withReference ? 1u : 0u) << "code " << code;
    if (withReference) {
      EXPECT_EQ(seen[i].objects[0].binder, nullptr) << "code " << code;
    }
  }
  // getSceneIdByName: one 16-byte string and its characters.
  ASSERT_EQ(seen[4].buffers.size(), 2u);
  EXPECT_EQ(seen[4].buffers[0].length, 16u);
  // The characters hang from buffer 0, the string structure itself.
  EXPECT_EQ(seen[4].buffers[1].parent, 0u);
}

// A transport that carries nothing: the calls below are answered by the
// recorder before they would reach it.
class NoTransport : public android::hardware::BinderTransport {
 public:
  // All three methods return INVALID_OPERATION, so a call that got past the recorder would fail
  // and not look delivered.
  android::status_t transact(uint64_t, uint32_t, const Parcel&, Parcel*, uint32_t) override {
    return android::INVALID_OPERATION;
  }
  android::status_t linkToDeath(uint64_t, const sp<IBinder::DeathRecipient>&, void*,
                                const android::wp<IBinder>&) override {
    return android::INVALID_OPERATION;
  }
  android::status_t unlinkToDeath(uint64_t, const android::wp<IBinder::DeathRecipient>&, void*,
                                  android::wp<IBinder::DeathRecipient>*) override {
    return android::INVALID_OPERATION;
  }
};

// Each call with a reference starts the binder threads, null reference or
// not, in a process of its own where nothing else has started them.
TEST(PowerProxy, ReferenceCallsStartTheBinderThreads) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  using Codes = PV::IPower::Codes;
  // Relies on the codes of the four reference calls being consecutive.
  for (uint32_t code = Codes::acquirePowerHintBySceneId; code <= Codes::releasePowerHintBySceneName; ++code) {
    // Each code gets its own child process, because a started thread pool stays started and would
    // hide the effect of the next call. The child exits with 0 only if the pool was not running
    // before the call, exactly one request went out, and the pool is running afterwards. It leaves
    // through _exit, so the outcome does not depend on cleanup at exit.
    EXPECT_EXIT(
        {
          android::hardware::testing::TransactionRecorder recorder;
          recorder.fail(code, android::OK);
          sp<PV::IPower> proxy = new PV::BpHwPower(new android::hardware::BpHwBinder(new NoTransport(), 1));
          bool before = android::hardware::ProcessState::self()->isThreadPoolStarted();
          if (code == Codes::acquirePowerHintBySceneId) proxy->acquirePowerHintBySceneId(nullptr, "s", 3);
          if (code == Codes::releasePowerHintBySceneId) proxy->releasePowerHintBySceneId(nullptr, 3);
          if (code == Codes::acquirePowerHintBySceneName) proxy->acquirePowerHintBySceneName(nullptr, "s", "v");
          if (code == Codes::releasePowerHintBySceneName) proxy->releasePowerHintBySceneName(nullptr, "s");
          bool sent = recorder.transactions().size() == 1;
          _exit(!before && sent && android::hardware::ProcessState::self()->isThreadPoolStarted() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "code " << code;
  }
}

TEST_F(PowerOnLoopback, AnExceptionReplyToTheSceneLookupIsReturnedWithoutAValue) {
  android::hardware::testing::TransactionRecorder recorder;
  // The reply has a failed status followed by the value 42. The proxy has to stop at the status
  // and return the exception without reading on.
  recorder.answer(PV::IPower::Codes::getSceneIdByName, [](Parcel* reply) {
    Status::fromExceptionCode(Status::EX_NULL_POINTER, "gone").writeToParcel(reply);
    reply->writeInt32(42);
  });
  Return<int32_t> r = proxy_->getSceneIdByName("game");
  EXPECT_FALSE(r.isOk());
  EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_NULL_POINTER);
  EXPECT_EQ(r.getStatus().exceptionMessage(), "gone");
  // The recorder answers in the service's place, so the service must have logged nothing.
  EXPECT_TRUE(impl_->logged().empty());
}

TEST(PowerWrapper, AReferenceThatCannotBeWrappedIsRefusedAndNothingQueued) {
  sp<Power> impl = new Power();
  sp<PV::IPower> wrapper = PV::IPower::castFrom(android::hardware::details::wrapPassthroughInternal(impl));
  ASSERT_NE(wrapper, nullptr);
  auto& factories = android::hardware::details::getBsConstructorMap();
  // Kept before the entry is erased so that it can be put back. The assertion after it stops the
  // test while the map is still whole.
  auto factory = factories.get(IBase::descriptor);
  ASSERT_TRUE(factory);
  // The map is shared by the whole process. Without the entry for IBase, the wrapper has no way to
  // build the wrapper that a non-null reference needs before it is handed on.
  factories.erase(IBase::descriptor);
  sp<IBase> mine = new IBase();
  // All four calls with a reference are tried, since each wraps its own argument. They are oneway,
  // yet the refusal comes back at once because it happens before anything is queued.
  Return<void> refused[] = {wrapper->acquirePowerHintBySceneId(mine, "s", 3),
                            wrapper->releasePowerHintBySceneId(mine, 3),
                            wrapper->acquirePowerHintBySceneName(mine, "s", "v"),
                            wrapper->releasePowerHintBySceneName(mine, "s")};
  // A null reference needs no wrapper and still goes.
  Return<void> null = wrapper->acquirePowerHintBySceneId(nullptr, "n", 1);
  // Put back before the results are checked, so that a failing check cannot leave later tests in
  // this process without the entry.
  factories.set(IBase::descriptor, factory);
  for (const auto& r : refused) {
    EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(r.getStatus().exceptionMessage(), "Cannot wrap passthrough interface.");
  }
  EXPECT_TRUE(null.isOk());
  // The queue runs in order: once the last call has run, nothing else was queued.
  wrapper->controlPowerHint(1);
  ASSERT_TRUE(testing_support::wait_until([&] { return impl->logged().size() >= 2; }));
  EXPECT_EQ(impl->logged(), (std::vector<std::string>{"acquireId null n 1", "controlPowerHint 1"}));
}

TEST(PowerWrapper, AFullQueueRefusesTheNextHint) {
  sp<Power> impl = new Power();
  sp<PV::IPower> wrapper = PV::IPower::castFrom(android::hardware::details::wrapPassthroughInternal(impl));
  ASSERT_NE(wrapper, nullptr);
  // Keeps the service from finishing a call, so that the queue behind it can fill up.
  impl->setOpen(false);
  // The first task is taken off the queue and held in the service.
  ASSERT_TRUE(wrapper->controlPowerHint(-1).isOk());
  // Waits until hint -1 has left the queue and is held in the service. Otherwise it could still
  // take up a place, and one of the 3000 hints below would be refused.
  ASSERT_TRUE(impl->waitEntered());
  for (int32_t i = 0; i < 3000; ++i) ASSERT_TRUE(wrapper->controlPowerHint(i).isOk()) << i;
  // The queue now holds 3000 waiting tasks. One call with a reference and one without show that
  // both are refused in the same way.
  Return<void> full = wrapper->acquirePowerHintBySceneId(new IBase(), "s", 3);
  Return<void> fullToo = wrapper->controlPowerHint(3000);
  // Opened before the checks, so the held call and the queue can run on whatever the checks find.
  impl->setOpen(true);
  for (const auto* r : {&full, &fullToo}) {
    EXPECT_EQ(r->getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(r->getStatus().exceptionMessage(), "Passthrough oneway function queue exceeds maximum size.");
  }
  // 3001 is the held hint -1 plus hints 0 to 2999. The two refused calls must leave no trace, so
  // the last entry is 2999 and not 3000.
  ASSERT_TRUE(testing_support::wait_until([&] { return impl->logged().size() >= 3001; }));
  auto calls = impl->logged();
  EXPECT_EQ(calls.size(), 3001u);
  EXPECT_EQ(calls.back(), "controlPowerHint 2999");
}

TEST_F(PowerOnLoopback, SectionsOfTheSceneLookupAndOfAQueuedHint) {
  sp<PV::IPower> wrapper = PV::IPower::castFrom(android::hardware::details::wrapPassthroughInternal(impl_));
  ASSERT_NE(wrapper, nullptr);
  // Started once the wrapper exists, so that the exact list below has only the markers of the
  // lookup.
  HalTrace trace;
  ASSERT_EQ(proxy_->getSceneIdByName("game").withDefault(0), 42);
  std::vector<std::string> texts;
  for (const auto& m : trace.markers()) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{HalTrace::begin("HIDL::IPower::getSceneIdByName::client"),
                                             HalTrace::begin("HIDL::IPower::getSceneIdByName::server"),
                                             HalTrace::end(), HalTrace::end()}));

  // The lookup left four markers, so the queued hint should add its begin at index 4 and its end
  // at index 5.
  size_t before = trace.markers().size();
  impl_->setOpen(false);
  ASSERT_TRUE(wrapper->controlPowerHint(7).isOk());
  // From here the service is inside the call and held there, so the section is open and its end
  // cannot have been written yet.
  ASSERT_TRUE(impl_->waitEntered());
  // Begun on the caller's thread; not ended while the service runs.
  auto markers = trace.markers();
  ASSERT_EQ(markers.size(), before + 1);
  EXPECT_EQ(markers[before].text, HalTrace::begin("HIDL::IPower::controlPowerHint::passthrough"));
  EXPECT_EQ(markers[before].tid, vendor_checks::thisThread());
  impl_->setOpen(true);
  // The end is written once the service's method has returned on the queue's thread, so it has to
  // be waited for.
  ASSERT_TRUE(testing_support::wait_until([&] { return trace.markers().size() == before + 2; }));
  markers = trace.markers();
  EXPECT_EQ(markers[before + 1].text, HalTrace::end());
  // The section therefore spans two threads: begun by the caller when the hint is queued, ended by
  // the thread that ran it.
  EXPECT_NE(markers[before + 1].tid, vendor_checks::thisThread());
}

}  // namespace
