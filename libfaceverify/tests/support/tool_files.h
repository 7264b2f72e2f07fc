// The files that the face verification road's tools read and write, each
// with its one failure line: an input that cannot be taken is a bad input
// (status 2), an output that cannot be written a failed run (status 1).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"

namespace fvtool {

// Reads path whole into *bytes (a std::string or a std::vector<uint8_t>);
// false after the line naming it and the reason (a folder, missing,
// unreadable, or empty unless empty is kAllowed).
template <typename Bytes>
bool read_input(const std::string& path, Bytes* bytes, platform::EmptyInput empty = platform::EmptyInput::kRefused) {
  std::string why;
  if (platform::read_input_file(path, bytes, &why, empty)) return true;
  platform::tool_failure(platform::kExitBadInput, why);
  return false;
}

// Writes bytes as the whole of path; 0, or kExitFailed after the line
// "PATH: cannot write: REASON".
inline int write_output(const std::string& path, const std::string& bytes) {
  if (platform::write_output_file(path, bytes.data(), bytes.size()) == 0) return 0;
  return platform::tool_failure(platform::kExitFailed, path + ": cannot write: " + std::strerror(errno));
}

}  // namespace fvtool
