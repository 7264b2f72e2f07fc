// Carries binder calls between processes over abstract Unix sockets, one message per packet, and
// counts which process holds which object. Endpoint is this process's side: it accepts
// connections, serves each on a thread, and maps ids to local objects and references to proxies.
// RemoteEndpoint is the way to one other process: it flattens a call, has the objects in it
// registered for the receiver, sends it and, for a two-way call, reads the answer on the same
// connection. Holds are changed by acquire and release messages, and a watched idle connection
// shows when a holder ends, which drops what it held.
#define LOG_TAG "hidl_endpoint"

#include <hidl/SocketEndpoint.h>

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

#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>

#include "platform/hidl/src/dispatch.h"
#include "platform/hidl/src/oneway_queues.h"
#include "platform/peer_check.h"

namespace android {
namespace hardware {
namespace endpoint {

namespace {

// Unset, it allows root, the system user and this process's own user.
constexpr char kAllowedUidsProperty[] = "ro.hidl.allowed_uids";
constexpr char kServiceManagerName[] = "hidl_servicemanager";

constexpr uint32_t kTransaction = 1;
constexpr uint32_t kReply = 2;
// Reference counts: one reference table entry names the holder, the
// envelope's object the object, its code the count.
constexpr uint32_t kAcquire = 3;
constexpr uint32_t kRelease = 4;
// The sizes follow from the fields encode writes: 4 + 4 + 8 + 4 + 4 + 4 + 4 + 8 = 40 for the
// envelope, and 4 + 4 + 8 + 8 = 24 for one reference. A changed field changes them too.
constexpr size_t kEnvelopeSize = 40;
constexpr size_t kRefSize = 24;
// Oneway calls a connection may have queued before its reader stops reading,
// which leaves the rest of a flood in the socket.
constexpr size_t kOnewayBound = 256;

// In a reply, status carries the outcome; in acquire and release messages, code carries the count
// of holds. The count field is filled by decode only, as encode writes the size of the reference
// table itself. sender gives just the suffix: the process id that goes with it is taken from the
// socket's credentials.
struct Envelope {
  uint32_t kind = 0;
  uint32_t seq = 0;
  uint64_t object = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  int32_t status = 0;
  uint32_t count = 0;
  uint64_t sender = 0;  // the sender's endpoint suffix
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

// Never returns 0, which stands for the manager's suffix. A short or failed read sets the value
// back to 0 and so leads to another try.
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
  put(&out, m.env.sender);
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
  m->env.sender = get<uint64_t>(p + 32);
  if (m->env.kind < kTransaction || m->env.kind > kRelease) return false;
  // Dividing the room left avoids a product that could overflow. With n = 100 there are 60 bytes
  // after the envelope, so at most 2 entries fit, and the 12 bytes after those two belong to the
  // wire.
  if (m->env.count > (n - kEnvelopeSize) / kRefSize) return false;
  const uint8_t* r = p + kEnvelopeSize;
  for (uint32_t i = 0; i < m->env.count; ++i, r += kRefSize) {
    if (get<uint32_t>(r + 4) != 0) return false;
    m->refs.push_back({get<uint32_t>(r), get<uint64_t>(r + 8), get<uint64_t>(r + 16)});
  }
  m->wire.assign(r, p + n);
  return true;
}

// A process's endpoint: its process id and suffix (0 for the manager's).
using PeerKey = std::pair<uint32_t, uint64_t>;

class RemoteEndpoint;

// What an outgoing message took on for the references it carries, so a
// message that is not sent can give it back.
struct Outgoing {
  PeerKey receiver;
  std::vector<ObjectRef> refs;
  std::vector<uint64_t> held;                                        // our objects
  std::vector<std::pair<sp<RemoteEndpoint>, uint64_t>> acquired;     // others' objects
  // The flattener returns an index and has no way to report a failure, so it leaves it here; the
  // sender looks at it after flattening.
  status_t error = OK;
  void undo();
};

// This process's endpoint and the remote endpoints it knows.
class Endpoint {
 public:
  static Endpoint& self() {
    static Endpoint* e = new Endpoint();  // binder threads may serve at exit
    return *e;
  }

  status_t start();
  status_t startAsServiceManager(const sp<IBinder>& manager);
  PeerKey selfKey();
  status_t exportObject(const sp<IBinder>& local, ObjectRef* out);
  sp<IBinder> resolve(const ObjectRef& ref, bool counted);
  sp<IBinder> resolveOutOfBand(const ObjectRef& ref);
  bool isOurs(const ObjectRef& ref) const;
  sp<IBinder> localObject(uint64_t id);
  sp<RemoteEndpoint> peer(const PeerKey& key);
  bool referenceOf(const sp<IBinder>& binder, ObjectRef* out);

  status_t addHold(uint64_t id, const PeerKey& holder, uint64_t count);
  void dropHold(uint64_t id, const PeerKey& holder, uint64_t count);
  void holderDied(const PeerKey& holder);
  void proxyGone(const PeerKey& owner, uint64_t id, const BpHwBinder* proxy);
  size_t heldCount(uint64_t id);

  Parcel::BinderFlattener flattener(Outgoing* out);
  Parcel::BinderResolver resolver(const std::vector<ObjectRef>& refs);

  // Handles one message from the process peerPid; *reply is empty when none
  // is due. False: the connection is to be closed.
  bool handle(const uint8_t* data, size_t n, uint32_t peerPid, std::string* reply,
              std::function<void()>* oneway, uint64_t* object);

  void serveConnection(int fd, uint32_t peerPid);

 private:
  // An exported object. Exporting alone keeps just the weak reference; strong is set with the
  // first hold and dropped with the last, so the object lives at least as long as another process
  // holds it.
  struct Local {
    wp<IBinder> weak;
    sp<IBinder> strong;  // held while any other process holds it
    std::map<PeerKey, uint64_t> holds;
    // Set for the manager's own object, which stays even when it has no holds.
    bool pinned = false;
  };
  struct Remote {
    wp<IBinder> weak;
    // Compared only, never followed: it tells whether a proxy that reports its end is still the
    // one this entry stands for.
    const BpHwBinder* proxy = nullptr;
    uint64_t receipts = 0;  // references received, each counted by the owner
  };

  status_t listenOn(const std::string& name, uint64_t suffix);
  void listen(int fd);
  uint64_t exportLocked(const sp<IBinder>& local);
  static void forget(const void* id, void* object, void* cookie);
  void watchHolder(const PeerKey& holder);

  mutable std::mutex mLock;
  bool mStarted = false;                                 // guarded by mLock
  uint64_t mSuffix = 0;                                  // guarded by mLock
  std::map<uint64_t, Local> mLocals;                     // guarded by mLock
  // The reverse of mLocals, by address. Both entries are removed as the object is destroyed, so a
  // new object at the same address gets a new id.
  std::map<const IBinder*, uint64_t> mIdOf;              // guarded by mLock
  std::map<std::tuple<uint32_t, uint64_t, uint64_t>, Remote> mRemotes;  // guarded by mLock
  std::map<PeerKey, sp<RemoteEndpoint>> mPeers;          // guarded by mLock
  std::shared_ptr<details::OnewayQueues> mOneway = std::make_shared<details::OnewayQueues>();

  friend class RemoteEndpoint;
};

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
  // Never reset: an endpoint that has ended stays ended, which is why a restarted manager needs a
  // fresh transport.
  bool mDead = false;                 // guarded by mLock
  // Process id found by the last successful connectChecked, 0 before that. For the manager, whose
  // mPid is 0, it is the only source of the id under which holds are registered.
  uint32_t mVerifiedPid = 0;          // guarded by mLock
  // Connections with no answer outstanding. Each two-way call takes one for itself, so the replies
  // of parallel calls cannot mix.
  std::vector<int> mIdle;             // guarded by mLock
  int mOnewayFd = -1;                 // guarded by mLock
  std::mutex mOnewaySend;             // one oneway sender at a time, in order
  bool mWatching = false;             // guarded by mLock
  std::vector<Link> mLinks;           // guarded by mLock
  uint32_t mSeq = 0;                  // guarded by mLock
};

void Outgoing::undo() {
  for (uint64_t id : held) Endpoint::self().dropHold(id, receiver, 1);
  for (auto& [peer, id] : acquired) peer->release(id, receiver, 1);
  held.clear();
  acquired.clear();
}

// --- this process's endpoint ---

status_t Endpoint::listenOn(const std::string& name, uint64_t suffix) {
  // Called with mLock held. A taken name is reported as ALREADY_EXISTS, which for the manager's
  // name means that another process already listens on it. mSuffix and mStarted change only after
  // the name is bound, so a failed start can be tried again.
  int fd = socket_local_server(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  if (fd < 0) {
    status_t rc = errno == EADDRINUSE ? ALREADY_EXISTS : UNKNOWN_ERROR;
    ALOGE("cannot listen on %s: %s", name.c_str(), strerror(errno));
    return rc;
  }
  mSuffix = suffix;
  mStarted = true;
  std::thread([this, fd] { listen(fd); }).detach();
  return OK;
}

// Can be called again at will; only the first success binds a name. The random suffix sets this
// process apart from a later one that happens to get the same process id, so an old reference does
// not reach the wrong process.
status_t Endpoint::start() {
  std::lock_guard<std::mutex> l(mLock);
  if (mStarted) return OK;
  uint64_t suffix = random64();
  return listenOn(endpointName(static_cast<uint32_t>(getpid()), suffix), suffix);
}

// Has to run before anything calls start in this process: an ordinary endpoint has a random
// suffix, while clients look for the manager under suffix 0. The object is entered, pinned, before
// the socket exists, so the first request finds it; a failed listen takes the entry out again.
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

// A message up to the cap is one datagram, which the default send buffer
// (about 208 KiB) would refuse as too long; the kernel doubles the size asked.
static void sizeSendBuffer(int fd) {
  int size = static_cast<int>(kMaxMessageSize);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

PeerKey Endpoint::selfKey() {
  std::lock_guard<std::mutex> l(mLock);
  return {static_cast<uint32_t>(getpid()), mSuffix};
}

void Endpoint::listen(int fd) {
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      ALOGE("endpoint accept failed: %s", strerror(errno));
      return;
    }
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
    // One thread per connection, so a two-way call that takes long, or that calls back into this
    // process, blocks no other connection. The process id comes from the kernel's credentials, not
    // from the messages.
    std::thread([this, c, pid] { serveConnection(c, pid); }).detach();
  }
}

// Shared with the queued oneway calls, which may still run after the connection's thread has
// returned.
struct ConnectionState {
  std::mutex lock;
  std::condition_variable drained;
  size_t queued = 0;  // guarded by lock
};

void Endpoint::serveConnection(int fd, uint32_t peerPid) {
  auto state = std::make_shared<ConnectionState>();
  // One byte more than allowed: recv cuts a longer packet to the buffer, so an oversized one shows
  // up as kMaxMessageSize + 1 bytes and is refused by decode.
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
        // Counted before the push, as the call may run and count itself off at once.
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
  close(fd);
}

// Called as an exported object is destroyed: its id goes with it.
void Endpoint::forget(const void*, void* object, void* cookie) {
  Endpoint& e = self();
  uint64_t id = reinterpret_cast<uintptr_t>(cookie);
  // Taking mLock here sets a rule for the rest of the class: the last strong reference to an
  // exported object must not be dropped while mLock is held, or this thread would wait for itself.
  std::lock_guard<std::mutex> l(e.mLock);
  auto it = e.mIdOf.find(static_cast<const IBinder*>(object));
  if (it != e.mIdOf.end() && it->second == id) e.mIdOf.erase(it);
  e.mLocals.erase(id);
}

// Called with mLock held. An object that was exported before keeps its id, so its receivers see
// one identity. A new id is drawn until it is neither the manager's nor in use.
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
  // Before the lock, because start takes mLock itself; the reference needs the suffix that start
  // sets.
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

// One transport per process and suffix, so its connections and its watch are shared. Entries stay
// in the map, so a dead endpoint stays known as dead.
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
  // An object received three times has 3 receipts on a single proxy; when that goes, proxyGone
  // sends one release with the count 3.
  if (counted) ++entry.receipts;
  return remote;
}

sp<IBinder> Endpoint::resolveOutOfBand(const ObjectRef& ref) {
  if (isOurs(ref)) return localObject(ref.id);
  if (start() != OK) return nullptr;
  // A reference that did not come in a message: register as its holder
  // before using it, as a sender would have done for us.
  bool counted = peer({ref.pid, ref.suffix})->acquire(ref.id, selfKey()) == OK;
  // If the owner did not accept the hold, the proxy is made all the same but without a receipt, so
  // its end releases nothing that was never counted.
  return resolve(ref, counted);
}

// Names a binder without changing any count. A proxy of this transport gives its owner's
// reference; a local object is found only if it was exported before, and is not exported here.
// Null gives false.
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

void Endpoint::proxyGone(const PeerKey& owner, uint64_t id, const BpHwBinder* proxy) {
  uint64_t receipts = 0;
  {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mRemotes.find(std::make_tuple(owner.first, owner.second, id));
    if (it == mRemotes.end() || it->second.proxy != proxy) return;
    receipts = it->second.receipts;
    mRemotes.erase(it);
  }
  if (receipts == 0) return;
  sp<RemoteEndpoint> remote = peer(owner);
  PeerKey me = selfKey();
  // Not on this thread: the last reference may go while its holder holds
  // locks of its own, and the send may wait for the owner.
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
    // Looks through the objects before the hold is added: only a holder that held nothing until
    // now needs a new watch.
    firstOfHolder = true;
    for (const auto& [other, e] : mLocals) {
      if (e.holds.count(holder)) firstOfHolder = false;
    }
    entry.holds[holder] += count;
  }
  // After the lock is released, because watching opens a connection and may lead to holderDied,
  // which takes mLock.
  if (firstOfHolder) watchHolder(holder);
  return OK;
}

// A holder that cannot be reached would never be seen to end, so it is treated as dead right away
// and the hold just added is removed.
void Endpoint::watchHolder(const PeerKey& holder) {
  if (!peer(holder)->watch()) holderDied(holder);
}

void Endpoint::dropHold(uint64_t id, const PeerKey& holder, uint64_t count) {
  // Receives the last strong reference under the lock and drops it after the lock is gone, since
  // destroying the object runs forget, which takes mLock.
  sp<IBinder> last;
  {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mLocals.find(id);
    if (it == mLocals.end()) return;
    Local& entry = it->second;
    auto h = entry.holds.find(holder);
    if (h == entry.holds.end()) return;
    // Never goes below zero: releasing 5 from a count of 2 leaves 0, where plain subtraction would
    // wrap round to a huge number.
    h->second -= std::min(h->second, count);
    if (h->second == 0) entry.holds.erase(h);
    if (entry.holds.empty() && !entry.pinned) last = std::move(entry.strong);
  }
  // The object may go here, outside the lock.
}

void Endpoint::holderDied(const PeerKey& holder) {
  // Collects the references that have become unused, so the objects go only after the loop and the
  // lock: forget would lock again and erase from the map being walked.
  std::vector<sp<IBinder>> last;
  {
    std::lock_guard<std::mutex> l(mLock);
    for (auto& [id, entry] : mLocals) {
      if (!entry.holds.erase(holder)) continue;
      if (entry.holds.empty() && !entry.pinned) last.push_back(std::move(entry.strong));
    }
  }
}

// The sum of the counts, not the number of holders: one process with 2 and another with 1 give 3.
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
    // Three cases: the receiver's own object needs no count, as it becomes a local object there;
    // another process's object is acquired from its owner for the receiver; anything else is
    // exported from here.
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
      // The hold is taken before the message leaves, so the object cannot vanish while it is on
      // its way.
      if (rc == OK) rc = addHold(ref.id, out->receiver, 1);
      if (rc == OK) {
        out->held.push_back(ref.id);
      } else {
        out->error = rc;
      }
    }
    // Each occurrence has its own entry: an object written twice in a parcel gets indexes 0 and 1,
    // and the receiver books a receipt for each.
    out->refs.push_back(ref);
    return out->refs.size() - 1;
  };
}

// Keeps refs by reference, so the function must be used while that vector exists. Each lookup
// counts a receipt, matching the hold the sender registered.
Parcel::BinderResolver Endpoint::resolver(const std::vector<ObjectRef>& refs) {
  return [this, &refs](uint64_t value, sp<IBinder>* out) -> status_t {
    if (value >= refs.size()) return BAD_VALUE;
    sp<IBinder> b = resolve(refs[value], /*counted=*/true);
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

bool Endpoint::handle(const uint8_t* data, size_t n, uint32_t peerPid, std::string* reply,
                      std::function<void()>* oneway, uint64_t* object) {
  auto in = std::make_shared<Message>();
  // Replies are read by the calling side, in roundTrip; one that arrives here is treated like a
  // malformed message.
  if (!decode(data, n, in.get()) || in->env.kind == kReply) return false;
  bool isOneway = in->env.flags & IBinder::FLAG_ONEWAY;
  if (in->env.kind == kAcquire || in->env.kind == kRelease) {
    // Exactly one entry names the holder, and code has to be a count above 0. A bad acquire is
    // answered with an error because its sender waits, while a bad release has no reply and closes
    // the connection.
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
      // The result is thrown away, so the flattener passed here registers no holds: nobody would
      // ever release them. The captured pointers keep the target, the parcel and the message alive
      // until the call runs.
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
  // Objects in the reply are held in the name of the caller, made of the process id from its
  // socket and the suffix it sent.
  refs.receiver = {peerPid, in->env.sender};
  status_t rc = details::dispatchParsed(target, in->env.code, *parcel, in->env.flags,
                                        flattener(&refs), &out.wire);
  if (rc == OK) rc = refs.error;
  out.refs = refs.refs;
  *reply = encode(out);
  // A reply over the cap is not sent: the holds taken for it are given back, and the caller gets a
  // small error reply instead of waiting for nothing.
  if (rc == OK && reply->size() > kMaxMessageSize) rc = FAILED_TRANSACTION;
  if (rc != OK) {
    refs.undo();
    *reply = errorReply(in->env, rc);
  }
  return true;
}

// --- another process's endpoint ---

int RemoteEndpoint::connectChecked() {
  std::string name = mSuffix == 0 ? kServiceManagerName : endpointName(mPid, mSuffix);
  int fd = socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  if (fd < 0) return -1;
  sizeSendBuffer(fd);
  ucred cred{};
  platform::PeerCheck check = platform::check_peer(fd, kAllowedUidsProperty, &cred);
  uint32_t pid = static_cast<uint32_t>(cred.pid);
  // An mPid of 0 accepts whichever process id serves the manager's name; for other endpoints the
  // process found must be the one the reference names.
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

// The caller owns the descriptor it gets and has to pass it to roundTrip or put it back into
// mIdle. Connecting happens without mLock, which connectChecked takes itself.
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
  // Kept per thread, so not every call allocates a full-size buffer. decode copies out of it, so a
  // later call on the same thread may overwrite it.
  static thread_local std::vector<uint8_t> buf(kMaxMessageSize + 1);
  ssize_t n;
  do n = recv(fd, buf.data(), buf.size(), 0); while (n < 0 && errno == EINTR);
  // After an answer that does not fit, it is unknown what comes next on this connection, so it is
  // closed and not reused.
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
  // Held from the choice of the connection to the end of the send, so oneway messages leave in
  // order over one socket. It is taken before mLock, never inside it.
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
    // The receiver's process id is needed for the holds but not known yet: -2 asks for a
    // connection, while -1 means that the known id is enough.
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
  // Registers the receiver's holds as it meets the objects. From here on, a message that does not
  // get sent must end in undo.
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

// Waits for the owner's answer, so the hold exists before the reference is passed on. The table
// entry names the holder, and its id field stays 0 because the object is in the envelope.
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
  // mLock was free while connecting, so another thread may have started the watch; its connection
  // is enough and this one is closed.
  if (mWatching) {
    close(fd);
    return !mDead;
  }
  mWatching = true;
  sp<RemoteEndpoint> self = this;
  // The endpoint's end shows as the end of this idle connection.
  std::thread([self, fd] {
    // No message is sent on this connection, so recv blocks until the other end closes. The thread
    // holds self, so the object outlives the wait.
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
  // The endpoint may have ended between watch and this lock. died has then already taken mLinks,
  // and a link added now would never be called.
  if (mDead) return DEAD_OBJECT;
  mLinks.push_back({handle, recipient, cookie, who});
  return OK;
}

void RemoteEndpoint::died() {
  // Moved out under the lock and called without it, so a recipient may use this endpoint again. As
  // mDead is set in the same step, no link is added after the swap.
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
    // All three must match, and only the first such link is removed, so a recipient linked twice
    // needs two calls. The recipient is compared by address, without promoting it.
    if (it->handle == handle && it->recipient == recipient.unsafe_get() && it->cookie == cookie) {
      if (outRecipient) *outRecipient = it->recipient;
      mLinks.erase(it);
      return OK;
    }
  }
  return NAME_NOT_FOUND;
}

}  // namespace

// Process 1234 with suffix 255 gives hidl.1234.00000000000000ff. The longest name has 5 + 10 + 1 +
// 16 = 32 characters, so it fits the buffer.
std::string endpointName(uint32_t pid, uint64_t suffix) {
  char name[64];
  snprintf(name, sizeof name, "hidl.%u.%016llx", pid, static_cast<unsigned long long>(suffix));
  return name;
}

status_t start() { return Endpoint::self().start(); }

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
  // This proxy is not entered in mRemotes, so its end releases nothing; the manager's object is
  // pinned and needs no hold.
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

// Gives 0 for null, for a proxy and for an object that was never exported.
size_t holdCount(const sp<IBinder>& local) {
  ObjectRef ref;
  if (!local || local->remoteBinder() || !Endpoint::self().referenceOf(local, &ref)) return 0;
  return Endpoint::self().heldCount(ref.id);
}

// Treats the message as one from this process itself and runs a oneway call before returning
// instead of queueing it, so its effects are visible to the caller at once.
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
