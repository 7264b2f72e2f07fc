// The device and channel configuration files as the daemon loads them at
// start: the input's part before a line "===" is a device file (cp.conf),
// the part after it a channel file.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "eng_link/chnl.h"
#include "eng_link/dev.h"
#include "eng_link/module_mgr.h"
#include "eng_link/tests/fuzz/fuzz_root.h"

namespace {

constexpr char kDevDir[] = "/vendor/etc/tolvd/dev";
constexpr char kChnlDir[] = "/vendor/etc/tolvd/chnl";

PortTiming no_waiting() {
  PortTiming t;
  t.open_attempts = 1;
  t.open_pause_ms = 0;
  t.reopen_tries = 0;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testing_support::make_dirs(tolvd_fuzz::device_root() / kDevDir);
  testing_support::make_dirs(tolvd_fuzz::device_root() / kChnlDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const testing_support::TempDir& root = tolvd_fuzz::device_root();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find("\n===\n");
  testing_support::write_file(root / (std::string(kDevDir) + "/cp.conf"), text.substr(0, cut));
  testing_support::write_file(root / (std::string(kChnlDir) + "/cp.conf"), cut == std::string::npos ? "" : text.substr(cut + 5));

  CModuleMgr mods("/vendor/lib/npidevice");
  CDevMgr devs(no_waiting());
  if (devs.load(kDevDir) != 0) return 0;
  devs.print();
  CChnlThreadMgr threads;
  CChnlMgr chnls(&threads, &devs, &mods);
  if (chnls.load(kChnlDir) == 0) chnls.print();
  return 0;
}
