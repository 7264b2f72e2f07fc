// The proxy of IBase: base operations sent as transactions, death
// notification kept locally over hidl_binder_death_recipient.
#pragma once

#include <mutex>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlInternal.h>
#include <hwbinder/Binder.h>

namespace android {
namespace hardware {

// Joins a binder's death notice to a HIDL recipient, its cookie and the
// proxy it was linked through.
class hidl_binder_death_recipient : public IBinder::DeathRecipient {
 public:
  // Takes strong references but stores weak ones, so linking does not extend the life of the
  // recipient or the proxy; the caller must hold both for as long as it wants the notice.
  hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                              const sp<::android::hidl::base::V1_0::IBase>& base);
  // Either weak member may have expired by the time the death is reported, so each has to be
  // promoted and tested for null before use.
  void binderDied(const wp<IBinder>& who) override;
  // The proxy's list holds these wrappers, not the recipients themselves, so this is how an entry
  // is matched to the recipient it serves.
  wp<hidl_death_recipient> getRecipient() const { return mRecipient; }

 private:
  wp<hidl_death_recipient> mRecipient;
  uint64_t mCookie;
  // Weak to avoid a cycle: the proxy's list owns this object, so a strong reference back would
  // keep the proxy alive for good.
  wp<::android::hidl::base::V1_0::IBase> mBase;
};

}  // namespace hardware

namespace hidl {
namespace base {
namespace V1_0 {

// The two bases are separate subobjects, which is why the static marshallers take an IInterface
// and a HidlInstrumentor pointer: a derived interface's proxy can pass its own pair without being
// a BpHwBase.
class BpHwBase : public ::android::hardware::BpInterface<IBase>,
                 public ::android::hardware::details::HidlInstrumentor {
 public:
  // Despite the parameter's name, this is the binder the transactions go to, not an implementation
  // object.
  explicit BpHwBase(const sp<::android::hardware::IBinder>& _hidl_impl);

  using Pure = IBase;
  bool isRemote() const override { return true; }

  // The marshallers, shared with every proxy of a derived interface.
  static Return<void> _hidl_interfaceChain(::android::hardware::IInterface* _hidl_this,
                                           ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
                                           interfaceChain_cb _hidl_cb);
  static Return<void> _hidl_debug(::android::hardware::IInterface* _hidl_this,
                                  ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
                                  const hidl_handle& fd, const hidl_vec<hidl_string>& options);
  static Return<void> _hidl_interfaceDescriptor(::android::hardware::IInterface* _hidl_this,
                                                ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
                                                interfaceDescriptor_cb _hidl_cb);
  static Return<void> _hidl_getHashChain(::android::hardware::IInterface* _hidl_this,
                                         ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
                                         getHashChain_cb _hidl_cb);
  static Return<void> _hidl_setHALInstrumentation(::android::hardware::IInterface* _hidl_this,
                                                  ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);
  static Return<void> _hidl_ping(::android::hardware::IInterface* _hidl_this,
                                 ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);
  static Return<void> _hidl_getDebugInfo(::android::hardware::IInterface* _hidl_this,
                                         ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
                                         getDebugInfo_cb _hidl_cb);
  static Return<void> _hidl_notifySyspropsChanged(::android::hardware::IInterface* _hidl_this,
                                                  ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);

  // The result arrives through the callback during the call, and the vector belongs to the call,
  // so copy whatever must outlive it. The returned status tells whether the transaction succeeded.
  Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
  Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override;
  Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
  Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
  Return<void> setHALInstrumentation() override;
  // The recipient joins this proxy's list only when the binder linked it.
  Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override;
  Return<void> ping() override;
  Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
  Return<void> notifySyspropsChanged() override;
  // Takes no cookie, so links of one recipient made with different cookies cannot be told apart
  // here.
  Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override;

 private:
  std::mutex _hidl_mMutex;
  // Strong references, because a binder holds its linked death recipients weakly; dropping the
  // proxy frees the wrappers and ends the notices.
  std::vector<sp<::android::hardware::hidl_binder_death_recipient>> _hidl_mDeathRecipients;  // guarded by _hidl_mMutex
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
