// /proc/mounts as the external card's check reads it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "modem_log/tests/fuzz/fuzz_phone.h"
#include "modem_log/src/storage/media_stor_check.h"

// Runs once, before the first input, so that each input only has to rewrite the mounts file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const testing_support::TempDir& root = modemlog_fuzz::device_root();
  testing_support::make_dirs(root / "/proc");
  testing_support::make_dirs(root / "/mnt/media_rw/1234-5678");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const testing_support::TempDir& root = modemlog_fuzz::device_root();
  testing_support::write_file(root / "/proc/mounts", std::string(reinterpret_cast<const char*>(data), size));
  MediaStorCheck check(nullptr, nullptr, StorageManager::MT_EXTERNAL, StorageManager::MP_HIGH, true, "");
  std::string path;
  // "/storage/" is 9 characters long. A size of at least 10 therefore demands a name after it, and
  // the search from index 9 refuses a second slash: "/storage/1234-5678" passes, "/storage/a/b"
  // aborts.
  if (check.parse_external_storage_mount(path)) {
    // Only a storage view directly under /storage is taken.
    if (path.compare(0, 9, "/storage/") != 0 || path.size() < 10 || path.find('/', 9) != std::string::npos) abort();
    if (check.major() < 0 || check.minor() < 0) abort();
  }
  // The device field alone, as the whole text.
  MediaStorCheck field(nullptr, nullptr, StorageManager::MT_EXTERNAL, StorageManager::MP_HIGH, true, "");
  // The result is not looked at, so only a crash or a sanitizer report can fail this call.
  const std::string text(reinterpret_cast<const char*>(data), size);
  field.get_major_minor_in_mount(text.data(), text.size());
  return 0;
}
