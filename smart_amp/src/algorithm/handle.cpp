// The algorithm handle: creation from a parameter file, the channel records,
// mode selection and release.
//
// Parameter file (little-endian): a 48-byte header (header value at 8,
// channel count at 10, mode count at 11, block size at 12), then per mode a
// 16-byte name and one 1,856-byte block per channel.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "platform/device_root.h"
#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/algorithm/memory.h"
#include "smart_amp/src/algorithm/param_check.h"

// Builds a complete handle or none: init_ISC allocates the parameter blocks and channels, reads
// and checks the blocks of each mode from the file, then opens the monitor files. Any failure goes
// through close_ISC, which copes with a half-built handle because isc_alloc returns zeroed memory
// and the release functions accept null. No channel is configured by creation; config_para_ISC
// must then pick a mode by name, which it serves from the blocks already in memory.
static_assert(sizeof(ISC_FILE_HEADER) == ISC_FILE_HEADER_SIZE, "file header");
// The header is read straight into the struct with no byte swapping, so these offsets and a
// little-endian host are what make the fields come out right.
static_assert(offsetof(ISC_FILE_HEADER, header_value) == 8, "header value");
static_assert(offsetof(ISC_FILE_HEADER, channel_count) == 10, "channel count");
static_assert(offsetof(ISC_FILE_HEADER, mode_count) == 11, "mode count");
static_assert(offsetof(ISC_FILE_HEADER, block_size) == 12, "block size");
static_assert(sizeof(ISC_PARA_BLOCK) == ISC_PARA_BLOCK_SIZE, "parameter block");

namespace smart_amp {
namespace {

struct FileCloser {
  FILE* f;
  ~FileCloser() {
    if (f) fclose(f);
  }
};

struct BufferRelease {
  void* p;
  ~BufferRelease() { isc_free(p); }
};

bool read_exact(FILE* f, void* dst, size_t n) { return fread(dst, 1, n, f) == n; }

// Relies on the caller having bounded mode_count and channel_count, since both index fixed arrays.
// A failure midway leaves earlier blocks filled, and init_ISC then discards the whole handle.
int read_blocks(ISC_HANDLE* h, FILE* f) {
  BufferRelease buffer{isc_alloc(ISC_PARA_BLOCK_SIZE)};
  if (!buffer.p) return -1;
  for (int m = 0; m < h->mode_count; ++m) {
    if (!read_exact(f, h->mode_names[m], ISC_MODE_NAME_SIZE)) return -1;
    for (int c = 0; c < h->channel_count; ++c) {
      if (!read_exact(f, buffer.p, ISC_PARA_BLOCK_SIZE)) return -1;
      // The stride is 2 even for a mono file, so mode 3, channel 1 is block 7 and a mono file
      // leaves the odd blocks unused. config_para_ISC must use the same formula.
      ISC_PARA_BLOCK* block = h->blocks[2 * m + c];
      if (extract_input_para_from_buffer_ISC(block, static_cast<const uint8_t*>(buffer.p), h->block_size) != 0)
        return -1;
      if (!block_is_usable(*block)) return -1;
    }
  }
  return 0;
}

// A path another channel already opened shares that channel's stream, so
// records from both land whole and in call order.
void open_monitor_files(ISC_HANDLE* h, const char* const* paths) {
  if (!paths) return;
  // Covers each possible channel, not just channel_count, so paths needs ISC_MAX_CHANNELS entries,
  // null where no file is wanted. Sharing is decided by comparing path strings, so two spellings
  // of one file get separate streams. A failed open leaves the stream null and does not fail
  // creation.
  for (int c = 0; c < ISC_MAX_CHANNELS; ++c) {
    if (!paths[c]) continue;
    ISC_CHANNEL* ch = h->channels[c];
    for (int other = 0; other < c && !ch->monitor_file; ++other)
      if (paths[other] && strcmp(paths[other], paths[c]) == 0) ch->monitor_file = h->channels[other]->monitor_file;
    if (ch->monitor_file) continue;
    ch->monitor_file = fopen(platform::device_path(paths[c]), "wb+");
    // Unbuffered: each record reaches the file, or fails, when it is written.
    if (ch->monitor_file) setvbuf(ch->monitor_file, nullptr, _IONBF, 0);
  }
}

void release_channel_files(ISC_HANDLE* h) {
  // A shared stream is closed once, by the channel that opened it.
  if (h->channels[0] && h->channels[1] && h->channels[1]->monitor_file == h->channels[0]->monitor_file)
    h->channels[1]->monitor_file = nullptr;
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" {

int init_fft_isc(ISC_FFT_CFG** place, int n) {
  // The twiddle tables fit one size only, so other sizes are refused. The config must already be
  // allocated. For 128 points bits is 7, giving 6 stages, 5 half stages and -5.
  if (!place || !*place || n != kFftSize) return -1;
  int bits = ARM_fast_log2_ISC_asm(n);
  ISC_FFT_CFG* cfg = *place;
  cfg->cfft_twiddles = twi_tab_cfft;
  cfg->rfft_twiddles = twi_tab_rfft;
  cfg->n = n;
  cfg->stages = static_cast<int16_t>(bits - 1);
  cfg->half_stages = static_cast<int16_t>(bits - 2);
  cfg->neg_half_stages = static_cast<int16_t>(2 - bits);
  return 0;
}

int init_fft(ISC_FFT_CFG** place) { return init_fft_isc(place, kFftSize); }

int init_1ch_ISC(ISC_CHANNEL** place) {
  if (!place) return -1;
  ISC_CHANNEL* ch = static_cast<ISC_CHANNEL*>(isc_alloc(sizeof(ISC_CHANNEL)));
  *place = ch;
  if (!ch) return -1;
  ch->state = static_cast<isc_channel_state*>(isc_alloc(sizeof(isc_channel_state)));
  ch->fft = static_cast<ISC_FFT_CFG*>(isc_alloc(sizeof(ISC_FFT_CFG)));
  ch->monitor_buf = static_cast<ISC_MONITOR_RECORD*>(isc_alloc(sizeof(ISC_MONITOR_RECORD)));
  // Checked once for all three allocations: those that failed are null, and close_1ch_ISC frees
  // the rest.
  if (!ch->state || !ch->fft || !ch->monitor_buf) {
    close_1ch_ISC(ch);
    *place = nullptr;
    return -1;
  }
  // The result can be ignored, as the config is non-null and the size is the accepted one.
  init_fft(&ch->fft);
  return 0;
}

// Closes the stream unconditionally, so a stream shared between channels must first be detached
// from one of them, as close_ISC does.
int close_1ch_ISC(ISC_CHANNEL* ch) {
  if (!ch) return 0;
  isc_free(ch->state);
  isc_free(ch->fft);
  isc_free(ch->monitor_buf);
  if (ch->monitor_file) fclose(ch->monitor_file);
  isc_free(ch);
  return 0;
}

int extract_input_para_from_buffer_ISC(ISC_PARA_BLOCK* dst, const uint8_t* src, int size) {
  if (!dst || !src || size != ISC_PARA_BLOCK_SIZE) return -1;
  memcpy(dst, src, ISC_PARA_BLOCK_SIZE);
  return 0;
}

int init_read_from_binary_ISC(ISC_HANDLE* h, const char* path, const char* const* monitor_paths) {
  if (!h || !path) return -1;
  FileCloser file{fopen(platform::device_path(path), "rb")};
  if (!file.f) return -1;
  ISC_FILE_HEADER header;
  if (!read_exact(file.f, &header, sizeof(header))) return -1;
  if (header.mode_count > ISC_MAX_MODES || header.channel_count > ISC_MAX_CHANNELS) return -1;
  if (header.block_size != ISC_PARA_BLOCK_SIZE) return -1;
  h->header_value = header.header_value;
  h->channel_count = header.channel_count;
  h->mode_count = header.mode_count;
  h->block_size = header.block_size;
  if (read_blocks(h, file.f) != 0) return -1;
  // Opening truncates existing monitor files, so it waits until the parameter file has been
  // accepted in full.
  open_monitor_files(h, monitor_paths);
  return 0;
}

int init_ISC(ISC_HANDLE** place, const char* path, const char* const* monitor_paths) {
  if (!place) return -1;
  ISC_HANDLE* h = static_cast<ISC_HANDLE*>(isc_alloc(sizeof(ISC_HANDLE)));
  *place = h;
  if (!h) return -1;
  bool ok = true;
  // All blocks are allocated before the file is read, when its mode count is still unknown.
  for (int b = 0; b < 2 * ISC_MAX_MODES && ok; ++b) {
    h->blocks[b] = static_cast<ISC_PARA_BLOCK*>(isc_alloc(sizeof(ISC_PARA_BLOCK)));
    ok = h->blocks[b] != nullptr;
  }
  for (int c = 0; c < ISC_MAX_CHANNELS && ok; ++c) ok = init_1ch_ISC(&h->channels[c]) == 0;
  if (ok) ok = init_read_from_binary_ISC(h, path, monitor_paths) == 0;
  if (!ok) {
    close_ISC(h);
    *place = nullptr;
    return -1;
  }
  return 0;
}

int close_ISC(ISC_HANDLE* h) {
  if (!h) return 0;
  for (ISC_PARA_BLOCK* block : h->blocks) isc_free(block);
  release_channel_files(h);
  for (ISC_CHANNEL* ch : h->channels) close_1ch_ISC(ch);
  isc_free(h);
  return 0;
}

int config_para_ISC(ISC_HANDLE* h, const char* name) {
  if (!h || !name) return -1;
  for (int m = 0; m < h->mode_count; ++m) {
    // A name that fills all ISC_MODE_NAME_SIZE bytes needs no terminator, and a longer argument
    // matches on those bytes alone. With duplicate names the first mode wins.
    if (strncmp(name, h->mode_names[m], ISC_MODE_NAME_SIZE) != 0) continue;
    for (int c = 0; c < h->channel_count; ++c) config_para_1ch_ISC(h->channels[c], h->blocks[2 * m + c]);
    return 0;
  }
  return -1;
}

}  // extern "C"
