// What the CP time source sends, in reads of many sizes, through the
// daemon's client of "cp_time_sync_server" (a server of the target's own).
#include <cutils/sockets.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "modem_log/tests/fuzz/fuzz_phone.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/pipes/wan_modem_time_sync.h"

namespace {

// A failing ioctl counts as nothing unread, which ends the drain loop below instead of letting it
// spin.
int unread(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  modemlog_fuzz::device_root();
  // The pid gives each process a socket prefix of its own, so that fuzzers running side by side do
  // not collide.
  setenv("DEVICE_SOCKET_PREFIX", ("tsfuzz" + std::to_string(getpid()) + "_").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int server = socket_local_server(WanModemTimeSyncRefnotify::kServer, ANDROID_SOCKET_NAMESPACE_ABSTRACT,
                                   SOCK_STREAM);
  if (server < 0) abort();
  Multiplexer mux;
  {
    WanModemTimeSyncRefnotify client(nullptr, &mux);
    if (client.start() || !client.connected()) abort();
    // The connection already waits in the listen queue, so one thread can play both ends.
    int peer = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) abort();
    // Each piece is drained before the next is sent; a stream socket could otherwise join them
    // into one read.
    for (const std::string& read : modemlog_fuzz::reads_of(data, size)) {
      if (send(peer, read.data(), read.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(read.size())) abort();
      while (client.connected() && unread(client.fd()) > 0) client.process(POLLIN);
    }
    time_sync ts;
    // Any input that fills a whole record must have produced a time, whatever its bytes.
    if (size >= sizeof ts && !client.get_time_sync_info(ts)) abort();
    close(peer);
  }
  close(server);
  return 0;
}
