/*
 * Carries fingerprint device requests either to an in-process device object or, when none is set,
 * as datagrams over a local socket to a peer. ioctl checks the record and picks the route; an SPI
 * transfer waits for an answer, while the other records are sent one way. The decoding and serving
 * functions at the end are the peer's half of the same wire format, so encoder and decoder must
 * change together. The application side shares one lazily opened connection, guarded by its mutex.
 */
#include <tee/fingerprint_device.h>

#include <cutils/sockets.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <tee/err.h>
#include <tee/reset.h>

namespace teeos {

namespace {

// Request code 4, speed 4, four single bytes, length 4 and one last byte: 4 + 4 + 4 + 4 + 1 = 17.
// The transmit data follows directly.
constexpr size_t kSpiHeader = 17;
// A peer that has not answered by then is taken for gone.
constexpr int kAnswerTimeoutS = 10;

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
// get_u32 is the inverse.
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::atomic<FingerprintDevice*> g_device{nullptr};

// The connection to the device peer.
struct Link {
  // Callers of the methods below hold this; the methods don't lock it themselves.
  std::mutex mutex;
  int fd = -1;

  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Keeps an open connection and otherwise makes one, so after drop() the next request reconnects
  // by itself.
  bool connect_peer() {
    if (fd >= 0) return true;
    fd = socket_local_client(FP_DEVICE_SOCKET, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
    if (fd < 0) return false;
    timeval tv{kAnswerTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return true;
  }

  // One datagram of the two pieces; reconnects once when the peer has gone
  // away since the last call.
  int send_request(const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!connect_peer()) return ERR_NOT_FOUND;
      ::iovec iov[2] = {{const_cast<uint8_t*>(head), head_len}, {const_cast<uint8_t*>(body), body_len}};
      msghdr h{};
      h.msg_iov = iov;
      // An empty body is left out of the vector, so its pointer may be null.
      h.msg_iovlen = body_len ? 2 : 1;
      ssize_t n;
      do {
        n = sendmsg(fd, &h, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(head_len + body_len)) return NO_ERROR;
      // Only an error that shows a closed connection earns the second attempt. Any other failure,
      // a short send included, is reported at once as ERR_IO.
      bool gone = n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN);
      drop();
      if (!gone) return ERR_IO;
    }
    return ERR_CHANNEL_CLOSED;
  }
};

Link& link() {
  static Link l;
  return l;
}

void reset_device() {
  g_device.store(nullptr);
  Link& l = link();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.drop();
}

[[maybe_unused]] const bool g_registered = register_reset(&reset_device);

void encode_spi_header(const fp_spi_transfer& r, uint8_t* h) {
  put_u32(h, FP_REQ_SPI_TRANSFER);
  put_u32(h + 4, r.speed_hz);
  h[8] = r.fixed4;
  h[9] = r.fixed5;
  h[10] = r.bits_per_word;
  h[11] = r.fixed7;
  put_u32(h + 12, r.length);
  h[16] = r.fixed20;
}

// Holds the link's mutex from request to answer, so that two threads cannot receive each other's
// data.
int socket_transfer(const fp_spi_transfer& r) {
  uint8_t head[kSpiHeader];
  encode_spi_header(r, head);
  Link& l = link();
  std::lock_guard<std::mutex> lock(l.mutex);
  int rc = l.send_request(head, sizeof(head), r.tx, r.length);
  if (rc < 0) return rc;
  ssize_t n;
  do {
    // MSG_TRUNC makes recv return the datagram's real length, so an answer longer than the buffer
    // is also caught by the comparison below.
    n = recv(l.fd, r.rx, r.length, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(r.length)) {
    // A wrong or missing answer leaves the link out of step: start afresh.
    l.drop();
    memset(r.rx, 0, r.length);
    // EAGAIN here means that the receive timeout set on connecting has run out.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ERR_TIMED_OUT : ERR_IO;
  }
  return NO_ERROR;
}

int socket_report(uint32_t request, const uint8_t* record, size_t size) {
  uint8_t head[4];
  put_u32(head, request);
  Link& l = link();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.send_request(head, sizeof(head), record, size);
}

}  // namespace

// Size of the fixed record behind a request code. 0 marks a code without one, which includes the
// SPI transfer; ioctl and the decoder reject other such codes.
size_t fp_record_size(uint32_t request) {
  switch (request) {
    case FP_REQ_AUTH_RESULT:
      return sizeof(fp_auth_result);
    case FP_REQ_TEMPLATE_IDS:
      return sizeof(fp_template_ids);
    case FP_REQ_MATCH_RESULT:
      return sizeof(fp_match_result);
    case FP_REQ_CONTROL:
      return sizeof(fp_device_control);
    default:
      return 0;
  }
}

int ioctl(int handle, uint32_t request, void* record) {
  if (handle != FP_DEVICE_HANDLE) return ERR_BAD_HANDLE;
  if (!record) return ERR_INVALID_ARGS;
  FingerprintDevice* dev = g_device.load();
  if (request == FP_REQ_SPI_TRANSFER) {
    const fp_spi_transfer& r = *static_cast<const fp_spi_transfer*>(record);
    if (r.length && !r.rx) return ERR_INVALID_ARGS;
    if (r.length > FP_MAX_TRANSFER || (r.length && !r.tx)) {
      // With only tx missing, rx is still zeroed; with a length over the limit it is left
      // untouched.
      if (r.length <= FP_MAX_TRANSFER) memset(r.rx, 0, r.length);
      return ERR_INVALID_ARGS;
    }
    // Cleared before either route runs, so a failed transfer doesn't leave the caller's earlier
    // data looking like an answer.
    if (r.length) memset(r.rx, 0, r.length);
    if (dev) return dev->spi_transfer(r);
    return socket_transfer(r);
  }
  size_t size = fp_record_size(request);
  if (!size) return ERR_INVALID_ARGS;
  const uint8_t* bytes = static_cast<const uint8_t*>(record);
  if (dev) return dev->report(request, bytes, size);
  return socket_report(request, bytes, size);
}

void set_fingerprint_device(FingerprintDevice* dev) { g_device.store(dev); }

// Accepts a datagram only when its length matches its request exactly, and leaves *out untouched
// otherwise. An SPI request with r.length 32 must be 17 + 32 = 49 bytes long.
bool decode_fp_device_request(const uint8_t* bytes, size_t len, FpDeviceRequest* out) {
  if (!bytes || len < 4 || !out) return false;
  uint32_t request = get_u32(bytes);
  if (request == FP_REQ_SPI_TRANSFER) {
    if (len < kSpiHeader) return false;
    fp_spi_transfer r{};
    r.speed_hz = get_u32(bytes + 4);
    r.fixed4 = bytes[8];
    r.fixed5 = bytes[9];
    r.bits_per_word = bytes[10];
    r.fixed7 = bytes[11];
    r.length = get_u32(bytes + 12);
    r.fixed20 = bytes[16];
    if (r.length > FP_MAX_TRANSFER || len != kSpiHeader + r.length) return false;
    out->request = request;
    // tx and rx are still null here; the payload is in data, and the serving function sets both
    // pointers.
    out->spi = r;
    out->data.assign(bytes + kSpiHeader, bytes + len);
    return true;
  }
  size_t size = fp_record_size(request);
  if (!size || len != 4 + size) return false;
  out->request = request;
  out->spi = fp_spi_transfer{};
  out->data.assign(bytes + 4, bytes + len);
  return true;
}

// Handles one datagram. False means that nothing could be read or the answer was not sent whole; a
// malformed request is dropped without an answer and still returns true.
bool serve_fp_device_datagram(int fd, FingerprintDevice& dev) {
  char probe;
  ssize_t n;
  do {
    // Peeking with MSG_TRUNC yields the full length and leaves the datagram queued, so the buffer
    // can be sized before the real read.
    n = recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  do {
    n = recv(fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(buf.size())) return false;
  FpDeviceRequest req;
  if (!decode_fp_device_request(buf.data(), buf.size(), &req)) return true;
  if (req.request != FP_REQ_SPI_TRANSFER) {
    dev.report(req.request, req.data.data(), req.data.size());
    return true;
  }
  std::vector<uint8_t> rx(req.spi.length, 0);
  fp_spi_transfer r = req.spi;
  r.tx = req.data.data();
  r.rx = rx.data();
  // A failed transfer is answered with an empty datagram, which the
  // application takes for a failure.
  size_t answer = dev.spi_transfer(r) == 0 ? rx.size() : 0;
  do {
    n = send(fd, rx.data(), answer, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(answer);
}

}  // namespace teeos
