// Keeps a table of registered objects and a table of listeners, both keyed by descriptor and
// instance name and both guarded by one mutex. A registration stores the object under each
// descriptor of its chain, copies the listeners concerned while locked, and calls them after
// unlocking. Remote objects and listeners are also linked to a shared death recipient, which leads
// back into the registry to drop whatever a dead binder held. Binders, not interface pointers,
// decide whether two objects are the same. Calls out to listeners run without the mutex, because
// it is not recursive and a listener may call back in.
#define LOG_TAG "hidl_servicemanager"

#include "platform/hidl/servicemanager/service_manager.h"

#include <log/log.h>

#include <algorithm>

#include <hidl/HidlTransportSupport.h>

namespace platform {
namespace hidl {

namespace {

// Holds a plain pointer because the manager owns this object through mDeath; a strong one would
// form a reference cycle.
class DeathWatch : public IBinder::DeathRecipient {
 public:
  explicit DeathWatch(ServiceManager* manager) : mManager(manager) {}
  // The address serves only for comparison and is not dereferenced, so the weak pointer need not
  // be promoted, which could fail for an object already going away.
  void binderDied(const wp<IBinder>& who) override { mManager->removeDead(who.unsafe_get()); }

 private:
  ServiceManager* mManager;  // lives as long as the process
};

sp<IBinder> binderOf(IBase* object) { return ::android::hardware::getOrCreateCachedBinder(object); }

}  // namespace

ServiceManager::ServiceManager() : mDeath(new DeathWatch(this)) {}

Return<bool> ServiceManager::add(const hidl_string& name, const sp<IBase>& service,
                                 const hidl_vec<hidl_string>& chain) {
  if (service == nullptr || chain.size() == 0) return false;
  sp<IBinder> binder = binderOf(service.get());
  if (binder == nullptr) return false;
  // One link is enough for an object however many names it has, so a binder that already holds an
  // entry is not linked again. The link is made before the tables change, so a refused one leaves
  // no name behind.
  bool watched = false;
  std::vector<std::pair<Key, std::vector<sp<IServiceNotification>>>> toNotify;
  {
    std::lock_guard<std::mutex> l(mLock);
    for (const auto& [key, entry] : mServices) watched = watched || entry.binder == binder;
  }
  // A remote object's names go with its process; an object of our own
  // never dies before us.
  if (!watched && binder->remoteBinder() != nullptr &&
      binder->linkToDeath(mDeath, nullptr) != ::android::OK) {
    return false;
  }
  {
    std::lock_guard<std::mutex> l(mLock);
    for (const hidl_string& descriptor : chain) {
      Key key{descriptor, name};
      mServices[key] = {service, binder};
      // The list is copied because another thread may change mListeners once the lock is released.
      auto it = mListeners.find(key);
      if (it != mListeners.end()) toNotify.emplace_back(key, it->second);
    }
  }
  ALOGI("registered %s/%s", chain[0].c_str(), name.c_str());
  for (const auto& [key, listeners] : toNotify) notify(key, listeners, false);
  return true;
}

void ServiceManager::notify(const Key& key, const std::vector<sp<IServiceNotification>>& listeners,
                            bool preexisting) {
  for (const sp<IServiceNotification>& listener : listeners) {
    // Only a dead listener is dropped; one that fails in another way stays and is told of the next
    // registration. The lock is taken after the call, for the removal alone.
    if (!listener->onRegistration(key.first, key.second, preexisting).isDeadObject()) continue;
    std::lock_guard<std::mutex> l(mLock);
    auto& list = mListeners[key];
    list.erase(std::remove(list.begin(), list.end(), listener), list.end());
  }
}

Return<sp<IBase>> ServiceManager::get(const hidl_string& fqName, const hidl_string& name) {
  std::lock_guard<std::mutex> l(mLock);
  auto it = mServices.find({fqName, name});
  return it == mServices.end() ? nullptr : it->second.service;
}

Return<void> ServiceManager::list(list_cb _hidl_cb) {
  std::vector<hidl_string> names;
  {
    std::lock_guard<std::mutex> l(mLock);
    // Copying the names lets the callback run later without the lock.
    for (const auto& [key, entry] : mServices) names.push_back(key.first + "/" + key.second);
  }
  // The map's order is not the order of the joined names. With descriptors "a" and "a.b" the map
  // puts "a" first, but "a.b/x" sorts before "a/x", since '.' comes before '/'.
  std::sort(names.begin(), names.end(),
            [](const hidl_string& a, const hidl_string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  _hidl_cb(hidl_vec<hidl_string>(names));
  return ::android::hardware::Void();
}

Return<bool> ServiceManager::registerForNotifications(const hidl_string& fqName,
                                                      const hidl_string& name,
                                                      const sp<IServiceNotification>& callback) {
  if (callback == nullptr) return false;
  // A listener's process may end without unregistering: its entries go
  // with it rather than wait for a registration to find them dead.
  sp<IBinder> binder = binderOf(callback.get());
  if (binder != nullptr && binder->remoteBinder() != nullptr &&
      binder->linkToDeath(mDeath, nullptr) != ::android::OK) {
    return false;
  }
  Key key{fqName, name};
  bool registered;
  {
    std::lock_guard<std::mutex> l(mLock);
    // Adding the listener and looking for the service share one locked section, as storing and
    // copying do in add. A registration racing with this call is therefore reported once, either
    // by add or below as preexisting, and is not missed. The same callback registered twice is
    // stored, and called, twice.
    mListeners[key].push_back(callback);
    registered = mServices.count(key) != 0;
  }
  if (registered) notify(key, {callback}, true);
  return true;
}

Return<bool> ServiceManager::unregisterForNotifications(const hidl_string& fqName,
                                                        const hidl_string& name,
                                                        const sp<IServiceNotification>& callback) {
  if (callback == nullptr) return false;
  sp<IBinder> binder = binderOf(callback.get());
  std::vector<sp<IServiceNotification>> removed;  // released outside the lock
  std::lock_guard<std::mutex> l(mLock);
  auto it = mListeners.find({fqName, name});
  if (it == mListeners.end()) return false;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end();) {
    // Two interface objects over one binder count as the same listener, and repeated registrations
    // all go at once.
    if (binderOf(e->get()) == binder) {
      removed.push_back(*e);
      e = list.erase(e);
    } else {
      ++e;
    }
  }
  // This ends the life of list, so the result is taken from removed.
  if (list.empty()) mListeners.erase(it);
  return !removed.empty();
}

void ServiceManager::removeDead(const IBinder* binder) {
  // Locals are destroyed in reverse order: being declared before the guard, both vectors outlive
  // it, and the last references drop after the mutex is free.
  std::vector<Entry> gone;                                // released outside the lock
  std::vector<sp<IServiceNotification>> goneListeners;  // the same
  std::lock_guard<std::mutex> l(mLock);
  for (auto it = mServices.begin(); it != mServices.end();) {
    // The scan goes through the whole map, because one object usually stands under several
    // descriptors.
    if (it->second.binder.get() == binder) {
      ALOGI("%s/%s has died", it->first.first.c_str(), it->first.second.c_str());
      gone.push_back(std::move(it->second));
      it = mServices.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = mListeners.begin(); it != mListeners.end();) {
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end();) {
      if (binderOf(e->get()).get() == binder) {
        goneListeners.push_back(std::move(*e));
        e = list.erase(e);
      } else {
        ++e;
      }
    }
    // Keys without listeners are dropped, so the map does not grow with clients that come and go.
    it = list.empty() ? mListeners.erase(it) : std::next(it);
  }
}

}  // namespace hidl
}  // namespace platform
