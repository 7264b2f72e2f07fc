// OTP helpers for plug-ins: the OTP instance, buffers that outlive the
// instances, cache and dump files, gain unpacking and Bayer reordering.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "camera_sensor/src/sensor_log.h"
#include "platform/device_root.h"

// Gives OTP plug-ins their instance, storage and data conversions. An instance lives from create
// to delete, while the raw and formatted buffers sit in process-wide arrays, so their content
// survives a sensor being closed and reopened. A state word next to each raw buffer tells whether
// its data has already been read. The remaining functions read, write or dump files in one fixed
// folder, unpack gain values and interleave colour channels. Nothing here takes a lock, so callers
// must serialise access to the shared buffers.
#define SENSOR_LOG_TAG "otp_common"
#define SENSOR_LOG_LEVEL g_oem_log_level

int32_t isp_cur_bv = 0;
int32_t isp_cur_ct = 0;

namespace {

constexpr uint32_t kBuffers = 6;
constexpr size_t kConvertSize = 1500;
// Includes the terminator. The folder takes 26 characters, which leaves 228 for name and suffix
// together.
constexpr size_t kPathSize = 255;
constexpr const char* kFolder = "/data/vendor/cameraserver/";

struct RawBuffer {
  uint32_t state;  // 0 not in memory, 1 in memory
  uint32_t length;
  // The data follows the header in the same allocation. Callers receive a pointer to this part,
  // which therefore must never be passed to free.
  uint8_t data[];
};
struct FormattedBuffer {
  uint32_t length;
  uint8_t data[];
};

RawBuffer* g_raw[kBuffers];
FormattedBuffer* g_formatted[kBuffers];

bool valid_index(uint32_t index) {
  if (index < kBuffers) return true;
  SENSOR_LOGE("buffer index %u out of range", index);
  return false;
}

// A new cleared raw buffer of `length` data bytes in place of the old one.
RawBuffer* renew_raw(uint32_t index, uint32_t length) {
  // Every data pointer handed out earlier for this index becomes invalid here. The new buffer
  // starts in state 0, and if the allocation fails the index is left empty.
  std::free(g_raw[index]);
  g_raw[index] = static_cast<RawBuffer*>(std::calloc(1, sizeof(RawBuffer) + length));
  if (g_raw[index]) g_raw[index]->length = length;
  return g_raw[index];
}

// "/data/vendor/cameraserver/" + name + suffix, mapped; false when it does not fit.
bool file_path(const char* name, const char* suffix, std::string* host) {
  char path[kPathSize];
  int n = std::snprintf(path, sizeof path, "%s%s%s", kFolder, name, suffix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    SENSOR_LOGE("path too long: %s", name);
    return false;
  }
  *host = platform::device_path(path).str();
  return true;
}

// On success the caller owns the allocated data and must free it. A failure leaves the length
// untouched.
int32_t read_cache(const std::string& host, void** data, uint32_t* length) {
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    SENSOR_LOGE("file don't exist");
    return 1;
  }
  FILE* file = std::fopen(host.c_str(), "rb");
  if (!file) {
    SENSOR_LOGE("fp is null!!,read otp bin failed");
    return 1;
  }
  // An empty file still gets one byte, so a null result can only mean a failed allocation; the
  // read then succeeds with length 0.
  size_t size = static_cast<size_t>(st.st_size);
  *data = std::malloc(size ? size : 1);
  if (!*data) {
    SENSOR_LOGE("malloc otp data buffer failed");
    std::fclose(file);
    return 1;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each of the three attempts starts again at the beginning, so a short read is never
    // continued, only replaced.
    std::fseek(file, 0, SEEK_SET);
    size_t got = std::fread(*data, 1, size, file);
    if (got == size) {
      std::fclose(file);
      *length = static_cast<uint32_t>(size);
      return 0;
    }
    SENSOR_LOGE("error:otp lenght doesn't match,Read:0x%x,otp_data_len:0x%lx", static_cast<unsigned>(got),
                static_cast<unsigned long>(size));
  }
  std::fclose(file);
  std::free(*data);
  *data = nullptr;
  return 1;
}

}  // namespace

// Returns 0 and stores the instance only when both allocations succeeded; on failure the output is
// not written. The caller releases the instance with sensor_otp_drv_delete.
extern "C" int32_t sensor_otp_drv_create(const struct otp_drv_init_para* init, cmr_handle* out) {
  const otp_drv_init_para* input_para = init;
  if (!input_para) {
    SENSOR_LOG_BARE("ERROR: NULL pointer detected input_para");
    return 1;
  }
  if (!out) {
    SENSOR_LOG_BARE("ERROR: NULL pointer detected (void *)sns_otp_drv_handle");
    return 1;
  }
  auto* cxt = static_cast<otp_drv_cxt*>(std::calloc(1, sizeof(otp_drv_cxt)));
  if (!cxt) {
    SENSOR_LOGE("otp handle create failed!");
    return 1;
  }
  cxt->compat_convert_data = std::calloc(1, kConvertSize);
  if (!cxt->compat_convert_data) {
    SENSOR_LOGE("malloc otp_cxt->compat_convert_data failed");
    std::free(cxt);
    return 1;
  }
  cxt->sensor_id = init->sensor_id;
  // Copies at most one byte less than the field; the cleared allocation supplies the terminator,
  // so a longer name is cut.
  if (init->sensor_name) std::strncpy(cxt->dev_name, init->sensor_name, sizeof cxt->dev_name - 1);
  cxt->sensor_i2c_addr = init->sensor_i2c_addr;
  cxt->otp_i2c_addr = init->otp_i2c_addr;
  cxt->e2prom_num = init->e2prom_num;
  cxt->e2prom_size = init->e2prom_size;
  // Borrowed from the caller: sensor_otp_drv_delete does not release it.
  cxt->hw_handle = init->hw_handle;
  cxt->src_width = init->src_width;
  cxt->src_height = init->src_height;
  SENSOR_LOGI("X:sensor_id:%d, sensor_name:%s, eeprom_i2c_address:0x%x, eeprom_size:%d bytes, eeprom_num:%d",
              cxt->sensor_id, cxt->dev_name, cxt->otp_i2c_addr, cxt->e2prom_size, cxt->e2prom_num);
  *out = cxt;
  return 0;
}

extern "C" int32_t sensor_otp_drv_delete(cmr_handle instance) {
  auto* otp_drv_handle = static_cast<otp_drv_cxt*>(instance);
  if (!otp_drv_handle) {
    SENSOR_LOG_BARE("ERROR: NULL pointer detected otp_drv_handle");
    return 0;
  }
  // Only the conversion buffer and the instance go. The shared raw and formatted buffers stay for
  // the next instance.
  std::free(otp_drv_handle->compat_convert_data);
  std::free(otp_drv_handle);
  return 0;
}

extern "C" void* sensor_otp_get_raw_buffer(uint32_t length, uint32_t index) {
  if (!valid_index(index)) return nullptr;
  RawBuffer* buffer = g_raw[index];
  // Asking again with the same length returns the same buffer with its data and state. Another
  // length, say 200 after 100, replaces it with a cleared one in state 0.
  if (!buffer || buffer->length != length) buffer = renew_raw(index, length);
  SENSOR_LOGI("raw buffer:%p", buffer ? static_cast<void*>(buffer->data) : nullptr);
  return buffer ? buffer->data : nullptr;
}

extern "C" void* sensor_otp_copy_raw_buffer(uint32_t length, uint32_t from, uint32_t to) {
  SENSOR_LOGI("raw buffer:%p %d %d", from < kBuffers ? static_cast<void*>(g_raw[from]) : nullptr, from, to);
  // Equal indexes are refused because renewing the target would free the source before it is
  // copied.
  if (!valid_index(from) || !valid_index(to) || from == to) return nullptr;
  RawBuffer* buffer = renew_raw(to, length);
  if (!buffer) return nullptr;
  const RawBuffer* source = g_raw[from];
  // The target is renewed in any case, but filled only from a source that is long enough. From
  // 4096 source bytes, a length of 2048 copies the first 2048, while a length of 8192 returns a
  // zeroed buffer in state 0.
  if (source && source->length >= length) {
    buffer->state = source->state;
    std::memcpy(buffer->data, source->data, length);
  }
  return buffer->data;
}

extern "C" void* sensor_otp_get_formatted_buffer(uint32_t length, uint32_t index) {
  if (!valid_index(index)) return nullptr;
  FormattedBuffer*& buffer = g_formatted[index];
  if (!buffer || buffer->length != length) {
    // As with the raw buffers, a change of length frees the old block and so invalidates pointers
    // returned earlier for this index.
    std::free(buffer);
    buffer = static_cast<FormattedBuffer*>(std::calloc(1, sizeof(FormattedBuffer) + length));
    if (buffer) buffer->length = length;
  }
  SENSOR_LOGI("formatted buffer:%p", buffer ? static_cast<void*>(buffer->data) : nullptr);
  return buffer ? buffer->data : nullptr;
}

extern "C" void sensor_otp_set_buffer_state(uint32_t index, uint32_t state) {
  SENSOR_LOGI("set buffer flag(0:not in memory,1:in memory):%d", state);
  // The state is stored in the buffer itself, so setting it has no effect until
  // sensor_otp_get_raw_buffer or a copy has created one.
  if (valid_index(index) && g_raw[index]) g_raw[index]->state = state;
}

extern "C" uint32_t sensor_otp_get_buffer_state(uint32_t index) {
  // An index out of range or without a buffer reads as 0, the same as a buffer whose data is not
  // in memory.
  uint32_t state = index < kBuffers && g_raw[index] ? g_raw[index]->state : 0;
  SENSOR_LOGI("get buffer flag(0:not in memory,1:in memory):%d", state);
  return state;
}

// Operation 1 reads the file into a newly allocated buffer that the caller must free; operation 2
// writes the caller's buffer. A null argument returns 0 with nothing done, so 0 alone does not
// prove that data was delivered.
extern "C" int32_t sensor_otp_rw_data_from_file(uint8_t operation, const char* name, void** data,
                                                uint32_t* length) {
  SENSOR_LOGD("E");
  if (!data || !length || !name) {
    SENSOR_LOG_BARE("ERROR: NULL pointer detected (void *)otp_data");
    return 0;
  }
  std::string host;
  if (operation != 1 && operation != 2) {
    SENSOR_LOGE("your cmd is wrong,please check you cmd");
    return 1;
  }
  if (!file_path(name, "", &host)) return 1;
  if (operation == 1) {
    SENSOR_LOGI("read data:%s", name);
    return read_cache(host, data, length);
  }
  SENSOR_LOGI("write otp data:%s", name);
  FILE* file = std::fopen(host.c_str(), "wb");
  if (!file) {
    SENSOR_LOGE("fp is null!!,write otp bin failed");
    return 1;
  }
  bool ok = std::fwrite(*data, 1, *length, file) == *length;
  // The close counts towards the result because buffered bytes may reach the file only then. It
  // stands first in the expression so that the file is closed even after a failed write.
  ok = std::fclose(file) == 0 && ok;
  SENSOR_LOGD("X");
  return ok ? 0 : 1;
}

extern "C" int32_t sensor_otp_dump_raw_data(const uint8_t* buffer, uint32_t length, const char* name) {
  if (!buffer || !name) {
    SENSOR_LOG_BARE("ERROR: NULL pointer detected buffer");
    return 0;
  }
  std::string host;
  if (!file_path(name, "_otp_dump.bin", &host)) return -1;
  SENSOR_LOGD("otp_data_dump_path:%s", host.c_str());
  FILE* file = std::fopen(host.c_str(), "wb");
  if (!file) {
    SENSOR_LOGE("fp is null!! dump otp raw data failed");
    return -1;
  }
  std::fwrite(buffer, 1, length, file);
  std::fclose(file);
  return 0;
}

extern "C" int32_t sensor_otp_dump_data2txt(const uint8_t* values, uint32_t byte_count, const char* name) {
  std::string host;
  if (!values || !name || !file_path(name, "_otp_dump.txt", &host)) return 1;
  FILE* file = std::fopen(host.c_str(), "w");
  if (!file) return 1;
  // Joins two bytes, low byte first: 0x34 and 0x12 print as "0x1234,". An odd last byte is left
  // out, and a line ends after 16 values.
  for (uint32_t i = 0; i < byte_count / 2; ++i) {
    uint16_t v = static_cast<uint16_t>(values[2 * i] | values[2 * i + 1] << 8);
    std::fprintf(file, "0x%04x,", v);
    if (i % 16 == 15) std::fputc('\n', file);
  }
  std::fclose(file);
  return 0;
}

extern "C" uint32_t sensor_otp_decompress_gain(const uint8_t* source, uint32_t source_bytes, uint32_t compare,
                                               uint16_t* destination, uint32_t bit_width, uint32_t mask) {
  if (!source || !destination || source_bytes == 0 || source_bytes % 2 || (bit_width != 12 && bit_width != 14))
    return 0;
  // Scales 12-bit values to the 14-bit range, so 0x400 becomes 0x1000; 14-bit values stay as they
  // are.
  uint32_t shift = bit_width == 12 ? 2 : 0;
  uint64_t held = 0;
  uint32_t bits = 0, written = 0;
  for (uint32_t i = 0; i < source_bytes; i += 2) {
    // Each little-endian word is placed above the bits left over, and values are taken from the
    // low end. At 12 bits, a first word of 0x1234 yields 0x234, stored as 0x8D0, and its remaining
    // 0x1 becomes the low digit of the next value. Fewer than bit_width bits remain before each
    // word, so the 64-bit store can't overflow.
    held |= static_cast<uint64_t>(source[i] | source[i + 1] << 8) << bits;
    bits += 16;
    while (bits >= bit_width) {
      destination[written++] = static_cast<uint16_t>((held & mask) << shift);
      held >>= bit_width;
      bits -= bit_width;
    }
  }
  // The last value is written but not counted when compare equals the width: 6 bytes at 12 bits
  // write 4 values and return 3. The destination must have room for all of them. Bits too few for
  // another value are dropped.
  return compare == bit_width ? written - 1 : written;
}

extern "C" int32_t sensor_otp_change_pattern(uint32_t pattern, uint16_t* destination, const uint16_t* c0,
                                             const uint16_t* c1, const uint16_t* c2, const uint16_t* c3,
                                             uint32_t count) {
  const uint16_t* channels[4] = {c0, c1, c2, c3};
  if (!destination || !c0 || !c1 || !c2 || !c3) return 1;
  // The exclusive or below turns this into a channel order: 0 gives 0 1 2 3, 1 gives 1 0 3 2, 2
  // gives 2 3 0 1 and 3 gives 3 2 1 0. Other patterns are treated as 0. The destination needs room
  // for four times count values.
  uint32_t p = pattern >= 1 && pattern <= 3 ? pattern : 0;
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t k = 0; k < 4; ++k) destination[4 * i + k] = channels[k ^ p][i];
  return 0;
}

extern "C" int32_t sensor_otp_lsc_decompress(void* lsc_cal_data, void* otp_base_info) {
  if (!lsc_cal_data) {
    SENSOR_LOG_BARE("ERROR: NULL pointer detected lsc_cal_data");
    return 1;
  }
  if (!otp_base_info) {
    SENSOR_LOG_BARE("ERROR: NULL pointer detected otp_base_info");
    return 1;
  }
  return 0;
}
