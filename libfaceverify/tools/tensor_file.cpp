/*
 * Writes tensors as a 24-byte header and their raw elements, and reads them back. Both readers
 * have element_bytes judge the header before they make a tensor: parse_tensor takes one of several
 * laid end to end in a string, read_tensor_file a file holding just one. Neither touches the
 * caller's tensor unless it succeeds.
 */
#include "libfaceverify/tools/tensor_file.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/input_file.h"

namespace fvtest {

namespace {

constexpr size_t kHeaderBytes = 6 * sizeof(int32_t);

// The bytes of the elements a header announces; false for a header no
// tensor has.
bool element_bytes(const int32_t head[6], uint64_t* n) {
  const int32_t w = head[0], h = head[1], c = head[2], type = head[3];
  const bool empty = w == 0 && h == 0 && c == 0;
  // Sides of 0, 0, 0 mean an empty tensor, but a mix such as 0, 4, 4 is refused; even an empty one
  // needs a known element type.
  if (fv::elem_size(type) == 0 || (!empty && (w <= 0 || h <= 0 || c <= 0))) return false;
  *n = empty ? 0 : uint64_t(w) * uint64_t(h) * uint64_t(c) * fv::elem_size(type);
  return true;
}

}  // namespace

std::string tensor_bytes(const fv::Tensor& t) {
  const int32_t head[6] = {t.empty() ? 0 : t.w, t.empty() ? 0 : t.h, t.empty() ? 0 : t.c,
                           t.elemtype, t.q, t.mult};
  std::string out(reinterpret_cast<const char*>(head), sizeof head);
  if (!t.empty()) out.append(static_cast<const char*>(t.data), t.byte_size());
  return out;
}

bool parse_tensor(const std::string& bytes, size_t* pos, fv::Tensor* out) {
  int32_t head[6];
  uint64_t n = 0;
  // *pos must not lie past the end, since this unsigned subtraction would wrap.
  if (bytes.size() - *pos < kHeaderBytes) return false;
  std::memcpy(head, bytes.data() + *pos, kHeaderBytes);
  if (!element_bytes(head, &n) || n > bytes.size() - *pos - kHeaderBytes) return false;
  fv::Tensor t(head[0], head[1], head[2], head[3], head[4], head[5]);
  if (n != 0 && t.empty()) return false;
  if (n) std::memcpy(t.data, bytes.data() + *pos + kHeaderBytes, n);
  *pos += kHeaderBytes + n;
  *out = t;
  return true;
}

bool read_tensor_file(const std::string& path, fv::Tensor* out, std::string* why) {
  FILE* f = platform::open_input_file(path, why);
  if (f == nullptr) return false;
  int32_t head[6];
  uint64_t n = 0;
  const size_t got = std::fread(head, 1, kHeaderBytes, f);
  bool ok = got == kHeaderBytes && element_bytes(head, &n);
  // A file that tells its size is measured before the tensor is made.
  struct stat st;
  // Pipes and devices have no size to compare, so for them only the reads below tell a short or
  // long input.
  if (ok && ::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) ok = uint64_t(st.st_size) == kHeaderBytes + n;
  fv::Tensor t;
  if (ok) {
    t = fv::Tensor(head[0], head[1], head[2], head[3], head[4], head[5]);
    ok = n == 0 || (!t.empty() && std::fread(t.data, 1, n, f) == n);
  }
  // Nothing may follow the elements.
  ok = ok && std::fgetc(f) == EOF;
  // fgetc answers EOF for a read error as well as at the end, so ferror is asked after it; a
  // failure is reported ahead of "empty", as it too can leave got at 0.
  const bool failed = std::ferror(f) != 0;
  const std::string read_error = failed ? platform::read_error(path) : "";
  std::fclose(f);
  if (failed) {
    *why = read_error;
  } else if (got == 0) {
    *why = path + ": empty";
  } else if (!ok) {
    *why = path + ": not a tensor file (six int32, then the elements)";
  } else {
    *out = t;
    return true;
  }
  return false;
}

}  // namespace fvtest
