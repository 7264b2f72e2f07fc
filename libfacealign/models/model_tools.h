// The two builds' model files side by side, for the tools that handle both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fa_model {

// "" for a valid file of the build with that many points, else the first
// bad field.
std::string check(const uint8_t* data, size_t size, int points);
std::vector<uint8_t> placeholder(int points);

}  // namespace fa_model
