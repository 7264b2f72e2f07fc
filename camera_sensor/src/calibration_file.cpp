// Dual-camera calibration files: a 32-byte header with length and checksum,
// kept twice (a backup on the product-information partition and a working
// copy under /data). Every copy is written to a temporary file in its folder
// and renamed over the old one, so a crash never loses the last good copy.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "camera_sensor/src/calibration_format.h"
#include "camera_sensor/src/sensor_log.h"
#include "platform/device_root.h"

static const char* const kInternalTag = nullptr;  // the internals log without a tag
#define SENSOR_LOG_TAG kInternalTag
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace {

using calibration::backup_path;
using calibration::kBackupFolder;
using calibration::kWorkingFolder;
using calibration::working_path;

std::mutex calibration_mutex;

bool valid_kind(uint32_t kind) { return kind >= SENSOR_CALIBRATION_KIND_MIN && kind <= SENSOR_CALIBRATION_KIND_MAX; }

uint8_t g_buffers[SENSOR_CALIBRATION_KIND_MAX][SENSOR_CALIBRATION_MAX_SIZE];

bool exists(const std::string& phone_path) { return ::access(platform::device_path(phone_path), F_OK) == 0; }

// Creates the folder and its parents (0770: only the camera's users may
// replace calibration data). True when it is a folder afterwards.
bool make_folder(const std::string& phone_path) {
  std::string host = platform::device_path(phone_path).str();
  for (size_t slash = host.find('/', 1); slash != std::string::npos; slash = host.find('/', slash + 1))
    ::mkdir(host.substr(0, slash).c_str(), 0770);
  ::mkdir(host.c_str(), 0770);
  struct stat st;
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the temporary NAME.tmp for writing, exclusively and never through
// a link: whatever stands at that name (a crash's leftover, or a link planted
// to have the copy's bytes written over another file) is removed, the link
// itself and never its target, and the creation tried once more. A stream,
// or null with errno set.
FILE* create_temporary(const std::string& temp) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0) fd = ::open(temp.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "w");
  if (!file) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
  }
  return file;
}

// Writes header and data to a temporary file beside `phone_path`, flushes,
// syncs and renames it over the file. False (and the old file kept) on any failure.
bool replace_file(const std::string& phone_path, const calibration::Header& header, const uint8_t* data,
                  size_t length, bool backup) {
  std::string host = platform::device_path(phone_path).str();
  std::string temp = host + ".tmp";
  const char* path = phone_path.c_str();
  FILE* file = create_temporary(temp);
  if (!file) {
    if (backup)
      SENSOR_LOGE("%s:open backup file failed!", path);
    else
      SENSOR_LOGE("open:%s failed!", path);
    return false;
  }
  uint8_t bytes[calibration::kHeaderSize];
  calibration::encode_header(header, bytes);
  bool ok = std::fwrite(bytes, 1, sizeof bytes, file) == sizeof bytes;
  if (!ok && backup) SENSOR_LOGE("%s :backup image header write fail!", path);
  if (!ok && !backup) SENSOR_LOGE("%s:origin image header write fail!", path);
  if (ok && std::fwrite(data, 1, length, file) != length) {
    if (backup)
      SENSOR_LOGE("%s:backup image write failed!", path);
    else
      SENSOR_LOGE("%s:origin image write fail!", path);
    ok = false;
  }
  ok = ok && std::fflush(file) == 0;
  int fd = fileno(file);
  if (fd >= 0)
    ok = ok && ::fsync(fd) == 0;
  else
    SENSOR_LOGI("fileno() =%s", phone_path.c_str());
  ok = std::fclose(file) == 0 && ok;
  ok = ok && std::rename(temp.c_str(), host.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  SENSOR_LOGI("remove file:%s, ret:%d", phone_path.c_str(), 0);
  SENSOR_LOGI("%s:image write finished!", phone_path.c_str());
  return true;
}

enum class CopyState { kMissing, kFailed, kGood };

// Reads one copy into the buffer; kGood only when the length fits and the checksum matches.
CopyState read_copy(const std::string& phone_path, uint8_t* buffer, calibration::Header* header) {
  std::memset(buffer, 0xFF, SENSOR_CALIBRATION_MAX_SIZE);
  *header = calibration::Header{};
  if (!exists(phone_path)) {
    SENSOR_LOGI(" %s file dosen't exist!", phone_path.c_str());
    return CopyState::kMissing;
  }
  FILE* file = std::fopen(platform::device_path(phone_path), "r");
  if (!file) {
    SENSOR_LOGE("open %s failed!", phone_path.c_str());
    return CopyState::kFailed;
  }
  uint8_t bytes[calibration::kHeaderSize];
  CopyState state = CopyState::kFailed;
  if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes) {
    SENSOR_LOGE("read %s header count error!", phone_path.c_str());
  } else if (!calibration::decode_header(bytes, header)) {
    SENSOR_LOGE("read %s error!", phone_path.c_str());  // a length that does not fit the buffer
  } else if (std::fread(buffer, 1, header->length, file) != header->length) {
    SENSOR_LOGE("read %s buf count error!", phone_path.c_str());
  } else if (!calibration::check_checksum(buffer, header->length, header->checksum)) {
    SENSOR_LOGE("read %s error!", phone_path.c_str());
  } else {
    SENSOR_LOGI("read %s success!", phone_path.c_str());
    state = CopyState::kGood;
  }
  std::fclose(file);
  return state;
}

uint32_t read_calibration_otp_from_file(uint8_t* buffer, uint32_t kind) {
  calibration::Header header;
  std::string working = working_path(kind);
  if (read_copy(working, buffer, &header) == CopyState::kGood) {
    if (header.flag) return header.length;
    SENSOR_LOGE("read %s error!", working.c_str());
  }
  std::string backup = backup_path(kind);
  if (read_copy(backup, buffer, &header) != CopyState::kGood) return 0;
  if (!make_folder(kWorkingFolder)) {
    SENSOR_LOGE("mkdir %s failed!", kWorkingFolder);
  } else if (replace_file(working, header, buffer, header.length, false)) {
    SENSOR_LOGI("%s read success!", backup.c_str());
  }
  return header.flag ? header.length : 0;
}

int write_calibration_otp_to_file(const uint8_t* data, uint32_t kind, uint32_t length) {
  calibration::Header header = calibration::make_header(data, static_cast<uint16_t>(length));
  bool backup_done = false;
  if (!exists(kBackupFolder)) {
    SENSOR_LOGE("access %s failed!", kBackupFolder);
    if (!make_folder(kBackupFolder)) {
      SENSOR_LOGE("mkdir %s failed!", kBackupFolder);
      SENSOR_LOGE("%s:open backup file failed!", backup_path(kind).c_str());
    } else {
      backup_done = replace_file(backup_path(kind), header, data, length, true);
    }
  } else {
    backup_done = replace_file(backup_path(kind), header, data, length, true);
  }
  if (backup_done) SENSOR_LOGI("%s:backup image write success!", backup_path(kind).c_str());
  bool created_now = false;
  if (!exists(kWorkingFolder)) {
    SENSOR_LOGE("access %s failed!", kWorkingFolder);
    if (!make_folder(kWorkingFolder)) {
      SENSOR_LOGE("mkdir %s failed!", kWorkingFolder);
      SENSOR_LOGE("open:%s failed!", working_path(kind).c_str());
      return 0;
    }
    created_now = true;
  }
  if (!created_now && !backup_done) {
    SENSOR_LOGE("open:%s failed!", working_path(kind).c_str());
    return 0;
  }
  return replace_file(working_path(kind), header, data, length, false) ? 1 : 0;
}

}  // namespace

extern "C" int32_t sensor_read_calibration_otp(uint32_t kind, struct sensor_calibration_result* result) {
  const char* kInternalTag = "sns_drv_u";
  SENSOR_LOGI("E");
  if (!result || !valid_kind(kind)) {
    SENSOR_LOGE("read calibration otp data failed, size:%d", 0);
    return 1;
  }
  std::lock_guard<std::mutex> lock(calibration_mutex);
  uint8_t* buffer = g_buffers[kind - 1];
  uint32_t size = read_calibration_otp_from_file(buffer, kind);
  if (size == 0) {
    SENSOR_LOGE("read calibration otp data failed, size:%d", size);
    return 1;
  }
  result->data = buffer;
  result->size = size;
  result->kind = kind;
  result->data_again = buffer;
  result->size_again = size;
  SENSOR_LOGI("read calibration otp data success, size :%d", size);
  return 0;
}

extern "C" int32_t sensor_write_calibration_otp(const uint8_t* data, uint32_t kind, uint32_t length) {
  const char* kInternalTag = "sns_drv_u";
  SENSOR_LOGI("E");
  if (!data || !valid_kind(kind) || length == 0 || length > SENSOR_CALIBRATION_MAX_SIZE) {
    SENSOR_LOGE("write calibration otp data failed!");
    return 1;
  }
  std::lock_guard<std::mutex> lock(calibration_mutex);
  if (!write_calibration_otp_to_file(data, kind, length)) {
    SENSOR_LOGE("write calibration otp data failed!");
    return 1;
  }
  SENSOR_LOGI("write calibration otp data success");
  return 0;
}
