// Slot files in secure storage as the template store reads them when a
// group is loaded, then listed, selected and looked up. The first input
// byte gives the number of slot files (1 to 5) and, in its top bit, whether
// the harness stamps each with its own path's tag (so that the reader takes
// it as this group's); the rest is cut into that many files.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <tee/reset.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fingerprint/service/fp_template_store.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/test_support.h"

namespace {

constexpr char kDir[] = "/data/fp";
const testing_support::TempDir* g_root;

// The storage name of a path: '/', '.' and '_' dropped.
std::string storage_name(const char* path) {
  std::string out;
  for (const char* p = path; *p; ++p) {
    if (*p != '/' && *p != '.' && *p != '_') out += *p;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = &testing_support::process_dir("vsw-fuzz-fp_template_store");
  setenv("DEVICE_ROOT", g_root->path().c_str(), 1);
  testing_support::make_dirs(*g_root / "/data/vendor/tee_storage/td");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  tee_testing::ConsoleCapture console;
  teeos::reset_all();
  const int files = 1 + (data[0] & 0x7F) % TEMPLATE_SLOTS;
  const bool stamp = data[0] & 0x80;
  const size_t part = (size - 1) / files;
  for (int i = 0; i < TEMPLATE_SLOTS; ++i) {
    char path[TEMPLATE_PATH_SIZE];
    if (!template_slot_path(0, kDir, i, path)) abort();
    const std::string host = *g_root / ("/data/vendor/tee_storage/td/" + storage_name(path));
    if (i >= files) {
      unlink(host.c_str());
      continue;
    }
    std::string bytes(reinterpret_cast<const char*>(data + 1 + i * part), part);
    if (stamp && bytes.size() >= TEMPLATE_TAG_OFFSET + 8) {
      uint8_t tag[8];
      template_path_tag(path, tag);
      memcpy(&bytes[TEMPLATE_TAG_OFFSET], tag, sizeof tag);
    }
    testing_support::write_file(host, bytes);
  }

  // The driver's block of five slots, allocated once and cleared per input.
  static std::vector<uint8_t> store(size_t{TEMPLATE_SLOTS} * TEMPLATE_SLOT_SIZE);
  std::fill(store.begin(), store.end(), 0);
  char field[128] = {};  // the configuration's whole field
  strncpy(field, kDir, sizeof field - 1);
  template_set_group(0, field);
  if (template_load_group(store.data(), TEMPLATE_SLOT_SIZE, 2) != 0) abort();
  int ids[TEMPLATE_SLOTS];
  int count = -1;
  if (template_list_ids(ids, &count) != 0 || count < 0 || count > TEMPLATE_SLOTS) abort();
  for (int i = 0; i < count; ++i) {
    if (template_value(ids[i]) == TEMPLATE_NO_VALUE && ids[i] != TEMPLATE_NOT_FOUND) {
      // A listed id is a valid slot's: its value is known.
      abort();
    }
    if (template_select(ids[i], store.data() + TEMPLATE_HEADER_SIZE) != 0) abort();
  }
  template_forget_unsaved();
  teeos::reset_all();
  return 0;
}
