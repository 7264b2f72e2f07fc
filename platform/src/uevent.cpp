/*
 * Opens and binds the socket that uevents arrive on: the kernel's netlink socket, or a Unix
 * datagram socket when DEVICE_UEVENT_SOCKET holds a path. uevent_socket picks the family, and
 * uevent_bind then goes by the family the descriptor has.
 */
#include "platform/uevent.h"

#include <errno.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char* uevent_path() {
  const char* p = getenv("DEVICE_UEVENT_SOCKET");
  return (p && *p) ? p : nullptr;
}

}  // namespace

namespace platform {

int uevent_socket() {
  if (uevent_path()) return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
}

int uevent_bind(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_NETLINK) {
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<__u32>(getpid());
    // One bit per multicast group, so this joins all of the first 32.
    addr.nl_groups = 0xFFFFFFFFu;
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  const char* path = uevent_path();
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(addr.sun_path, path);
  struct stat st;
  // Only a stale socket is cleared away. lstat does not follow a symbolic link, so a link or a
  // regular file stays and bind fails.
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
}

}  // namespace platform
