#define LOG_TAG "hidl_service"

#include <hidl/ServiceManagement.h>

#include <log/log.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <hidl/HidlTransportSupport.h>
#include <hidl/SocketEndpoint.h>

#include "platform/server_signals.h"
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

namespace {

// How often a process whose manager ended looks for the next one, and how
// long each call to it may take.
constexpr auto kManagerLook = std::chrono::milliseconds(100);
constexpr auto kManagerCallWait = std::chrono::seconds(5);

// Adds the service under the name with its chain: OK, UNKNOWN_ERROR when the
// manager answered no, or the status of the failed call.
status_t addTo(const sp<IServiceManager>& manager, const sp<IBase>& service, const std::string& name) {
  hidl_vec<hidl_string> chain;
  Return<void> ret = service->interfaceChain([&](const hidl_vec<hidl_string>& c) { chain = c; });
  if (!ret.isOk() || chain.size() == 0) return UNKNOWN_ERROR;
  Return<bool> added = manager->add(name, service, chain);
  if (!added.isOk()) return added.getStatus().transactionError();
  return added ? OK : UNKNOWN_ERROR;
}

// The services this process registered. A manager that ends forgets them;
// its process watches it from the first registration on, and registers them
// all again with the next manager that answers on the prefix, as the phone
// restarts the services of a manager that restarted. One the next manager
// refuses ends the process with one line, for its supervisor to start it
// again.
class Registrations : public IBinder::DeathRecipient {
 public:
  static Registrations& self() {
    // Held for good: serving threads may register at exit.
    static sp<Registrations>* r = new sp<Registrations>(new Registrations());
    return **r;
  }

  void added(const sp<IBase>& service, const std::string& name) {
    std::string descriptor;
    service->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; });
    std::lock_guard<std::mutex> l(mLock);
    mServices[descriptor + "/" + name] = {name, service};
    if (!mWatching) mWatching = watchLocked();
  }

  void binderDied(const wp<IBinder>&) override {
    size_t count;
    {
      std::lock_guard<std::mutex> l(mLock);
      mWatching = false;
      count = mServices.size();
    }
    ALOGW("the service manager has ended: %zu services are registered again with the next one", count);
    sp<Registrations> self = this;
    try {
      platform::serving_thread([self] { self->registerAgain(); }).detach();
    } catch (const std::system_error& e) {
      endProcess(std::string("no thread to register the services again: ") + e.what());
    }
  }

 private:
  struct Entry {
    std::string name;
    sp<IBase> service;
  };

  // Looks for the next manager until one answers and takes every service.
  void registerAgain() {
    for (;;) {
      std::this_thread::sleep_for(kManagerLook);
      CallDeadline calls(std::chrono::duration_cast<std::chrono::milliseconds>(kManagerCallWait));
      sp<IServiceManager> manager;
      if (reachManager(&manager) != OK) continue;
      std::map<std::string, Entry> services;
      {
        std::lock_guard<std::mutex> l(mLock);
        services = mServices;
      }
      bool reached = true;
      for (const auto& [key, entry] : services) {
        status_t rc = addTo(manager, entry.service, entry.name);
        if (rc == UNKNOWN_ERROR) endProcess("the service manager refused " + key + " when it came back");
        reached = rc == OK;
        if (!reached) break;
      }
      if (!reached) continue;  // ended or stuck meanwhile: the next one takes them
      std::lock_guard<std::mutex> l(mLock);
      mWatching = watchLocked();
      if (!mWatching) continue;
      ALOGI("%zu services are registered again with the service manager", services.size());
      return;
    }
  }

  // Watches the end of the manager that the calls reach now.
  bool watchLocked() { return endpoint::serviceManagerBinder()->linkToDeath(this, nullptr, 0) == OK; }

  // A service that cannot be registered again is out of reach: the process
  // ends, having said why.
  [[noreturn]] static void endProcess(const std::string& why) {
    ALOGE("ending: %s", why.c_str());
    _exit(1);
  }

  std::mutex mLock;
  std::map<std::string, Entry> mServices;  // guarded by mLock: by descriptor/name
  bool mWatching = false;                  // guarded by mLock
};

}  // namespace

namespace details {

status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& name) {
  if (service == nullptr) return BAD_VALUE;
  sp<IServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return NO_INIT;
  status_t rc = addTo(manager, service, name);
  if (rc != OK) return UNKNOWN_ERROR;
  Registrations::self().added(service, name);
  return OK;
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
