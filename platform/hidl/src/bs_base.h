// The passthrough wrapper of a plain IBase: every base operation goes to the
// implementation in the caller's process; notifySyspropsChanged is queued.
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlInternal.h>
#include <hidl/TaskRunner.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

class BsBase : public IBase, public ::android::hardware::details::HidlInstrumentor {
 public:
  explicit BsBase(const sp<IBase>& impl);
  ~BsBase() override;

  Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
  Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override;
  Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
  Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
  Return<void> setHALInstrumentation() override;
  Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override;
  Return<void> ping() override;
  Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
  Return<void> notifySyspropsChanged() override;
  Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override;

  ::android::hardware::Status addOnewayTask(std::function<void()> task);

 private:
  // Destroyed first: queued tasks hold their own references.
  ::android::hardware::details::TaskRunner mOnewayQueue;
  sp<IBase> mImpl;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
