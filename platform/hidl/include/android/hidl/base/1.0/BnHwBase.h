// The stub base of every HIDL interface: it holds the implementation, takes
// its scheduling pair and SID request from the runtime's maps, and answers
// the base operations' transactions.
#pragma once

#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlInternal.h>
#include <hwbinder/Binder.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

class BnHwBase : public ::android::hardware::BHwBinder,
                 public ::android::hardware::details::HidlInstrumentor {
 public:
  explicit BnHwBase(const sp<IBase>& _hidl_impl);
  BnHwBase(const sp<IBase>& _hidl_impl, const std::string& prefix, const std::string& package);
  // Erases this implementation's gBnMap entry, only if it names this stub.
  ~BnHwBase() override;

  using Pure = IBase;
  sp<IBase> getImpl() const { return _hidl_mImpl; }

  // Answers the base codes; a base code with the wrong oneway bit gets
  // UNKNOWN_ERROR, any other code UNKNOWN_TRANSACTION.
  ::android::status_t onTransact(uint32_t code, const ::android::hardware::Parcel& data,
                                 ::android::hardware::Parcel* reply, uint32_t flags,
                                 TransactCallback _hidl_cb) override;

  // Answered by the stub itself.
  Return<void> ping();
  using getDebugInfo_cb = IBase::getDebugInfo_cb;
  Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb);

 private:
  sp<IBase> _hidl_mImpl;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
