// The service manager's interface, the runtime's own: registration of an
// object under the descriptors of its chain and an instance name, lookup,
// the list of names, and notifications of registrations.
#pragma once

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlInternal.h>
#include <hwbinder/Binder.h>

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;

struct IServiceManager : public IBase {
  static const char* descriptor;
  static constexpr uint32_t kAddCode = 1, kGetCode = 2, kListCode = 3,
                            kRegisterForNotificationsCode = 4,
                            kUnregisterForNotificationsCode = 5;

  using list_cb = std::function<void(const hidl_vec<hidl_string>& fqInstanceNames)>;

  // Registers the service under every descriptor of chain (sent by the
  // registering process, so the manager never calls back into a server
  // that has no threads yet); a later registration of a name replaces it.
  virtual Return<bool> add(const hidl_string& name, const sp<IBase>& service,
                           const hidl_vec<hidl_string>& chain) = 0;
  // Null when nothing is registered under the descriptor and name.
  virtual Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) = 0;
  // "descriptor/instance" of every registered name, sorted.
  virtual Return<void> list(list_cb _hidl_cb) = 0;
  virtual Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                const sp<IServiceNotification>& callback) = 0;
  virtual Return<bool> unregisterForNotifications(const hidl_string& fqName,
                                                  const hidl_string& name,
                                                  const sp<IServiceNotification>& callback) = 0;

  Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
  Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
  Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
};

class BpHwServiceManager : public ::android::hardware::BpInterface<IServiceManager>,
                           public ::android::hardware::details::HidlInstrumentor {
 public:
  explicit BpHwServiceManager(const sp<::android::hardware::IBinder>& remote);
  bool isRemote() const override { return true; }
  Return<bool> add(const hidl_string& name, const sp<IBase>& service,
                   const hidl_vec<hidl_string>& chain) override;
  Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override;
  Return<void> list(list_cb _hidl_cb) override;
  Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                        const sp<IServiceNotification>& callback) override;
  Return<bool> unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                          const sp<IServiceNotification>& callback) override;
  Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
  Return<void> ping() override;
};

class BnHwServiceManager : public ::android::hidl::base::V1_0::BnHwBase {
 public:
  explicit BnHwServiceManager(const sp<IServiceManager>& impl);
  status_t onTransact(uint32_t code, const ::android::hardware::Parcel& data,
                      ::android::hardware::Parcel* reply, uint32_t flags,
                      TransactCallback _hidl_cb) override;

 private:
  sp<IServiceManager> mImpl;
};

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android
