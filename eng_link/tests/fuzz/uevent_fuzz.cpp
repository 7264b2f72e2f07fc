// A kernel uevent datagram as the USB monitor receives it on the host's
// uevent socket: parsed, and the USB state it announces handed on.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "eng_link/tests/fuzz/fuzz_root.h"
#include "eng_link/usb.h"

namespace {

int on_usb(int msg, void*) {
  if (msg != 0 && msg != 1) abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvd_fuzz::device_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  if (send(sv[1], size ? data : reinterpret_cast<const uint8_t*>(""), size, 0) < 0) abort();
  UsbMonitor monitor(on_usb, nullptr);
  monitor.handle_device_fd(sv[0]);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
