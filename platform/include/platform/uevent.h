// Kernel uevents through one place. On the phone they arrive on a netlink
// socket; with DEVICE_UEVENT_SOCKET set they arrive as datagrams (the kernel's
// NUL-separated format) on a local socket bound at that host path, so a test or
// a simulator can send them.
#pragma once

namespace platform {

// The socket events arrive on; -1 with errno on failure.
int uevent_socket();

// Binds it: netlink to this process and every multicast group, the local
// socket to its path (a stale socket file there is removed first). 0 or -1.
int uevent_bind(int fd);

}  // namespace platform
