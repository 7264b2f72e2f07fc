#include "modem_log/src/storage/media_stor_check.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "modem_log/src/runtime/dm_log.h"
#include "platform/clock.h"
#include "platform/device_root.h"
#include "platform/setting_file.h"

namespace {

// Splits a mounts line into its white-space separated fields.
std::vector<std::string> fields_of(const char* line) {
  std::vector<std::string> out;
  const char* p = line;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    out.emplace_back(start, p - start);
  }
  return out;
}

// A phone mounts a few dozen file systems: a table larger than this is no
// mount table (a name linked to an endless device, say) and holds no card.
constexpr platform::SettingFile kMountTable = {"/proc/mounts", "mount table", size_t{1} << 20,
                                               "no card is looked for in it"};

// The next line of text from at, as the phone reads the table: up to its
// line feed, but at most 1023 bytes, the rest coming as the next line.
bool next_line(const std::string& text, size_t& at, std::string& line) {
  if (at >= text.size()) return false;
  const size_t nl = text.find('\n', at);
  const size_t end = nl == std::string::npos ? text.size() : nl + 1;
  line.assign(text, at, std::min<size_t>(end - at, 1023));
  at += line.size();
  return true;
}

// Reads a run of decimal digits at p (at most 9); false when there is none.
bool read_number(const char*& p, const char* end, int& out) {
  int v = 0, n = 0;
  while (p < end && *p >= '0' && *p <= '9' && n < 9) {
    v = v * 10 + (*p - '0');
    ++p;
    ++n;
  }
  if (n == 0) return false;
  out = v;
  return true;
}

}  // namespace

MediaStorCheck::MediaStorCheck(StorageManager* manager, MediaStorage* medium, StorageManager::MediaType type,
                               StorageManager::MediaPrior prior, bool enabled, const std::string& path)
    : enabled_(enabled), manager_(manager), medium_(medium), type_(type), prior_(prior), path_(path) {}

StorageManager::StorageState MediaStorCheck::get_state() {
  std::string test_path;
  if (type_ == StorageManager::MT_INTERNAL) {
    if (prior_ == StorageManager::MP_LOW) {
      if (path_.empty()) path_ = "/data/vendor";
      test_path = path_ + "/murl";
    } else {
      test_path = path_;
    }
  } else {
    if (path_.empty()) {
      // Every completed log write looks again, and a phone's mount table is
      // long: without a card in sight it is not read more than once a
      // second, except when a block device has just been announced.
      const int64_t now = platform::monotonic_ms();
      if (mounts_read_ms_ >= 0 && now - mounts_read_ms_ < kMountsRereadMs) return StorageManager::SS_UNAVAILABLE;
      mounts_read_ms_ = now;
      std::string found;
      if (!parse_external_storage_mount(found)) return StorageManager::SS_UNAVAILABLE;
      path_ = found;
    }
    test_path = path_;
  }
  if (test_path.empty() || access(platform::device_path(test_path), R_OK | X_OK) != 0) {
    return in_use_ ? StorageManager::SS_VANISHED : StorageManager::SS_UNAVAILABLE;
  }
  bool ready = type_ != StorageManager::MT_EXTERNAL || manager_->is_external_ready();
  if (state_ == 3) return in_use_ ? StorageManager::SS_VANISHED : StorageManager::SS_UNAVAILABLE;
  state_ = 2;
  return ready ? StorageManager::SS_AVAILABLE : StorageManager::SS_UNAVAILABLE;
}

int MediaStorCheck::get_major_minor_in_mount(const char* text, size_t len) {
  const char* end = text + len;
  for (const char* p = text; p < end; ++p) {
    if (*p != ':') continue;
    const char* q = p + 1;
    int ma, mi;
    if (!read_number(q, end, ma) || q >= end || *q != ',') continue;
    ++q;
    if (!read_number(q, end, mi)) continue;
    major_ = ma;
    minor_ = mi;
    ALOGE("%s: major number: %d, minor number: %d.\n", "get_major_minor_in_mount", major_, minor_);
    return 0;
  }
  return -1;
}

bool MediaStorCheck::parse_external_storage_mount(std::string& path) {
  // Read through the bounded reader: a FIFO put there is not waited for
  // without a writer, and a writer that holds it silent costs one wait in
  // the daemon's life, not one at every look.
  std::string table;
  if (platform::read_setting_file(kMountTable, platform::device_path("/proc/mounts").str(), &table) !=
      platform::BoundedRead::kRead) {
    if (errno == ENOENT || errno == EACCES) {
      ALOGE("%s: can't open /proc/mounts [%d(%s)]\n", "parse_external_storage_mount", errno, strerror(errno));
    } else {
      ALOGE("%s: can't read /proc/mounts [%d(%s)]\n", "parse_external_storage_mount", errno, strerror(errno));
    }
    return false;
  }
  size_t at = 0;
  std::string line;
  bool card = false;
  while (!card && next_line(table, at, line)) {
    std::vector<std::string> f = fields_of(line.c_str());
    if (f.size() < 3) continue;
    if (f[2] != "exfat" && f[2] != "vfat") continue;
    if (get_major_minor_in_mount(f[0].data(), f[0].size()) != 0) continue;
    if (access(platform::device_path(f[1]), R_OK | W_OK | X_OK) != 0) return false;
    ALOGE("%s: sd card is mounted at path: %s.\n", "parse_external_storage_mount", f[1].c_str());
    card = true;
  }
  while (card && next_line(table, at, line)) {
    std::vector<std::string> f = fields_of(line.c_str());
    if (f.size() < 3) continue;
    const std::string& mp = f[1];
    if (mp.size() < 9 || mp.compare(0, 9, "/storage/") != 0 || mp.find('/', 9) != std::string::npos) continue;
    if (f[2] != "sdcardfs" && f[2] != "fuse") continue;
    path = mp;
    ALOGE("%s: ext SD fuse path %s\n", "parse_external_storage_mount", path.c_str());
    return true;
  }
  return false;
}

void MediaStorCheck::uevent_callback(void* client, UeventMonitor::Event event, const UeventMonitor::ActionInfo& info) {
  MediaStorCheck* check = static_cast<MediaStorCheck*>(client);
  if (event == UeventMonitor::EVT_REMOVE) {
    if (static_cast<int>(info.major) == check->major_ && static_cast<int>(info.minor) == check->minor_ &&
        check->state_ != 3) {
      check->state_ = 3;
      if (check->manager_->current() == check) check->manager_->stop_all_cps();
    }
  } else if (event == UeventMonitor::EVT_ADD) {
    if (check->state_ != 2) check->state_ = 1;
    check->mounts_read_ms_ = -1;
  }
}
