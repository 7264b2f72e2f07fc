/*
 * Turns a socket name and a namespace id into an AF_LOCAL address, and binds, listens or connects
 * at it. make_local_sockaddr does the address work for both the server and the client side, so
 * both ends derive the same address from the same arguments and environment. The bind and connect
 * functions work on a descriptor the caller owns and leave it open on failure. The two that make
 * their own socket close it when a later step fails.
 */
#include <cutils/sockets.h>

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "platform/device_root.h"
#include "platform/socket_name.h"

namespace {
constexpr int kListenBacklog = 4;
}

namespace platform {

std::string abstract_socket_name(const char* name) {
  const char* prefix = getenv("DEVICE_SOCKET_PREFIX");
  return std::string(prefix ? prefix : "") + (name ? name : "");
}

int make_local_sockaddr(const char* name, int namespace_id, sockaddr_un* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_LOCAL;
  std::string path;
  switch (namespace_id) {
    case ANDROID_SOCKET_NAMESPACE_ABSTRACT: {
      std::string n = abstract_socket_name(name);
      // The leading NUL takes one byte, so with Linux's 108-byte sun_path a prefixed name of up to
      // 107 bytes fits.
      if (n.size() + 1 > sizeof(addr->sun_path)) return -1;
      addr->sun_path[0] = '\0';
      memcpy(addr->sun_path + 1, n.data(), n.size());
      // Every byte counted here is part of an abstract name, so the length stops at the last
      // character: for "abc" it is 2 + 1 + 3 = 6. Passing sizeof(*addr) would name a different
      // socket.
      return static_cast<int>(offsetof(sockaddr_un, sun_path) + 1 + n.size());
    }
    case ANDROID_SOCKET_NAMESPACE_RESERVED:
      path = device_path(std::string(ANDROID_SOCKET_DIR "/") + name).str();
      break;
    case ANDROID_SOCKET_NAMESPACE_FILESYSTEM:
      path = device_path(name).str();
      break;
    default:
      return -1;
  }
  if (path.size() + 1 > sizeof(addr->sun_path)) return -1;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return static_cast<int>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

}  // namespace platform

extern "C" int socket_local_server_bind(int s, const char* name, int namespace_id) {
  sockaddr_un addr;
  int len = platform::make_local_sockaddr(name, namespace_id, &addr);
  if (len < 0) return -1;
  // A socket file left by an earlier run would make bind fail with EADDRINUSE. An abstract name
  // has no file to remove.
  if (namespace_id != ANDROID_SOCKET_NAMESPACE_ABSTRACT) unlink(addr.sun_path);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) < 0) return -1;
  return s;
}

extern "C" int socket_local_server(const char* name, int namespace_id, int type) {
  int s = socket(AF_LOCAL, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (socket_local_server_bind(s, name, namespace_id) < 0) {
    // close may overwrite errno, and the caller needs the reason the bind failed.
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  // Creation flags may be mixed into type, so they are masked off before comparing. Datagram
  // sockets skip listen, which they do not support.
  int base = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  if ((base == SOCK_STREAM || base == SOCK_SEQPACKET) && listen(s, kListenBacklog) < 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

extern "C" int socket_local_client_connect(int fd, const char* name, int namespace_id, int) {
  sockaddr_un addr;
  int len = platform::make_local_sockaddr(name, namespace_id, &addr);
  if (len < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0) return -1;
  return fd;
}

extern "C" int socket_local_client(const char* name, int namespace_id, int type) {
  int s = socket(AF_LOCAL, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (socket_local_client_connect(s, name, namespace_id, type) < 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}
