// Another process's endpoint, as this process's binder transport to it:
// a connection per two-way call, one shared connection for oneway messages
// so they arrive in order, the reference counts' acquire and release, and
// the watch on its end that tells death recipients, drops what it held and
// closes every connection to it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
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
// A oneway call that answers OK is the receiver's, in order: its connection
// took it (and keeps it for the receiver whatever the sender does next), or
// it waits in the sender's backlog, which a thread of its own hands over as
// the receiver reads and which the process's exit hands over first. A thread
// that holds a CallDeadline waits for the connection to take its message,
// until the deadline; any other never waits for the receiver, to connect
// included: a full backlog fails the call. A release is never refused. A receiver is taken for dead when its endpoint ends, or
// when it has read nothing of a waiting backlog for kOnewaySilenceLimit;
// never because a burst outran it.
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
  // TIMED_OUT when the deadline came first, WOULD_BLOCK when a connect that
  // must not wait (kNow) would, DEAD_OBJECT otherwise.
  int openChecked(Clock::time_point deadline);
  int connectChecked(Clock::time_point deadline);
  int takeCallConnection(Clock::time_point deadline);
  void giveBack(int fd);
  status_t roundTrip(int fd, Message* m, Message* in, Clock::time_point deadline);
  status_t onewayConnection(Clock::time_point deadline);
  status_t sendOneway(std::string bytes, bool call, Clock::time_point deadline);
  status_t sendByDeadline(std::unique_lock<std::mutex>& l, const std::string& bytes,
                          Clock::time_point deadline);
  status_t queueLocked(std::string bytes, bool call);
  bool startFlushLocked();
  size_t sendBacklogLocked(bool* gone);
  void dropBacklogLocked();
  void leaveOnewayLocked();
  void flush();
  // The peer's endpoint name, for a log line.
  std::string nameLocked() const;
  void died();

  // A oneway message that waits, and whether it is a call (the exit waits
  // for calls, not for the counts' releases).
  struct Waiting {
    std::string bytes;
    bool call;
  };

  const uint32_t mPid;
  const uint64_t mSuffix;
  std::mutex mLock;
  bool mDead = false;                 // guarded by mLock
  uint32_t mVerifiedPid = 0;          // guarded by mLock
  std::vector<int> mIdle;             // guarded by mLock
  int mOnewayFd = -1;                 // guarded by mLock
  size_t mOnewayUsers = 0;            // guarded by mLock: threads that use mOnewayFd unlocked
  std::deque<Waiting> mBacklog;       // guarded by mLock: oneway messages not yet taken
  size_t mBacklogBytes = 0;           // guarded by mLock
  bool mRefusing = false;             // guarded by mLock: a full backlog refused a call
  std::condition_variable mBacklogGone;  // the backlog emptied, or the peer went
  bool mFlushing = false;             // guarded by mLock: flush() runs
  bool mWatching = false;             // guarded by mLock
  int mWatchFd = -1;                  // guarded by mLock
  std::vector<Link> mLinks;           // guarded by mLock
  uint32_t mSeq = 0;                  // guarded by mLock
};

}  // namespace endpoint
}  // namespace hardware
}  // namespace android
