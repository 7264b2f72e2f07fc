// Calls, objects and death notices between real processes: the test
// program, hidl_servicemanager and hidl_test_server, over the endpoints'
// sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cutils/sockets.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/SocketEndpoint.h>
#include <hwbinder/ProcessState.h>

#include "platform/hidl/testing/test_service.h"
#include "platform/hidl/testing/hidl_processes.h"
#include "platform/testing/test_support.h"

using android::sp;
using android::wp;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_string;
using android::hardware::IBinder;
using android::hardware::ObjectRef;
using android::hardware::Return;
using android::hardware::Status;
using android::hidl::base::V1_0::IBase;
using platform::hidl::test::V1_0::BnHwTestService;
using platform::hidl::test::V1_0::BpHwTestService;
using platform::hidl::test::V1_0::ITestService;
using platform::hidl::test::V1_0::TestService;
using namespace std::chrono_literals;

namespace {

// A client-side implementation that notes the thread of each oneway call.
class Callback : public TestService {
 public:
  Return<void> notify(uint32_t value) override {
    {
      std::lock_guard<std::mutex> l(threadsLock);
      threads.push_back(std::this_thread::get_id());
    }
    return TestService::notify(value);
  }
  std::mutex threadsLock;
  std::vector<std::thread::id> threads;
};

class Recipient : public hidl_death_recipient {
 public:
  void serviceDied(uint64_t cookie, const wp<IBase>&) override {
    lastCookie = cookie;
    ++calls;
  }
  std::atomic<int> calls{0};
  std::atomic<uint64_t> lastCookie{0};
};

class RemoteTest : public hidl_testing::HidlProcesses {
 protected:
  void SetUp() override {
    HidlProcesses::SetUp();
    service_ = startServer(&server_);
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->isRemote());
  }

  std::string echo(const sp<ITestService>& service, const std::string& text) {
    std::string out;
    Return<void> ret = service->echo(text, [&](const hidl_string& s, uint32_t) { out = s; });
    return ret.isOk() ? out : "call failed";
  }

  ObjectRef serverRef() {
    ObjectRef ref;
    EXPECT_TRUE(android::hardware::endpoint::referenceOf(
        android::hardware::getOrCreateCachedBinder(service_.get()), &ref));
    return ref;
  }

  testing_support::Process server_;
  sp<ITestService> service_;
};

TEST_F(RemoteTest, TwoWayAndOnewayCallsReachTheServer) {
  EXPECT_EQ(service_->add(2, 3).withDefault(0), 5u);
  EXPECT_EQ(echo(service_, "hello"), "hello");
  EXPECT_TRUE(service_->ping().isOk());
  for (uint32_t v : {7u, 8u, 9u}) EXPECT_TRUE(service_->notify(v).isOk());
  EXPECT_TRUE(testing_support::wait_until([&] { return echo(service_, "notified") == "7,8,9"; }));
}

TEST_F(RemoteTest, ServerCallsBackIntoTheClientsObjectDuringTheCall) {
  sp<Callback> callback = new Callback();
  // The server sends 1000 oneway notify calls, then calls add back, all
  // while this call waits.
  EXPECT_EQ(service_->callPeer(callback).withDefault(0), 42u);
  EXPECT_EQ(echo(service_, "peer kind"), "remote");
  ASSERT_TRUE(testing_support::wait_until([&] { return callback->notified().size() == 1000; }));
  std::vector<uint32_t> got = callback->notified();
  for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i) << "in order";
  std::lock_guard<std::mutex> l(callback->threadsLock);
  for (auto id : callback->threads) ASSERT_NE(id, std::this_thread::get_id());
}

// Oneway calls from a server's thread (which never waits for its receiver)
// to a receiver that has stopped reading: B is stopped while A floods it.
class OnewayToAStoppedReceiverTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    sender_ = startServer(&a_, "a", {"--keep-peer"});
    receiver_ = startServer(&b_, "b");
    ASSERT_NE(sender_, nullptr);
    ASSERT_NE(receiver_, nullptr);
    ASSERT_EQ(sender_->callPeer(receiver_).withDefault(0), 42u);  // A keeps B
  }

  // The number of values in a comma-separated list.
  static size_t countOf(const std::string& list) {
    return list.empty() ? 0 : static_cast<size_t>(std::count(list.begin(), list.end(), ',')) + 1;
  }

  // The values B has run, as a comma-separated list, once there are as many
  // as want has (or what there is when they do not come).
  std::string notified(const std::string& want) {
    std::string got;
    testing_support::wait_until([&] {
      got = echo(receiver_, "notified");
      return got == "call failed" || countOf(got) >= countOf(want);
    });
    return got;
  }

  testing_support::Process a_, b_;
  sp<ITestService> sender_, receiver_;
};

// More than the connection and the backlog hold: the calls past them fail,
// and the receiver, which may only be slow, is not taken for dead. It gets
// every call whose sender was told OK, in order, and nothing else.
TEST_F(OnewayToAStoppedReceiverTest, BurstBeyondTheBacklogFailsItsRestAndDropsNoOne) {
  const uint32_t burst = 3000;
  std::string sent;
  {
    hidl_testing::Stopped stopped(b_.pid());
    sent = echo(sender_, "flood " + std::to_string(burst));
  }
  ASSERT_NE(sent, "call failed");
  const size_t count = countOf(sent);
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, burst) << "the stopped receiver took the whole burst: it tells nothing";
  EXPECT_EQ(notified(sent), sent);
  EXPECT_EQ(echo(sender_, "call"), "42") << "A still reaches B";
  EXPECT_EQ(testing_support::read_file(dir_ / "server.a.log").find("dropping endpoint"), std::string::npos);
}

// A sender that ends with calls in its backlog hands them over first, as
// long as the receiver reads: here once B goes on.
TEST_F(OnewayToAStoppedReceiverTest, SendersExitHandsItsBacklogOver) {
  const std::string waits = "the exit waits for";
  std::future<std::string> flood;
  {
    hidl_testing::Stopped stopped(b_.pid());
    // A's exit holds the call's connection open until it has ended.
    flood = std::async(std::launch::async, [&] { return echo(sender_, "flood 1000 and end"); });
    ASSERT_TRUE(testing_support::wait_until([&] {
      return testing_support::read_file(dir_ / "server.a.log").find(waits) != std::string::npos;
    })) << "A ended with its backlog unsent";
    EXPECT_TRUE(a_.running());
  }
  EXPECT_EQ(flood.get(), "call failed") << "A ends without an answer";
  const int status = a_.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string all;
  for (uint32_t i = 0; i < 1000; ++i) all += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(notified(all), all);
}

TEST_F(RemoteTest, ClientsObjectSentAwayAndBackIsItself) {
  // Registered with the manager and looked up again: the reference went to
  // the manager's process and came back.
  sp<TestService> mine = new TestService();
  ASSERT_EQ(mine->registerAsService("mine"), android::OK);
  sp<ITestService> back = ITestService::tryGetService("mine");
  EXPECT_EQ(back, mine);
}

TEST_F(RemoteTest, ObjectHandedOnOutlivesTheHolderThatPassedItAndGoesWithTheLast) {
  testing_support::Process b, c;
  sp<ITestService> serverB = startServer(&b, "b", {"--keep-peer"});
  sp<ITestService> serverC = startServer(&c, "c", {"--keep-peer"});
  ASSERT_NE(serverB, nullptr);
  ASSERT_NE(serverC, nullptr);
  wp<TestService> weak;
  {
    sp<TestService> object = new TestService();
    weak = object;
    ASSERT_EQ(serverB->callPeer(object).withDefault(0), 42u);  // B keeps it
  }
  // Only the other processes hold it now.
  EXPECT_EQ(echo(serverB, "give c"), "42");  // B hands it to C, which keeps it
  EXPECT_EQ(echo(serverB, "forget"), "ok");
  sp<IBinder> stub;
  {
    sp<TestService> object = weak.promote();
    ASSERT_NE(object, nullptr);
    stub = android::hardware::getOrCreateCachedBinder(object.get());
  }
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return android::hardware::endpoint::holdCount(stub) == 1; }))
      << "B's release";
  stub = nullptr;
  EXPECT_EQ(echo(serverC, "call"), "42");
  EXPECT_NE(weak.promote(), nullptr);
  EXPECT_EQ(echo(serverC, "forget"), "ok");
  EXPECT_TRUE(testing_support::wait_until([&] { return weak.promote() == nullptr; }))
      << "the last holder's release";
}

TEST_F(RemoteTest, HoldersDeathDropsItsReferences) {
  testing_support::Process b;
  sp<ITestService> serverB = startServer(&b, "b", {"--keep-peer"});
  ASSERT_NE(serverB, nullptr);
  wp<TestService> weak;
  {
    sp<TestService> object = new TestService();
    weak = object;
    ASSERT_EQ(serverB->callPeer(object).withDefault(0), 42u);
  }
  EXPECT_NE(weak.promote(), nullptr);
  kill(b.pid(), SIGKILL);
  EXPECT_TRUE(testing_support::wait_until([&] { return weak.promote() == nullptr; }));
}

// The wait's own cap is the check that the notice comes; where it comes
// from is the next test's.
TEST_F(RemoteTest, DeathIsNoticedOnceWithItsCookieAndLaterCallsFailDead) {
  sp<Recipient> recipient = new Recipient();
  ASSERT_TRUE(service_->linkToDeath(recipient, 1234).withDefault(false));
  kill(server_.pid(), SIGKILL);
  ASSERT_TRUE(testing_support::wait_until([&] { return recipient->calls > 0; }));
  EXPECT_EQ(recipient->lastCookie, 1234u);
  auto ret = service_->add(1, 1);
  EXPECT_EQ(ret.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(ret.getStatus().transactionError(), android::DEAD_OBJECT);
  sp<Recipient> late = new Recipient();
  EXPECT_FALSE(service_->linkToDeath(late, 1).withDefault(true)) << "linking to the dead";
  EXPECT_EQ(recipient->calls, 1);
}

// The notice comes from the end of the peer's endpoint, as its connections
// end, not from a look at the peer now and then: a stand-in peer in this
// process (this pid, a suffix of its own) whose connections end while the
// process and the name live on is noticed, which no check of either could
// tell. The wait's own cap is the check that it comes.
TEST_F(RemoteTest, DeathIsNoticedAtTheEndOfThePeersConnections) {
  const ObjectRef ref{static_cast<uint32_t>(getpid()), 0x5eed, 1};
  hidl_testing::SilentListener peer;
  ASSERT_TRUE(peer.start(android::hardware::endpoint::endpointName(ref.pid, ref.suffix)));
  sp<IBinder> binder;
  {
    // It never answers the registration of this process as a holder.
    android::hardware::CallDeadline unanswered(100ms);
    binder = android::hardware::endpoint::resolve(ref);
  }
  ASSERT_NE(binder, nullptr);
  sp<ITestService> stand_in = new BpHwTestService(binder);
  sp<Recipient> recipient = new Recipient();
  ASSERT_TRUE(stand_in->linkToDeath(recipient, 7).withDefault(false));
  peer.endConnections();
  ASSERT_TRUE(testing_support::wait_until([&] { return recipient->calls > 0; }));
  EXPECT_EQ(recipient->lastCookie, 7u);
}

TEST_F(RemoteTest, UnlinkedRecipientIsNotCalled) {
  sp<Recipient> recipient = new Recipient();
  sp<Recipient> kept = new Recipient();
  ASSERT_TRUE(service_->linkToDeath(recipient, 1).withDefault(false));
  ASSERT_TRUE(service_->linkToDeath(kept, 2).withDefault(false));
  ASSERT_TRUE(service_->unlinkToDeath(recipient).withDefault(false));
  kill(server_.pid(), SIGKILL);
  ASSERT_TRUE(testing_support::wait_until([&] { return kept->calls > 0; }));
  EXPECT_EQ(recipient->calls, 0);
}

TEST_F(RemoteTest, ShellSeesTheDeathAndTheNamesGo) {
  testing_support::Process waiter;
  std::string out = dir_ / "wait.out", err = dir_ / "wait.err";
  ASSERT_TRUE(waiter.start({hidl_testing::program("hidlctl"), "wait-death", ITestService::descriptor},
                           {}, out, err));
  // It says on standard error when its recipient is linked.
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return testing_support::read_file(err).find("waiting") != std::string::npos; }));
  kill(server_.pid(), SIGKILL);
  int status = waiter.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(testing_support::read_file(out), "died\n");
  EXPECT_TRUE(testing_support::wait_until([&] {
    std::string list;
    hidlctl({"list"}, &list);
    return list.find(ITestService::descriptor) == std::string::npos &&
           list.find("android.hidl.base@1.0::IBase/default") == std::string::npos;
  }));
  EXPECT_EQ(hidlctl({"ping", ITestService::descriptor}), 1);
}

TEST_F(RemoteTest, UnknownObjectIdAndUntrustedListenerAnswerDead) {
  ObjectRef unknown = serverRef();
  unknown.id ^= 1;
  EXPECT_EQ(sp<ITestService>(new BpHwTestService(android::hardware::endpoint::resolve(unknown)))
                ->ping().getStatus().transactionError(),
            android::DEAD_OBJECT);

  // A listener of the endpoint form whose name carries another process id.
  ObjectRef squatted{static_cast<uint32_t>(server_.pid()) + 1000000, 0x1234, serverRef().id};
  std::string name = android::hardware::endpoint::endpointName(squatted.pid, squatted.suffix);
  int fd = socket_local_server(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sp<ITestService>(new BpHwTestService(android::hardware::endpoint::resolve(squatted)))
                ->ping().getStatus().transactionError(),
            android::DEAD_OBJECT);
  close(fd);
}

TEST_F(RemoteTest, OversizeCallFailsOnTheSendingSide) {
  std::string big(android::hardware::kMaxMessageSize, 'x');
  auto ret = service_->echo(big, [](const hidl_string&, uint32_t) {});
  EXPECT_EQ(ret.getStatus().transactionError(), android::FAILED_TRANSACTION);
  EXPECT_EQ(service_->add(1, 2).withDefault(0), 3u);
}

}  // namespace
