// Another process's endpoint, as this process's binder transport to it:
// a connection per two-way call, one shared connection for oneway messages
// so they arrive in order, the reference counts' acquire and release, and
// the watch on its end that tells death recipients and drops what it held.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include <hwbinder/BpHwBinder.h>

#include "platform/hidl/src/endpoint_envelope.h"
#include "platform/hidl/src/local_endpoint.h"

namespace android {
namespace hardware {
namespace endpoint {

// The binder transport to one other process's endpoint. Suffix 0 names the
// service manager; with process id 0 it is whichever manager serves the
// prefix, checked by its user id only.
class RemoteEndpoint : public BinderTransport {
 public:
  RemoteEndpoint(uint32_t pid, uint64_t suffix) : mPid(pid), mSuffix(suffix) {}

  ObjectRef refFor(uint64_t id) const { return {mPid, mSuffix, id}; }
  PeerKey key() const { return {mPid, mSuffix}; }

  status_t transact(uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags) override;
  status_t linkToDeath(uint64_t handle, const sp<IBinder::DeathRecipient>& recipient,
                       void* cookie, const wp<IBinder>& who) override;
  status_t unlinkToDeath(uint64_t handle, const wp<IBinder::DeathRecipient>& recipient,
                         void* cookie, wp<IBinder::DeathRecipient>* outRecipient) override;
  void proxyGone(uint64_t handle, const BpHwBinder* proxy) override {
    Endpoint::self().proxyGone(key(), handle, proxy);
  }

  // Registers a holder of one of this endpoint's objects, and waits for the
  // answer; releases are sent oneway.
  status_t acquire(uint64_t id, const PeerKey& holder);
  void release(uint64_t id, const PeerKey& holder, uint64_t count);
  // Starts watching the endpoint's end; false when it cannot be reached.
  bool watch();

 private:
  struct Link {
    uint64_t handle;
    sp<IBinder::DeathRecipient> recipient;
    void* cookie;
    wp<IBinder> who;
  };

  int connectChecked();
  int takeCallConnection();
  status_t roundTrip(int fd, Message* m, Message* in);
  status_t sendOneway(const std::string& bytes);
  void died();

  const uint32_t mPid;
  const uint64_t mSuffix;
  std::mutex mLock;
  bool mDead = false;                 // guarded by mLock
  uint32_t mVerifiedPid = 0;          // guarded by mLock
  std::vector<int> mIdle;             // guarded by mLock
  int mOnewayFd = -1;                 // guarded by mLock
  std::mutex mOnewaySend;             // one oneway sender at a time, in order
  bool mWatching = false;             // guarded by mLock
  std::vector<Link> mLinks;           // guarded by mLock
  uint32_t mSeq = 0;                  // guarded by mLock
};

}  // namespace endpoint
}  // namespace hardware
}  // namespace android
