// The transport inside one process: it stands in for the binder driver. Each
// transaction is flattened to the wire form, validated and parsed into a
// fresh parcel, run on a binder thread of the process and answered the same
// way, so proxies, stubs and parcels run as they do between processes.
//
// A local binder that crosses it arrives as a remote on the endpoint; a
// remote of the endpoint that crosses back arrives as its local object.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <hidl/ref_counting.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

namespace android {
namespace hardware {

namespace details {
class OnewayQueues;
}  // namespace details

class LoopbackEndpoint : public BinderTransport {
 public:
  LoopbackEndpoint();

  // The remote binder on this endpoint for a local object; one per object.
  sp<IBinder> remoteFor(const sp<IBinder>& local);

  // Every recipient linked through the endpoint then gets binderDied once,
  // on a binder thread; later transactions answer DEAD_OBJECT.
  void kill();
  bool isDead() const;

  status_t transact(uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags) override;
  status_t linkToDeath(uint64_t handle, const sp<IBinder::DeathRecipient>& recipient,
                       void* cookie, const wp<IBinder>& who) override;
  status_t unlinkToDeath(uint64_t handle, const wp<IBinder::DeathRecipient>& recipient,
                         void* cookie, wp<IBinder::DeathRecipient>* outRecipient) override;

 private:
  struct Link {
    uint64_t handle;
    sp<IBinder::DeathRecipient> recipient;
    void* cookie;
    wp<IBinder> who;
  };

  uint64_t handleForLocked(const sp<IBinder>& local);
  sp<IBinder> remoteForHandleLocked(uint64_t handle);
  Parcel::BinderFlattener flattener();
  Parcel::BinderResolver resolver();
  status_t deliver(uint64_t handle, uint32_t code, std::vector<uint8_t> request,
                   std::vector<uint8_t>* replyBytes, uint32_t flags);

  mutable std::mutex mLock;
  bool mDead = false;                                  // guarded by mLock
  uint64_t mNextHandle = 1;                            // guarded by mLock
  std::map<uint64_t, sp<IBinder>> mLocals;             // guarded by mLock
  std::map<const IBinder*, uint64_t> mHandleOf;        // guarded by mLock
  std::map<uint64_t, wp<IBinder>> mRemotes;            // guarded by mLock
  std::vector<Link> mLinks;                            // guarded by mLock
  // Runs the calls of one object in order (shared with the drains it posts).
  std::shared_ptr<details::OnewayQueues> mOneway;
};

}  // namespace hardware
}  // namespace android
