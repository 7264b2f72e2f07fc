// The transport to another process's endpoint (remote_endpoint.h): its
// connections, checked by the peer's credentials when made, the messages
// sent on them, and the watch on the endpoint's end.
#define LOG_TAG "hidl_endpoint"

#include "platform/hidl/src/remote_endpoint.h"

#include <cutils/sockets.h>
#include <errno.h>
#include <limits.h>
#include <log/log.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <hidl/SocketEndpoint.h>
#include <hwbinder/ProcessState.h>

#include "platform/peer_check.h"

namespace android {
namespace hardware {

namespace {

thread_local CallDeadline::Limit tLimit;
// The calls of this thread that failed on their deadline.
thread_local uint64_t tTimeouts = 0;

}  // namespace

CallDeadline::CallDeadline(Clock::time_point until) : mBefore(tLimit), mTimeoutsBefore(tTimeouts) {
  tLimit = Limit();
  tLimit.until = until;
}

CallDeadline::CallDeadline(std::chrono::milliseconds perCall) : mBefore(tLimit), mTimeoutsBefore(tTimeouts) {
  tLimit = Limit();
  tLimit.hasPerCall = true;
  tLimit.perCall = perCall;
}

CallDeadline::~CallDeadline() { tLimit = mBefore; }

bool CallDeadline::passed() const { return tTimeouts != mTimeoutsBefore; }

namespace endpoint {

Clock::time_point callDeadline() {
  Clock::time_point deadline = tLimit.until;
  if (tLimit.hasPerCall) deadline = std::min(deadline, Clock::now() + tLimit.perCall);
  return deadline;
}

namespace {

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// A send that the connection cannot take now, but may later.
bool sendWouldWait(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS || err == ENOMEM;
}

// A call that failed on its deadline, counted for CallDeadline::passed.
status_t timedOut() {
  ++tTimeouts;
  return TIMED_OUT;
}

// Milliseconds left before the deadline, rounded up; 0 once it has come.
int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until the connection is ready for events (or has an error or an end
// to report); false when the deadline came first.
bool readyBy(int fd, short events, Clock::time_point deadline) {
  if (deadline == kNoDeadline) return true;  // the call itself waits
  for (;;) {
    int left = millisecondsLeft(deadline);
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, left);
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
    if (n == 0 && left == 0) return false;
  }
}

// A connection to the abstract name. A listener whose backlog is full keeps
// the connect waiting: until the deadline at most, after which it fails
// with errno ETIMEDOUT.
int connectBy(const std::string& name, Clock::time_point deadline) {
  if (deadline == kNoDeadline) {
    return socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  }
  int left = millisecondsLeft(deadline);
  if (left == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  int fd = socket(AF_LOCAL, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A local connect waits for room in the backlog no longer than this.
  timeval wait{left / 1000, (left % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (socket_local_client_connect(fd, name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET) < 0) {
    int err = errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno;
    close(fd);
    errno = err;
    return -1;
  }
  timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

// Sends one datagram whole; false when the connection failed (errno set),
// or the deadline came first (errno ETIMEDOUT).
bool sendBy(int fd, const std::string& bytes, Clock::time_point deadline) {
  if (deadline == kNoDeadline) return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0;
  for (;;) {
    if (!readyBy(fd, POLLOUT, deadline)) {
      errno = ETIMEDOUT;
      return false;
    }
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  }
}

}  // namespace

RemoteEndpoint::~RemoteEndpoint() {
  for (int fd : mIdle) close(fd);
  if (mOnewayFd >= 0) close(mOnewayFd);
}

int RemoteEndpoint::openChecked(Clock::time_point deadline) {
  std::string name = mSuffix == 0 ? kServiceManagerName : endpointName(mPid, mSuffix);
  int fd = connectBy(name, deadline);
  if (fd < 0) {
    // Nothing serves the name: the process has ended, though nothing of it
    // was watched yet. Not so for a shortage of descriptors or the like,
    // nor for a listener that only was slow to accept.
    if (errno == ETIMEDOUT) return timedOut();
    if (errno == ECONNREFUSED && mPid != 0) died();
    return DEAD_OBJECT;
  }
  sizeSendBuffer(fd);
  ucred cred{};
  platform::PeerCheck check = platform::check_peer(fd, kAllowedUidsProperty, &cred);
  uint32_t pid = static_cast<uint32_t>(cred.pid);
  if (check != platform::PeerCheck::kAllowed || (mPid != 0 && pid != mPid)) {
    ALOGE("endpoint %s is not trusted (pid %u, uid %u)", name.c_str(), pid,
          static_cast<unsigned>(cred.uid));
    close(fd);
    return DEAD_OBJECT;
  }
  std::lock_guard<std::mutex> l(mLock);
  mVerifiedPid = pid;
  return fd;
}

// A connection that this process keeps for later use would outlive the
// peer's end unless that end is watched: every named peer is, from its first
// connection. The manager of the prefix is not: it outlives its clients, and
// a client reaches a new one through a fresh transport.
int RemoteEndpoint::connectChecked(Clock::time_point deadline) {
  int fd = openChecked(deadline);
  if (fd < 0) return fd;
  status_t rc = mPid != 0 ? watch(deadline) : OK;
  if (rc != OK) {
    close(fd);
    return rc;
  }
  return fd;
}

int RemoteEndpoint::takeCallConnection(Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mDead) return DEAD_OBJECT;
    if (!mIdle.empty()) {
      int fd = mIdle.back();
      mIdle.pop_back();
      return fd;
    }
  }
  return connectChecked(deadline);
}

// A connection whose exchange went well waits for the next call, unless the
// peer has gone meanwhile.
void RemoteEndpoint::giveBack(int fd) {
  {
    std::lock_guard<std::mutex> l(mLock);
    if (!mDead) {
      mIdle.push_back(fd);
      return;
    }
  }
  close(fd);
}

// Sends a two-way message on its own connection and reads the answer. The
// connection goes back to the idle ones when the exchange went well; one
// whose answer did not come by the deadline is closed, since the answer may
// still come on it.
status_t RemoteEndpoint::roundTrip(int fd, Message* m, Message* in, Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> l(mLock);
    m->env.seq = ++mSeq;
  }
  std::string bytes = encode(*m);
  if (bytes.size() > kMaxMessageSize) {
    giveBack(fd);
    return FAILED_TRANSACTION;
  }
  if (!sendBy(fd, bytes, deadline)) {
    bool late = errno == ETIMEDOUT;
    close(fd);
    return late ? timedOut() : DEAD_OBJECT;
  }
  if (!readyBy(fd, POLLIN, deadline)) {
    close(fd);
    return timedOut();
  }
  static thread_local std::vector<uint8_t> buf(kMaxMessageSize + 1);
  ssize_t n;
  do n = recv(fd, buf.data(), buf.size(), 0); while (n < 0 && errno == EINTR);
  if (n <= 0 || !decode(buf.data(), static_cast<size_t>(n), in) || in->env.kind != kReply ||
      in->env.seq != m->env.seq) {
    close(fd);
    return n <= 0 ? DEAD_OBJECT : BAD_VALUE;
  }
  giveBack(fd);
  return OK;
}

// The shared oneway connection, made on first use: OK, or the status of
// the failure to reach the peer.
status_t RemoteEndpoint::onewayConnection(Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mDead) return DEAD_OBJECT;
    if (mOnewayFd >= 0) return OK;
  }
  int fd = connectChecked(deadline);
  if (fd < 0) return fd;
  std::lock_guard<std::mutex> l(mLock);
  if (mDead || mOnewayFd >= 0) {
    close(fd);
    return mDead ? DEAD_OBJECT : OK;
  }
  mOnewayFd = fd;
  return OK;
}

// Hands the message to the connection at once when nothing waits before it
// and the connection takes it, else queues it behind the others. Never
// waits for the peer to read: the caller may be serving other processes.
status_t RemoteEndpoint::sendOneway(std::string bytes, Clock::time_point deadline) {
  if (status_t rc = onewayConnection(deadline); rc != OK) return rc;
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mDead) return DEAD_OBJECT;
    bool gone = false;
    if (mBacklog.empty()) {
      if (send(mOnewayFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return OK;
      gone = !sendWouldWait(errno);
    }
    if (!gone) {
      if (mBacklog.size() < kBacklogMessages && mBacklogBytes + bytes.size() <= kBacklogBytes) {
        mBacklogBytes += bytes.size();
        mBacklog.push_back(std::move(bytes));
        if (!mFlushing) startFlushLocked();
        return OK;
      }
      ALOGE("dropping endpoint %s: it left %zu oneway messages unread",
            endpointName(mVerifiedPid, mSuffix).c_str(), mBacklog.size());
    }
  }
  died();
  return DEAD_OBJECT;
}

// Starts the thread that hands the backlog over; without one (no thread
// to be had now) the next message tries again.
void RemoteEndpoint::startFlushLocked() {
  sp<RemoteEndpoint> self = this;
  try {
    std::thread([self] { self->flush(); }).detach();
    mFlushing = true;
  } catch (const std::system_error& e) {
    ALOGE("no thread to send the backlog of endpoint %s: %s", endpointName(mVerifiedPid, mSuffix).c_str(),
          e.what());
  }
}

// Sends what the backlog holds, in order, while the connection takes it;
// false when the peer has gone. Called with mLock held.
bool RemoteEndpoint::sendBacklogLocked() {
  while (!mBacklog.empty()) {
    const std::string& next = mBacklog.front();
    if (send(mOnewayFd, next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      return sendWouldWait(errno);
    }
    mBacklogBytes -= next.size();
    mBacklog.pop_front();
  }
  return true;
}

// Hands the backlog over as the peer reads; ends once it is empty or the
// peer has gone. The oneway connection stays open while this runs.
void RemoteEndpoint::flush() {
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> l(mLock);
      if (mDead) break;
      fd = mOnewayFd;
    }
    pollfd p{fd, POLLOUT, 0};
    bool gone = poll(&p, 1, -1) < 0 && errno != EINTR;
    bool refused = false;
    {
      std::lock_guard<std::mutex> l(mLock);
      if (mDead) break;
      if (!gone) {
        gone = !sendBacklogLocked();
        if (!gone && mBacklog.empty()) {
          mFlushing = false;
          return;
        }
        refused = !gone && (p.revents & POLLOUT);
      }
    }
    if (gone) {
      died();
      break;
    }
    // Writable, yet refused for want of memory: no busy loop.
    if (refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The peer has gone: died() left the connection to this thread.
  std::lock_guard<std::mutex> l(mLock);
  mBacklog.clear();
  mBacklogBytes = 0;
  mFlushing = false;
  if (mOnewayFd >= 0) close(mOnewayFd);
  mOnewayFd = -1;
}

status_t RemoteEndpoint::transact(uint64_t handle, uint32_t code, const Parcel& data,
                                  Parcel* reply, uint32_t flags) {
  status_t rc = Endpoint::self().start();  // a holder of references has an endpoint
  if (rc != OK) return rc;
  const Clock::time_point deadline = callDeadline();
  bool oneway = flags & IBinder::FLAG_ONEWAY;
  // Connect first: the references the message carries are registered for
  // the process found at the other end.
  int fd = -1;
  if (oneway) {
    rc = onewayConnection(deadline);
    if (rc != OK) return rc;
  } else {
    fd = takeCallConnection(deadline);
    if (fd < 0) return fd;
  }
  Message m;
  m.env.kind = kTransaction;
  m.env.object = handle;
  m.env.code = code;
  m.env.flags = flags;
  m.env.sender = Endpoint::self().selfKey().second;
  Outgoing out;
  {
    std::lock_guard<std::mutex> l(mLock);
    out.receiver = {mVerifiedPid, mSuffix};
  }
  rc = data.flatten(&m.wire, Endpoint::self().flattener(&out));
  if (rc == OK) rc = out.error;
  m.refs = out.refs;
  if (oneway) {
    std::string bytes = encode(m);
    if (rc == OK && bytes.size() > kMaxMessageSize) rc = FAILED_TRANSACTION;
    if (rc == OK) rc = sendOneway(std::move(bytes), deadline);
    if (rc != OK) out.undo();
    return rc;
  }
  Message in;
  if (rc == OK) {
    rc = roundTrip(fd, &m, &in, deadline);
  } else {
    giveBack(fd);
  }
  if (rc != OK) {
    out.undo();
    return rc;
  }
  if (in.env.status != OK) return in.env.status;
  return reply->unflatten(in.wire.data(), in.wire.size(), Endpoint::self().resolver(in.refs));
}

status_t RemoteEndpoint::acquire(uint64_t id, const PeerKey& holder) {
  const Clock::time_point deadline = callDeadline();
  int fd = takeCallConnection(deadline);
  if (fd < 0) return fd;
  Message m;
  m.env.kind = kAcquire;
  m.env.object = id;
  m.env.code = 1;
  m.env.sender = Endpoint::self().selfKey().second;
  m.refs.push_back({holder.first, holder.second, 0});
  Message in;
  status_t rc = roundTrip(fd, &m, &in, deadline);
  return rc == OK ? in.env.status : rc;
}

void RemoteEndpoint::release(uint64_t id, const PeerKey& holder, uint64_t count) {
  Message m;
  m.env.kind = kRelease;
  m.env.object = id;
  m.env.code = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
  m.env.flags = IBinder::FLAG_ONEWAY;
  m.env.sender = Endpoint::self().selfKey().second;
  m.refs.push_back({holder.first, holder.second, 0});
  sendOneway(encode(m), callDeadline());
}

status_t RemoteEndpoint::watch(Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mDead) return DEAD_OBJECT;
    if (mWatching) return OK;
  }
  int fd = openChecked(deadline);
  if (fd < 0) return fd;
  std::lock_guard<std::mutex> l(mLock);
  if (mWatching || mDead) {
    close(fd);
    return mDead ? DEAD_OBJECT : OK;
  }
  sp<RemoteEndpoint> self = this;
  // The endpoint's end shows as the end of this idle connection; died()
  // ends it too, for a peer dropped while it lives.
  try {
    std::thread([self, fd] {
      char c;
      ssize_t n;
      do n = recv(fd, &c, 1, 0); while (n > 0 || (n < 0 && errno == EINTR));
      {
        std::lock_guard<std::mutex> l(self->mLock);
        close(fd);
        self->mWatchFd = -1;
      }
      self->died();
    }).detach();
  } catch (const std::system_error& e) {
    ALOGE("no thread to watch endpoint %s: %s", endpointName(mVerifiedPid, mSuffix).c_str(), e.what());
    close(fd);
    return DEAD_OBJECT;
  }
  mWatching = true;
  mWatchFd = fd;
  return OK;
}

status_t RemoteEndpoint::linkToDeath(uint64_t handle, const sp<IBinder::DeathRecipient>& recipient,
                                     void* cookie, const wp<IBinder>& who) {
  if (status_t rc = watch(callDeadline()); rc != OK) return rc;
  std::lock_guard<std::mutex> l(mLock);
  if (mDead) return DEAD_OBJECT;
  mLinks.push_back({handle, recipient, cookie, who});
  return OK;
}

// The peer's end, seen by the watch or a failed send, or its drop: runs
// once, and closes every connection to it.
void RemoteEndpoint::died() {
  sp<RemoteEndpoint> self = this;  // the endpoint's table lets it go below
  std::vector<Link> links;
  std::vector<int> idle;
  PeerKey holder;
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mDead) return;
    mDead = true;
    holder = {mVerifiedPid ? mVerifiedPid : mPid, mSuffix};
    links.swap(mLinks);
    idle.swap(mIdle);
    if (mOnewayFd >= 0 && mFlushing) {
      shutdown(mOnewayFd, SHUT_RDWR);  // flush() closes it as it ends
    } else if (mOnewayFd >= 0) {
      close(mOnewayFd);
      mOnewayFd = -1;
    }
    if (mWatchFd >= 0) shutdown(mWatchFd, SHUT_RDWR);
  }
  for (int fd : idle) close(fd);
  // What it held of ours goes with it.
  Endpoint::self().holderDied(holder);
  Endpoint::self().peerEnded(key(), this);
  for (Link& link : links) {
    ProcessState::self()->post([link] { link.recipient->binderDied(link.who); });
  }
}

status_t RemoteEndpoint::unlinkToDeath(uint64_t handle, const wp<IBinder::DeathRecipient>& recipient,
                                       void* cookie, wp<IBinder::DeathRecipient>* outRecipient) {
  std::lock_guard<std::mutex> l(mLock);
  if (mDead) return DEAD_OBJECT;
  for (auto it = mLinks.begin(); it != mLinks.end(); ++it) {
    if (it->handle == handle && it->recipient == recipient.unsafe_get() && it->cookie == cookie) {
      if (outRecipient) *outRecipient = it->recipient;
      mLinks.erase(it);
      return OK;
    }
  }
  return NAME_NOT_FOUND;
}


}  // namespace endpoint
}  // namespace hardware
}  // namespace android
