// Test modules append what they are called with to a file under the device
// root, so that tests see which handler ran.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace test_module {

inline void append(const char* file, const std::string& line) {
  const char* root = getenv("DEVICE_ROOT");
  std::string path = std::string(root ? root : "") + "/data/" + file;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

// The text of a request: the command itself, or a frame's payload.
inline std::string request_text(const char* cmd) {
  if (static_cast<unsigned char>(cmd[0]) != 0x7E) return cmd;
  int length = static_cast<unsigned char>(cmd[5]) | (static_cast<unsigned char>(cmd[6]) << 8);
  return length > 8 ? std::string(cmd + 9, strnlen(cmd + 9, static_cast<size_t>(length - 8))) : std::string();
}

inline int reply(char* rsp, const char* text, size_t len) {
  memcpy(rsp, text, len);
  return static_cast<int>(len);
}

}  // namespace test_module
