// The socket transport's message codec (endpoint_envelope.h): fields in the
// host's byte order at fixed offsets, as every endpoint of this host reads them.
#include "platform/hidl/src/endpoint_envelope.h"

#include <string.h>

namespace android {
namespace hardware {
namespace endpoint {

namespace {

// The argument's type decides how many bytes go out, so changing a field's type moves each field
// after it.
template <typename T>
void put(std::string* out, T v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}
// Copies instead of casting the pointer, since a field in a received buffer may not be aligned for
// T.
template <typename T>
T get(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// The order of the puts is the layout and must match the offsets in decode. The count comes from
// refs.size(); m.env.count is ignored.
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
    // Pads the four-byte pid, so that suffix lands at offset 8 and id at 16 of the 24-byte entry.
    put(&out, uint32_t{0});
    put(&out, r.suffix);
    put(&out, r.id);
  }
  out.append(reinterpret_cast<const char*>(m.wire.data()), m.wire.size());
  return out;
}

// Expects an empty message: refs are appended, and a false return may leave *m partly filled.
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
  // Dividing avoids an overflow in count times entry size. With n = 100, 60 / 24 allows 2 entries;
  // a count of 3 is refused.
  if (m->env.count > (n - kEnvelopeSize) / kRefSize) return false;
  const uint8_t* r = p + kEnvelopeSize;
  for (uint32_t i = 0; i < m->env.count; ++i, r += kRefSize) {
    if (get<uint32_t>(r + 4) != 0) return false;
    m->refs.push_back({get<uint32_t>(r), get<uint64_t>(r + 8), get<uint64_t>(r + 16)});
  }
  // By now r is past the table; the rest, possibly nothing, is the parcel.
  m->wire.assign(r, p + n);
  return true;
}

// Also serves as the plain OK answer to an acquire.
std::string errorReply(const Envelope& in, status_t status) {
  Message m;
  m.env.kind = kReply;
  m.env.seq = in.seq;
  m.env.object = in.object;
  m.env.status = status;
  return encode(m);
}

}  // namespace endpoint
}  // namespace hardware
}  // namespace android
