// A normal-world client of the fingerprint application's IPC port, for
// tests and for fpctl.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fp_client {

constexpr size_t kRequestSize = 1024;
constexpr char kPort[] = "com.android.trusty.qofp";

// A socket connected to ${DEVICE_SOCKET_PREFIX}com.android.trusty.qofp, or -1
// (errno set). While nothing serves the port it tries again for up to
// wait_ms, so a client started right after the service finds it.
int connect_port(int wait_ms = 0);
// True when the port takes a connection now (which is closed again): the
// service is serving.
bool port_serving();

// Sends the request as one message and waits up to timeout_ms for the reply.
// The reply's length; kNoReply when nothing came in time (or the request
// could not be sent), kClosed when the service closed the connection instead
// of answering (as it does to a user it does not serve).
constexpr int kNoReply = -1;
constexpr int kClosed = -2;
int exchange(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>* reply, int timeout_ms = 10000);
// Why an exchange brought no reply (n: its result, kNoReply or kClosed), for
// a message; what names the request ("command 200").
std::string no_reply(int n, const std::string& what);

// A request of len bytes: fill everywhere, then the command in bytes 0 to 3
// (little-endian, cut when len is shorter).
std::vector<uint8_t> make_request(uint32_t command, size_t len = kRequestSize, uint8_t fill = 0);
// Payload word n (request bytes 4 + 4n to 7 + 4n), little-endian; false
// when it does not fit the request.
bool set_word(std::vector<uint8_t>* request, size_t n, uint32_t value);
uint32_t word(const std::vector<uint8_t>& reply, size_t n);

// 16 bytes a line: "0000: c7 00 00 00 ...".
std::string hex_lines(const std::vector<uint8_t>& bytes);

}  // namespace fp_client
