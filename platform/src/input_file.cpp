#include "platform/input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/command_line.h"

namespace platform {
namespace {

std::string folder_reason(const std::string& path) { return path + ": is a folder, not a file"; }

// Opens path for reading, refusing a folder; -1 with *why set otherwise.
int open_for_reading(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == EISDIR ? folder_reason(path) : read_error(path);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *why = folder_reason(path);
    return -1;
  }
  return fd;
}

template <typename Bytes>
bool read_whole(const std::string& path, Bytes* bytes, std::string* why, EmptyInput empty) {
  bytes->clear();
  const int fd = open_for_reading(path, why);
  if (fd < 0) return false;
  Bytes got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = read_error(path);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(fd);
  if (got.empty() && empty == EmptyInput::kRefused) {
    *why = path + ": empty";
    return false;
  }
  bytes->swap(got);
  return true;
}

}  // namespace

std::string read_error(const std::string& path) {
  if (errno == EISDIR) return folder_reason(path);
  return path + ": cannot read: " + (errno != 0 ? strerror(errno) : "a read failed");
}

bool read_input_file(const std::string& path, std::string* bytes, std::string* why, EmptyInput empty) {
  return read_whole(path, bytes, why, empty);
}

bool read_input_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* why, EmptyInput empty) {
  return read_whole(path, bytes, why, empty);
}

FILE* open_input_file(const std::string& path, std::string* why) {
  const int fd = open_for_reading(path, why);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    *why = read_error(path);
    ::close(fd);
  }
  return f;
}

bool read_input_lines(const std::string& path, std::vector<std::string>* lines, std::string* why,
                      EmptyInput empty) {
  std::string text;
  if (!read_input_file(path, &text, why, empty)) return false;
  lines->clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(std::move(line));
    at = end + 1;
  }
  return true;
}

int read_tool_input(const std::string& path, std::string* bytes, EmptyInput empty) {
  std::string why;
  return read_input_file(path, bytes, &why, empty) ? 0 : tool_failure(kExitBadInput, why);
}

int read_tool_input(const std::string& path, std::vector<uint8_t>* bytes, EmptyInput empty) {
  std::string why;
  return read_input_file(path, bytes, &why, empty) ? 0 : tool_failure(kExitBadInput, why);
}

bool runnable_program(const std::string& path, std::string* why) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *why = path + ": is a folder, not a program";
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace platform
