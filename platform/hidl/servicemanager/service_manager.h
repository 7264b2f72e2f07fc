// The registry behind hidl_servicemanager: names, the objects registered
// under them, and the clients that listen for registrations.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>

namespace platform {
namespace hidl {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

class ServiceManager : public IServiceManager {
 public:
  ServiceManager();

  Return<bool> add(const hidl_string& name, const sp<IBase>& service,
                   const hidl_vec<hidl_string>& chain) override;
  Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override;
  Return<void> list(list_cb _hidl_cb) override;
  Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                        const sp<IServiceNotification>& callback) override;
  Return<bool> unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                          const sp<IServiceNotification>& callback) override;

  // The names of an object whose process ended go, and so do the
  // notifications it listened for.
  void removeDead(const IBinder* binder);

 private:
  using Key = std::pair<std::string, std::string>;  // descriptor, instance
  struct Entry {
    sp<IBase> service;
    sp<IBinder> binder;
  };

  void notify(const Key& key, const std::vector<sp<IServiceNotification>>& listeners,
              bool preexisting);

  sp<IBinder::DeathRecipient> mDeath;
  std::mutex mLock;
  std::map<Key, Entry> mServices;                                 // guarded by mLock
  std::map<Key, std::vector<sp<IServiceNotification>>> mListeners;  // guarded by mLock
};

}  // namespace hidl
}  // namespace platform
