/*
 * Talks to the fingerprint service over a local packet socket, one message for the request and one
 * for the reply. A caller connects with connect_port, builds the request with make_request and
 * set_word, passes both to exchange and reads the answer with word or hex_lines. A negative result
 * of exchange goes to no_reply for its wording. Nothing is kept between calls, and the caller
 * closes the socket.
 */
#include "fingerprint/client/fp_client.h"

#include <cutils/sockets.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fp_client {

namespace {
constexpr size_t kMaxReply = 65536;
}

int connect_port(int wait_ms) {
  for (int waited = 0;; waited += 20) {
    const int fd = socket_local_client(kPort, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
    // Only a refused connection is tried again; other errors return at once. With wait_ms 50 the
    // tries come at 0, 20, 40 and 60.
    if (fd >= 0 || errno != ECONNREFUSED || waited >= wait_ms) return fd;
    usleep(20000);
  }
}

bool port_serving() {
  const int fd = connect_port();
  if (fd < 0) return false;
  close(fd);
  return true;
}

int exchange(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>* reply, int timeout_ms) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a closed peer into EPIPE; without it SIGPIPE could end the process.
    n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(request.size())) return errno == EPIPE || errno == ECONNRESET ? kClosed : kNoReply;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return kNoReply;
  // Sized to the maximum first, because a packet socket drops what does not fit one recv.
  reply->assign(kMaxReply, 0);
  do {
    n = recv(fd, reply->data(), reply->size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    reply->clear();
    return n == 0 || errno == ECONNRESET ? kClosed : kNoReply;
  }
  reply->resize(static_cast<size_t>(n));
  return static_cast<int>(n);
}

std::string no_reply(int n, const std::string& what) {
  if (n == kClosed) {
    return "the service closed the connection without answering " + what +
           " (a user it does not serve? see ro.vendor.fingerprint_ta.allowed_uids)";
  }
  return "no reply to " + what;
}

std::vector<uint8_t> make_request(uint32_t command, size_t len, uint8_t fill) {
  std::vector<uint8_t> r(len, fill);
  for (size_t i = 0; i < 4 && i < len; ++i) r[i] = static_cast<uint8_t>(command >> (8 * i));
  return r;
}

bool set_word(std::vector<uint8_t>* request, size_t n, uint32_t value) {
  size_t at = 4 + 4 * n;
  // Testing n first keeps 4 + 4n from wrapping unnoticed. In a 1024-byte request word 254 at byte
  // 1020 is the last that fits.
  if (n > request->size() || at + 4 > request->size()) return false;
  for (size_t i = 0; i < 4; ++i) (*request)[at + i] = static_cast<uint8_t>(value >> (8 * i));
  return true;
}

uint32_t word(const std::vector<uint8_t>& reply, size_t n) {
  size_t at = 4 + 4 * n;
  if (n > reply.size() || at + 4 > reply.size()) return 0;
  return uint32_t(reply[at]) | uint32_t(reply[at + 1]) << 8 | uint32_t(reply[at + 2]) << 16 |
         uint32_t(reply[at + 3]) << 24;
}

std::string hex_lines(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[24];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) {
      snprintf(buf, sizeof(buf), "%04zx:", i);
      out += buf;
    }
    snprintf(buf, sizeof(buf), " %02x", bytes[i]);
    out += buf;
    if (i % 16 == 15 || i + 1 == bytes.size()) out += '\n';
  }
  return out;
}

}  // namespace fp_client
