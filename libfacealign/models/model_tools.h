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
// The size of every valid file of that build: its layout is fixed.
size_t fileSize(int points);
// The format's name as a tool's lines give it: "28-landmark alignment model".
std::string kind(int points);

}  // namespace fa_model
