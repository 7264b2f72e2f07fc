// What the service manager calls, oneway, on a client that asked to hear of
// registrations: one call per descriptor and instance registered.
#pragma once

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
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

struct IServiceNotification : public IBase {
  static const char* descriptor;
  // Method codes run from 1 to 0x00ffffff, so this one cannot collide with the base operations,
  // which start at 0x0f000000.
  static constexpr uint32_t kOnRegistrationCode = 1;

  virtual Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                                      bool preexisting) = 0;

  // The chain must hold this interface's descriptor: fromBinder checks it through canCastInterface
  // before it hands back a local stub's implementation, and gives null otherwise.
  Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
  Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
  Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
};

class BpHwServiceNotification : public ::android::hardware::BpInterface<IServiceNotification>,
                                public ::android::hardware::details::HidlInstrumentor {
 public:
  explicit BpHwServiceNotification(const sp<::android::hardware::IBinder>& remote);
  // True makes castInterface build a new proxy on the same binder; a static_cast is valid only for
  // a local implementation.
  bool isRemote() const override { return true; }
  Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                              bool preexisting) override;
  Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
  Return<void> ping() override;
};

// The stub is not itself an IServiceNotification: it is the binder object, and the implementation
// is a separate object that fromBinder reaches through getImpl.
class BnHwServiceNotification : public ::android::hidl::base::V1_0::BnHwBase {
 public:
  explicit BnHwServiceNotification(const sp<IServiceNotification>& impl);
  status_t onTransact(uint32_t code, const ::android::hardware::Parcel& data,
                      ::android::hardware::Parcel* reply, uint32_t flags,
                      TransactCallback _hidl_cb) override;

 private:
  // A strong reference, so the implementation lives at least as long as its stub.
  sp<IServiceNotification> mImpl;
};

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android
