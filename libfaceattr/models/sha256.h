// SHA-256 of a byte string, as lower-case hex: a models file is named by it
// beside the file and in the figures measured on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace far_model {

std::string sha256_hex(const uint8_t* data, size_t size);

}  // namespace far_model
