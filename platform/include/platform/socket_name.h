#pragma once

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace platform {

// The abstract name actually used for a phone name: DEVICE_SOCKET_PREFIX + name.
std::string abstract_socket_name(const char* name);

// Fills addr for a local socket name in one of the namespaces of
// <cutils/sockets.h>; returns the address length, or -1 if it does not fit.
int make_local_sockaddr(const char* name, int namespace_id, sockaddr_un* addr);

}  // namespace platform
