/*
 * Connects the fingerprint code to the TEE platform: SPI transfers, device reports, console
 * logging, time, random words, an HMAC under the auth token key, and file storage. The secure_file
 * calls put the data directory before a name and hand it to the tee_storage calls, which flatten
 * the path, open a session and a file, move the bytes, commit and close. Each storage call opens
 * and closes its own session, but the flattened name sits in one shared buffer.
 */
#include "fingerprint/service/fp_porting.h"

#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <tee/console.h>
#include <tee/heap.h>
#include <tee/keymaster.h>
#include <tee/random.h>
#include <tee/reset.h>
#include <tee/storage.h>
#include <tee/time.h>

namespace {

constexpr size_t kMaxLogText = 1020;
constexpr char kLogPrefix[] = "glenvarrow: ";
constexpr size_t kPathSize = 128;
constexpr uint32_t kMacLength = 32;
// A transfer or storage call that moved fewer bytes than asked.
constexpr int kShort = -1;

int g_spi_speed = static_cast<int>(TEE_SPI_SPEED_HZ);
char g_storage_name[kPathSize];

void reset_porting() {
  g_spi_speed = static_cast<int>(TEE_SPI_SPEED_HZ);
  memset(g_storage_name, 0, sizeof(g_storage_name));
}

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_porting);

int device_report(uint32_t request, const void* record) {
  teeos::ioctl(teeos::FP_DEVICE_HANDLE, request, const_cast<void*>(record));
  return 0;
}

// Ranks the possible failures: a negative transfer error first, then a short count, then a failed
// commit. With 100 bytes asked and 60 moved the answer is -1 even if the commit went through.
int storage_result(ssize_t transferred, uint32_t length, int commit) {
  if (transferred < 0) return static_cast<int>(transferred);
  if (static_cast<uint64_t>(transferred) != length) return kShort;
  return commit < 0 ? commit : 0;
}

}  // namespace

void tee_spi_set_speed(int value) { g_spi_speed = value; }

int tee_spi_transfer(const uint8_t* tx, uint32_t length, uint8_t* rx) {
  teeos::fp_spi_transfer record{TEE_SPI_SPEED_HZ, 0, 0, 8, 1, rx, tx, length, 0};
  return teeos::ioctl(teeos::FP_DEVICE_HANDLE, teeos::FP_REQ_SPI_TRANSFER, &record);
}

void tee_log(int level, const char* format, ...) {
  (void)level;
  // Room for 12 bytes of prefix, up to 1020 of text, and 2 more, enough for the newline and
  // vsnprintf's terminator.
  char line[sizeof(kLogPrefix) - 1 + kMaxLogText + 2];
  memcpy(line, kLogPrefix, sizeof(kLogPrefix) - 1);
  char* text = line + sizeof(kLogPrefix) - 1;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, kMaxLogText + 1, format ? format : "", ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had, so a 1500-character message is cut
  // to 1020 here; a formatting error logs an empty text.
  size_t len = n < 0 ? 0 : (static_cast<size_t>(n) > kMaxLogText ? kMaxLogText : static_cast<size_t>(n));
  text[len] = '\n';
  teeos::console_write(line, sizeof(kLogPrefix) - 1 + len + 1);
}

void tee_sleep_ms(uint32_t milliseconds) {
  // Widened before multiplying: 5000 ms is 5,000,000,000 ns, too large for 32 bits.
  teeos::nanosleep(teeos::CLOCK_BOOT, 0, uint64_t(milliseconds) * 1000000ULL);
}

uint64_t tee_get_time_ms() {
  int64_t ns = 0;
  if (teeos::gettime(teeos::CLOCK_BOOT, 0, &ns) != 0 || ns < 0) return 0;
  return static_cast<uint64_t>(ns) / 1000000ULL;
}

uint32_t tee_get_random() {
  uint8_t bytes[32] = {};
  teeos::random_bytes(bytes, sizeof(bytes));
  // Little-endian: bytes 01 02 03 04 give 0x04030201. Without the casts, a top byte of 0x80 or
  // more would be shifted into the sign bit of an int.
  uint32_t word = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return word;
}

int tee_hmac_sha256(uint8_t* out, uint32_t out_length, const uint8_t* data, uint32_t data_length) {
  // Null data passes only with length 0. A longer output buffer is accepted, but only its first 32
  // bytes are written.
  if (!out || out_length < kMacLength || (!data && data_length)) return -1;
  teeos::keymaster_session_t km = teeos::keymaster_open();
  if (km < 0) return km;
  uint8_t* key = nullptr;
  uint32_t key_length = 0;
  int rc = teeos::keymaster_get_auth_token_key(km, &key, &key_length);
  teeos::keymaster_close(km);
  if (rc < 0) return rc;
  if (!key || key_length == 0) {
    teeos::heap_free(key);
    return -1;
  }
  uint8_t mac[kMacLength];
  unsigned int mac_length = 0;
  static const uint8_t kEmpty = 0;
  bool ok = HMAC(EVP_sha256(), key, key_length, data ? data : &kEmpty, data_length, mac, &mac_length) != nullptr &&
            mac_length == kMacLength;
  // The key buffer is this function's to free, so it is wiped first, while it may still be
  // touched.
  OPENSSL_cleanse(key, key_length);
  teeos::heap_free(key);
  // A failed HMAC leaves the caller's buffer as it was.
  if (ok) memcpy(out, mac, kMacLength);
  OPENSSL_cleanse(mac, sizeof(mac));
  return ok ? 0 : -1;
}

int tee_report_match(const match_result_record* record) {
  return device_report(teeos::FP_REQ_MATCH_RESULT, record);
}

int tee_report_template_ids(const template_id_list* record) {
  return device_report(teeos::FP_REQ_TEMPLATE_IDS, record);
}

int tee_report_auth_result(const auth_result_record* record) {
  return device_report(teeos::FP_REQ_AUTH_RESULT, record);
}

int tee_device_control() {
  teeos::fp_device_control control{8};
  return device_report(teeos::FP_REQ_CONTROL, &control);
}

int tee_noop(uint32_t) { return 0; }

int tee_init_hook(const protocol_config*) { return 0; }

// Drops '/', '.' and '_' and stops at 127 characters: "/data/a_b.bin" becomes "dataabbin". Paths
// that differ only in those characters share one name, and the next call overwrites the result.
const char* tee_storage_name(const char* path) {
  size_t n = 0;
  for (const char* p = path ? path : ""; *p && n < kPathSize - 1; ++p) {
    if (*p == '/' || *p == '.' || *p == '_') continue;
    g_storage_name[n++] = *p;
  }
  g_storage_name[n] = '\0';
  return g_storage_name;
}

int tee_storage_read(const char* path, uint8_t* buffer, uint32_t length) {
  if (!buffer && length) return -1;
  teeos::storage_session_t session;
  int rc = teeos::storage_open_session(&session, teeos::STORAGE_PORT_TD);
  if (rc < 0) {
    tee_log(0, "[GLENVARROW][%s][%d]open storage session failed. rc = %d\n", __func__, __LINE__, rc);
    return rc;
  }
  teeos::file_handle_t file;
  rc = teeos::storage_open_file(session, &file, tee_storage_name(path), teeos::STORAGE_FILE_OPEN_CREATE, 0);
  if (rc < 0) {
    teeos::storage_close_session(session);
    return rc;
  }
  // The count is judged only after the file, transaction and session are finished, so a failed
  // read goes through the same cleanup.
  ssize_t n = teeos::storage_read(file, 0, buffer, length);
  tee_log(0, " glenvarrow rc = %d\n", static_cast<int>(n));
  teeos::storage_close_file(file);
  int commit = teeos::storage_end_transaction(session, true);
  teeos::storage_close_session(session);
  return storage_result(n, length, commit);
}

int tee_storage_write(const char* path, const uint8_t* buffer, uint32_t length) {
  if (!buffer && length) return -1;
  teeos::storage_session_t session;
  int rc = teeos::storage_open_session(&session, teeos::STORAGE_PORT_TD);
  if (rc < 0) return rc;
  teeos::file_handle_t file;
  rc = teeos::storage_open_file(session, &file, tee_storage_name(path), teeos::STORAGE_FILE_OPEN_CREATE, 0);
  if (rc < 0) {
    teeos::storage_close_session(session);
    return rc;
  }
  ssize_t n = teeos::storage_write(file, 0, buffer, length, teeos::STORAGE_OP_COMPLETE);
  tee_log(0, " glenvarrow rc = %d\n", static_cast<int>(n));
  teeos::storage_close_file(file);
  int commit = teeos::storage_end_transaction(session, true);
  teeos::storage_close_session(session);
  return storage_result(n, length, commit);
}

namespace {

// Taking the array by reference keeps sizeof(path) at 128; with a pointer parameter it would be
// the pointer's size.
bool data_path(const char* name, char (&path)[kPathSize]) {
  if (!name) return false;
  memset(path, 0, sizeof(path));
  snprintf(path, sizeof(path), "%s/%s", FP_DATA_DIR, name);
  return true;
}

}  // namespace

int secure_file_read(const char* name, uint8_t* buffer, uint32_t length) {
  char path[kPathSize];
  if (!data_path(name, path)) return -1;
  return tee_storage_read(path, buffer, length);
}

int secure_file_write(const char* name, const uint8_t* buffer, uint32_t length) {
  char path[kPathSize];
  if (!data_path(name, path)) return -1;
  return tee_storage_write(path, buffer, length);
}
