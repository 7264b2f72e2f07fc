#include "platform/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/command_line.h"
#include "platform/src/output_targets.h"
#include "platform/temporary_file.h"

namespace platform {
namespace detail {
namespace {

constexpr int kMaxLinkHops = 40;  // the kernel's own limit (ELOOP)

}  // namespace

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Writes, then closes; the close's answer counts too (a file system may
// report a failed write only there). errno is the first failure's.
int write_and_close(int fd, const void* data, size_t size) {
  const bool wrote = write_all(fd, data, size);
  const int saved = errno;
  const bool closed = ::close(fd) == 0;
  if (!wrote) errno = saved;
  return wrote && closed ? 0 : -1;
}

}  // namespace

int write_to_descriptor(int fd, const void* data, size_t size) {
  // What the tool printed before must come first.
  if (fd == STDOUT_FILENO && fflush(stdout) != 0) return -1;
  return write_all(fd, data, size) ? 0 : -1;
}

int write_in_place(const std::string& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  return write_and_close(fd, data, size);
}

std::string final_target(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return "";
    if (static_cast<size_t>(n) == sizeof buf) {
      errno = ENAMETOOLONG;
      return "";
    }
    std::string target(buf, static_cast<size_t>(n));
    // A relative target is relative to the folder that holds the link.
    const size_t slash = path.rfind('/');
    if (target[0] != '/' && slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    path = target;
  }
  errno = ELOOP;
  return "";
}

// A path-only descriptor passes no read or write (EBADF); one of a socket
// cannot be opened again through /proc either, as the null device could,
// where `busmon_report /dev/stdin <&-` would read an empty file. It is made
// in the program's start, before anything else runs: no allocation.
int hold_descriptor(int fd) {
  int held = -1;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock >= 0) {
    char name[32];
    snprintf(name, sizeof name, "/proc/self/fd/%d", sock);
    held = ::open(name, O_PATH | O_CLOEXEC);
    ::close(sock);
  }
  // Without /proc: the null device open the other way round, which a name
  // opens again, but through which no write goes.
  if (held < 0) held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (held < 0) return -1;
  if (held == fd) return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : -1;
  const int taken = ::dup2(held, fd);  // without O_CLOEXEC: the programs it starts keep it too
  const int saved = errno;
  ::close(held);
  errno = saved;
  return taken == fd ? 0 : -1;
}

bool held_closed(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  struct stat st;
  return flags != -1 && (flags & O_PATH) != 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

namespace {

constexpr char kReaderLeft[] = "the reader closed the pipe";
// A descriptor the program was started without is held by one no write
// goes through (program_start.cpp): a write meets EBADF.
constexpr char kClosed[] = "it is closed";

// The errno a write to fd would meet now, or 0 when nothing shows one. A
// descriptor the program was started without is closed; a pipe or socket
// whose reader left says so to poll; a device that refuses every write (the
// full device) refuses an empty one too; a file system shows its free
// blocks.
int error_shown_by(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
  if (held_closed(fd)) return EBADF;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    struct pollfd p = {fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0 ? EPIPE : 0;
  }
  if (S_ISCHR(st.st_mode)) return ::write(fd, "", 0) < 0 ? errno : 0;
  struct statvfs fs;
  return ::fstatvfs(fd, &fs) == 0 && fs.f_bavail == 0 ? ENOSPC : 0;
}

}  // namespace

std::string write_reason(int error, int fd) {
  if (error == 0) error = error_shown_by(fd);
  if (error == EPIPE) return kReaderLeft;
  if (error == EBADF) return kClosed;
  return error != 0 ? strerror(error) : "a write failed";
}

bool standard_output_lost(const char* tool) {
  static bool said = false;
  errno = 0;
  const bool flushed = fflush(stdout) == 0;
  if (flushed && !ferror(stdout)) return false;
  if (said) return true;
  said = true;
  // A write that failed earlier left its flag but not its errno.
  const std::string reason = write_reason(flushed ? 0 : errno, STDOUT_FILENO);
  fprintf(stderr, "%s: cannot write the standard output: %s\n", tool, reason.c_str());
  return true;
}

}  // namespace detail

namespace {

int replace_atomically(const std::string& target, const void* data, size_t size) {
  TemporaryFile tmp;
  if (tmp.create(target, 0666, target) != 0 || tmp.write_whole(data, size) != 0) return -1;
  return tmp.close_and_rename();
}

}  // namespace

int write_output_file(const std::string& path, const void* data, size_t size) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  const int fd = detail::named_descriptor(path);
  if (fd >= 0) return detail::write_to_descriptor(fd, data, size);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return detail::write_in_place(path, data, size);
  // A regular file, nothing yet, or a link to nothing yet: replaced whole
  // where the links end. Any other failure of stat shows at the creation.
  const std::string target = detail::final_target(path);
  if (target.empty()) return -1;
  return replace_atomically(target, data, size);
}

int make_output_dir(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    if (at == std::string::npos) break;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

std::string write_reason(int error, int fd) { return detail::write_reason(error, fd); }

std::string write_error(const std::string& path) {
  return "cannot write " + path + ": " + detail::write_reason(errno, detail::named_descriptor(path));
}

int write_tool_output(const std::string& path, const void* data, size_t size) {
  // Lines the tool printed that were lost have failed the run already; a
  // run that fails replaces no output.
  if (detail::standard_output_lost(tool_name().c_str())) return kExitFailed;
  return write_output_file(path, data, size) == 0 ? 0 : tool_failure(kExitFailed, write_error(path));
}

int write_tool_output(const std::string& path, const std::string& bytes) {
  return write_tool_output(path, bytes.data(), bytes.size());
}

bool output_folder_exists(const std::string& path, std::string* why) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  int error = ::stat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // A folder in the output's own place would only be found at the end.
  if (error == 0 && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
  if (error == 0) return true;
  errno = error;
  *why = write_error(path);
  return false;
}

bool output_folder(const std::string& path, std::string* why) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *why = path + ": " + (errno == ENOENT ? "no such folder" : strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = path + ": is not a folder";
    return false;
  }
  return true;
}

int refuse_empty_folder(const std::string& what, const std::string& path, int status) {
  return path.empty() ? tool_failure(status, what + ": the folder's name is empty") : 0;
}

int finish_stdout(const char* tool, int status, int failure_status) {
  if (!detail::standard_output_lost(tool)) return status;
  return status != 0 ? status : failure_status;
}

bool lines_lost(FILE* lines) {
  if (lines == stdout) return detail::standard_output_lost(tool_name().c_str());
  // Standard error: nowhere is left to say its loss, and the work does not
  // depend on it.
  fflush(lines);
  return false;
}

void end_if_lines_lost(FILE* lines, int failure_status) {
  // exit() removes the temporaries (platform/temporary_file.h).
  if (lines_lost(lines)) exit(failure_status);
}

bool is_standard_output(const std::string& path) {
  const int named = detail::named_descriptor(path);
  if (named == STDOUT_FILENO) return true;
  struct stat out, st;
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::stat(path.c_str(), &st) != 0) return false;
  if (out.st_dev != st.st_dev || out.st_ino != st.st_ino) return false;
  // A device (a terminal, the null device) may stand for others too: it
  // counts only when named as a descriptor.
  return !S_ISCHR(out.st_mode) || named >= 0;
}

FILE* tool_lines(const std::vector<std::string>& outputs) {
  for (const std::string& path : outputs) {
    if (!path.empty() && is_standard_output(path)) return stderr;
  }
  return stdout;
}

}  // namespace platform
