// The transport to another process's endpoint (remote_endpoint.h): its
// connections, checked by the peer's credentials when made, the messages
// sent on them, the oneway backlog with the thread that hands it over (and
// the exit's wait for it), and the watch on the endpoint's end.
#define LOG_TAG "hidl_endpoint"

#include "platform/hidl/src/remote_endpoint.h"

#include <cutils/sockets.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <log/log.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <hidl/SocketEndpoint.h>
#include <hwbinder/ProcessState.h>

#include "platform/peer_check.h"
#include "platform/server_signals.h"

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
// The deadline of a connect that must not wait at all: a serving thread's,
// for its oneway messages.
constexpr Clock::time_point kNow = Clock::time_point::min();

// A send that the connection cannot take now, but may later.
bool sendWouldWait(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS || err == ENOMEM;
}

// How often a sender looks again at a peer that has not made room: a
// sequenced-packet connection reports itself writable only once most of
// what it holds was read, while a send fits again after the peer's first
// read. The pause after a send refused for want of memory.
constexpr int kLookMs = 100;
constexpr std::chrono::milliseconds kRefusedPause{10};

// The bytes the connection holds that the peer has not read yet.
size_t unreadBytes(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// The calls that wait in this process's backlogs, which its exit hands over
// first. Never destroyed: the threads that hand them over run on during the
// exit.
struct WaitingCalls {
  std::mutex lock;
  std::condition_variable none;
  size_t count = 0;  // guarded by lock
  pid_t owner = 0;   // guarded by lock: the process whose threads hand them over
};

WaitingCalls& waitingCalls() {
  static WaitingCalls* calls = new WaitingCalls();
  return *calls;
}

// At exit: waits until every backlog has handed its calls over, or its peer
// was taken for dead, which a silent one is within kOnewaySilenceLimit. A
// child forked without those threads does not wait.
void handOverAtExit() {
  WaitingCalls& w = waitingCalls();
  std::unique_lock<std::mutex> l(w.lock);
  if (w.owner != getpid() || w.count == 0) return;
  const size_t count = w.count;
  l.unlock();
  ALOGI("the exit waits for %zu oneway calls to be handed over", count);
  l.lock();
  w.none.wait(l, [&] { return w.count == 0; });
}

void countWaitingCalls(size_t added, size_t removed) {
  if (added == 0 && removed == 0) return;
  WaitingCalls& w = waitingCalls();
  std::lock_guard<std::mutex> l(w.lock);
  if (w.owner != getpid()) {
    static std::once_flag registered;
    std::call_once(registered, [] { atexit(handOverAtExit); });
    w.owner = getpid();
    w.count = 0;
  }
  w.count += added;
  w.count -= std::min(w.count, removed);
  if (w.count == 0) w.none.notify_all();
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
// with errno ETIMEDOUT; with kNow not at all, errno EWOULDBLOCK.
int connectBy(const std::string& name, Clock::time_point deadline) {
  if (deadline == kNoDeadline) {
    return socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  }
  if (deadline == kNow) {
    // A local connect is made or refused at once when it does not wait.
    int fd = socket(AF_LOCAL, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (socket_local_client_connect(fd, name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET) < 0) {
      int err = errno == EAGAIN || errno == EINPROGRESS ? EWOULDBLOCK : errno;
      close(fd);
      errno = err;
      return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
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
  // The manager of the prefix is known by its connection only, which a
  // message needs before it is written; it accepts at once unless stopped.
  if (deadline == kNow && mPid == 0) deadline = kNoDeadline;
  int fd = connectBy(name, deadline);
  if (fd < 0) {
    // Nothing serves the name: the process has ended, though nothing of it
    // was watched yet. Not so for a shortage of descriptors or the like,
    // nor for a listener that only was slow to accept.
    if (errno == EWOULDBLOCK) return WOULD_BLOCK;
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

// A oneway message: a thread that holds a deadline waits for the connection
// to take it; any other hands it to the connection at once when nothing
// waits before it and the connection takes it, else queues it behind the
// others. Such a thread never waits for the peer, to connect included: it
// may be serving other processes. A peer whose listener takes no connection
// now gets its first messages through the backlog, whose thread connects.
status_t RemoteEndpoint::sendOneway(std::string bytes, bool call, Clock::time_point deadline) {
  if (deadline != kNoDeadline) {
    if (status_t rc = onewayConnection(deadline); rc != OK) return rc;
    std::unique_lock<std::mutex> l(mLock);
    return sendByDeadline(l, bytes, deadline);
  }
  if (status_t rc = onewayConnection(kNow); rc != OK && rc != WOULD_BLOCK) return rc;
  std::unique_lock<std::mutex> l(mLock);
  if (mDead) return DEAD_OBJECT;
  if (mBacklog.empty() && mOnewayFd >= 0) {
    if (send(mOnewayFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return OK;
    if (!sendWouldWait(errno)) {
      l.unlock();
      died();
      return DEAD_OBJECT;
    }
  }
  return queueLocked(std::move(bytes), call);
}

// Waits for what waits before the message (this thread's earlier ones may
// be there), then for the connection to take it. Past the deadline nothing
// is sent, and the peer is not taken for dead: it may only be slow.
status_t RemoteEndpoint::sendByDeadline(std::unique_lock<std::mutex>& l, const std::string& bytes,
                                        Clock::time_point deadline) {
  if (!mBacklogGone.wait_until(l, deadline, [&] { return mDead || mBacklog.empty(); })) return timedOut();
  if (mDead) return DEAD_OBJECT;
  const int fd = mOnewayFd;
  ++mOnewayUsers;
  l.unlock();
  int err = 0;
  for (;;) {
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) break;
    err = errno;
    if (!sendWouldWait(err)) break;
    const int left = millisecondsLeft(deadline);
    if (left == 0) {
      err = ETIMEDOUT;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    // Writable, yet refused for want of memory: no busy loop.
    if (poll(&p, 1, std::min(left, kLookMs)) > 0 && (p.revents & POLLOUT)) {
      std::this_thread::sleep_for(kRefusedPause);
    }
    err = 0;
  }
  l.lock();
  leaveOnewayLocked();
  l.unlock();
  if (err == 0) return OK;
  if (err == ETIMEDOUT) return timedOut();
  died();
  return DEAD_OBJECT;
}

// Puts the message behind the others. A full backlog refuses a call: the
// receiver reads less than it is sent, yet is not taken for dead for that.
// A release is never refused: a holder sends one per object when its last
// proxy goes, so they are few and small, and a lost one would keep the
// object held until the holder ends.
status_t RemoteEndpoint::queueLocked(std::string bytes, bool call) {
  if (call && (mBacklog.size() >= kBacklogMessages || mBacklogBytes + bytes.size() > kBacklogBytes)) {
    if (!mRefusing) {
      ALOGW("endpoint %s has left %zu oneway messages unread: later ones fail until it reads",
            nameLocked().c_str(), mBacklog.size());
    }
    mRefusing = true;
    return FAILED_TRANSACTION;
  }
  // A backlog always has its thread: without one (none to be had now) the
  // message is refused rather than left behind.
  if (!mFlushing && !startFlushLocked()) {
    if (!call) {
      ALOGE("a release of references to endpoint %s is lost: no thread to send it", nameLocked().c_str());
    }
    return FAILED_TRANSACTION;
  }
  mBacklogBytes += bytes.size();
  mBacklog.push_back({std::move(bytes), call});
  countWaitingCalls(call ? 1 : 0, 0);
  return OK;
}

// Starts the thread that hands the backlog over; false when there is no
// thread to be had now.
bool RemoteEndpoint::startFlushLocked() {
  sp<RemoteEndpoint> self = this;
  try {
    platform::serving_thread([self] { self->flush(); }).detach();
  } catch (const std::system_error& e) {
    ALOGE("no thread to send the backlog of endpoint %s: %s", nameLocked().c_str(),
          e.what());
    return false;
  }
  mFlushing = true;
  ++mOnewayUsers;
  return true;
}

// Sends what the backlog holds, in order, while the connection takes it:
// the number of messages taken; *gone when the peer has gone.
size_t RemoteEndpoint::sendBacklogLocked(bool* gone) {
  size_t taken = 0, calls = 0;
  *gone = false;
  while (!mBacklog.empty()) {
    const Waiting& next = mBacklog.front();
    if (send(mOnewayFd, next.bytes.data(), next.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      *gone = !sendWouldWait(errno);
      break;
    }
    mBacklogBytes -= next.bytes.size();
    calls += next.call ? 1 : 0;
    mBacklog.pop_front();
    ++taken;
  }
  countWaitingCalls(0, calls);
  if (mBacklog.empty()) {
    mRefusing = false;
    mBacklogGone.notify_all();
  }
  return taken;
}

// What waits goes with a peer that has gone.
void RemoteEndpoint::dropBacklogLocked() {
  size_t calls = 0;
  for (const Waiting& w : mBacklog) calls += w.call ? 1 : 0;
  countWaitingCalls(0, calls);
  mBacklog.clear();
  mBacklogBytes = 0;
  mRefusing = false;
  mBacklogGone.notify_all();
}

// A thread done with the oneway connection outside the lock; the last one
// closes it once the peer has gone.
void RemoteEndpoint::leaveOnewayLocked() {
  if (--mOnewayUsers == 0 && mDead && mOnewayFd >= 0) {
    close(mOnewayFd);
    mOnewayFd = -1;
  }
}

// Hands the backlog over as the peer reads; ends once it is empty, or once
// the peer has gone, or has read nothing (or accepted no connection) for
// kOnewaySilenceLimit, which drops it. It looks again now and then, since a slow reader may never empty the
// connection enough to make it writable.
void RemoteEndpoint::flush() {
  std::unique_lock<std::mutex> l(mLock);
  // A peer that took no connection when the first message came gets it
  // here, and is taken for dead when it accepts none for the same time.
  status_t reached = OK;
  if (!mDead && mOnewayFd < 0) {
    l.unlock();
    reached = onewayConnection(Clock::now() + kOnewaySilenceLimit);
    l.lock();
  }
  const bool unreached = reached != OK;
  Clock::time_point heard = Clock::now();  // the peer's last read seen
  size_t unread = mDead || mOnewayFd < 0 ? 0 : unreadBytes(mOnewayFd);
  bool gone = mOnewayFd < 0, silent = unreached;
  while (!mDead && !mBacklog.empty() && !gone && !silent) {
    const int fd = mOnewayFd;
    const int wait = std::min(millisecondsLeft(heard + kOnewaySilenceLimit), kLookMs);
    l.unlock();
    pollfd p{fd, POLLOUT, 0};
    gone = poll(&p, 1, wait) < 0 && errno != EINTR;
    l.lock();
    if (mDead || gone) break;
    if (unreadBytes(fd) < unread) heard = Clock::now();
    const size_t taken = sendBacklogLocked(&gone);
    if (taken > 0) heard = Clock::now();
    unread = unreadBytes(fd);
    silent = !gone && !mBacklog.empty() && Clock::now() - heard >= kOnewaySilenceLimit;
    if (taken == 0 && !gone && (p.revents & POLLOUT)) {
      // Writable, yet refused for want of memory: no busy loop.
      l.unlock();
      std::this_thread::sleep_for(kRefusedPause);
      l.lock();
    }
  }
  const bool drop = (gone || silent) && !mDead;
  const size_t unsent = mBacklog.size();
  const std::string name = nameLocked();
  mFlushing = false;
  leaveOnewayLocked();
  l.unlock();
  if (!drop) return;
  if (unreached) {
    const std::string why = reached == TIMED_OUT ? "it accepted no connection for " +
                                                       std::to_string(kOnewaySilenceLimit.count()) + " s"
                                                 : std::string("no connection to it could be made");
    ALOGE("dropping endpoint %s: %s, and %zu oneway messages are lost", name.c_str(), why.c_str(), unsent);
  } else if (silent) {
    ALOGE("dropping endpoint %s: it read nothing for %lld s and left %zu oneway messages unread", name.c_str(),
          static_cast<long long>(kOnewaySilenceLimit.count()), unsent);
  }
  died();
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
    // A serving thread's message waits in the backlog when the peer takes
    // no connection now.
    rc = onewayConnection(deadline == kNoDeadline ? kNow : deadline);
    if (rc != OK && rc != WOULD_BLOCK) return rc;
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
    // A named peer's process is the one its name says, reached or not yet.
    out.receiver = {mPid != 0 ? mPid : mVerifiedPid, mSuffix};
  }
  rc = data.flatten(&m.wire, Endpoint::self().flattener(&out));
  if (rc == OK) rc = out.error;
  m.refs = out.refs;
  if (oneway) {
    std::string bytes = encode(m);
    if (rc == OK && bytes.size() > kMaxMessageSize) rc = FAILED_TRANSACTION;
    if (rc == OK) rc = sendOneway(std::move(bytes), /*call=*/true, deadline);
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
  // Never under the caller's deadline, which may have passed already (the
  // release of what a timed-out call took on): it waits in the backlog as
  // long as the peer lives.
  sendOneway(encode(m), /*call=*/false, kNoDeadline);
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
    platform::serving_thread([self, fd] {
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
    ALOGE("no thread to watch endpoint %s: %s", nameLocked().c_str(), e.what());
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

std::string RemoteEndpoint::nameLocked() const { return endpointName(mPid != 0 ? mPid : mVerifiedPid, mSuffix); }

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
    if (mOnewayFd >= 0) {
      shutdown(mOnewayFd, SHUT_RDWR);  // wakes the threads that use it; the last closes it
      if (mOnewayUsers == 0) {
        close(mOnewayFd);
        mOnewayFd = -1;
      }
    }
    dropBacklogLocked();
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
