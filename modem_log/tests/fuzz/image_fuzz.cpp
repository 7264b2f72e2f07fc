// A modem firmware image ("SCI1") as the parse library's save reads it:
// the entry headers, the digest and where the library lies.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "modem_log/tests/controller_test_util.h"
#include "modem_log/tests/fuzz/fuzz_phone.h"
#include "modem_log/src/pipes/modem_parse_lib_save.h"

namespace {

controller_test::DaemonPhone* g_phone;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The phone is never destroyed: its device root goes with the process's.
  modemlog_fuzz::device_root();
  g_phone = new controller_test::DaemonPhone;
  if (!g_phone->start("storage internal\nstream cp_5mode on 512 1024 50 0 on\n") || !g_phone->ctrl().wan_modem())
    abort();
  setenv("DEVICE_LOG", "/dev/null", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("modem_image", MFD_CLOEXEC);
  if (fd < 0 || (size && write(fd, data, size) != static_cast<ssize_t>(size)) || lseek(fd, 0, SEEK_SET) != 0) abort();
  ModemParseLibrarySave save(nullptr, g_phone->ctrl().wan_modem(), nullptr);
  uint8_t digest[ModemParseLibrarySave::kDigestTextLen];
  uint32_t offset = 0, length = 0;
  if (save.get_modem_img(fd, digest, offset, length) == 0) {
    // The library lies within the image, behind its digest.
    if (offset < ModemParseLibrarySave::kDigestLen || uint64_t(offset) + length > size) abort();
    for (uint8_t c : digest) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) abort();
    }
  }
  close(fd);
  return 0;
}
