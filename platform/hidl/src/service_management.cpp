#include <hidl/ServiceManagement.h>

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <hidl/HidlTransportSupport.h>
#include <hidl/SocketEndpoint.h>

#include "platform/socket_name.h"

namespace android {
namespace hardware {

using ::android::hidl::manager::V1_0::BpHwServiceManager;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

namespace {

bool timedOut(const return_status& ret) {
  return !ret.isOk() && ret.getStatus().transactionError() == TIMED_OUT;
}

// The manager of the prefix once it answers a ping: OK with *out set,
// TIMED_OUT when one is there but did not answer by the caller's
// CallDeadline, NO_INIT when none can be reached.
status_t reachManager(sp<IServiceManager>* out) {
  sp<IServiceManager> manager = new BpHwServiceManager(endpoint::serviceManagerBinder());
  Return<void> ping = manager->ping();
  // A manager that did not answer in time would not answer a fresh
  // transport sooner.
  if (!ping.isOk() && !timedOut(ping)) {
    // The manager this process knew may have ended, and another taken its place.
    manager = new BpHwServiceManager(endpoint::serviceManagerBinder(/*fresh=*/true));
    ping = manager->ping();
  }
  if (ping.isOk()) *out = manager;
  return ping.isOk() ? OK : timedOut(ping) ? TIMED_OUT : NO_INIT;
}

}  // namespace

sp<IServiceManager> defaultServiceManager() {
  sp<IServiceManager> manager;
  reachManager(&manager);
  return manager;
}

sp<IServiceManager> waitForServiceManager(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    sp<IServiceManager> manager;
    status_t rc = reachManager(&manager);
    if (rc == OK || rc == TIMED_OUT || std::chrono::steady_clock::now() >= deadline) return manager;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string registrationError(status_t status) {
  switch (status) {
    case OK:
      return "registered";
    case BAD_VALUE:
      return "no object to register";
    case NO_INIT:
      return "no service manager answers on " +
             platform::abstract_socket_name(endpoint::kServiceManagerName);
    case UNKNOWN_ERROR:
      return "the service manager did not take it";
    default:
      return "status " + std::to_string(status) + " (" + strerror(-status) + ")";
  }
}

namespace details {

status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& name) {
  if (service == nullptr) return BAD_VALUE;
  sp<IServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return NO_INIT;
  hidl_vec<hidl_string> chain;
  Return<void> ret = service->interfaceChain([&](const hidl_vec<hidl_string>& c) { chain = c; });
  if (!ret.isOk() || chain.size() == 0) return UNKNOWN_ERROR;
  return manager->add(name, service, chain).withDefault(false) ? OK : UNKNOWN_ERROR;
}

namespace {

constexpr auto kGetServiceWait = std::chrono::seconds(5);

// Wakes a getService that waits for its name to be registered.
class Waiter : public IServiceNotification {
 public:
  Return<void> onRegistration(const hidl_string&, const hidl_string&, bool) override {
    std::lock_guard<std::mutex> l(mLock);
    mRegistered = true;
    mCond.notify_all();
    return Void();
  }
  // True when a registration came before the deadline; it is consumed.
  bool wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(mLock);
    bool got = mCond.wait_until(l, deadline, [this] { return mRegistered; });
    mRegistered = false;
    return got;
  }

 private:
  std::mutex mLock;
  std::condition_variable mCond;
  bool mRegistered = false;  // guarded by mLock
};

}  // namespace

sp<IBase> getRemoteService(const std::string& descriptor, const std::string& instance,
                           bool retry) {
  sp<IServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return nullptr;
  if (!retry) return manager->get(descriptor, instance).withDefault(nullptr);
  auto deadline = std::chrono::steady_clock::now() + kGetServiceWait;
  // Listen first, then look, so a registration in between is not missed.
  // A manager that leaves a call unanswered past the caller's CallDeadline
  // ends the lookup: it would leave the next ones so too.
  sp<Waiter> waiter = new Waiter();
  Return<bool> listened = manager->registerForNotifications(descriptor, instance, waiter);
  if (timedOut(listened)) return nullptr;
  bool listening = listened.withDefault(false);
  sp<IBase> service;
  bool stuck = false;
  auto ask = [&] {
    Return<sp<IBase>> got = manager->get(descriptor, instance);
    stuck = timedOut(got);
    service = got.withDefault(nullptr);
  };
  for (;;) {
    ask();
    if (service != nullptr || stuck || !listening || !waiter->wait(deadline)) break;
  }
  if (service == nullptr && !stuck && listening) ask();
  if (listening && !stuck) manager->unregisterForNotifications(descriptor, instance, waiter);
  return service;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
