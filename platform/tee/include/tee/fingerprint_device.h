// The TEE's fingerprint device, reached with ioctl on handle 7.
//
// On the host the device is a SOCK_SEQPACKET peer at the abstract name
// ${DEVICE_SOCKET_PREFIX}fingerprint_device, connected on first use and kept.
// Each request is one datagram that starts with the request number (u32,
// little-endian):
//   request 0 (SPI transfer): then the transfer record's field values, speed
//     (u32), the bytes 0, 0, 8, 1, the length (u32) and the byte 0, then the
//     `length` transmit bytes; the peer answers one datagram of exactly
//     `length` received bytes;
//   requests 1, 3, 5, 7: then the request's record bytes; no answer.
// With no peer, or a peer that answers wrongly, a transfer returns a negative
// code and the receive buffer is zero-filled. Tests may put an in-process
// device in place of the socket (set_fingerprint_device).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace teeos {

constexpr int FP_DEVICE_HANDLE = 7;
constexpr char FP_DEVICE_SOCKET[] = "fingerprint_device";

enum : uint32_t {
  FP_REQ_SPI_TRANSFER = 0,
  FP_REQ_AUTH_RESULT = 1,
  FP_REQ_TEMPLATE_IDS = 3,
  FP_REQ_MATCH_RESULT = 5,
  FP_REQ_CONTROL = 7,
};

// Request 0. On the TEE a 21-byte record with 32-bit pointer fields, which
// cannot hold a host pointer; the host keeps the same field values here.
struct fp_spi_transfer {
  uint32_t speed_hz;
  uint8_t fixed4;
  uint8_t fixed5;
  uint8_t bits_per_word;
  uint8_t fixed7;
  uint8_t* rx;
  const uint8_t* tx;
  uint32_t length;
  uint8_t fixed20;
};

// The longest transfer the device takes.
constexpr uint32_t FP_MAX_TRANSFER = 131072;

// Request 1: the matched template id, the rest zero.
struct __attribute__((packed)) fp_auth_result {
  uint32_t template_id;
  uint8_t reserved[60];
};
static_assert(sizeof(fp_auth_result) == 64, "authentication result record");

// Request 3: count (0 to 5), then the ids; the first `count` are valid.
struct fp_template_ids {
  int32_t count;
  int32_t ids[5];
};
static_assert(sizeof(fp_template_ids) == 24, "template id list record");

// Request 5: matched template id; NUL-terminated texts in 65-byte fields.
struct __attribute__((packed)) fp_match_result {
  uint32_t template_id;
  char version[65];
  char firm[65];
};
static_assert(sizeof(fp_match_result) == 134, "match result record");

// Request 7.
struct fp_device_control {
  uint16_t value;
};

// Record bytes of requests 1, 3, 5 and 7; 0 for any other request.
size_t fp_record_size(uint32_t request);

// The device call: 0 (a transfer: 0 with rx filled), or a negative code.
int ioctl(int handle, uint32_t request, void* record);

// What stands behind the device: a simulated sensor, in process or behind
// the device socket.
class FingerprintDevice {
 public:
  virtual ~FingerprintDevice() = default;
  // Fills record.length bytes at record.rx; 0 or a negative code.
  virtual int spi_transfer(const fp_spi_transfer& record) = 0;
  // Requests 1, 3, 5 and 7 with their record bytes.
  virtual int report(uint32_t request, const uint8_t* record, size_t size) = 0;
};

// Test seam: the device calls go to dev until reset (nullptr restores the socket).
void set_fingerprint_device(FingerprintDevice* dev);

// The device socket's datagrams, for peers that serve it.
struct FpDeviceRequest {
  uint32_t request = 0;
  fp_spi_transfer spi{};       // request 0: field values; rx and tx are null
  std::vector<uint8_t> data;   // request 0: transmit bytes; else the record
};
// False for a datagram that is not a well-formed request.
bool decode_fp_device_request(const uint8_t* bytes, size_t len, FpDeviceRequest* out);
// Reads one datagram from a connected device socket, hands it to dev and
// sends the answer of a transfer. False when the connection has ended or
// failed; a malformed datagram is dropped and answered with nothing.
bool serve_fp_device_datagram(int fd, FingerprintDevice& dev);

}  // namespace teeos
