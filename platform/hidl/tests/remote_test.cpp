// Calls, objects and death notices between two real processes: the test
// program and hidl_test_server, over the endpoints' sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cutils/sockets.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hidl/HidlTransportSupport.h"
#include "hidl/SocketEndpoint.h"
#include "hwbinder/ProcessState.h"
#include "platform/hidl/testing/test_service.h"
#include "platform/testing/test_support.h"

using android::sp;
using android::hardware::hidl_string;
using android::hardware::IBinder;
using android::hardware::Return;
using android::hardware::ObjectRef;
using platform::hidl::test::V1_0::BnHwTestService;
using platform::hidl::test::V1_0::BpHwTestService;
using platform::hidl::test::V1_0::ITestService;
using platform::hidl::test::V1_0::TestService;
using namespace std::chrono_literals;

namespace {

// One prefix for this test process and the servers it starts, so runs side
// by side never meet.
const bool kPrefixSet = [] {
  setenv("DEVICE_SOCKET_PREFIX", ("hidltest." + std::to_string(getpid()) + ".").c_str(), 1);
  return true;
}();

sp<ITestService> asService(const sp<IBinder>& b) {
  return android::hardware::fromBinder<ITestService, BpHwTestService, BnHwTestService>(b);
}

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

class Recipient : public IBinder::DeathRecipient {
 public:
  void binderDied(const android::wp<IBinder>&) override { ++calls; }
  std::atomic<int> calls{0};
};

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPrefixSet);
    std::string refFile = dir_ / "ref";
    ASSERT_TRUE(server_.start({testing_support::self_dir() + "/hidl_test_server",
                               "--reference-file", refFile}));
    ASSERT_TRUE(testing_support::wait_until([&] { return testing_support::file_exists(refFile); },
                                            5000ms));
    std::istringstream in(testing_support::read_file(refFile));
    in >> ref_.pid >> std::hex >> ref_.suffix >> ref_.id;
    ASSERT_EQ(ref_.pid, static_cast<uint32_t>(server_.pid()));
    binder_ = android::hardware::endpoint::resolve(ref_);
    service_ = asService(binder_);
    ASSERT_NE(service_, nullptr);
  }

  std::string notifiedOnServer() {
    std::string out;
    EXPECT_TRUE(service_->echo("notified", [&](const hidl_string& s, uint32_t) { out = s; }).isOk());
    return out;
  }

  testing_support::TempDir dir_;
  testing_support::Process server_;
  ObjectRef ref_;
  sp<IBinder> binder_;
  sp<ITestService> service_;
};

TEST_F(RemoteTest, TwoWayAndOnewayCallsReachTheServer) {
  EXPECT_EQ(service_->add(2, 3).withDefault(0), 5u);
  std::string echoed;
  EXPECT_TRUE(service_->echo("hello", [&](const hidl_string& s, uint32_t) { echoed = s; }).isOk());
  EXPECT_EQ(echoed, "hello");
  EXPECT_TRUE(service_->ping().isOk());
  for (uint32_t v : {7u, 8u, 9u}) EXPECT_TRUE(service_->notify(v).isOk());
  EXPECT_TRUE(testing_support::wait_until([&] { return notifiedOnServer() == "7,8,9"; }, 2000ms));
}

TEST_F(RemoteTest, ServerCallsBackIntoTheClientsObjectDuringTheCall) {
  sp<Callback> callback = new Callback();
  // The server sends 1000 oneway notify calls, then calls add back, all
  // while this call waits.
  EXPECT_EQ(service_->callPeer(callback).withDefault(0), 42u);
  EXPECT_TRUE(callback->peerWasNull == false);
  ASSERT_TRUE(testing_support::wait_until([&] { return callback->notified().size() == 1000; },
                                          5000ms));
  std::vector<uint32_t> got = callback->notified();
  for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i) << "in order";
  std::lock_guard<std::mutex> l(callback->threadsLock);
  for (auto id : callback->threads) ASSERT_NE(id, std::this_thread::get_id());
}

TEST_F(RemoteTest, ClientsObjectComesBackAsItself) {
  sp<TestService> mine = new TestService();
  sp<IBinder> stub = android::hardware::getOrCreateCachedBinder(mine.get());
  ObjectRef ref;
  ASSERT_EQ(android::hardware::endpoint::exportObject(stub, &ref), android::OK);
  EXPECT_EQ(android::hardware::endpoint::resolve(ref), stub);
  EXPECT_EQ(asService(android::hardware::endpoint::resolve(ref)), mine);
}

TEST_F(RemoteTest, DeathIsNoticedOnceAndLaterCallsFailDead) {
  sp<Recipient> recipient = new Recipient();
  int cookie = 0;
  ASSERT_EQ(binder_->linkToDeath(recipient, &cookie), android::OK);
  auto killed = std::chrono::steady_clock::now();
  kill(server_.pid(), SIGKILL);
  ASSERT_TRUE(testing_support::wait_until([&] { return recipient->calls > 0; }, 1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1000ms);
  auto ret = service_->add(1, 1);
  EXPECT_EQ(ret.getStatus().exceptionCode(), -129);
  EXPECT_EQ(ret.getStatus().transactionError(), -32);
  EXPECT_EQ(binder_->linkToDeath(recipient, &cookie), android::DEAD_OBJECT);
  EXPECT_EQ(recipient->calls, 1);
}

TEST_F(RemoteTest, UnlinkedRecipientIsNotCalled) {
  sp<Recipient> recipient = new Recipient();
  sp<Recipient> kept = new Recipient();
  ASSERT_EQ(binder_->linkToDeath(recipient, nullptr), android::OK);
  ASSERT_EQ(binder_->linkToDeath(kept, nullptr), android::OK);
  ASSERT_EQ(binder_->unlinkToDeath(recipient, nullptr), android::OK);
  kill(server_.pid(), SIGKILL);
  ASSERT_TRUE(testing_support::wait_until([&] { return kept->calls > 0; }, 1000ms));
  EXPECT_EQ(recipient->calls, 0);
}

TEST_F(RemoteTest, UnknownObjectIdAndUntrustedListenerAnswerDead) {
  ObjectRef unknown = ref_;
  unknown.id ^= 1;
  EXPECT_EQ(asService(android::hardware::endpoint::resolve(unknown))->ping().getStatus()
                .transactionError(), android::DEAD_OBJECT);

  // A listener of the endpoint form whose name carries another process id.
  ObjectRef squatted{static_cast<uint32_t>(server_.pid()) + 1000000, 0x1234, ref_.id};
  std::string name = android::hardware::endpoint::endpointName(squatted.pid, squatted.suffix);
  int fd = socket_local_server(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(asService(android::hardware::endpoint::resolve(squatted))->ping().getStatus()
                .transactionError(), android::DEAD_OBJECT);
  close(fd);
}

TEST_F(RemoteTest, OversizeCallFailsOnTheSendingSide) {
  std::string big(android::hardware::kMaxMessageSize, 'x');
  auto ret = service_->echo(big, [](const hidl_string&, uint32_t) {});
  EXPECT_EQ(ret.getStatus().transactionError(), android::FAILED_TRANSACTION);
  EXPECT_EQ(service_->add(1, 2).withDefault(0), 3u);
}

TEST_F(RemoteTest, GarbageIsRefusedAndTheServerKeepsServing) {
  std::string name = android::hardware::endpoint::endpointName(ref_.pid, ref_.suffix);
  std::string envelope(32, '\0');
  envelope[0] = 1;  // a transaction
  std::string unknownId = envelope;
  unknownId[8] ^= 0x5a;
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"truncated envelope", envelope.substr(0, 20)},
      {"unknown kind", std::string(32, '\x07')},
      {"reference count past the end", [&] { std::string s = envelope; s[28] = 9; return s; }()},
      {"oversize", std::string(android::hardware::kMaxMessageSize + 1, '\x01')},
      {"unknown object id", unknownId},
  };
  srand(46);
  for (int i = 0; i < 1000; ++i) {
    std::string s(rand() % 200, '\0');
    for (char& c : s) c = static_cast<char>(rand());
    cases.push_back({"random", s});
  }
  for (const Case& c : cases) {
    int fd = socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
    ASSERT_GE(fd, 0) << c.what;
    send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    close(fd);
  }
  EXPECT_TRUE(service_->ping().isOk());
  EXPECT_TRUE(server_.running());
}

}  // namespace
