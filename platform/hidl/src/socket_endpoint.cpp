#define LOG_TAG "hidl_endpoint"

#include "hidl/SocketEndpoint.h"

#include <cutils/sockets.h>
#include <log/log.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "hwbinder/BpHwBinder.h"
#include "hwbinder/Parcel.h"
#include "hwbinder/ProcessState.h"
#include "platform/peer_check.h"

namespace android {
namespace hardware {
namespace endpoint {

namespace {

// Unset, it allows root, the system user and this process's own user.
constexpr char kAllowedUidsProperty[] = "ro.hidl.allowed_uids";

constexpr uint32_t kTransaction = 1;
constexpr uint32_t kReply = 2;
constexpr size_t kEnvelopeSize = 32;
constexpr size_t kRefSize = 24;
// Oneway calls a connection may have queued before its reader stops reading,
// which leaves the rest of a flood in the socket.
constexpr size_t kOnewayBound = 256;

struct Envelope {
  uint32_t kind = 0;
  uint32_t seq = 0;
  uint64_t object = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  int32_t status = 0;
  uint32_t count = 0;
};

template <typename T>
void put(std::string* out, T v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <typename T>
T get(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint64_t random64() {
  uint64_t v = 0;
  while (v == 0) {
    if (getrandom(&v, sizeof v, 0) != sizeof v) v = 0;
  }
  return v;
}

// One message in or out: envelope, reference table and wire bytes.
struct Message {
  Envelope env;
  std::vector<ObjectRef> refs;
  std::vector<uint8_t> wire;
};

std::string encode(const Message& m) {
  std::string out;
  put(&out, m.env.kind);
  put(&out, m.env.seq);
  put(&out, m.env.object);
  put(&out, m.env.code);
  put(&out, m.env.flags);
  put(&out, m.env.status);
  put(&out, static_cast<uint32_t>(m.refs.size()));
  for (const ObjectRef& r : m.refs) {
    put(&out, r.pid);
    put(&out, uint32_t{0});
    put(&out, r.suffix);
    put(&out, r.id);
  }
  out.append(reinterpret_cast<const char*>(m.wire.data()), m.wire.size());
  return out;
}

bool decode(const uint8_t* p, size_t n, Message* m) {
  if (n < kEnvelopeSize || n > kMaxMessageSize) return false;
  m->env.kind = get<uint32_t>(p);
  m->env.seq = get<uint32_t>(p + 4);
  m->env.object = get<uint64_t>(p + 8);
  m->env.code = get<uint32_t>(p + 16);
  m->env.flags = get<uint32_t>(p + 20);
  m->env.status = get<int32_t>(p + 24);
  m->env.count = get<uint32_t>(p + 28);
  if (m->env.kind != kTransaction && m->env.kind != kReply) return false;
  if (m->env.count > (n - kEnvelopeSize) / kRefSize) return false;
  const uint8_t* r = p + kEnvelopeSize;
  for (uint32_t i = 0; i < m->env.count; ++i, r += kRefSize) {
    if (get<uint32_t>(r + 4) != 0) return false;
    m->refs.push_back({get<uint32_t>(r), get<uint64_t>(r + 8), get<uint64_t>(r + 16)});
  }
  m->wire.assign(r, p + n);
  return true;
}

class RemoteEndpoint;

// This process's endpoint and the remote endpoints it knows.
class Endpoint {
 public:
  static Endpoint& self() {
    static Endpoint* e = new Endpoint();  // binder threads may serve at exit
    return *e;
  }

  status_t start();
  status_t exportObject(const sp<IBinder>& local, ObjectRef* out);
  sp<IBinder> resolve(const ObjectRef& ref);
  bool isOurs(const ObjectRef& ref) const;
  sp<IBinder> localObject(uint64_t id);

  Parcel::BinderFlattener flattener(std::vector<ObjectRef>* refs, status_t* error);
  Parcel::BinderResolver resolver(const std::vector<ObjectRef>& refs);

  // Handles one transaction; *reply is empty when none is due. False: the
  // connection is to be closed.
  bool handle(const uint8_t* data, size_t n, std::string* reply, std::function<void()>* oneway,
              uint64_t* object);

  void serveConnection(int fd);

 private:
  void listen(int fd);
  void queueOneway(uint64_t object, std::function<void()> call);
  void drainOneway(uint64_t object);

  mutable std::mutex mLock;
  bool mStarted = false;                                 // guarded by mLock
  uint64_t mSuffix = 0;                                  // guarded by mLock
  std::map<uint64_t, sp<IBinder>> mLocals;               // guarded by mLock
  std::map<const IBinder*, uint64_t> mIdOf;              // guarded by mLock
  std::map<std::tuple<uint32_t, uint64_t, uint64_t>, wp<IBinder>> mRemotes;  // guarded by mLock
  std::map<std::pair<uint32_t, uint64_t>, sp<RemoteEndpoint>> mPeers;  // guarded by mLock
  struct OnewayQueue {
    std::deque<std::function<void()>> calls;
    bool running = false;
  };
  std::map<uint64_t, OnewayQueue> mOneway;               // guarded by mLock

  friend class RemoteEndpoint;
};

// The binder transport to one other process's endpoint.
class RemoteEndpoint : public BinderTransport {
 public:
  RemoteEndpoint(uint32_t pid, uint64_t suffix) : mPid(pid), mSuffix(suffix) {}

  ObjectRef refFor(uint64_t id) const { return {mPid, mSuffix, id}; }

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

  int connectChecked();
  void died();

  const uint32_t mPid;
  const uint64_t mSuffix;
  std::mutex mLock;
  bool mDead = false;                 // guarded by mLock
  std::vector<int> mIdle;             // guarded by mLock
  int mOnewayFd = -1;                 // guarded by mLock
  std::mutex mOnewaySend;             // one oneway sender at a time, in order
  bool mWatching = false;             // guarded by mLock
  std::vector<Link> mLinks;           // guarded by mLock
  uint32_t mSeq = 0;                  // guarded by mLock
};

// --- this process's endpoint ---

status_t Endpoint::start() {
  std::lock_guard<std::mutex> l(mLock);
  if (mStarted) return OK;
  uint64_t suffix = random64();
  std::string name = endpointName(static_cast<uint32_t>(getpid()), suffix);
  int fd = socket_local_server(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  if (fd < 0) {
    ALOGE("cannot listen on %s: %s", name.c_str(), strerror(errno));
    return UNKNOWN_ERROR;
  }
  mSuffix = suffix;
  mStarted = true;
  std::thread([this, fd] { listen(fd); }).detach();
  return OK;
}

void Endpoint::listen(int fd) {
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      ALOGE("endpoint accept failed: %s", strerror(errno));
      return;
    }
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
    std::thread([this, c] { serveConnection(c); }).detach();
  }
}

struct ConnectionState {
  std::mutex lock;
  std::condition_variable drained;
  size_t queued = 0;  // guarded by lock
};

void Endpoint::serveConnection(int fd) {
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
    if (!handle(buf.data(), static_cast<size_t>(n), &reply, &oneway, &object)) {
      ALOGE("closing a connection after a malformed message of %zd bytes", n);
      break;
    }
    if (oneway) {
      {
        std::lock_guard<std::mutex> l(state->lock);
        ++state->queued;
      }
      queueOneway(object, [state, call = std::move(oneway)] {
        call();
        std::lock_guard<std::mutex> l(state->lock);
        --state->queued;
        state->drained.notify_all();
      });
    }
    if (!reply.empty() && send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
  }
  close(fd);
}

void Endpoint::queueOneway(uint64_t object, std::function<void()> call) {
  std::lock_guard<std::mutex> l(mLock);
  OnewayQueue& q = mOneway[object];
  q.calls.push_back(std::move(call));
  if (q.running) return;
  q.running = true;
  ProcessState::self()->post([this, object] { drainOneway(object); });
}

void Endpoint::drainOneway(uint64_t object) {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> l(mLock);
      OnewayQueue& q = mOneway[object];
      if (q.calls.empty()) {
        q.running = false;
        return;
      }
      call = std::move(q.calls.front());
      q.calls.pop_front();
    }
    call();
  }
}

status_t Endpoint::exportObject(const sp<IBinder>& local, ObjectRef* out) {
  status_t rc = start();
  if (rc != OK) return rc;
  std::lock_guard<std::mutex> l(mLock);
  uint64_t id;
  auto it = mIdOf.find(local.get());
  if (it != mIdOf.end()) {
    id = it->second;
  } else {
    do id = random64(); while (mLocals.count(id));
    mLocals[id] = local;
    mIdOf[local.get()] = id;
  }
  *out = {static_cast<uint32_t>(getpid()), mSuffix, id};
  return OK;
}

bool Endpoint::isOurs(const ObjectRef& ref) const {
  std::lock_guard<std::mutex> l(mLock);
  return mStarted && ref.pid == static_cast<uint32_t>(getpid()) && ref.suffix == mSuffix;
}

sp<IBinder> Endpoint::localObject(uint64_t id) {
  std::lock_guard<std::mutex> l(mLock);
  auto it = mLocals.find(id);
  return it == mLocals.end() ? nullptr : it->second;
}

sp<IBinder> Endpoint::resolve(const ObjectRef& ref) {
  if (isOurs(ref)) return localObject(ref.id);
  std::lock_guard<std::mutex> l(mLock);
  auto key = std::make_tuple(ref.pid, ref.suffix, ref.id);
  sp<IBinder> remote = mRemotes[key].promote();
  if (remote) return remote;
  sp<RemoteEndpoint>& peer = mPeers[{ref.pid, ref.suffix}];
  if (!peer) peer = new RemoteEndpoint(ref.pid, ref.suffix);
  remote = new BpHwBinder(peer, ref.id);
  mRemotes[key] = remote;
  return remote;
}

Parcel::BinderFlattener Endpoint::flattener(std::vector<ObjectRef>* refs, status_t* error) {
  return [this, refs, error](const sp<IBinder>& b) -> uint64_t {
    ObjectRef ref;
    BpHwBinder* remote = b->remoteBinder();
    auto* peer = remote ? dynamic_cast<RemoteEndpoint*>(remote->transport()) : nullptr;
    if (peer) {
      ref = peer->refFor(remote->handle());
    } else {
      // A local object, or a remote of another transport, which this
      // endpoint then forwards to.
      status_t rc = exportObject(b, &ref);
      if (rc != OK) *error = rc;
    }
    refs->push_back(ref);
    return refs->size() - 1;
  };
}

Parcel::BinderResolver Endpoint::resolver(const std::vector<ObjectRef>& refs) {
  return [this, &refs](uint64_t value, sp<IBinder>* out) -> status_t {
    if (value >= refs.size()) return BAD_VALUE;
    sp<IBinder> b = resolve(refs[value]);
    if (!b) return BAD_VALUE;
    *out = b;
    return OK;
  };
}

std::string errorReply(const Envelope& in, status_t status) {
  Message m;
  m.env.kind = kReply;
  m.env.seq = in.seq;
  m.env.object = in.object;
  m.env.status = status;
  return encode(m);
}

bool Endpoint::handle(const uint8_t* data, size_t n, std::string* reply,
                      std::function<void()>* oneway, uint64_t* object) {
  auto in = std::make_shared<Message>();
  if (!decode(data, n, in.get()) || in->env.kind != kTransaction) return false;
  bool isOneway = in->env.flags & IBinder::FLAG_ONEWAY;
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
      Parcel ignored;
      target->transact(in->env.code, *parcel, &ignored, in->env.flags, [](Parcel&) {});
    };
    return true;
  }
  Message out;
  out.env.kind = kReply;
  out.env.seq = in->env.seq;
  out.env.object = in->env.object;
  status_t flattenRc = OK;
  status_t exportRc = OK;
  bool handed = false;
  Parcel local;
  status_t rc = target->transact(in->env.code, *parcel, &local, in->env.flags, [&](Parcel& r) {
    if (handed) return;  // a reply is handed on at most once
    handed = true;
    flattenRc = r.flatten(&out.wire, flattener(&out.refs, &exportRc));
  });
  if (!handed && rc == OK) flattenRc = local.flatten(&out.wire, flattener(&out.refs, &exportRc));
  if (!handed && rc != OK) flattenRc = rc;
  if (flattenRc == OK) flattenRc = exportRc;
  out.env.status = flattenRc;
  if (flattenRc != OK) out.wire.clear(), out.refs.clear();
  *reply = encode(out);
  if (reply->size() > kMaxMessageSize) *reply = errorReply(in->env, FAILED_TRANSACTION);
  return true;
}

// --- another process's endpoint ---

int RemoteEndpoint::connectChecked() {
  std::string name = endpointName(mPid, mSuffix);
  int fd = socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  if (fd < 0) return -1;
  ucred cred{};
  platform::PeerCheck check = platform::check_peer(fd, kAllowedUidsProperty, &cred);
  if (check != platform::PeerCheck::kAllowed || static_cast<uint32_t>(cred.pid) != mPid) {
    ALOGE("endpoint %s is not trusted (pid %d, uid %u)", name.c_str(), static_cast<int>(cred.pid),
          static_cast<unsigned>(cred.uid));
    close(fd);
    return -1;
  }
  return fd;
}

status_t RemoteEndpoint::transact(uint64_t handle, uint32_t code, const Parcel& data,
                                  Parcel* reply, uint32_t flags) {
  Message m;
  m.env.kind = kTransaction;
  m.env.object = handle;
  m.env.code = code;
  m.env.flags = flags;
  status_t error = OK;
  status_t rc = data.flatten(&m.wire, Endpoint::self().flattener(&m.refs, &error));
  if (rc != OK) return rc;
  if (error != OK) return error;
  bool oneway = flags & IBinder::FLAG_ONEWAY;
  int fd = -1;
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mDead) return DEAD_OBJECT;
    m.env.seq = ++mSeq;
    if (!oneway && !mIdle.empty()) {
      fd = mIdle.back();
      mIdle.pop_back();
    }
  }
  std::string bytes = encode(m);
  if (bytes.size() > kMaxMessageSize) return FAILED_TRANSACTION;
  if (oneway) {
    std::lock_guard<std::mutex> s(mOnewaySend);
    {
      std::lock_guard<std::mutex> l(mLock);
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
  if (fd < 0) fd = connectChecked();
  if (fd < 0) return DEAD_OBJECT;
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return DEAD_OBJECT;
  }
  std::vector<uint8_t> buf(kMaxMessageSize + 1);
  ssize_t n;
  do n = recv(fd, buf.data(), buf.size(), 0); while (n < 0 && errno == EINTR);
  Message in;
  if (n <= 0 || !decode(buf.data(), static_cast<size_t>(n), &in) || in.env.kind != kReply ||
      in.env.seq != m.env.seq) {
    close(fd);
    return n <= 0 ? DEAD_OBJECT : BAD_VALUE;
  }
  {
    std::lock_guard<std::mutex> l(mLock);
    mIdle.push_back(fd);
  }
  if (in.env.status != OK) return in.env.status;
  return reply->unflatten(in.wire.data(), in.wire.size(), Endpoint::self().resolver(in.refs));
}

status_t RemoteEndpoint::linkToDeath(uint64_t handle, const sp<IBinder::DeathRecipient>& recipient,
                                     void* cookie, const wp<IBinder>& who) {
  std::unique_lock<std::mutex> l(mLock);
  if (mDead) return DEAD_OBJECT;
  if (!mWatching) {
    l.unlock();
    int fd = connectChecked();
    if (fd < 0) return DEAD_OBJECT;
    l.lock();
    if (mWatching) {
      close(fd);
    } else {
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
    }
  }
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

}  // namespace
}  // namespace endpoint
}  // namespace hardware
}  // namespace android

namespace android {
namespace hardware {
namespace endpoint {

std::string endpointName(uint32_t pid, uint64_t suffix) {
  char name[64];
  snprintf(name, sizeof name, "hidl.%u.%016llx", pid, static_cast<unsigned long long>(suffix));
  return name;
}

status_t start() { return Endpoint::self().start(); }

status_t exportObject(const sp<IBinder>& local, ObjectRef* out) {
  if (!local) return BAD_VALUE;
  return Endpoint::self().exportObject(local, out);
}

sp<IBinder> resolve(const ObjectRef& ref) { return Endpoint::self().resolve(ref); }

bool handleMessage(const uint8_t* data, size_t size, std::string* reply) {
  std::function<void()> oneway;
  uint64_t object = 0;
  bool keep = Endpoint::self().handle(data, size, reply, &oneway, &object);
  if (oneway) oneway();
  return keep;
}

}  // namespace endpoint
}  // namespace hardware
}  // namespace android
