// Test support: a small interface derived from IBase, written by hand with
// its proxy, stub and passthrough wrapper, that exercises the runtime (and
// crosses processes over the transport built on it):
//   1 echo (two-way, result callback), 2 add (two-way, one scalar result),
//   3 notify (oneway), 4 callPeer (an interface argument).
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlInternal.h>
#include <hidl/TaskRunner.h>
#include <hwbinder/Binder.h>

namespace platform {
namespace hidl {
namespace test {
namespace V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;

// The service methods are pure here; the proxy, the passthrough wrapper and TestService each
// define them, while the stub holds an ITestService and is not one itself.
struct ITestService : public IBase {
  static const char* descriptor;
  // These numbers select the method on the wire, so the calling and the serving side must agree on
  // them.
  static constexpr uint32_t kEchoCode = 1, kAddCode = 2, kNotifyCode = 3, kCallPeerCode = 4;

  using echo_cb = std::function<void(const hidl_string& text, uint32_t length)>;
  virtual Return<void> echo(const hidl_string& text, echo_cb _hidl_cb) = 0;
  virtual Return<uint32_t> add(uint32_t a, uint32_t b) = 0;
  // An ok status says that the call was handed over, not that the implementation has run, so a
  // test must wait for its effect.
  virtual Return<void> notify(uint32_t value) = 0;
  // The peer's add(20, 22), or 0 for a null peer.
  virtual Return<uint32_t> callPeer(const sp<ITestService>& peer) = 0;

  // castFrom learns from the interface chain whether an object is of this type, so an
  // implementation has to report this interface and not just IBase's answer.
  Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
  Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
  Return<void> getHashChain(getHashChain_cb _hidl_cb) override;

  // Gives null for a null parent or for an object whose chain lacks this interface. With emitError
  // set, a failed chain query comes back as the error status of the Return, so check that before
  // taking the pointer.
  static Return<sp<ITestService>> castFrom(const sp<IBase>& parent, bool emitError = false);

  // Lookup and registration, as every interface has them.
  static sp<ITestService> getService(const std::string& name = "default", bool getStub = false);
  static sp<ITestService> tryGetService(const std::string& name = "default", bool getStub = false);
  status_t registerAsService(const std::string& name = "default");
  static bool registerForNotifications(
      const std::string& name,
      const sp<::android::hidl::manager::V1_0::IServiceNotification>& notification);
};

class BpHwTestService : public ::android::hardware::BpInterface<ITestService>,
                        public ::android::hardware::details::HidlInstrumentor {
 public:
  explicit BpHwTestService(const sp<::android::hardware::IBinder>& remote);
  bool isRemote() const override { return true; }

  Return<void> echo(const hidl_string& text, echo_cb _hidl_cb) override;
  Return<uint32_t> add(uint32_t a, uint32_t b) override;
  Return<void> notify(uint32_t value) override;
  Return<uint32_t> callPeer(const sp<ITestService>& peer) override;

  Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
  Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
  Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
  Return<void> ping() override;
  Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
  // IBase's own version only tests the recipient for null; without this override a link would be
  // accepted but never tied to the remote binder.
  Return<bool> linkToDeath(const sp<::android::hardware::hidl_death_recipient>& recipient,
                           uint64_t cookie) override;
  Return<bool> unlinkToDeath(const sp<::android::hardware::hidl_death_recipient>& recipient) override;

 private:
  std::mutex mDeathLock;
  // Strong references, because a binder holds its death recipients weakly and an adapter dropped
  // here would not be called.
  std::vector<sp<::android::hardware::hidl_binder_death_recipient>> mDeathRecipients;  // guarded by mDeathLock
};

class BnHwTestService : public ::android::hidl::base::V1_0::BnHwBase {
 public:
  explicit BnHwTestService(const sp<ITestService>& impl);
  status_t onTransact(uint32_t code, const ::android::hardware::Parcel& data,
                      ::android::hardware::Parcel* reply, uint32_t flags,
                      TransactCallback _hidl_cb) override;

 private:
  // Keeps the implementation alive as long as its stub lives; the process-wide stub map refers to
  // the stub only weakly.
  sp<ITestService> mImpl;
};

class BsTestService : public ITestService, public ::android::hardware::details::HidlInstrumentor {
 public:
  explicit BsTestService(const sp<ITestService>& impl);
  Return<void> echo(const hidl_string& text, echo_cb _hidl_cb) override;
  Return<uint32_t> add(uint32_t a, uint32_t b) override;
  // Goes through a queue, so it can return before the implementation has seen the value.
  Return<void> notify(uint32_t value) override;
  Return<uint32_t> callPeer(const sp<ITestService>& peer) override;
  Return<void> ping() override;

 private:
  ::android::hardware::details::TaskRunner mOnewayQueue;
  sp<ITestService> mImpl;
};

// An implementation that records what it was asked.
class TestService : public ITestService {
 public:
  Return<void> echo(const hidl_string& text, echo_cb _hidl_cb) override;
  // Unsigned arithmetic wraps past the top: 4294967295 + 1 gives 0.
  Return<uint32_t> add(uint32_t a, uint32_t b) override { return a + b; }
  Return<void> notify(uint32_t value) override;
  Return<uint32_t> callPeer(const sp<ITestService>& peer) override;

  // Returns a copy, so a test can poll it while a serving thread still appends.
  std::vector<uint32_t> notified() const;
  // Atomic because a serving thread may set it while the test's thread reads it.
  std::atomic<bool> peerWasNull{false};
  std::atomic<bool> peerWasRemote{false};

 private:
  mutable std::mutex mLock;
  std::vector<uint32_t> mNotified;  // guarded by mLock
};

}  // namespace V1_0
}  // namespace test
}  // namespace hidl
}  // namespace platform
