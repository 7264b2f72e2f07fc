// The transport between processes. Each process that serves objects has one
// endpoint: an abstract SOCK_SEQPACKET socket named
// ${DEVICE_SOCKET_PREFIX}hidl.<pid>.<suffix> (suffix: 16 random hexadecimal
// digits), made the first time the process starts its pool or sends one of
// its objects.
//
// The service manager's endpoint is the well-known name
// ${DEVICE_SOCKET_PREFIX}hidl_servicemanager (suffix 0 in references); its
// manager object has the fixed id 0.
//
// One datagram is one message: a 40-byte envelope (kind, sequence number,
// object id, code, flags, status, count of object references, the sender's
// endpoint suffix), the object references (process id, endpoint suffix,
// object id; 24 bytes each), then the parcel in its wire form, whose binder
// values index that table. Kinds: transaction, reply, and the reference
// counts' acquire (two-way) and release (oneway), whose one reference names
// the holder and whose code is the count.
//
// Lifetime: an exported object is held while another process holds a
// reference to it. The owner counts each reference it sends to a process,
// and each one that a third process passes on (that process acquires for
// the receiver before it sends); a holder releases as many as it received
// when its last proxy goes, and a holder's death drops all it held. A
// process that sends transactions has an endpoint, by which owners name it
// and see it end.
// Messages are capped at kMaxMessageSize; a larger one fails on the sending
// side with FAILED_TRANSACTION and nothing is sent.
//
// A two-way call takes a connection of its own (one call at a time per
// connection); oneway calls share one connection per pair of processes, so
// they arrive in the order sent, and run one at a time per object. A oneway
// call that answers OK reaches its receiver, in order, unless the receiver
// is taken for dead: its endpoint ended, or it read nothing of what waited
// for it (or accepted no connection) for kOnewaySilenceLimit. On a thread
// that holds a CallDeadline it waits for the connection to take it
// (TIMED_OUT past the deadline, nothing sent); on any other it never waits
// for the receiver, to connect included: what the connection cannot take
// waits in a bounded backlog, which the process's exit hands over first,
// and a call that finds the backlog full fails with FAILED_TRANSACTION.
// Peers are
// checked both ways by their credentials: uid 0, 1000 or this process's uid,
// and, on the connecting side, the process id the endpoint name carries.
// A two-way call waits for its answer as long as the peer lives, unless the
// calling thread holds a CallDeadline.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include <hwbinder/IBinder.h>

namespace android {
namespace hardware {

constexpr size_t kMaxMessageSize = 256 * 1024;
// How long a receiver may read nothing while oneway messages wait for it in
// a sender's backlog before the sender takes it for dead: far beyond a pause
// of a live one on a busy machine.
constexpr std::chrono::seconds kOnewaySilenceLimit{5};
constexpr uint64_t kServiceManagerObject = 0;

// An object as it travels: the endpoint that holds it and its id there.
struct ObjectRef {
  uint32_t pid = 0;
  uint64_t suffix = 0;
  uint64_t id = 0;
};

// A deadline on the calls the constructing thread makes to other
// processes, while the object lives: a call fails with TIMED_OUT once
// perCall has passed since it began, or once until has come. Reaching the
// peer counts (a listener that does not accept, whose backlog is full), and
// so do the send and the wait for the answer (a oneway call waits for its
// connection to take it, and no longer); so does reaching the peer for
// linkToDeath. The call's connection is closed, and the peer is not taken
// for dead: it may only be slow. Without one, as on the phone and on every
// serving thread, a call waits as long as the peer lives. Client tools hold
// one for their run or for a step of it; the deadline held before comes back
// when the object goes.
class CallDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CallDeadline(Clock::time_point until);
  explicit CallDeadline(std::chrono::milliseconds perCall);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // Whether a call of this thread has failed on its deadline since the
  // object was made.
  bool passed() const;

  // What a thread holds: none at first.
  struct Limit {
    bool hasPerCall = false;
    std::chrono::milliseconds perCall{0};
    Clock::time_point until = Clock::time_point::max();
  };

 private:
  Limit mBefore;
  uint64_t mTimeoutsBefore;
};

namespace endpoint {

// The manager's abstract name, without the prefix.
inline constexpr char kServiceManagerName[] = "hidl_servicemanager";

// The abstract name (without the prefix) of an endpoint.
std::string endpointName(uint32_t pid, uint64_t suffix);

// Makes this process's endpoint if it has none yet; OK or the error.
status_t start();

// Makes this process's endpoint the service manager's, serving the manager
// object; ALREADY_EXISTS when another process serves the name.
status_t startAsServiceManager(const sp<IBinder>& manager);

// Ends this process's serving for good: the endpoint takes no new
// connection and no message other processes have not yet sent (theirs then
// fail as to an endpoint that has ended), reads what its connections hold
// already, and returns once every call read has run. The oneway messages
// this process sent that wait in its backlogs are handed over by its exit.
void stopServing();

// A remote binder on the manager object of whichever manager serves the
// prefix (checked by its user id when first reached). The transport is
// shared by the calls that reach the manager; fresh makes a new one.
sp<IBinder> serviceManagerBinder(bool fresh = false);

// Exports a local object on this process's endpoint (made on first use);
// the same object always has the same random id.
status_t exportObject(const sp<IBinder>& local, ObjectRef* out);

// The binder a reference given outside a message names: the local object
// when it is one of ours (null for an id this endpoint does not hold), else
// a remote binder, registered as held with the owner.
sp<IBinder> resolve(const ObjectRef& ref);

// The reference a binder travels as; false for a local object never sent.
bool referenceOf(const sp<IBinder>& binder, ObjectRef* out);

// How many references other processes hold to a local object; for tests.
size_t holdCount(const sp<IBinder>& local);

// Handles one received message as a connection of the endpoint would, and
// returns the bytes it would answer (empty when none). False when the
// connection would be closed. For the fuzz target.
bool handleMessage(const uint8_t* data, size_t size, std::string* reply);

}  // namespace endpoint
}  // namespace hardware
}  // namespace android
