// Fuzz target: bytes as a parameter file. The handle is created from them,
// every mode the file names is configured, and the optional stages run on
// one block of each configured channel. Then the same bytes go through the
// control interface: each mode is selected and the bytes after the file's
// blocks are processed as PCM, in chunks whose sizes the input gives. The
// bytes after the file also reach every configured mode as feedback frames.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/testing/test_support.h"
#include "smart_amp/include/smart_amp.h"

namespace {

// A device root of its own, so the monitor and dump paths stay inside it;
// the parameter file is its "/p.bin".
const std::string& device_root() {
  static const std::string& root = []() -> const std::string& {
    const testing_support::TempDir& dir = testing_support::process_dir("vsw-fuzz-smart_amp_param");
    if (!testing_support::make_dirs(dir / "/data/vendor/local/media")) abort();
    setenv("DEVICE_ROOT", dir.path().c_str(), 1);
    return dir.path();
  }();
  return root;
}
const char* const kParamPath = "/p.bin";

void run_stages(ISC_CHANNEL* ch) {
  int32_t block[20], out[20];
  for (int i = 0; i < 20; ++i) block[i] = (i * 7919 - 70000) * 256;
  tone_dect_ISC(ch, block);
  BassEn_enable(ch, block, out);
  postfilter_ISC(ch);
}

// The bytes of the file that its header says it holds.
size_t file_size(const ISC_HANDLE* h) {
  return ISC_FILE_HEADER_SIZE + size_t(h->mode_count) * (ISC_MODE_NAME_SIZE + size_t(h->channel_count) * ISC_PARA_BLOCK_SIZE);
}

void run_control(const uint8_t* pcm, size_t size) {
  amp_log_level = 0;
  SMART_AMP_CFG cfg{3, 1, 0, nullptr};
  SMART_AMP_CTL* ctl = init_smart_amp(kParamPath, &cfg);
  if (!ctl) return;
  for (int mode = 1; mode <= 2; ++mode) {
    select_smart_amp_config(ctl, mode);
    size_t at = 0;
    while (at + 2 <= size) {
      int chunk = (pcm[at] | pcm[at + 1] << 8) % 19321;
      at += 2;
      if (size_t(chunk) > size - at) chunk = static_cast<int>(size - at);
      void* out;
      int len;
      smart_amp_process(pcm + at, chunk, &out, &len, ctl);
      at += chunk;
    }
  }
  deinit_smart_amp(ctl);
}

// The bytes after the file as feedback frames (240 current, then 240
// voltage samples), each frame on every channel of the mode.
void run_feedback(ISC_HANDLE* h, const uint8_t* bytes, size_t size) {
  int32_t current[240], voltage[240];
  constexpr size_t kFrameBytes = sizeof(current) + sizeof(voltage);
  for (size_t at = 0; at + kFrameBytes <= size && at < 64 * kFrameBytes; at += kFrameBytes) {
    memcpy(current, bytes + at, sizeof(current));
    memcpy(voltage, bytes + at + sizeof(current), sizeof(voltage));
    for (int c = 0; c < h->channel_count; ++c) feedbackpath_proc_ISC(h, current, voltage, c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string host_path = device_root() + kParamPath;
  FILE* f = fopen(host_path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  ISC_HANDLE* h = nullptr;
  size_t used = size;
  if (init_ISC(&h, kParamPath, nullptr) == 0) {
    used = file_size(h);
    for (int m = 0; m < h->mode_count; ++m) {
      char name[ISC_MODE_NAME_SIZE + 1] = {};
      memcpy(name, h->mode_names[m], ISC_MODE_NAME_SIZE);
      if (config_para_ISC(h, name) != 0) continue;
      for (int c = 0; c < h->channel_count; ++c) run_stages(h->channels[c]);
      if (used < size) run_feedback(h, data + used, size - used);
    }
    close_ISC(h);
  }
  if (used < size) run_control(data + used, size - used);
  unlink(host_path.c_str());
  return 0;
}
