// Local sockets in the abstract, reserved and filesystem namespaces.
// Abstract names carry DEVICE_SOCKET_PREFIX, so that runs side by side never
// meet; reserved and filesystem paths go through the device-root mapping.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ANDROID_SOCKET_NAMESPACE_ABSTRACT 0
#define ANDROID_SOCKET_NAMESPACE_RESERVED 1
#define ANDROID_SOCKET_NAMESPACE_FILESYSTEM 2

#define ANDROID_SOCKET_DIR "/dev/socket"

// A bound (and, for stream and seqpacket types, listening) socket; -1 on failure.
int socket_local_server(const char* name, int namespace_id, int type);
int socket_local_server_bind(int s, const char* name, int namespace_id);
// A connected socket; -1 on failure.
int socket_local_client(const char* name, int namespace_id, int type);
int socket_local_client_connect(int fd, const char* name, int namespace_id, int type);

#ifdef __cplusplus
}
#endif
