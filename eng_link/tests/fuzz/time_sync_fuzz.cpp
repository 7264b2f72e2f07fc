// What the modem control daemon ("modemd") and the CP time source
// ("cp_time_sync_server") send to the daemon's time-sync thread, each played
// by a server of the target's own. The input's part before a line "===" goes
// to the time source, the part after it to modemd.
#include <cutils/sockets.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "eng_link/tests/fuzz/fuzz_root.h"
#include "eng_link/time_sync.h"

namespace {

// Accepts the thread's connection, with a deadline.
int accept_within(int server, int ms) {
  pollfd p{server, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
}

void send_all(int fd, const std::string& s) {
  if (fd >= 0 && !s.empty()) (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvd_fuzz::device_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find("\n===\n");
  int source = socket_local_server("cp_time_sync_server", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  int modemd = socket_local_server("modemd", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (source < 0 || modemd < 0) abort();
  {
    CTimeSync sync;
    if (sync.start() != 0) abort();
    int s = accept_within(source, 2000);
    int m = accept_within(modemd, 2000);
    send_all(s, text.substr(0, cut));
    if (cut != std::string::npos) send_all(m, text.substr(cut + 5));
    // The thread has read everything once the peers see their hang-up.
    if (s >= 0) shutdown(s, SHUT_WR);
    if (m >= 0) shutdown(m, SHUT_WR);
    sync.stop();
    if (s >= 0) close(s);
    if (m >= 0) close(m);
  }
  close(source);
  close(modemd);
  return 0;
}
