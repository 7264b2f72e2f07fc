#include "smart_amp/src/control/dump_files.h"

#include <stdio.h>

#include "platform/device_root.h"
#include "smart_amp/include/smart_amp.h"

namespace smart_amp {
namespace {

// The caller serialises every call that touches the dump files.
FILE* g_files[2] = {nullptr, nullptr};

}  // namespace

void dump_block(DumpFile which, const void* block) {
  int i = which == DumpFile::kBefore ? 0 : 1;
  if (!g_files[i]) g_files[i] = fopen(platform::device_path(kDumpPaths[i]), "wb");
  if (g_files[i]) fwrite(block, 1, SMART_AMP_BLOCK_BYTES, g_files[i]);
}

void close_dump_files() {
  for (FILE*& f : g_files) {
    if (f) fclose(f);
    f = nullptr;
  }
}

}  // namespace smart_amp
