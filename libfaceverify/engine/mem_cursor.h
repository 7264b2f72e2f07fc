// A read position in a stream held in memory. A cursor that knows the stream's
// end refuses to read past it; one made from an address alone trusts its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fv {

struct MemCursor {
  const unsigned char* pos = nullptr;
  const unsigned char* end = nullptr;  // null: no known end

  MemCursor() = default;
  explicit MemCursor(const void* p) : pos(static_cast<const unsigned char*>(p)) {}
  MemCursor(const void* p, size_t len)
      : pos(static_cast<const unsigned char*>(p)), end(pos + len) {}

  // Bytes left before the end (SIZE_MAX when the end is not known).
  size_t remaining() const { return end ? static_cast<size_t>(end - pos) : SIZE_MAX; }

  // Copies n bytes and moves past them; false, nothing moved, when fewer remain.
  bool take(void* out, size_t n) {
    if (n > remaining()) return false;
    std::memcpy(out, pos, n);
    pos += n;
    return true;
  }
  // Reads without moving.
  bool peek(void* out, size_t n) const {
    if (n > remaining()) return false;
    std::memcpy(out, pos, n);
    return true;
  }
  bool skip(size_t n) {
    if (n > remaining()) return false;
    pos += n;
    return true;
  }
};

}  // namespace fv
