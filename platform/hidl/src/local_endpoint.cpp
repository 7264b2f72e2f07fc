// This process's endpoint (local_endpoint.h), and the transport's entry
// points of hidl/SocketEndpoint.h, which all go through it.
#define LOG_TAG "hidl_endpoint"

#include "platform/hidl/src/local_endpoint.h"

#include <cutils/sockets.h>
#include <log/log.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <hidl/SocketEndpoint.h>
#include <hwbinder/ProcessState.h>

#include "platform/hidl/src/dispatch.h"
#include "platform/hidl/src/remote_endpoint.h"
#include "platform/peer_check.h"
#include "platform/server_signals.h"

namespace android {
namespace hardware {
namespace endpoint {

namespace {

// Oneway calls a connection may have queued before its reader stops reading,
// which leaves the rest of a flood in the socket.
constexpr size_t kOnewayBound = 256;

// The pause before accepting again after a failure, doubled up to the last
// while it lasts: short, since peers wait meanwhile.
constexpr std::chrono::milliseconds kAcceptPauseFirst{10};
constexpr std::chrono::milliseconds kAcceptPauseLast{500};

uint64_t random64() {
  uint64_t v = 0;
  while (v == 0) {
    if (getrandom(&v, sizeof v, 0) != sizeof v) v = 0;
  }
  return v;
}

struct ConnectionState {
  std::mutex lock;
  std::condition_variable drained;
  size_t queued = 0;  // guarded by lock
};

}  // namespace

void sizeSendBuffer(int fd) {
  int size = static_cast<int>(kMaxMessageSize);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

void Outgoing::undo() {
  for (uint64_t id : held) Endpoint::self().dropHold(id, receiver, 1);
  for (auto& [peer, id] : acquired) peer->release(id, receiver, 1);
  held.clear();
  acquired.clear();
}

status_t Endpoint::listenOn(const std::string& name, uint64_t suffix) {
  int fd = socket_local_server(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  if (fd < 0) {
    status_t rc = errno == EADDRINUSE ? ALREADY_EXISTS : UNKNOWN_ERROR;
    ALOGE("cannot listen on %s: %s", name.c_str(), strerror(errno));
    return rc;
  }
  mSuffix = suffix;
  mStarted = true;
  mListenFd = fd;
  mListening = true;
  platform::serving_thread([this, fd] { listen(fd); }).detach();
  return OK;
}

status_t Endpoint::start() {
  std::lock_guard<std::mutex> l(mLock);
  if (mStarted) return OK;
  uint64_t suffix = random64();
  return listenOn(endpointName(static_cast<uint32_t>(getpid()), suffix), suffix);
}

status_t Endpoint::startAsServiceManager(const sp<IBinder>& manager) {
  std::lock_guard<std::mutex> l(mLock);
  if (mStarted) return INVALID_OPERATION;
  Local& entry = mLocals[kServiceManagerObject];
  entry.weak = manager;
  entry.strong = manager;
  entry.pinned = true;
  mIdOf[manager.get()] = kServiceManagerObject;
  status_t rc = listenOn(kServiceManagerName, 0);
  if (rc != OK) {
    mIdOf.erase(manager.get());
    mLocals.erase(kServiceManagerObject);
  }
  return rc;
}

PeerKey Endpoint::selfKey() {
  std::lock_guard<std::mutex> l(mLock);
  return {static_cast<uint32_t>(getpid()), mSuffix};
}

void Endpoint::listen(int fd) {
  auto pause = kAcceptPauseFirst;
  bool short_of_resources = false;
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // A listener shut by a stop refuses so once it has handed out the
      // connections that were made before.
      if (errno == EINVAL && stopping()) break;
      // Out of descriptors or memory, for now: the peers wait in the
      // backlog until connections that end free some. Said once per spell.
      if (!short_of_resources) ALOGE("endpoint accept failed: %s", strerror(errno));
      short_of_resources = true;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kAcceptPauseLast);
      continue;
    }
    if (short_of_resources) ALOGI("endpoint accepts again");
    short_of_resources = false;
    pause = kAcceptPauseFirst;
    sizeSendBuffer(c);
    ucred cred{};
    platform::PeerCheck check = platform::check_peer(c, kAllowedUidsProperty, &cred);
    if (check != platform::PeerCheck::kAllowed) {
      if (check == platform::PeerCheck::kRefused) {
        ALOGE("refused a peer with uid %u", static_cast<unsigned>(cred.uid));
      } else {
        ALOGE("refused a peer without credentials: %s", strerror(errno));
      }
      close(c);
      continue;
    }
    uint32_t pid = static_cast<uint32_t>(cred.pid);
    {
      std::lock_guard<std::mutex> l(mLock);
      // Made before the stop: it may hold messages its peer was told went.
      if (mStopping) shutdown(c, SHUT_RD);
      mConnections.insert(c);
    }
    try {
      platform::serving_thread([this, c, pid] { serveConnection(c, pid); }).detach();
    } catch (const std::system_error& e) {
      ALOGE("no thread for a connection: %s", e.what());
      forgetConnection(c);
    }
  }
  std::lock_guard<std::mutex> l(mLock);
  mListening = false;
  mReadersDone.notify_all();
}

bool Endpoint::stopping() {
  std::lock_guard<std::mutex> l(mLock);
  return mStopping;
}

void Endpoint::forgetConnection(int fd) {
  {
    std::lock_guard<std::mutex> l(mLock);
    mConnections.erase(fd);
    if (mConnections.empty()) mReadersDone.notify_all();
  }
  // Closed once out of the set, so a stop never shuts a number reused since.
  close(fd);
}

void Endpoint::stopServing() {
  {
    std::unique_lock<std::mutex> l(mLock);
    if (!mStarted) return;
    mStopping = true;
    // A connect from now on is refused, and a send to a connection fails:
    // what was sent before stays in the socket to be read. Each reader reads
    // it and ends, and the listener hands out the connections made before.
    shutdown(mListenFd, SHUT_RD);
    for (int fd : mConnections) shutdown(fd, SHUT_RD);
    mReadersDone.wait(l, [this] { return !mListening && mConnections.empty(); });
  }
  mOneway->waitIdle();
}

void Endpoint::serveConnection(int fd, uint32_t peerPid) {
  auto state = std::make_shared<ConnectionState>();
  std::vector<uint8_t> buf(kMaxMessageSize + 1);
  for (;;) {
    {
      std::unique_lock<std::mutex> l(state->lock);
      state->drained.wait(l, [&] { return state->queued < kOnewayBound; });
    }
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string reply;
    std::function<void()> oneway;
    uint64_t object = 0;
    if (!handle(buf.data(), static_cast<size_t>(n), peerPid, &reply, &oneway, &object)) {
      ALOGE("closing a connection after a malformed message of %zd bytes", n);
      break;
    }
    if (oneway) {
      {
        std::lock_guard<std::mutex> l(state->lock);
        ++state->queued;
      }
      mOneway->push(object, [state, call = std::move(oneway)] {
        call();
        std::lock_guard<std::mutex> l(state->lock);
        --state->queued;
        state->drained.notify_all();
      });
    }
    if (!reply.empty() && send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
  }
  forgetConnection(fd);
}

// Called as an exported object is destroyed: its id goes with it.
void Endpoint::forget(const void*, void* object, void* cookie) {
  Endpoint& e = self();
  uint64_t id = reinterpret_cast<uintptr_t>(cookie);
  std::lock_guard<std::mutex> l(e.mLock);
  auto it = e.mIdOf.find(static_cast<const IBinder*>(object));
  if (it != e.mIdOf.end() && it->second == id) e.mIdOf.erase(it);
  e.mLocals.erase(id);
}

uint64_t Endpoint::exportLocked(const sp<IBinder>& local) {
  auto it = mIdOf.find(local.get());
  if (it != mIdOf.end()) return it->second;
  uint64_t id;
  do id = random64(); while (id == kServiceManagerObject || mLocals.count(id));
  mLocals[id].weak = local;
  mIdOf[local.get()] = id;
  static const char kKey = 0;
  local->attachObject(&kKey, local.get(), reinterpret_cast<void*>(static_cast<uintptr_t>(id)),
                      &Endpoint::forget);
  return id;
}

status_t Endpoint::exportObject(const sp<IBinder>& local, ObjectRef* out) {
  status_t rc = start();
  if (rc != OK) return rc;
  std::lock_guard<std::mutex> l(mLock);
  *out = {static_cast<uint32_t>(getpid()), mSuffix, exportLocked(local)};
  return OK;
}

bool Endpoint::isOurs(const ObjectRef& ref) const {
  std::lock_guard<std::mutex> l(mLock);
  return mStarted && ref.pid == static_cast<uint32_t>(getpid()) && ref.suffix == mSuffix;
}

sp<IBinder> Endpoint::localObject(uint64_t id) {
  std::lock_guard<std::mutex> l(mLock);
  auto it = mLocals.find(id);
  return it == mLocals.end() ? nullptr : it->second.weak.promote();
}

sp<RemoteEndpoint> Endpoint::peer(const PeerKey& key) {
  std::lock_guard<std::mutex> l(mLock);
  sp<RemoteEndpoint>& p = mPeers[key];
  if (!p) p = new RemoteEndpoint(key.first, key.second);
  return p;
}

sp<IBinder> Endpoint::resolve(const ObjectRef& ref, bool counted) {
  if (isOurs(ref)) return localObject(ref.id);
  sp<RemoteEndpoint> owner = peer({ref.pid, ref.suffix});
  std::lock_guard<std::mutex> l(mLock);
  Remote& entry = mRemotes[std::make_tuple(ref.pid, ref.suffix, ref.id)];
  sp<IBinder> remote = entry.weak.promote();
  if (!remote) {
    // A proxy that is going away has left its count here: the new one
    // takes it over, and the old one's release sends nothing.
    auto* proxy = new BpHwBinder(owner, ref.id);
    remote = proxy;
    entry.weak = remote;
    entry.proxy = proxy;
  }
  if (counted) ++entry.receipts;
  return remote;
}

sp<IBinder> Endpoint::resolveOutOfBand(const ObjectRef& ref) {
  if (isOurs(ref)) return localObject(ref.id);
  if (start() != OK) return nullptr;
  // A reference that did not come in a message: register as its holder
  // before using it, as a sender would have done for us.
  bool counted = peer({ref.pid, ref.suffix})->acquire(ref.id, selfKey()) == OK;
  return resolve(ref, counted);
}

bool Endpoint::referenceOf(const sp<IBinder>& binder, ObjectRef* out) {
  BpHwBinder* remote = binder ? binder->remoteBinder() : nullptr;
  auto* owner = remote ? dynamic_cast<RemoteEndpoint*>(remote->transport()) : nullptr;
  if (owner) {
    *out = owner->refFor(remote->handle());
    return true;
  }
  std::lock_guard<std::mutex> l(mLock);
  auto it = binder ? mIdOf.find(binder.get()) : mIdOf.end();
  if (it == mIdOf.end()) return false;
  *out = {static_cast<uint32_t>(getpid()), mSuffix, it->second};
  return true;
}

void Endpoint::proxyGone(RemoteEndpoint* owner, uint64_t id, const BpHwBinder* proxy) {
  const PeerKey key = owner->key();
  uint64_t receipts = 0;
  {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mRemotes.find(std::make_tuple(key.first, key.second, id));
    if (it == mRemotes.end() || it->second.proxy != proxy) return;
    receipts = it->second.receipts;
    mRemotes.erase(it);
  }
  if (receipts == 0) return;
  // The proxy's own transport: a peer that has ended is known dead there,
  // where a new one would first try to reach it.
  sp<RemoteEndpoint> remote = owner;
  PeerKey me = selfKey();
  // Not on this thread: the last reference may go while its holder holds
  // locks of its own.
  ProcessState::self()->post([remote, id, me, receipts] { remote->release(id, me, receipts); });
}

status_t Endpoint::addHold(uint64_t id, const PeerKey& holder, uint64_t count) {
  bool firstOfHolder = false;
  {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mLocals.find(id);
    if (it == mLocals.end()) return DEAD_OBJECT;
    Local& entry = it->second;
    if (!entry.strong) entry.strong = entry.weak.promote();
    if (!entry.strong) return DEAD_OBJECT;
    if (holder == PeerKey{static_cast<uint32_t>(getpid()), mSuffix}) return OK;
    firstOfHolder = true;
    for (const auto& [other, e] : mLocals) {
      if (e.holds.count(holder)) firstOfHolder = false;
    }
    entry.holds[holder] += count;
  }
  if (firstOfHolder) watchHolder(holder);
  return OK;
}

void Endpoint::watchHolder(const PeerKey& holder) {
  if (peer(holder)->watch(callDeadline()) != OK) holderDied(holder);
}

void Endpoint::dropHold(uint64_t id, const PeerKey& holder, uint64_t count) {
  sp<IBinder> last;
  {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mLocals.find(id);
    if (it == mLocals.end()) return;
    Local& entry = it->second;
    auto h = entry.holds.find(holder);
    if (h == entry.holds.end()) return;
    h->second -= std::min(h->second, count);
    if (h->second == 0) entry.holds.erase(h);
    if (entry.holds.empty() && !entry.pinned) last = std::move(entry.strong);
  }
  // The object may go here, outside the lock.
}

void Endpoint::peerEnded(const PeerKey& key, const RemoteEndpoint* which) {
  sp<RemoteEndpoint> gone;  // let go outside the lock
  std::lock_guard<std::mutex> l(mLock);
  auto it = mPeers.find(key);
  if (it == mPeers.end() || it->second.get() != which) return;
  gone = std::move(it->second);
  mPeers.erase(it);
}

void Endpoint::holderDied(const PeerKey& holder) {
  std::vector<sp<IBinder>> last;
  {
    std::lock_guard<std::mutex> l(mLock);
    for (auto& [id, entry] : mLocals) {
      if (!entry.holds.erase(holder)) continue;
      if (entry.holds.empty() && !entry.pinned) last.push_back(std::move(entry.strong));
    }
  }
}

size_t Endpoint::heldCount(uint64_t id) {
  std::lock_guard<std::mutex> l(mLock);
  auto it = mLocals.find(id);
  if (it == mLocals.end()) return 0;
  size_t n = 0;
  for (const auto& [holder, count] : it->second.holds) n += count;
  return n;
}

Parcel::BinderFlattener Endpoint::flattener(Outgoing* out) {
  return [this, out](const sp<IBinder>& b) -> uint64_t {
    ObjectRef ref;
    BpHwBinder* remote = b->remoteBinder();
    sp<RemoteEndpoint> owner = remote ? dynamic_cast<RemoteEndpoint*>(remote->transport()) : nullptr;
    if (owner) {
      ref = owner->refFor(remote->handle());
      // Sending someone else's object on: its owner learns of the new
      // holder first, so the object outlives our own reference. A dead
      // owner leaves a dead reference, which is what it is anyway.
      if (owner->key() != out->receiver && owner->acquire(ref.id, out->receiver) == OK) {
        out->acquired.emplace_back(owner, ref.id);
      }
    } else {
      // A local object, or a remote of another transport, which this
      // endpoint then forwards to.
      status_t rc = exportObject(b, &ref);
      if (rc == OK) rc = addHold(ref.id, out->receiver, 1);
      if (rc == OK) {
        out->held.push_back(ref.id);
      } else {
        out->error = rc;
      }
    }
    out->refs.push_back(ref);
    return out->refs.size() - 1;
  };
}

Parcel::BinderResolver Endpoint::resolver(const std::vector<ObjectRef>& refs) {
  return [this, &refs](uint64_t value, sp<IBinder>* out) -> status_t {
    if (value >= refs.size()) return BAD_VALUE;
    sp<IBinder> b = resolve(refs[value], /*counted=*/true);
    if (!b) return BAD_VALUE;
    *out = b;
    return OK;
  };
}

bool Endpoint::handle(const uint8_t* data, size_t n, uint32_t peerPid, std::string* reply,
                      std::function<void()>* oneway, uint64_t* object) {
  auto in = std::make_shared<Message>();
  if (!decode(data, n, in.get()) || in->env.kind == kReply) return false;
  bool isOneway = in->env.flags & IBinder::FLAG_ONEWAY;
  if (in->env.kind == kAcquire || in->env.kind == kRelease) {
    if (in->refs.size() != 1 || in->refs[0].pid == 0 || in->env.code == 0 || !in->wire.empty()) {
      if (in->env.kind == kRelease) return false;
      *reply = errorReply(in->env, BAD_VALUE);
      return true;
    }
    PeerKey holder{in->refs[0].pid, in->refs[0].suffix};
    if (in->env.kind == kRelease) {
      dropHold(in->env.object, holder, in->env.code);
    } else {
      *reply = errorReply(in->env, addHold(in->env.object, holder, in->env.code));
    }
    return true;
  }
  sp<IBinder> target = localObject(in->env.object);
  if (!target) {
    if (!isOneway) *reply = errorReply(in->env, DEAD_OBJECT);
    return true;
  }
  auto parcel = std::make_shared<Parcel>();
  if (parcel->unflatten(in->wire.data(), in->wire.size(), resolver(in->refs)) != OK) {
    if (isOneway) return false;
    *reply = errorReply(in->env, BAD_VALUE);
    return true;
  }
  if (isOneway) {
    *object = in->env.object;
    *oneway = [target, parcel, in] {
      std::vector<uint8_t> ignored;
      details::dispatchParsed(target, in->env.code, *parcel, in->env.flags,
                              [](const sp<IBinder>&) -> uint64_t { return 0; }, &ignored);
    };
    return true;
  }
  Message out;
  out.env.kind = kReply;
  out.env.seq = in->env.seq;
  out.env.object = in->env.object;
  Outgoing refs;
  refs.receiver = {peerPid, in->env.sender};
  status_t rc = details::dispatchParsed(target, in->env.code, *parcel, in->env.flags,
                                        flattener(&refs), &out.wire);
  if (rc == OK) rc = refs.error;
  out.refs = refs.refs;
  *reply = encode(out);
  if (rc == OK && reply->size() > kMaxMessageSize) rc = FAILED_TRANSACTION;
  if (rc != OK) {
    refs.undo();
    *reply = errorReply(in->env, rc);
  }
  return true;
}

std::string endpointName(uint32_t pid, uint64_t suffix) {
  char name[64];
  snprintf(name, sizeof name, "hidl.%u.%016llx", pid, static_cast<unsigned long long>(suffix));
  return name;
}

status_t start() { return Endpoint::self().start(); }

void stopServing() { Endpoint::self().stopServing(); }

status_t startAsServiceManager(const sp<IBinder>& manager) {
  if (!manager) return BAD_VALUE;
  return Endpoint::self().startAsServiceManager(manager);
}

sp<IBinder> serviceManagerBinder(bool fresh) {
  // One transport while it works, so lookups reuse its connections; a fresh
  // one reaches a manager that was started again.
  static std::mutex lock;
  static sp<RemoteEndpoint>* transport = new sp<RemoteEndpoint>();
  std::lock_guard<std::mutex> l(lock);
  if (fresh || *transport == nullptr) *transport = new RemoteEndpoint(0, 0);
  return new BpHwBinder(*transport, kServiceManagerObject);
}

status_t exportObject(const sp<IBinder>& local, ObjectRef* out) {
  if (!local) return BAD_VALUE;
  return Endpoint::self().exportObject(local, out);
}

sp<IBinder> resolve(const ObjectRef& ref) { return Endpoint::self().resolveOutOfBand(ref); }

bool referenceOf(const sp<IBinder>& binder, ObjectRef* out) {
  return Endpoint::self().referenceOf(binder, out);
}

size_t holdCount(const sp<IBinder>& local) {
  ObjectRef ref;
  if (!local || local->remoteBinder() || !Endpoint::self().referenceOf(local, &ref)) return 0;
  return Endpoint::self().heldCount(ref.id);
}

bool handleMessage(const uint8_t* data, size_t size, std::string* reply) {
  std::function<void()> oneway;
  uint64_t object = 0;
  bool keep = Endpoint::self().handle(data, size, static_cast<uint32_t>(getpid()), reply, &oneway,
                                      &object);
  if (oneway) oneway();
  return keep;
}

}  // namespace endpoint
}  // namespace hardware
}  // namespace android
