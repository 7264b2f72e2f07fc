/*
 * Loads a tool's input whole, as bytes or as lines, or opens it as a stream, and words a failure
 * as text that starts with the path. The loading calls share one route: the open turns away closed
 * descriptors and folders, a bounded read applies the format's size limit, and only then is the
 * result handed over. Reasons come from errno, so it has to reach read_error unchanged from the
 * call that failed.
 */
#include "platform/input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/bounded_read.h"
#include "platform/command_line.h"
#include "platform/src/output_targets.h"

namespace platform {
namespace {

std::string folder_reason(const std::string& path) { return path + ": is a folder, not a file"; }

// Whether path names a standard descriptor the program was started without
// (`tool /dev/stdin <&-`): its name opens nothing, and a read of it fails as
// on a closed one. *why is set then.
bool closed_descriptor(const std::string& path, std::string* why) {
  const int fd = path == "/dev/stdin" ? STDIN_FILENO : detail::named_descriptor(path);
  if (fd < 0 || !detail::held_closed(fd)) return false;
  // No system call has failed here; read_error picks its "it is closed" wording from this value.
  errno = EBADF;
  *why = read_error(path);
  return true;
}

// Opens path for reading, refusing a folder; -1 with *why set otherwise.
int open_for_reading(const std::string& path, std::string* why) {
  if (closed_descriptor(path, why)) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == EISDIR ? folder_reason(path) : read_error(path);
    return -1;
  }
  // Opening a folder with O_RDONLY succeeds, so the EISDIR case above does not catch it.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *why = folder_reason(path);
    return -1;
  }
  return fd;
}

std::string too_large(const std::string& path, const InputFormat& format) {
  return path + ": more than " + std::to_string(format.max_bytes) + " bytes, larger than any " + format.name +
         " can be";
}

bool read_whole(const std::string& path, const InputFormat& format, std::string* bytes, std::string* why) {
  bytes->clear();
  const int fd = open_for_reading(path, why);
  if (fd < 0) return false;
  std::string got;
  // A limit of SIZE_MAX or more becomes SIZE_MAX - 1, so the cast cannot cut it down to a smaller
  // number.
  const size_t bound = format.max_bytes < SIZE_MAX ? static_cast<size_t>(format.max_bytes) : SIZE_MAX - 1;
  const BoundedRead r = read_bounded(fd, bound, &got);
  // close may overwrite errno, which read_error still needs for a failed read.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (r == BoundedRead::kFailed) {
    *why = read_error(path);
    return false;
  }
  if (r == BoundedRead::kTooLarge) {
    *why = too_large(path, format);
    return false;
  }
  if (got.empty() && format.empty == EmptyInput::kRefused) {
    *why = path + ": empty";
    return false;
  }
  // Handed over only after every check, so a failed read leaves *bytes empty, never partly filled.
  bytes->swap(got);
  return true;
}

bool read_whole(const std::string& path, const InputFormat& format, std::vector<uint8_t>* bytes, std::string* why) {
  bytes->clear();
  std::string got;
  if (!read_whole(path, format, &got, why)) return false;
  bytes->assign(got.begin(), got.end());
  return true;
}

}  // namespace

// Call it before anything else can change errno; an errno of 0 gives "a read failed".
std::string read_error(const std::string& path) {
  if (errno == EISDIR) return folder_reason(path);
  // Only a descriptor that is closed, or one the program was started
  // without, refuses a read so.
  if (errno == EBADF) return path + ": cannot read: it is closed";
  return path + ": cannot read: " + (errno != 0 ? strerror(errno) : "a read failed");
}

bool read_input_file(const std::string& path, const InputFormat& format, std::string* bytes, std::string* why) {
  return read_whole(path, format, bytes, why);
}

bool read_input_file(const std::string& path, const InputFormat& format, std::vector<uint8_t>* bytes,
                     std::string* why) {
  return read_whole(path, format, bytes, why);
}

bool read_reopened_input(const std::string& path, const InputFormat& format, std::string* bytes, std::string* why) {
  struct stat st;
  if (closed_descriptor(path, why)) {
    bytes->clear();
    return false;
  }
  // What a pipe gives to one reader is gone for the next open. A folder or a failed stat passes on
  // to read_whole, which words the reason.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    bytes->clear();
    *why = path + ": not a regular file (the library opens it again by its name)";
    return false;
  }
  return read_whole(path, format, bytes, why);
}

FILE* open_input_file(const std::string& path, std::string* why) {
  const int fd = open_for_reading(path, why);
  if (fd < 0) return nullptr;
  // On success the stream owns fd and the caller's fclose closes it; on failure fd is still ours
  // to close.
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    *why = read_error(path);
    ::close(fd);
  }
  return f;
}

bool read_input_lines(const std::string& path, const InputFormat& format, std::vector<std::string>* lines,
                      std::string* why) {
  std::string text;
  if (!read_whole(path, format, &text, why)) return false;
  // Reached only after a good read: on failure *lines keeps its old content.
  lines->clear();
  size_t at = 0;
  // A final line feed adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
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

int read_tool_input(const std::string& path, const InputFormat& format, std::string* bytes) {
  std::string why;
  return read_whole(path, format, bytes, &why) ? 0 : tool_failure(kExitBadInput, why);
}

int read_tool_input(const std::string& path, const InputFormat& format, std::vector<uint8_t>* bytes) {
  std::string why;
  return read_whole(path, format, bytes, &why) ? 0 : tool_failure(kExitBadInput, why);
}

// The folder test comes first because X_OK on a folder means it may be searched, and would pass. A
// missing path fails in access, whose errno gives the reason.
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
