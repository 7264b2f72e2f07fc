// Block framing: the HAL's buffers of any size are cut into 80-byte blocks
// (20 stereo frames); a partial block waits in the staging buffer for the
// next call. Each block is mixed to mono, converted to Q26, processed on
// channel 0 of the algorithm, and written back to both channels.
#include <stdio.h>
#include <string.h>

#include "platform/device_root.h"
#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/control/amp_log.h"
#include "smart_amp/src/control/dump_files.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

// 20 frames of two 16-bit samples are 80 bytes, and so are 20 mono samples of 32 bits. This is why
// one block buffer can hold either form.
constexpr int kFrames = 20;

int pcm_mixer_to_mono_from_stereo(int16_t* buf) {
  if (!buf) return AMP_LOGE("%s error: argin is error!", __func__), -1;
  // Mixing in place works because the write at k never passes the reads at 2k and 2k + 1. The sum
  // is formed as an int, so 32767 + 32767 does not overflow and halves to 32767.
  for (int k = 0; k < kFrames; ++k) buf[k] = static_cast<int16_t>((buf[2 * k] + buf[2 * k + 1]) >> 1);
  return 0;
}

int memcpy_to_i32_q26_from_i16(int32_t* dst, const int16_t* src) {
  if (!dst || !src) return AMP_LOGE("%s error: argin is error !", __func__), -1;
  // Going from 15 to 26 fraction bits is a shift by 11: 32767 becomes 67106816, which leaves
  // headroom below the 32-bit limit for gains above one.
  for (int k = 0; k < kFrames; ++k) dst[k] = wshl(src[k], 11);
  AMP_LOGD("%s success : index = %d, count =%d", __func__, 0, kFrames);
  return 0;
}

// A result beyond 16 bits saturates: wrapping would flip its sign into a
// full-scale click.
int memcpy_to_i16_from_i32_q26(int16_t* dst, const int32_t* src) {
  if (!dst || !src) return AMP_LOGE("%s error: argin is error !", __func__), -1;
  for (int k = 0; k < kFrames; ++k) {
    // The shift drops the extra fraction bits before the clamp: 70000000 becomes 34179 and is then
    // limited to 32767.
    int32_t v = src[k] >> 11;
    dst[k] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  }
  AMP_LOGD("%s success : index = %d, count =%d", __func__, 0, kFrames);
  return 0;
}

int pcm_mixer_to_stereo_from_mono(int16_t* dst, const int16_t* mono) {
  if (!dst || !mono) return AMP_LOGE("%s error: argin is error!", __func__), -1;
  // The buffers must not overlap: the first pass writes dst[1], which would destroy mono[1] before
  // it is read.
  for (int k = 0; k < kFrames; ++k) dst[2 * k] = dst[2 * k + 1] = mono[k];
  return 0;
}

// The two buffers take turns as source and destination, and the finished stereo block ends up back
// in inBuf, where smart_amp_process picks it up.
void process_block(SMART_AMP_CTL* ctl) {
  auto* stage = static_cast<int16_t*>(ctl->inBuf);
  auto* work = static_cast<int32_t*>(ctl->workBuf);
  // The dump has to come before the mix, which overwrites the stereo input.
  if (ctl->dump_enable) dump_block(DumpFile::kBefore, stage);
  pcm_mixer_to_mono_from_stereo(stage);
  memcpy_to_i32_q26_from_i16(work, stage);
  sigpath_proc_mono_ISC(ctl->mspk_ptr, work, reinterpret_cast<int32_t*>(stage));
  memcpy_to_i16_from_i32_q26(reinterpret_cast<int16_t*>(work), reinterpret_cast<int32_t*>(stage));
  pcm_mixer_to_stereo_from_mono(stage, reinterpret_cast<int16_t*>(work));
  if (ctl->dump_enable) dump_block(DumpFile::kAfter, stage);
}

int fail(int rc) {
  AMP_LOGE("%s error: is fail rc = %d!", "smart_amp_process", rc);
  return rc;
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" int smart_amp_process(const void* in, int in_bytes, void** out, int* out_bytes, SMART_AMP_CTL* ctl) {
  if (!out_bytes || !out || !in || !ctl || in_bytes < 0) {
    AMP_LOGE("%s error: argin is NULL", __func__);
    return fail(-1);
  }
  const auto* src = static_cast<const uint8_t*>(in);
  auto* stage = static_cast<uint8_t*>(ctl->inBuf);
  auto* dst = static_cast<uint8_t*>(ctl->outBuf);
  int64_t total = int64_t{ctl->useSize} + in_bytes;
  // The limit covers the waiting bytes as well as the new ones. A refused call takes no input and
  // leaves the waiting bytes as they were.
  if (total > SMART_AMP_OUT_BYTES) {
    AMP_LOGE("%s error: memory hasn't enough useSize = %d size = %d!", __func__, ctl->useSize, in_bytes);
    return fail(-2);
  }
  // Too little for a block still counts as success, so callers must expect a null output with zero
  // bytes.
  if (total < SMART_AMP_BLOCK_BYTES) {
    memcpy(stage + ctl->useSize, src, in_bytes);
    ctl->useSize = static_cast<int32_t>(total);
    *out = nullptr;
    *out_bytes = 0;
    return 0;
  }
  int blocks = static_cast<int>(total / SMART_AMP_BLOCK_BYTES);
  // With 30 bytes waiting and 200 arriving, total is 230: 50 bytes complete the first block, 80
  // form the second, and 70 wait for the next call.
  int first = SMART_AMP_BLOCK_BYTES - ctl->useSize;
  memcpy(stage + ctl->useSize, src, first);
  const uint8_t* next = src + first;
  for (int b = 0; b < blocks; ++b) {
    process_block(ctl);
    if ((b + 1) * SMART_AMP_BLOCK_BYTES > SMART_AMP_OUT_BYTES) {
      AMP_LOGE("%s error: loop memory hasn't enough !", __func__);
      return fail(-3);
    }
    memcpy(dst + b * SMART_AMP_BLOCK_BYTES, stage, SMART_AMP_BLOCK_BYTES);
    // After the last block less than a whole one is left, and a full copy would read past the
    // input.
    if (b < blocks - 1) {
      memcpy(stage, next, SMART_AMP_BLOCK_BYTES);
      next += SMART_AMP_BLOCK_BYTES;
    }
  }
  int tail = static_cast<int>(total - int64_t{blocks} * SMART_AMP_BLOCK_BYTES);
  // Staging the remainder must wait until the last result has been copied out, since both use the
  // same buffer.
  memcpy(stage, next, tail);
  ctl->useSize = tail;
  *out = dst;
  *out_bytes = blocks * SMART_AMP_BLOCK_BYTES;
  return 0;
}
