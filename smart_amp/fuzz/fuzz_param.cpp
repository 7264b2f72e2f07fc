// Fuzz target: bytes as a parameter file. The handle is created from them,
// every mode the file names is configured, and the optional stages run on
// one block of each configured channel.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "smart_amp/include/smart_amp.h"

namespace {

std::string temp_path() {
  static std::string path = "/tmp/fuzz_smart_amp_param." + std::to_string(getpid());
  return path;
}

void run_stages(ISC_CHANNEL* ch) {
  int32_t block[20], out[20];
  for (int i = 0; i < 20; ++i) block[i] = (i * 7919 - 70000) * 256;
  tone_dect_ISC(ch, block);
  BassEn_enable(ch, block, out);
  postfilter_ISC(ch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(temp_path().c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  ISC_HANDLE* h = nullptr;
  if (init_ISC(&h, temp_path().c_str(), nullptr) == 0) {
    for (int m = 0; m < h->mode_count; ++m) {
      char name[ISC_MODE_NAME_SIZE + 1] = {};
      memcpy(name, h->mode_names[m], ISC_MODE_NAME_SIZE);
      if (config_para_ISC(h, name) != 0) continue;
      for (int c = 0; c < h->channel_count; ++c) run_stages(h->channels[c]);
    }
    close_ISC(h);
  }
  unlink(temp_path().c_str());
  return 0;
}
