// The vendor supplicant interfaces between real processes: this test
// program plays the framework, supplicant_test_server the supplicant, over
// the host's service manager.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <android/hardware/wifi/supplicant/1.0/ISupplicantNetwork.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantP2pIface.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaIface.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaNetwork.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/unmodelled.h>

#include "hal_interfaces/supplicant/tests/test_sim.h"
#include "platform/hidl/testing/hidl_processes.h"
#include "platform/testing/test_support.h"

using android::sp;
using android::hardware::hidl_string;
using android::hardware::Return;
using android::hardware::Void;
using android::hardware::wifi::supplicant::V1_0::SupplicantStatus;
namespace V1_0 = android::hardware::wifi::supplicant::V1_0;
namespace vendor_v = vendor::tulk::hardware::wifi::supplicant::V1_2;
namespace unmodelled = halsim::vendor::tulk::hardware::wifi::supplicant::V1_2;
using namespace std::chrono_literals;

namespace {

// Runs the server as a separate process for each test and calls its station, P2P and network
// services through binder proxies, checking what crosses in both directions. The fixture starts
// the server, waits until it has registered, and holds the three proxies. Results come back
// through callbacks that run on the calling thread before the call returns, whereas events land on
// binder threads, so the event collector guards its state with a lock. The server notes the last
// argument pair it received, and a test reads that back through the network service.
class Events : public unmodelled::UnmodelledSupplicantStaIfaceCallbackEx<supplicant_test::TestSim> {
 public:
  // Both vectors grow under one lock, so index i in each belongs to the same event.
  Return<void> onEventEx(const hidl_string& event) override {
    std::lock_guard<std::mutex> l(lock);
    events.push_back(event);
    threads.push_back(std::this_thread::get_id());
    return Void();
  }
  // Locks so that a test can poll while events are still arriving.
  size_t count() {
    std::lock_guard<std::mutex> l(lock);
    return events.size();
  }
  std::mutex lock;
  std::vector<std::string> events;         // guarded by lock
  std::vector<std::thread::id> threads;    // guarded by lock
};

class NetworkEvents
    : public unmodelled::UnmodelledSupplicantStaNetworkCallbackEx<supplicant_test::TestSim> {};

// The status a result callback got, and how many times it was called.
struct Result {
  // Tells a callback that delivered code 0 and an empty message from one that did not run.
  int calls = 0;
  uint32_t code = 0;
  std::string message;
  void operator()(const SupplicantStatus& s) {
    ++calls;
    code = s.code;
    message = s.debugMessage;
  }
};

class SupplicantRemote : public hidl_testing::HidlProcesses {
 protected:
  // The base fixture goes first. Every check is an ASSERT, because the tests use the proxies
  // without looking for null.
  void SetUp() override {
    HidlProcesses::SetUp();
    ASSERT_TRUE(server_.start({SUPPLICANT_TEST_SERVER}, {}, "", serverLog()));
    // The network service stands last in the server's registration list, so it is the one polled
    // for before the other two are fetched.
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return (network_ = vendor_v::ISupplicantStaNetwork::tryGetService()) != nullptr; }));
    p2p_ = vendor_v::ISupplicantP2pIface::getService();
    sta_ = vendor_v::ISupplicantStaIface::getService();
    ASSERT_NE(p2p_, nullptr);
    ASSERT_NE(sta_, nullptr);
    // An object living in this process would let the tests pass without crossing a process
    // boundary.
    ASSERT_TRUE(p2p_->isRemote());
  }

  std::string serverLog() const { return dir_ / "server.log"; }

  // Failures come back as text: "not called" when the call succeeded but gave no result, "call
  // failed" when the transport reported an error. An EXPECT_EQ on the value then shows which it
  // was.
  std::string networkParam(const std::string& key) {
    std::string value = "not called";
    Return<void> ret = network_->getNetworkParam(key, [&](const SupplicantStatus&, const hidl_string& v) {
      value = v;
    });
    return ret.isOk() ? value : "call failed";
  }

  testing_support::Process server_;
  sp<vendor_v::ISupplicantP2pIface> p2p_;
  sp<vendor_v::ISupplicantStaIface> sta_;
  sp<vendor_v::ISupplicantStaNetwork> network_;
};

TEST_F(SupplicantRemote, ArgumentsAndResultsArriveIntact) {
  struct Case {
    std::string first, second;
  };
  for (const Case& c : {Case{"a", "b"}, Case{"", ""}, Case{"x y", std::string(1000, 'z')}}) {
    Result result;
    // std::ref makes the callback write to this Result; passed by value, a copy would be counted
    // instead.
    Return<void> ret = p2p_->setParamToP2pSupplicant(c.first, c.second, std::ref(result));
    ASSERT_TRUE(ret.isOk()) << ret.description();
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.code, 7u);
    EXPECT_EQ(result.message, "bad");
    // The pair "a", "b" reads back as "a|b", and two empty strings as "|".
    EXPECT_EQ(networkParam("last"), c.first + "|" + c.second) << "the server's arguments, in order";
  }
  uint32_t value = 0;
  ASSERT_TRUE(p2p_->getParamToP2pSupplicant("n", [&](const SupplicantStatus&, uint32_t v) { value = v; }).isOk());
  EXPECT_EQ(value, 0xDEADBEEFu);
  EXPECT_EQ(networkParam("k"), "v");
  std::string name;
  ASSERT_TRUE(p2p_->getName([&](const SupplicantStatus&, const hidl_string& n) { name = n; }).isOk())
      << "an inherited method, through the published package";
  EXPECT_EQ(name, "p2p0");
}

TEST_F(SupplicantRemote, CallbackArrivesAsNullOrAsAProxyAndItsEventsComeInOrder) {
  Result result;
  // The server sends no events to a null callback, so the count of 1000 below belongs to the
  // second registration alone.
  ASSERT_TRUE(sta_->registerCallback_tulk_1_2(nullptr, std::ref(result)).isOk());
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.message, "null");

  sp<Events> events = new Events();
  result = Result();
  ASSERT_TRUE(sta_->registerCallback_tulk_1_2(events, std::ref(result)).isOk());
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.message, "BpHwSupplicantStaIfaceCallbackEx");
  // The server gives its result before it sends the first event, so having the result does not
  // mean that the events are here.
  ASSERT_TRUE(testing_support::wait_until([&] { return events->count() == 1000; }));
  // Held to the end of the test. count() takes the same non-recursive mutex, so it must not be
  // called below this point.
  std::lock_guard<std::mutex> l(events->lock);
  for (size_t i = 0; i < events->events.size(); ++i) ASSERT_EQ(events->events[i], std::to_string(i));
  for (auto id : events->threads) ASSERT_NE(id, std::this_thread::get_id()) << "on a binder thread";

  sp<NetworkEvents> networkEvents = new NetworkEvents();
  result = Result();
  ASSERT_TRUE(network_->registerCallback_tulk_1_2(networkEvents, std::ref(result)).isOk());
  EXPECT_EQ(result.message, "BpHwSupplicantStaNetworkCallbackEx");
}

TEST_F(SupplicantRemote, NetworkBecomesTheVendorInterfaceOnlyWhenTheServerImplementsIt) {
  sp<V1_0::ISupplicantNetwork> plain, vendor;
  // Both networks arrive typed as the published base interface, so the type alone does not tell
  // them apart; id 0 is the plain one.
  ASSERT_TRUE(sta_->getNetwork(0, [&](const SupplicantStatus&, const sp<V1_0::ISupplicantNetwork>& n) {
                     plain = n;
                   }).isOk());
  ASSERT_TRUE(sta_->getNetwork(1, [&](const SupplicantStatus&, const sp<V1_0::ISupplicantNetwork>& n) {
                     vendor = n;
                   }).isOk());
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(vendor, nullptr);
  // The default is deliberately non-null: a failed transaction would yield network_ and fail the
  // check, so null here means that the cast itself was refused.
  EXPECT_EQ(vendor_v::ISupplicantStaNetwork::castFrom(plain).withDefault(network_), nullptr);
  sp<vendor_v::ISupplicantStaNetwork> cast = vendor_v::ISupplicantStaNetwork::castFrom(vendor);
  ASSERT_NE(cast, nullptr);
  EXPECT_NE(dynamic_cast<vendor_v::BpHwSupplicantStaNetwork*>(cast.get()), nullptr);
}

TEST_F(SupplicantRemote, ReplyOverTheCapIsAFailureNotAPartialReply) {
  int calls = 0;
  // The server answers with 300 * 1024 = 307200 bytes, and the callback must not run even with a
  // truncated value.
  Return<void> ret = network_->getNetworkParam("big", [&](const SupplicantStatus&, const hidl_string&) {
    ++calls;
  });
  EXPECT_FALSE(ret.isOk());
  EXPECT_EQ(ret.getStatus().transactionError(), android::FAILED_TRANSACTION);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(networkParam("k"), "v") << "the server goes on";
}

TEST_F(SupplicantRemote, ResultCallbackNeverCalledEndsTheServer) {
  int calls = 0;
  // The server's method returns without calling its result callback, which ends that process, so
  // the caller sees a dead object instead of a reply.
  Return<void> ret = p2p_->getParamToP2pSupplicant("never", [&](const SupplicantStatus&, uint32_t) { ++calls; });
  EXPECT_EQ(ret.getStatus().transactionError(), android::DEAD_OBJECT);
  EXPECT_EQ(calls, 0);
  // Waiting first means the process has ended before its log is read.
  int status = server_.wait();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(testing_support::read_file(serverLog())
                .find("vendor.tulk.hardware.wifi.supplicant@1.2::SupplicantP2pIface: getParamToP2pSupplicant: "
                      "_hidl_cb not called, but must be called once."),
            std::string::npos);
}

}  // namespace
