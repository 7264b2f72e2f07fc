/*
 * Answers fingerprint device requests on a local socket from a background thread. The constructor
 * opens the listener and a wake pipe before it starts run(); the destructor writes a byte to the
 * pipe, joins the thread and only then closes the descriptors that run() polls.
 */
#include <fcntl.h>
#include <cutils/sockets.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/tee/testing/tee_testing.h"

namespace tee_testing {

DevicePeer::DevicePeer(teeos::FingerprintDevice& dev) : dev_(dev) {
  listen_fd_ = socket_local_server(teeos::FP_DEVICE_SOCKET, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { run(); });
}

DevicePeer::~DevicePeer() {
  if (thread_.joinable()) {
    char c = 0;
    ssize_t n = write(wake_[1], &c, 1);
    (void)n;
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void DevicePeer::run() {
  int conn = -1;
  for (;;) {
    // While a client is connected, its socket takes the listener's slot, so another client waits
    // until this one is dropped.
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {conn >= 0 ? conn : listen_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) break;
    if (!fds[1].revents) continue;
    if (conn < 0) {
      conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } else if (!teeos::serve_fp_device_datagram(conn, dev_)) {
      ::close(conn);
      conn = -1;
    }
  }
  if (conn >= 0) ::close(conn);
}

}  // namespace tee_testing
