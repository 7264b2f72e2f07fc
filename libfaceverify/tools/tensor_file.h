// Tensor files of the developer tools and tests: six little-endian int32
// (w, h, c, elemtype, q, mult) and then the elements in the tensor's layout.
// An empty tensor is the header with w, h and c all 0.
#pragma once

#include <string>

#include "libfaceverify/engine/tensor.h"

namespace fvtest {

std::string tensor_bytes(const fv::Tensor& t);
// Parses one tensor at *pos and moves past it; false when malformed.
bool parse_tensor(const std::string& bytes, size_t* pos, fv::Tensor* out);
// false, with *why naming path and the reason, when the file cannot be read
// (missing, a folder, empty) or does not hold exactly one tensor. Reading
// stops where the header says the elements end (and one byte past, to tell
// a longer file), so an endless file costs no more than its header's tensor.
bool read_tensor_file(const std::string& path, fv::Tensor* out, std::string* why);

}  // namespace fvtest
