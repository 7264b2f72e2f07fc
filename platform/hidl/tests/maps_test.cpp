/*
 * Checks how an object becomes reachable as an interface: process-wide maps give an implementation
 * its stub or passthrough wrapper through the factory kept under its descriptor, and casts lead
 * from a binder back to the implementation or to a proxy. Later tests call the test interface
 * through a proxy over the loopback and through the wrapper, to show how results, oneway calls and
 * interface arguments behave on both paths. The maps outlive a single test, so tests that remove a
 * factory or add a setting undo it before they end.
 */
#include <gtest/gtest.h>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/LoopbackEndpoint.h>
#include <hidl/Static.h>
#include "platform/hidl/testing/test_service.h"
#include "platform/hidl/testing/transaction_recorder.h"
#include "platform/testing/test_support.h"

using android::sp;
using android::hardware::fromBinder;
using android::hardware::getOrCreateCachedBinder;
using android::hardware::hidl_string;
using android::hardware::IBinder;
using android::hardware::LoopbackEndpoint;
using android::hardware::Return;
using android::hardware::Status;
using android::hidl::base::V1_0::BnHwBase;
using android::hidl::base::V1_0::BpHwBase;
using android::hidl::base::V1_0::IBase;
using namespace platform::hidl::test::V1_0;
namespace details = android::hardware::details;

namespace {

// Naming the proxy and stub types lets fromBinder tell a local stub of this interface, whose
// implementation it returns, from a remote binder, which it wraps in a proxy.
sp<ITestService> testFromBinder(const sp<IBinder>& b) {
  return fromBinder<ITestService, BpHwTestService, BnHwTestService>(b);
}

// Null when the binder is remote or its local object is no base stub; the argument itself must not
// be null.
BnHwBase* stubOf(const sp<IBinder>& b) { return dynamic_cast<BnHwBase*>(b->localBinder()); }

TEST(StubMaps, OneImplementationHasOneStubMadeThroughItsFactory) {
  sp<ITestService> impl = new TestService();
  sp<IBinder> a = getOrCreateCachedBinder(impl.get());
  sp<IBinder> b = getOrCreateCachedBinder(impl.get());
  ASSERT_NE(a, nullptr);
  // The first stub is still held by a, so the weak entry in the map can be promoted and no second
  // one is made.
  EXPECT_EQ(a, b);
  // The stub is of the derived type because the factory is chosen by the object's own descriptor.
  EXPECT_NE(dynamic_cast<BnHwTestService*>(a->localBinder()), nullptr);
  EXPECT_EQ(getOrCreateCachedBinder(nullptr), nullptr);
}

TEST(StubMaps, AStubTakesItsSchedulingPairAndSidRequestFromTheMaps) {
  sp<IBase> plain = new IBase();
  sp<IBinder> stub = getOrCreateCachedBinder(plain.get());
  EXPECT_EQ(stubOf(stub)->getMinSchedulingPolicy(), 0);
  EXPECT_EQ(stubOf(stub)->getMinSchedulingPriority(), 0);
  EXPECT_FALSE(stubOf(stub)->isRequestingSid());

  sp<IBase> tuned = new IBase();
  // Both settings come before the stub is made, since it takes them from the maps at that point.
  details::setMinSchedulerPolicy(tuned, 1, 10);
  details::setRequestingSid(tuned, true);
  sp<IBinder> tunedStub = getOrCreateCachedBinder(tuned.get());
  EXPECT_EQ(stubOf(tunedStub)->getMinSchedulingPolicy(), 1);
  EXPECT_EQ(stubOf(tunedStub)->getMinSchedulingPriority(), 10);
  EXPECT_TRUE(stubOf(tunedStub)->isRequestingSid());
  // The settings sit in process-wide maps, so they are erased and not left behind for later tests.
  details::gServicePrioMap.erase(tuned.get());
  details::gServiceSidMap.erase(tuned.get());
}

TEST(StubMaps, ADestroyedStubLeavesAnotherStubsEntryAlone) {
  sp<IBase> impl = new IBase();
  sp<IBinder> first = getOrCreateCachedBinder(impl.get());
  sp<IBinder> second = new BnHwBase(impl);
  // The cache would hand out the first stub again, so a second one is built directly and entered
  // by hand.
  details::gBnMap.set(impl.get(), second);
  // Drops the last reference to the first stub. Its destruction may remove the map's entry only if
  // that still names the same stub, and here it names the second.
  first.clear();
  EXPECT_EQ(details::gBnMap.get(impl.get()).promote(), second);
  EXPECT_EQ(getOrCreateCachedBinder(impl.get()), second);
  second.clear();
  EXPECT_EQ(details::gBnMap.get(impl.get()).promote(), nullptr);
}

TEST(StubMaps, WithoutAFactoryNoStubIsMade) {
  // Other tests need this factory, so it is kept aside and put back at the end.
  auto saved = details::getBnConstructorMap().get(IBase::descriptor);
  details::getBnConstructorMap().erase(IBase::descriptor);
  // A fresh object, so that no stub made earlier can be found for it.
  sp<IBase> impl = new IBase();
  EXPECT_EQ(getOrCreateCachedBinder(impl.get()), nullptr);
  details::getBnConstructorMap().set(IBase::descriptor, saved);
}

TEST(Casts, FromBinderGivesTheImplementationOnlyForItsOwnInterface) {
  sp<ITestService> impl = new TestService();
  sp<IBase> plain = new IBase();
  sp<LoopbackEndpoint> endpoint = new LoopbackEndpoint();
  sp<IBinder> stub = getOrCreateCachedBinder(impl.get());

  EXPECT_EQ(testFromBinder(nullptr), nullptr);
  EXPECT_EQ(testFromBinder(getOrCreateCachedBinder(plain.get())), nullptr);
  EXPECT_EQ(testFromBinder(stub), impl);
  // Seen through the endpoint the same stub counts as remote, so this time the result is a proxy
  // and add(2, 3) travels as a transaction.
  sp<ITestService> proxy = testFromBinder(endpoint->remoteFor(stub));
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(proxy->isRemote());
  EXPECT_EQ(proxy->add(2, 3), 5u);
}

TEST(Casts, CastFromFollowsTheInterfaceChain) {
  sp<ITestService> impl = new TestService();
  sp<LoopbackEndpoint> endpoint = new LoopbackEndpoint();
  // Only a base proxy, so its C++ type says nothing about the object behind it; castFrom has to
  // ask the remote for its chain and then gives a proxy of the test type.
  sp<IBase> remoteBase = new BpHwBase(endpoint->remoteFor(getOrCreateCachedBinder(impl.get())));

  EXPECT_EQ(static_cast<sp<ITestService>>(ITestService::castFrom(nullptr)), nullptr);
  EXPECT_EQ(static_cast<sp<ITestService>>(ITestService::castFrom(impl)), impl);
  EXPECT_EQ(static_cast<sp<ITestService>>(ITestService::castFrom(new IBase())), nullptr);
  sp<ITestService> cast = ITestService::castFrom(remoteBase);
  ASSERT_NE(cast, nullptr);
  EXPECT_TRUE(cast->isRemote());
  EXPECT_EQ(cast->add(1, 1), 2u);

  android::hardware::testing::TransactionRecorder recorder;
  recorder.fail(android::hidl::base::V1_0::kInterfaceChainCode, android::DEAD_OBJECT);
  // With true as the second argument a failed query is an error, which keeps it apart from the
  // null that means another interface.
  Return<sp<ITestService>> failed = ITestService::castFrom(remoteBase, true);
  EXPECT_EQ(failed.getStatus().transactionError(), android::DEAD_OBJECT);
}

TEST(Passthrough, ALocalObjectIsWrappedThroughItsDescriptorsFactory) {
  sp<IBase> plain = new IBase();
  sp<IBase> wrapper = details::wrapPassthroughInternal(plain);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_NE(wrapper, plain);
  EXPECT_TRUE(wrapper->ping().isOk());
  EXPECT_TRUE(wrapper->notifySyspropsChanged().isOk());
  EXPECT_TRUE(wrapper->setHALInstrumentation().isOk());
  auto* instrumentor = dynamic_cast<details::HidlInstrumentor*>(wrapper.get());
  ASSERT_NE(instrumentor, nullptr);
  // The single count comes from the setHALInstrumentation call above.
  EXPECT_EQ(instrumentor->configureCount(), 1) << "recorded, never reaching the implementation";
  EXPECT_EQ(details::wrapPassthroughInternal(nullptr), nullptr);

  auto saved = details::getBsConstructorMap().get(IBase::descriptor);
  details::getBsConstructorMap().erase(IBase::descriptor);
  EXPECT_EQ(details::wrapPassthroughInternal(plain), nullptr);
  details::getBsConstructorMap().set(IBase::descriptor, saved);

  sp<LoopbackEndpoint> endpoint = new LoopbackEndpoint();
  sp<IBase> remote = new BpHwBase(endpoint->remoteFor(getOrCreateCachedBinder(plain.get())));
  // Wrapping is for local objects; a proxy is handed back as it is.
  EXPECT_EQ(details::wrapPassthroughInternal(remote), remote);
}

TEST(Passthrough, TheLookupGivesTheImplementationOrItsWrapper) {
  sp<TestService> impl = new TestService();
  // The lambda holds a strong reference to the implementation, which therefore lives at least
  // until the service is unregistered at the end.
  details::registerPassthroughService(ITestService::descriptor, "default", [impl] { return impl; });
  // The last argument decides what is returned: true gives the registered object itself, false its
  // wrapper.
  sp<IBase> stub = details::getRawServiceInternal(ITestService::descriptor, "default", true, true);
  sp<IBase> wrapped = details::getRawServiceInternal(ITestService::descriptor, "default", true, false);
  EXPECT_EQ(stub, impl);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_NE(dynamic_cast<BsTestService*>(wrapped.get()), nullptr);
  EXPECT_EQ(details::getRawServiceInternal(ITestService::descriptor, "other", true, true), nullptr);
  details::unregisterPassthroughService(ITestService::descriptor, "default");
}

// The test interface on the loopback: each kind of method and an interface
// argument that crosses and comes back.
class TestServiceOnLoopback : public ::testing::Test {
 protected:
  // Typed as the concrete class, so tests can read what was recorded behind the proxy.
  sp<TestService> impl_ = new TestService();
  sp<LoopbackEndpoint> endpoint_ = new LoopbackEndpoint();
  sp<ITestService> proxy_ =
      new BpHwTestService(endpoint_->remoteFor(getOrCreateCachedBinder(impl_.get())));
};

TEST_F(TestServiceOnLoopback, EachKindOfMethodIsAnswered) {
  std::string text;
  uint32_t length = 0;
  ASSERT_TRUE(proxy_->echo("hello", [&](const hidl_string& t, uint32_t n) {
                      text = t;
                      length = n;
                    }).isOk());
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(proxy_->add(40, 2), 42u);
  for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(proxy_->notify(i).isOk());
  // Each ok above meant only that a call was queued, so all 50 must arrive before their order is
  // compared.
  ASSERT_TRUE(testing_support::wait_until([&] { return impl_->notified().size() == 50; }));
  std::vector<uint32_t> want(50);
  for (uint32_t i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(impl_->notified(), want) << "oneway calls to one object run in arrival order";
}

TEST_F(TestServiceOnLoopback, AnInterfaceArgumentCrossesAsAProxyAndNullStaysNull) {
  sp<TestService> peer = new TestService();
  // The implementation calls add(20, 22) on the peer, giving 42. The peer is local to the caller
  // but arrives as a proxy, so that inner call crosses the transport too.
  EXPECT_EQ(proxy_->callPeer(peer), 42u);
  EXPECT_TRUE(impl_->peerWasRemote);
  EXPECT_EQ(proxy_->callPeer(nullptr), 0u);
  EXPECT_TRUE(impl_->peerWasNull);
}

TEST_F(TestServiceOnLoopback, AServersOwnObjectSentBackArrivesAsItself) {
  sp<IBase> plain = new IBase();
  sp<IBinder> remotePlain = endpoint_->remoteFor(getOrCreateCachedBinder(plain.get()));
  // The constructor accepts a binder of another interface, so the mismatch shows only when the
  // receiving side turns the binder back into an object.
  sp<ITestService> notATestService = new BpHwTestService(remotePlain);
  // The binder crosses back to its local stub, of another interface: null.
  EXPECT_EQ(proxy_->callPeer(notATestService), 0u);
  EXPECT_TRUE(impl_->peerWasNull);
}

TEST(TestServicePassthrough, TheWrapperForwardsAndQueuesOnewayCalls) {
  sp<TestService> impl = new TestService();
  // The new strong pointer takes its reference before the temporary returned by the call is
  // destroyed at the end of the statement, so the wrapper stays alive.
  sp<ITestService> wrapper = static_cast<ITestService*>(details::wrapPassthroughInternal(impl).get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->add(1, 2), 3u);
  // With no callback to hand the result to, the call is answered with an exception status.
  EXPECT_EQ(wrapper->echo("x", nullptr).getStatus().exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
  ASSERT_TRUE(wrapper->notify(7).isOk());
  // The wrapper queues notify even though no transport is involved, so the value may arrive after
  // the call has returned.
  ASSERT_TRUE(testing_support::wait_until([&] { return impl->notified().size() == 1; }));
  EXPECT_EQ(wrapper->callPeer(new TestService()), 42u);
  EXPECT_FALSE(impl->peerWasRemote) << "a local peer is passed on as its wrapper";
}

}  // namespace
