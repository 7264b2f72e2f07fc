/*
 * Keeps the log directories of one medium in memory, one set object per CP class and storage id,
 * along with running totals of their log and minidump bytes. media_init() fixes the root and id
 * under which new sets are made, sync_media() loads sets already on disk, and create_file() finds
 * or makes the right set before handing the request on. check_cp_quota() uses the sets and the
 * free space to decide whether older files must go. sets_ owns its raw pointers, so code that
 * drops an entry also deletes the object and takes its sizes out of the totals.
 */
#include "modem_log/src/storage/media_storage.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/runtime/dm_log.h"
#include "platform/clock.h"
#include "platform/device_root.h"
#include "platform/statvfs.h"
#include "modem_log/src/storage/storage_manager.h"

MediaStorage::MediaStorage(StorageManager* manager, int media_type) : manager_(manager), media_type_(media_type) {}

MediaStorage::~MediaStorage() { forget_sets(); }

// Frees the objects only: the directories on disk stay, and the totals are left for the caller to
// zero.
void MediaStorage::forget_sets() {
  for (CpSetDirectory* s : sets_) delete s;
  sets_.clear();
}

void MediaStorage::media_init(const std::string& root, uint32_t storage_id) {
  root_ = root;
  storage_id_ = storage_id;
  // The last free-space figures belonged to the former root, so the next question must measure
  // again.
  room_seen_ms_ = -1;
}

// Adds to the sets and totals without looking for entries already held, so the same path must not
// be loaded twice. mkdir() makes one level only; the parent has to exist.
int MediaStorage::sync_media(const std::string& path, uint32_t storage_id) {
  if (mkdir(platform::device_path(path), 0775) != 0 && errno != EEXIST) {
    ALOGE("%s: create log dir %s error [%d(%s)]\n", "sync_media", path.c_str(), errno, strerror(errno));
    return -1;
  }
  DIR* d = opendir(platform::device_path(path));
  if (!d) {
    ALOGE("%s: opendir %s error [%d(%s)]\n", "sync_media", path.c_str(), errno, strerror(errno));
    return -1;
  }
  while (dirent* e = readdir(d)) {
    int cls = -1;
    for (int c = 0; c < CLASS_NUMBER; ++c)
      if (!strcmp(e->d_name, cp_class_dir_name(c))) cls = c;
    if (cls < 0) continue;
    std::string p = path + "/" + e->d_name;
    struct stat st;
    if (::stat(platform::device_path(p), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    CpSetDirectory* s = new CpSetDirectory(this, static_cast<CpClass>(cls), p, storage_id);
    // A set that cannot be scanned is dropped before it touches the totals.
    if (s->stat() != 0) {
      delete s;
      continue;
    }
    sets_.push_back(s);
    log_size_ += s->log_size();
    minidump_size_ += s->minidump_size();
  }
  closedir(d);
  return 0;
}

void MediaStorage::stor_media_vanished(uint32_t storage_id) {
  for (auto it = sets_.begin(); it != sets_.end();) {
    CpSetDirectory* s = *it;
    if (s->storage_id() != storage_id) {
      ++it;
      continue;
    }
    // The sizes are read from the set, so the totals must be reduced before it is deleted.
    log_size_ = sub_floor(log_size_, s->log_size());
    minidump_size_ = sub_floor(minidump_size_, s->minidump_size());
    it = sets_.erase(it);
    delete s;
  }
}

std::string MediaStorage::class_to_path(int cls) const {
  const char* name = cp_class_dir_name(cls);
  if (!name) {
    ALOGE("%s: Not supported cp class [%d(%s)]\n", "class_to_path", errno, strerror(errno));
    return std::string();
  }
  return root_ + "/" + name;
}

// Returns null for a class without a directory name or when mkdir() fails; a directory that
// already exists is accepted. The new set is owned by sets_, and callers only borrow it.
CpSetDirectory* MediaStorage::create_cp_set(CpClass cls) {
  std::string p = class_to_path(cls);
  if (p.empty()) return nullptr;
  if (mkdir(platform::device_path(p), 0775) != 0 && errno != EEXIST) {
    ALOGE("%s: create CP set %s failed [%d(%s)]\n", "create_cp_set", p.c_str(), errno, strerror(errno));
    return nullptr;
  }
  CpSetDirectory* s = new CpSetDirectory(this, cls, p, storage_id_);
  sets_.push_back(s);
  return s;
}

// Returns a set whose directory was accessible just now, replacing an entry whose directory has
// disappeared. Null means that the root or the set directory could not be created.
CpSetDirectory* MediaStorage::prepare_cp_set(CpClass cls) {
  if (access(platform::device_path(root_), R_OK | W_OK | X_OK) != 0) {
    // The working directory has gone: what is known of it is stale.
    if (manager_) manager_->proc_working_dir_removed(this);
    forget_sets();
    log_size_ = 0;
    minidump_size_ = 0;
    // EEXIST is not excused here: a root that exists but lacks the needed access also ends in
    // null.
    if (mkdir(platform::device_path(root_), 0775) != 0) {
      ALOGE("%s: create top dir (%s) error [%d(%s)]\n", "prepare_cp_set", root_.c_str(), errno, strerror(errno));
      return nullptr;
    }
  }
  for (auto it = sets_.begin(); it != sets_.end(); ++it) {
    CpSetDirectory* s = *it;
    if (s->cp_class() != cls || s->storage_id() != storage_id_) continue;
    if (access(platform::device_path(s->path()), R_OK | W_OK | X_OK) == 0) return s;
    // Erasing invalidates the iterator, so the loop has to end in this branch.
    sets_.erase(it);
    log_size_ = sub_floor(log_size_, s->log_size());
    minidump_size_ = sub_floor(minidump_size_, s->minidump_size());
    delete s;
    break;
  }
  return create_cp_set(cls);
}

LogFileRef MediaStorage::create_file(CpType type, CpClass cls, LogFile::LogType log_type, bool& created, int flags,
                                     const std::string& name) {
  CpSetDirectory* s = prepare_cp_set(cls);
  if (!s) return LogFileRef();
  // Logs go through recreate_log_file(), which gets no name; name serves the other types only, and
  // for those created is left untouched.
  if (log_type == LogFile::LT_LOG) return s->recreate_log_file(type, created, flags);
  return s->create_file(type, name, log_type, flags);
}

// Returns 0 when writing may go on and -1 when it may not. Without trim it only judges; with trim
// it deletes until enough is freed, and -1 then means that too little could be removed. A quota of
// 0 sets no limit, but a full medium still counts.
int MediaStorage::check_cp_quota(CpType type, CpClass cls, uint64_t quota, uint64_t trim_size, bool trim,
                                 bool minidump) {
  uint64_t used = 0;
  for (CpSetDirectory* s : sets_) {
    if (s->cp_class() != cls) continue;
    if (CpDirectory* d = s->get_cp_dir(type)) used += minidump ? d->minidump_size() : d->log_size();
  }
  bool full = is_media_full();
  if (!trim) {
    if (full) return -1;
    if (quota == 0) return 0;
    // Usage equal to the quota is already refused here, while the trimming branch below accepts
    // it, having no excess to remove.
    return used >= quota ? -1 : 0;
  }
  uint64_t amount;
  if (full) {
    ALOGE("%s: media full: trim %lu\n", "check_cp_quota", static_cast<unsigned long>(trim_size));
    amount = trim_size;
  } else {
    if (quota == 0 || used <= quota) return 0;
    // With 120 used and a quota of 100, 20 must go. On a full medium the amount is trim_size
    // instead, whatever the quota says.
    amount = used - quota;
  }
  if (amount == 0) return 0;
  uint64_t removed = 0;
  for (CpSetDirectory* s : sets_) {
    if (removed >= amount) break;
    if (s->cp_class() != cls) continue;
    CpDirectory* d = s->get_cp_dir(type);
    if (!d) continue;
    // Each directory is asked only for what is still missing.
    uint64_t missing = amount - removed;
    // If 20 must go and the first directory frees 12, the next is asked for 8.
    removed += minidump ? d->trim_minidump(missing) : d->trim(missing);
  }
  return removed < amount ? -1 : 0;
}

bool MediaStorage::look(const char* who, struct statvfs* st) const {
  if (platform::statvfs(root_.c_str(), st) == 0) return true;
  ALOGE("%s: statvfs failed  %s [%d(%s)]\n", who, strerror(errno), errno, strerror(errno));
  return false;
}

uint64_t MediaStorage::get_capacity_size() {
  struct statvfs st;
  if (!look("get_capacity_size", &st)) return 0;
  // Both factors are widened before multiplying, since 4096-byte blocks times 1048576 already
  // exceed 32 bits.
  return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_blocks);
}

uint64_t MediaStorage::get_free_size() {
  struct statvfs st;
  if (!look("get_free_size", &st)) return 0;
  // f_bavail leaves out blocks reserved for privileged processes, which f_bfree would include.
  return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}

bool MediaStorage::is_media_full() {
  // Asked after every completed log write: while the last figures showed
  // room that this daemon's writes since have not used up, they stand for
  // a second. A full medium is measured every time, as trimming frees it.
  const int64_t now = platform::monotonic_ms();
  // With 500 MB free and a reserve of 300 MB, room_ is 200 MB. The answer stands until that much
  // has been written or kRoomRecheckMs has passed, whichever comes first.
  if (room_seen_ms_ >= 0 && now - room_seen_ms_ < kRoomRecheckMs && written_ - room_written_ < room_) return false;
  // Capacity and free space from one look: two looks may each find another
  // table, and a FIFO's second look finds none.
  struct statvfs st;
  uint64_t capacity = 0, free = 0;
  if (look("get_free_size", &st)) {
    capacity = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_blocks);
    free = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
  }
  // An external card keeps a tenth of its capacity free, 6.4 GB of 64 GB; for other media reserve_
  // is used as it stands.
  if (media_type_ == StorageManager::MT_EXTERNAL) reserve_ = capacity / 10;
  const bool full = free < reserve_;
  // A full result stores -1, which makes the next call measure again.
  room_seen_ms_ = full ? -1 : now;
  room_ = full ? 0 : free - reserve_;
  room_written_ = written_;
  return full;
}

void MediaStorage::dec_size(uint64_t n) { log_size_ = sub_floor(log_size_, n); }

void MediaStorage::dec_minidump_size(uint64_t n) { minidump_size_ = sub_floor(minidump_size_, n); }

// remove() must run on each set before forget_sets() frees the objects. Unlike forget_sets()
// alone, this also zeroes the totals.
void MediaStorage::clear() {
  for (CpSetDirectory* s : sets_) s->remove();
  ALOGE("%s: csd->remove()\n", "clear");
  forget_sets();
  log_size_ = 0;
  minidump_size_ = 0;
}
