// This process's endpoint of the socket transport: the socket it serves
// on, the objects it exports with their holders in other processes, the
// proxies it holds of other processes' objects, and the handling of each
// message a connection receives. The endpoints of other processes, which
// carry what this process sends, are in remote_endpoint.h.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <hidl/SocketEndpoint.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>

#include "platform/hidl/src/endpoint_envelope.h"
#include "platform/hidl/src/oneway_queues.h"

namespace android {
namespace hardware {
namespace endpoint {

// Unset, it allows root, the system user and this process's own user.
inline constexpr char kAllowedUidsProperty[] = "ro.hidl.allowed_uids";

// A message up to the cap is one datagram, which the default send buffer
// (about 208 KiB) would refuse as too long; the kernel doubles the size asked.
void sizeSendBuffer(int fd);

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
  // The remote endpoint of a peer that has ended leaves the table, so a
  // process that outlives many peers keeps nothing of them.
  void peerEnded(const PeerKey& key, const RemoteEndpoint* which);
  void proxyGone(RemoteEndpoint* owner, uint64_t id, const BpHwBinder* proxy);
  size_t heldCount(uint64_t id);

  Parcel::BinderFlattener flattener(Outgoing* out);
  Parcel::BinderResolver resolver(const std::vector<ObjectRef>& refs);

  // Handles one message from the process peerPid; *reply is empty when none
  // is due. False: the connection is to be closed.
  bool handle(const uint8_t* data, size_t n, uint32_t peerPid, std::string* reply,
              std::function<void()>* oneway, uint64_t* object);

  void serveConnection(int fd, uint32_t peerPid);
  void stopServing();

 private:
  struct Local {
    wp<IBinder> weak;
    sp<IBinder> strong;  // held while any other process holds it
    std::map<PeerKey, uint64_t> holds;
    bool pinned = false;
  };
  struct Remote {
    wp<IBinder> weak;
    const BpHwBinder* proxy = nullptr;
    uint64_t receipts = 0;  // references received, each counted by the owner
  };

  status_t listenOn(const std::string& name, uint64_t suffix);
  void listen(int fd);
  bool stopping();
  // Leaves the set of connections read, and closes the socket.
  void forgetConnection(int fd);
  uint64_t exportLocked(const sp<IBinder>& local);
  static void forget(const void* id, void* object, void* cookie);
  void watchHolder(const PeerKey& holder);

  mutable std::mutex mLock;
  bool mStarted = false;                                 // guarded by mLock
  uint64_t mSuffix = 0;                                  // guarded by mLock
  std::map<uint64_t, Local> mLocals;                     // guarded by mLock
  std::map<const IBinder*, uint64_t> mIdOf;              // guarded by mLock
  std::map<std::tuple<uint32_t, uint64_t, uint64_t>, Remote> mRemotes;  // guarded by mLock
  std::map<PeerKey, sp<RemoteEndpoint>> mPeers;          // guarded by mLock
  // The sockets read, so that a stop can close them to new messages and wait
  // until their readers have read what they hold.
  std::condition_variable mReadersDone;
  int mListenFd = -1;                                    // guarded by mLock
  bool mListening = false;                               // guarded by mLock
  bool mStopping = false;                                // guarded by mLock
  std::set<int> mConnections;                            // guarded by mLock
  std::shared_ptr<details::OnewayQueues> mOneway = std::make_shared<details::OnewayQueues>();

  friend class RemoteEndpoint;
};

}  // namespace endpoint
}  // namespace hardware
}  // namespace android
