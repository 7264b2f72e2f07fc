/*
 * Turns tensors into records of bytes and back: six int32 (w, h, c, elemtype, q, mult) in the
 * machine's own byte order, then the elements as they lie in memory. tensor_bytes makes records
 * that can be joined end to end, and parse_tensor takes the one at *pos and moves *pos past it,
 * leaving both *pos and *out alone on failure. read_tensor_file accepts a file of exactly one
 * record.
 */
#include "libfaceverify/tests/support/tensor_file.h"

#include <cstdint>
#include <cstring>

#include "platform/input_file.h"

namespace fvtest {

std::string tensor_bytes(const fv::Tensor& t) {
  const int32_t head[6] = {t.empty() ? 0 : t.w, t.empty() ? 0 : t.h, t.empty() ? 0 : t.c,
                           t.elemtype, t.q, t.mult};
  std::string out(reinterpret_cast<const char*>(head), sizeof head);
  if (!t.empty()) out.append(static_cast<const char*>(t.data), t.byte_size());
  return out;
}

bool parse_tensor(const std::string& bytes, size_t* pos, fv::Tensor* out) {
  int32_t head[6];
  if (bytes.size() - *pos < sizeof head) return false;
  std::memcpy(head, bytes.data() + *pos, sizeof head);
  const int32_t w = head[0], h = head[1], c = head[2], type = head[3];
  const bool empty = w == 0 && h == 0 && c == 0;
  if (fv::elem_size(type) == 0 || (!empty && (w <= 0 || h <= 0 || c <= 0))) return false;
  const uint64_t n = empty ? 0 : uint64_t(w) * uint64_t(h) * uint64_t(c) * fv::elem_size(type);
  if (n > bytes.size() - *pos - sizeof head) return false;
  fv::Tensor t(w, h, c, type, head[4], head[5]);
  // A shape with elements that still gives an empty tensor got no storage, and the copy below
  // would have nowhere to go.
  if (!empty && t.empty()) return false;
  if (n) std::memcpy(t.data, bytes.data() + *pos + sizeof head, n);
  *pos += sizeof head + n;
  *out = t;
  return true;
}

bool read_tensor_file(const std::string& path, fv::Tensor* out, std::string* why) {
  std::string bytes;
  if (!platform::read_input_file(path, &bytes, why)) return false;
  size_t pos = 0;
  if (parse_tensor(bytes, &pos, out) && pos == bytes.size()) return true;
  *why = path + ": not a tensor file (six int32, then the elements)";
  return false;
}

}  // namespace fvtest
