// Records sent to the daemon's two control sockets, "tolvd_ctl" (386-byte
// channel and device commands) and "tolvd_soc.l" (3-byte log destination
// requests), by one client. The first input byte chooses the socket, the
// rest is what the client writes before it hangs up.
#include <cutils/sockets.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "eng_link/chnl.h"
#include "eng_link/cp_ctl.h"
#include "eng_link/dev.h"
#include "eng_link/eng_ctl.h"
#include "eng_link/module_mgr.h"
#include "eng_link/tests/fuzz/fuzz_root.h"

namespace {

CEngCtl* g_engCtl;
CCPCtl* g_cpCtl;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvd_fuzz::device_root();
  // A daemon's channel set with no channels: names are looked up, none found.
  static CModuleMgr mods("/vendor/lib/npidevice");
  static CDevMgr devs;
  static CChnlThreadMgr threads;
  static CChnlMgr chnls(&threads, &devs, &mods);
  g_engCtl = new CEngCtl(2000);
  g_engCtl->attach(&chnls);
  g_cpCtl = new CCPCtl(2000);
  g_cpCtl->attach(&chnls);
  if (g_engCtl->run() != 0 || g_cpCtl->runSocket() != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  tolvd_fuzz::clear_adapter_state();
  const char* name = data[0] & 1 ? "tolvd_soc.l" : "tolvd_ctl";
  // The servers listen once their threads are up.
  int fd = -1;
  testing_support::wait_until(
      [&] { return (fd = socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM)) >= 0; },
      std::chrono::seconds(5));
  if (fd < 0) abort();
  // Written while the server answers, then the hang-up; every answer is read.
  if (send(fd, data + 1, size - 1, MSG_NOSIGNAL) < 0) {
    close(fd);
    return 0;
  }
  shutdown(fd, SHUT_WR);
  char buf[4096];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
  return 0;
}
