// The transport between processes. Each process that serves objects has one
// endpoint: an abstract SOCK_SEQPACKET socket named
// ${DEVICE_SOCKET_PREFIX}hidl.<pid>.<suffix> (suffix: 16 random hexadecimal
// digits), made the first time the process starts its pool or sends one of
// its objects.
//
// One datagram is one message: a 32-byte envelope (kind, sequence number,
// object id, code, flags, status, count of object references), the object
// references (process id, endpoint suffix, object id; 24 bytes each), then
// the parcel in its wire form, whose binder values index that table.
// Messages are capped at kMaxMessageSize; a larger one fails on the sending
// side with FAILED_TRANSACTION and nothing is sent.
//
// A two-way call takes a connection of its own (one call at a time per
// connection); oneway calls share one connection per pair of processes, so
// they arrive in the order sent, and run one at a time per object. Peers are
// checked both ways by their credentials: uid 0, 1000 or this process's uid,
// and, on the connecting side, the process id the endpoint name carries.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "hwbinder/IBinder.h"

namespace android {
namespace hardware {

constexpr size_t kMaxMessageSize = 256 * 1024;

// An object as it travels: the endpoint that holds it and its id there.
struct ObjectRef {
  uint32_t pid = 0;
  uint64_t suffix = 0;
  uint64_t id = 0;
};

namespace endpoint {

// The abstract name (without the prefix) of an endpoint.
std::string endpointName(uint32_t pid, uint64_t suffix);

// Makes this process's endpoint if it has none yet; OK or the error.
status_t start();

// Exports a local object on this process's endpoint (made on first use);
// the same object always has the same random id.
status_t exportObject(const sp<IBinder>& local, ObjectRef* out);

// The binder a reference names: the local object when it is one of ours
// (null for an id this endpoint does not hold), else a remote binder.
sp<IBinder> resolve(const ObjectRef& ref);

// Handles one received message as a connection of the endpoint would, and
// returns the bytes it would answer (empty when none). False when the
// connection would be closed. For the fuzz target.
bool handleMessage(const uint8_t* data, size_t size, std::string* reply);

}  // namespace endpoint
}  // namespace hardware
}  // namespace android
