#include "platform/iq_mem.h"

#include <cutils/sockets.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/device_root.h"

namespace {

// A message never comes near this length.
constexpr size_t kMaxLine = 64;
// How long a request waits for the simulator's line to arrive whole.
constexpr int kLineWaitMs = 1000;

int send_line(int fd, const std::string& line) {
  ssize_t n;
  do {
    n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) return 0;
  if (n >= 0) errno = EIO;
  return -1;
}

// Length of the complete line waiting on the socket (line feed included):
// > 0, 0 when none is complete yet, -1 at the end of the stream or on error.
ssize_t waiting_line(int fd) {
  char buf[kMaxLine];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    errno = ECONNRESET;
    return -1;
  }
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  const void* nl = memchr(buf, '\n', static_cast<size_t>(n));
  if (nl) return static_cast<const char*>(nl) - buf + 1;
  if (static_cast<size_t>(n) == sizeof buf) {
    // A line this long is no message of the simulator's.
    errno = EPROTO;
    return -1;
  }
  return 0;
}

// Takes the complete line waiting (line feed dropped): true, or false.
bool take_line(int fd, std::string& line) {
  ssize_t len = waiting_line(fd);
  if (len <= 0) return false;
  char buf[kMaxLine];
  ssize_t n;
  do {
    n = ::recv(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n != len) return false;
  line.assign(buf, static_cast<size_t>(len - 1));
  return true;
}

}  // namespace

namespace platform {

int iq_mem_open(const char* phone_path) {
  return socket_local_client(phone_path, ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
}

int iq_mem_set_channel_type(int fd, unsigned type) { return send_line(fd, "T " + std::to_string(type) + "\n"); }

int iq_mem_get_buf_info(int fd, uint32_t& offset, uint32_t& length) {
  ssize_t len = 0;
  for (int waited = 0; (len = waiting_line(fd)) == 0 && waited < kLineWaitMs; waited += 10) {
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 10);
  }
  if (len == 0) errno = EAGAIN;
  std::string line;
  if (len <= 0 || !take_line(fd, line)) return -1;
  unsigned long long off = 0, n = 0;
  int used = 0;
  if (sscanf(line.c_str(), "B %llu %llu%n", &off, &n, &used) != 2 || static_cast<size_t>(used) != line.size() ||
      off > UINT32_MAX || n > UINT32_MAX) {
    errno = EPROTO;
    return -1;
  }
  offset = static_cast<uint32_t>(off);
  length = static_cast<uint32_t>(n);
  return 0;
}

int iq_mem_release(int fd) {
  // A buffer announced but never asked about goes with the release.
  std::string dropped;
  while (take_line(fd, dropped)) {
  }
  return send_line(fd, "R\n");
}

int iq_mem_buffer_ready(int fd, int revents) {
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
  if (!(revents & POLLIN)) return 0;
  ssize_t len = waiting_line(fd);
  return len > 0 ? 1 : len;
}

void* iq_mem_map(const char* phone_path, int, size_t size) {
  int fd = ::open(device_path(std::string(phone_path) + ".buf"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  void* addr = nullptr;
  if (fstat(fd, &st) != 0) {
    addr = nullptr;
  } else if (static_cast<uint64_t>(st.st_size) < size) {
    // Memory the driver does not have would fault when read.
    errno = ENXIO;
  } else {
    addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) addr = nullptr;
  }
  int err = errno;
  ::close(fd);
  errno = err;
  return addr;
}

void iq_mem_unmap(void* addr, size_t size) {
  if (addr) munmap(addr, size);
}

}  // namespace platform
