// The message codec of the socket transport. One datagram is one message:
// a 40-byte envelope, the table of object references (24 bytes each), then
// the parcel's wire bytes (the layout is told in hidl/SocketEndpoint.h).
// Decoding checks every count against the datagram it was given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <hidl/SocketEndpoint.h>

namespace android {
namespace hardware {
namespace endpoint {

constexpr uint32_t kTransaction = 1;
constexpr uint32_t kReply = 2;
// Reference counts: one reference table entry names the holder, the
// envelope's object the object, its code the count.
constexpr uint32_t kAcquire = 3;
constexpr uint32_t kRelease = 4;
constexpr size_t kEnvelopeSize = 40;
constexpr size_t kRefSize = 24;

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

// One message in or out: envelope, reference table and wire bytes.
struct Message {
  Envelope env;
  std::vector<ObjectRef> refs;
  std::vector<uint8_t> wire;
};

std::string encode(const Message& m);
// False when the bytes are not one whole message of a known kind, with
// every reference's padding clear.
bool decode(const uint8_t* p, size_t n, Message* m);
// A reply that carries only a status, answering the message `in`.
std::string errorReply(const Envelope& in, status_t status);

}  // namespace endpoint
}  // namespace hardware
}  // namespace android
