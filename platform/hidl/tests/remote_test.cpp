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

// Oneway calls to a stand-in peer in this process (this pid, a suffix of
// its own), which reads or accepts as each case needs; the calls go out as
// raw 500-byte transactions, which it never answers.
class OnewayToAStandInTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hidl_testing::kPrefixSet); }

  std::string name(uint64_t suffix) const {
    return android::hardware::endpoint::endpointName(static_cast<uint32_t>(getpid()), suffix);
  }

  // The stand-in's object; it never answers the registration of this
  // process as its holder.
  sp<IBinder> objectOf(uint64_t suffix) {
    android::hardware::CallDeadline unanswered(100ms);
    return android::hardware::endpoint::resolve({static_cast<uint32_t>(getpid()), suffix, 1});
  }

  static android::status_t send(const sp<IBinder>& binder) {
    android::hardware::Parcel data;
    data.writeCString(std::string(500, 'x').c_str());
    return binder->transact(1, data, nullptr, IBinder::FLAG_ONEWAY);
  }

  static long long msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
};

// A call under a deadline waits for the connection to take it: to a
// receiver that reads nothing it fails with TIMED_OUT at its deadline, and
// once the receiver reads one message every 50 ms each call goes through
// as it reads, long before the connection has drained enough to say it is
// writable (most of what it holds, some seconds of reads).
TEST_F(OnewayToAStandInTest, CallUnderADeadlineGoesThroughAsTheReceiverReads) {
  hidl_testing::SilentListener peer;
  ASSERT_TRUE(peer.start(name(0x5eed1)));
  sp<IBinder> binder = objectOf(0x5eed1);
  ASSERT_NE(binder, nullptr);
  const auto deadline = 1000ms;
  android::status_t rc = android::OK;
  long long tookMs = 0;
  size_t taken = 0;
  {
    android::hardware::CallDeadline each(deadline);
    for (; rc == android::OK && taken < 100000; taken += rc == android::OK) {
      const auto start = std::chrono::steady_clock::now();
      rc = send(binder);
      tookMs = msSince(start);
    }
  }
  ASSERT_EQ(rc, android::TIMED_OUT) << "after " << taken << " calls";
  EXPECT_GE(tookMs, deadline.count()) << "failed before its deadline";
  // Well past the deadline would be a wait that ignores it.
  EXPECT_LT(tookMs, 4 * deadline.count());

  // Each call goes as soon as a read makes room: a look now and then, not
  // the deadline, which a wait for the writable signal would reach.
  peer.readEvery(50ms);
  android::hardware::CallDeadline each(5000ms);
  for (size_t i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(send(binder), android::OK) << "call " << i << " as it reads";
    ASSERT_LT(msSince(start), 2500) << "call " << i;
  }
}

// A thread without a deadline (a server's) never waits for the receiver,
// to connect included: to a receiver that accepts nothing, whose listen
// backlog is full, its first call returns at once; the message waits in the
// backlog and reaches the receiver once it accepts.
TEST_F(OnewayToAStandInTest, ServersFirstCallToAReceiverThatAcceptsNothingReturnsAtOnce) {
  hidl_testing::SilentListener peer;
  ASSERT_TRUE(peer.listen(name(0x5eed2)));
  std::vector<int> waiting;  // connections that fill the listener's backlog
  for (;;) {
    int fd = socket(AF_LOCAL, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (socket_local_client_connect(fd, name(0x5eed2).c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT,
                                    SOCK_SEQPACKET) < 0) {
      ASSERT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  sp<IBinder> binder = objectOf(0x5eed2);
  ASSERT_NE(binder, nullptr);
  auto call = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    android::status_t rc = send(binder);
    return std::make_pair(rc, msSince(start));
  });
  const bool returned = call.wait_for(10s) == std::future_status::ready;
  peer.readEvery(50ms);
  peer.accept();  // also lets a call that waits go
  auto [rc, tookMs] = call.get();
  EXPECT_TRUE(returned) << "the call waited for the receiver to accept";
  EXPECT_EQ(rc, android::OK);
  // At once is microseconds; a wait for the receiver is as long as it accepts nothing.
  EXPECT_LT(tookMs, 2000);
  EXPECT_TRUE(testing_support::wait_until([&] { return peer.messagesRead() >= 1; })) << "the message reached it";
  for (int fd : waiting) close(fd);
}

// A call that carries another process's object first registers its
// receiver there as a holder; when the call then fails, the release of that
// hold goes under no deadline, though the caller's has passed: the owner's
// count comes back.
TEST_F(RemoteTest, ReleaseOfAFailedCallsHoldIsSentPastTheCallersDeadline) {
  const uint64_t suffix = 0x5eed3;
  hidl_testing::SilentListener peer;
  ASSERT_TRUE(peer.start(android::hardware::endpoint::endpointName(static_cast<uint32_t>(getpid()), suffix)));
  sp<IBinder> binder;
  {
    android::hardware::CallDeadline unanswered(100ms);
    binder = android::hardware::endpoint::resolve({static_cast<uint32_t>(getpid()), suffix, 1});
  }
  ASSERT_NE(binder, nullptr);
  const std::string before = echo(service_, "holds");
  {
    // One deadline for the whole call, passed by the time it fails.
    android::hardware::CallDeadline until(std::chrono::steady_clock::now() + 500ms);
    auto ret = sp<ITestService>(new BpHwTestService(binder))->callPeer(service_);
    EXPECT_EQ(ret.getStatus().transactionError(), android::TIMED_OUT);
  }
  // The wait's own cap is the check: a lost release leaves the count up
  // while the silent receiver lives.
  EXPECT_TRUE(testing_support::wait_until([&] { return echo(service_, "holds") == before; }))
      << echo(service_, "holds") << " held, " << before << " before";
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
