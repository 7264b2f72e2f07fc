/*
 * Connects to abstract local sockets with a check of the server's uid, and runs a server whose
 * single thread takes one client at a time. start() launches threadMain, which listens, accepts
 * and passes each connection to serve(), where readRequest can collect fixed-size records. stop()
 * sets m_stopping and writes to the m_wake pipe, which is polled beside the sockets, then joins
 * the thread.
 */
#include "eng_link/local_socket.h"

#include <cutils/sockets.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "eng_link/eng_log.h"

namespace eng_socket {

namespace {
constexpr long kSystemUid = 1000;
}

long peer_uid(int fd) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return -1;
  return static_cast<long>(cred.uid);
}

bool uid_trusted(long uid) { return uid == 0 || uid == kSystemUid || uid == static_cast<long>(geteuid()); }

int connect_trusted(const char* name, std::string* why) {
  int fd = socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (fd < 0) {
    *why = strerror(errno);
    return -1;
  }
  long uid = peer_uid(fd);
  if (!uid_trusted(uid)) {
    *why = "server uid " + std::to_string(uid) + " is not trusted";
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

LocalServer::LocalServer(const char* name, const char* threadTag, int idleMs) : m_idleMs(idleMs) {
  snprintf(m_name, sizeof(m_name), "%s", name);
  snprintf(m_tag, sizeof(m_tag), "%s", threadTag);
  if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
}

LocalServer::~LocalServer() {
  // The thread is joined before the pipe is closed; otherwise it could poll a descriptor number
  // already reused elsewhere.
  stop();
  if (m_wake[0] >= 0) close(m_wake[0]);
  if (m_wake[1] >= 0) close(m_wake[1]);
}

int LocalServer::start() {
  if (m_thread.joinable()) return 0;
  try {
    m_thread = std::thread(&LocalServer::threadMain, this);
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

void LocalServer::stop() {
  if (!m_thread.joinable()) return;
  m_stopping.store(true);
  if (m_wake[1] >= 0) {
    char c = 1;
    // Nobody reads this byte back, so the pipe stays readable and each later poll on it returns at
    // once.
    ssize_t n = write(m_wake[1], &c, 1);
    (void)n;
  }
  m_thread.join();
}

int LocalServer::waitInput(int fd) {
  for (;;) {
    if (m_stopping.load()) return kStopped;
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    // The idle time starts anew with every wait, so a slow sender is kept as long as each gap
    // stays below m_idleMs. Zero or less waits without limit.
    int ret = poll(fds, 2, m_idleMs > 0 ? m_idleMs : -1);
    if (ret < 0 && errno == EINTR) continue;
    if (ret < 0) return kWaitFailed;
    if (ret == 0) return kIdle;
    if (fds[1].revents) return kStopped;
    if (fds[0].revents) return 1;
  }
}

int LocalServer::readRecord(int fd, char* buf, int n, int* got) {
  *got = 0;
  // A stream may split a record: of 386 bytes, 100 may come first, and the next read then asks for
  // 286.
  while (*got < n) {
    int w = waitInput(fd);
    if (w != 1) return w;
    ssize_t r = read(fd, buf + *got, static_cast<size_t>(n - *got));
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return kError;
    if (r == 0) return kHangUp;
    *got += static_cast<int>(r);
    if (*got < n) EngLog::debug("%s: %d of %d bytes, waiting for the rest", m_tag, *got, n);
  }
  return n;
}

int LocalServer::readRequest(int fd, char* buf, int n) {
  const char* who = "eng_socket_rw_thread";
  int got = 0;
  int r = readRecord(fd, buf, n, &got);
  switch (r) {
    case kStopped:
      return 0;
    case kIdle:
      EngLog::error("%s  idle for %d ms, break", who, m_idleMs);
      return 0;
    case kWaitFailed:
      EngLog::error("%s  ret = %d, break", who, -1);
      return 0;
    case kHangUp:
    case kError:
      // A hang-up logs the bytes that had arrived, 0 meaning the client closed between two
      // records; a read error logs -1.
      EngLog::error("%s length = %d, break", who, r == kHangUp ? got : r);
      return 0;
    default:
      return r;
  }
}

void LocalServer::threadMain() {
  m_listen = socket_local_server(m_name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (m_listen < 0) {
    EngLog::error("open %s failed: %s\n", m_name, strerror(errno));
    EngLog::error("eng_soc thread start error");
    return;
  }
  while (!m_stopping.load()) {
    EngLog::info("%s eng_connect_fd=%d", m_tag, m_listen);
    struct pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    int ret = poll(fds, 2, -1);
    if (ret < 0 && errno == EINTR) continue;
    if (ret > 0 && fds[1].revents) break;
    int conn = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Kept at once, because the logging call may change errno before the test below.
      int err = errno;
      EngLog::error("accept socket error: %s(errno: %d)", strerror(err), err);
      // Out of descriptors, say: pause rather than spin.
      if (err != EINTR && err != ECONNABORTED) poll(&fds[1], 1, 100);
      continue;
    }
    EngLog::info("%s connected! eng_connect_fd:%d socket_name=%s", m_tag, conn, m_name);
    serve(conn, peer_uid(conn));
    close(conn);
  }
  close(m_listen);
  m_listen = -1;
}

}  // namespace eng_socket
