// The transport to another process's endpoint (remote_endpoint.h): its
// connections, checked by the peer's credentials when made, the messages
// sent on them, and the watch on the endpoint's end.
#define LOG_TAG "hidl_endpoint"

#include "platform/hidl/src/remote_endpoint.h"

#include <cutils/sockets.h>
#include <log/log.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <hwbinder/ProcessState.h>

#include "platform/peer_check.h"

namespace android {
namespace hardware {
namespace endpoint {

int RemoteEndpoint::connectChecked() {
  std::string name = mSuffix == 0 ? kServiceManagerName : endpointName(mPid, mSuffix);
  int fd = socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  if (fd < 0) return -1;
  sizeSendBuffer(fd);
  ucred cred{};
  platform::PeerCheck check = platform::check_peer(fd, kAllowedUidsProperty, &cred);
  uint32_t pid = static_cast<uint32_t>(cred.pid);
  if (check != platform::PeerCheck::kAllowed || (mPid != 0 && pid != mPid)) {
    ALOGE("endpoint %s is not trusted (pid %u, uid %u)", name.c_str(), pid,
          static_cast<unsigned>(cred.uid));
    close(fd);
    return -1;
  }
  std::lock_guard<std::mutex> l(mLock);
  mVerifiedPid = pid;
  return fd;
}

int RemoteEndpoint::takeCallConnection() {
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mDead) return -1;
    if (!mIdle.empty()) {
      int fd = mIdle.back();
      mIdle.pop_back();
      return fd;
    }
  }
  return connectChecked();
}

// Sends a two-way message on its own connection and reads the answer. The
// connection goes back to the idle ones when the exchange went well.
status_t RemoteEndpoint::roundTrip(int fd, Message* m, Message* in) {
  {
    std::lock_guard<std::mutex> l(mLock);
    m->env.seq = ++mSeq;
  }
  std::string bytes = encode(*m);
  if (bytes.size() > kMaxMessageSize) {
    std::lock_guard<std::mutex> l(mLock);
    mIdle.push_back(fd);
    return FAILED_TRANSACTION;
  }
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return DEAD_OBJECT;
  }
  static thread_local std::vector<uint8_t> buf(kMaxMessageSize + 1);
  ssize_t n;
  do n = recv(fd, buf.data(), buf.size(), 0); while (n < 0 && errno == EINTR);
  if (n <= 0 || !decode(buf.data(), static_cast<size_t>(n), in) || in->env.kind != kReply ||
      in->env.seq != m->env.seq) {
    close(fd);
    return n <= 0 ? DEAD_OBJECT : BAD_VALUE;
  }
  std::lock_guard<std::mutex> l(mLock);
  mIdle.push_back(fd);
  return OK;
}

status_t RemoteEndpoint::sendOneway(const std::string& bytes) {
  std::lock_guard<std::mutex> s(mOnewaySend);
  int fd;
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mDead) return DEAD_OBJECT;
    fd = mOnewayFd;
  }
  if (fd < 0) {
    fd = connectChecked();
    if (fd < 0) return DEAD_OBJECT;
    std::lock_guard<std::mutex> l(mLock);
    mOnewayFd = fd;
  }
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return DEAD_OBJECT;
  return OK;
}

status_t RemoteEndpoint::transact(uint64_t handle, uint32_t code, const Parcel& data,
                                  Parcel* reply, uint32_t flags) {
  status_t rc = Endpoint::self().start();  // a holder of references has an endpoint
  if (rc != OK) return rc;
  bool oneway = flags & IBinder::FLAG_ONEWAY;
  // Connect first: the references the message carries are registered for
  // the process found at the other end.
  int fd = -1;
  if (oneway) {
    std::lock_guard<std::mutex> l(mLock);
    if (mDead) return DEAD_OBJECT;
    if (mVerifiedPid == 0) fd = -2;
  } else {
    fd = takeCallConnection();
    if (fd < 0) return DEAD_OBJECT;
  }
  if (fd == -2) {
    fd = connectChecked();
    if (fd < 0) return DEAD_OBJECT;
    std::lock_guard<std::mutex> l(mLock);
    mIdle.push_back(fd);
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
    if (rc == OK) rc = sendOneway(bytes);
    if (rc != OK) out.undo();
    return rc;
  }
  Message in;
  if (rc == OK) {
    rc = roundTrip(fd, &m, &in);
  } else {
    std::lock_guard<std::mutex> l(mLock);
    mIdle.push_back(fd);
  }
  if (rc != OK) {
    out.undo();
    return rc;
  }
  if (in.env.status != OK) return in.env.status;
  return reply->unflatten(in.wire.data(), in.wire.size(), Endpoint::self().resolver(in.refs));
}

status_t RemoteEndpoint::acquire(uint64_t id, const PeerKey& holder) {
  int fd = takeCallConnection();
  if (fd < 0) return DEAD_OBJECT;
  Message m;
  m.env.kind = kAcquire;
  m.env.object = id;
  m.env.code = 1;
  m.env.sender = Endpoint::self().selfKey().second;
  m.refs.push_back({holder.first, holder.second, 0});
  Message in;
  status_t rc = roundTrip(fd, &m, &in);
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
  sendOneway(encode(m));
}

bool RemoteEndpoint::watch() {
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mDead) return false;
    if (mWatching) return true;
  }
  int fd = connectChecked();
  if (fd < 0) return false;
  std::lock_guard<std::mutex> l(mLock);
  if (mWatching) {
    close(fd);
    return !mDead;
  }
  mWatching = true;
  sp<RemoteEndpoint> self = this;
  // The endpoint's end shows as the end of this idle connection.
  std::thread([self, fd] {
    char c;
    ssize_t n;
    do n = recv(fd, &c, 1, 0); while (n > 0 || (n < 0 && errno == EINTR));
    close(fd);
    self->died();
  }).detach();
  return true;
}

status_t RemoteEndpoint::linkToDeath(uint64_t handle, const sp<IBinder::DeathRecipient>& recipient,
                                     void* cookie, const wp<IBinder>& who) {
  if (!watch()) return DEAD_OBJECT;
  std::lock_guard<std::mutex> l(mLock);
  if (mDead) return DEAD_OBJECT;
  mLinks.push_back({handle, recipient, cookie, who});
  return OK;
}

void RemoteEndpoint::died() {
  std::vector<Link> links;
  {
    std::lock_guard<std::mutex> l(mLock);
    mDead = true;
    links.swap(mLinks);
    for (int fd : mIdle) close(fd);
    mIdle.clear();
  }
  // What it held of ours goes with it.
  Endpoint::self().holderDied({mVerifiedPid ? mVerifiedPid : mPid, mSuffix});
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
