// Another process's endpoint, as this process's binder transport to it:
// a connection per two-way call, one shared connection for oneway messages
// so they arrive in order, the reference counts' acquire and release, and
// the watch on its end that tells death recipients, drops what it held and
// closes every connection to it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <hwbinder/BpHwBinder.h>

#include "platform/hidl/src/endpoint_envelope.h"
#include "platform/hidl/src/local_endpoint.h"

namespace android {
namespace hardware {
namespace endpoint {

using Clock = std::chrono::steady_clock;

// When a call that this thread begins now must be over, by the CallDeadline
// it holds; Clock::time_point::max() when it holds none.
Clock::time_point callDeadline();

// The binder transport to one other process's endpoint. Suffix 0 names the
// service manager; with process id 0 it is whichever manager serves the
// prefix, checked by its user id only.
//
// A oneway message never waits for the peer: what its connection cannot take
// now waits in a backlog that a thread of its own hands over as the peer
// reads. A peer that lets the backlog reach its bound (it reads nothing:
// stopped, or stuck in a call of its own) is dropped as if it had died.
class RemoteEndpoint : public BinderTransport {
 public:
  // Messages and bytes a peer may leave waiting beyond what its connection
  // holds: well beyond a burst that a live reader drains.
  static constexpr size_t kBacklogMessages = 1024;
  static constexpr size_t kBacklogBytes = 16 * kMaxMessageSize;

  RemoteEndpoint(uint32_t pid, uint64_t suffix) : mPid(pid), mSuffix(suffix) {}
  ~RemoteEndpoint() override;

  ObjectRef refFor(uint64_t id) const { return {mPid, mSuffix, id}; }
  PeerKey key() const { return {mPid, mSuffix}; }

  status_t transact(uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags) override;
  status_t linkToDeath(uint64_t handle, const sp<IBinder::DeathRecipient>& recipient,
                       void* cookie, const wp<IBinder>& who) override;
  status_t unlinkToDeath(uint64_t handle, const wp<IBinder::DeathRecipient>& recipient,
                         void* cookie, wp<IBinder::DeathRecipient>* outRecipient) override;
  void proxyGone(uint64_t handle, const BpHwBinder* proxy) override {
    Endpoint::self().proxyGone(this, handle, proxy);
  }

  // Registers a holder of one of this endpoint's objects, and waits for the
  // answer; releases are sent oneway.
  status_t acquire(uint64_t id, const PeerKey& holder);
  void release(uint64_t id, const PeerKey& holder, uint64_t count);
  // Starts watching the endpoint's end: OK, TIMED_OUT when it could not be
  // reached before the deadline, DEAD_OBJECT when it cannot be.
  status_t watch(Clock::time_point deadline);

 private:
  struct Link {
    uint64_t handle;
    sp<IBinder::DeathRecipient> recipient;
    void* cookie;
    wp<IBinder> who;
  };

  // A connection (the descriptor), or the status_t of the failure:
  // TIMED_OUT when the deadline came first, DEAD_OBJECT otherwise.
  int openChecked(Clock::time_point deadline);
  int connectChecked(Clock::time_point deadline);
  int takeCallConnection(Clock::time_point deadline);
  void giveBack(int fd);
  status_t roundTrip(int fd, Message* m, Message* in, Clock::time_point deadline);
  status_t onewayConnection(Clock::time_point deadline);
  status_t sendOneway(std::string bytes, Clock::time_point deadline);
  void startFlushLocked();
  bool sendBacklogLocked();
  void flush();
  void died();

  const uint32_t mPid;
  const uint64_t mSuffix;
  std::mutex mLock;
  bool mDead = false;                 // guarded by mLock
  uint32_t mVerifiedPid = 0;          // guarded by mLock
  std::vector<int> mIdle;             // guarded by mLock
  int mOnewayFd = -1;                 // guarded by mLock
  std::deque<std::string> mBacklog;   // guarded by mLock: oneway messages not yet taken
  size_t mBacklogBytes = 0;           // guarded by mLock
  bool mFlushing = false;             // guarded by mLock: flush() runs
  bool mWatching = false;             // guarded by mLock
  int mWatchFd = -1;                  // guarded by mLock
  std::vector<Link> mLinks;           // guarded by mLock
  uint32_t mSeq = 0;                  // guarded by mLock
};

}  // namespace endpoint
}  // namespace hardware
}  // namespace android
