/*
 * Owns the CP directories of one CP class and keeps the sums of their log and minidump bytes. stat
 * finds the directories already on disk; prepare_cp_dir returns or makes the one for a CP type,
 * and the methods that create files go through it. Size changes reported by a CP directory pass
 * through add_size and the two dec methods to this set and on to the medium, if there is one.
 * dirs_ holds owning raw pointers, so a directory taken off the list must also be deleted.
 */
#include "modem_log/src/storage/cp_set_directory.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/storage/media_storage.h"
#include "modem_log/src/runtime/dm_log.h"
#include "platform/device_root.h"

CpSetDirectory::CpSetDirectory(MediaStorage* medium, CpClass cls, const std::string& path, uint32_t storage_id)
    : medium_(medium), class_(cls), path_(path), storage_id_(storage_id) {}

CpSetDirectory::~CpSetDirectory() {
  for (CpDirectory* d : dirs_) delete d;
}

// Modem types use the class folder itself, except in the poweron class, where they get a modem
// subfolder. Types without a folder of their own also fall back to the class folder.
std::string CpSetDirectory::type_to_cp_path(CpType type) const {
  if (static_cast<int>(type) >= 0 && type < CT_WCN) {
    return class_ == CLASS_POWERON ? path_ + "/modem" : path_;
  }
  if (type == CT_WCN) return path_ + "/wifi_bt_fm";
  if (type == CT_GNSS) return path_ + "/gnss";
  return path_;
}

CpDirectory* CpSetDirectory::get_cp_dir(CpType type) const {
  for (CpDirectory* d : dirs_)
    if (d->type() == type) return d;
  return nullptr;
}

bool CpSetDirectory::scan_dir(CpType type, const std::string& path) {
  CpDirectory* d = new CpDirectory(this, type, path);
  if (d->stat() != 0) {
    delete d;
    return false;
  }
  dirs_.push_back(d);
  log_size_ += d->log_size();
  minidump_size_ += d->minidump_size();
  return true;
}

int CpSetDirectory::stat() {
  int wan = static_cast<int>(LogConfig::s_wan_modem_type);
  bool fixed = false;
  CpType fixed_type = CT_UNKNOWN;
  if (class_ == CLASS_MODEM && wan >= 0) {
    fixed = true;
    fixed_type = static_cast<CpType>(wan);
  } else if (class_ == CLASS_SENSORHUB) {
    fixed = true;
    fixed_type = CT_PM_SH;
  } else if (class_ == CLASS_AUDIO) {
    fixed = true;
    fixed_type = CT_AGDSP;
  }
  // With a fixed type the class folder itself is the single CP directory and its subfolders are
  // not searched. A failed scan still returns 0 and adds no directory.
  if (fixed) {
    if (scan_dir(fixed_type, path_)) {
      ALOGE("%s: minidump dir %s, size: %ju\n", "stat", path_.c_str(), static_cast<uintmax_t>(minidump_size_));
    }
    return 0;
  }
  DIR* d = opendir(platform::device_path(path_));
  if (!d) {
    ALOGE("%s: fail to open directory %s [%d(%s)]\n", "stat", path_.c_str(), errno, strerror(errno));
    return -1;
  }
  while (dirent* e = readdir(d)) {
    std::string p = path_ + "/" + e->d_name;
    struct stat st;
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (::stat(platform::device_path(p), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!strcmp(e->d_name, "wifi_bt_fm")) {
      scan_dir(CT_WCN, p);
    } else if (!strcmp(e->d_name, "gnss")) {
      scan_dir(CT_GNSS, p);
    } else if (!strcmp(e->d_name, "modem") && class_ == CLASS_POWERON && wan >= 0) {
      scan_dir(static_cast<CpType>(wan), p);
    }
  }
  closedir(d);
  return 0;
}

// The totals are read before the directory is deleted. The iterator is invalid afterwards, so a
// caller must not go on looping with it, and handles to the directory expire.
void CpSetDirectory::drop_dir(std::list<CpDirectory*>::iterator it) {
  CpDirectory* d = *it;
  dirs_.erase(it);
  log_size_ = sub_floor(log_size_, d->log_size());
  minidump_size_ = sub_floor(minidump_size_, d->minidump_size());
  delete d;
}

CpDirectory* CpSetDirectory::prepare_cp_dir(CpType type, bool& created) {
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    if ((*it)->type() != type) continue;
    // A listed directory that can no longer be accessed, for instance because its folder was
    // deleted, is dropped with its counts and made anew.
    if (access(platform::device_path((*it)->path()), R_OK | W_OK | X_OK) == 0) return *it;
    drop_dir(it);
    break;
  }
  std::string p = type_to_cp_path(type);
  CpDirectory* d = new CpDirectory(this, type, p);
  if (d->create() != 0) {
    ALOGE("%s: fail to create %s [%d(%s)]\n", "prepare_cp_dir", p.c_str(), errno, strerror(errno));
    delete d;
    return nullptr;
  }
  // This method never sets created to false, so the caller must do that beforehand.
  created = true;
  dirs_.push_back(d);
  return d;
}

LogFileRef CpSetDirectory::create_file(CpType type, const std::string& name, LogFile::LogType log_type, int flags) {
  bool created = false;
  CpDirectory* d = prepare_cp_dir(type, created);
  if (!d) return LogFileRef();
  return d->create_file(name, log_type, flags);
}

LogFileRef CpSetDirectory::recreate_log_file(CpType type, bool& created, int flags) {
  CpDirectory* d = prepare_cp_dir(type, created);
  if (!d) return LogFileRef();
  return d->create_log_file(flags);
}

void CpSetDirectory::add_size(uint64_t n) {
  log_size_ += n;
  if (medium_) medium_->add_size(n);
}

void CpSetDirectory::dec_size(uint64_t n) {
  log_size_ = sub_floor(log_size_, n);
  if (medium_) medium_->dec_size(n);
}

void CpSetDirectory::dec_minidump_size(uint64_t n) {
  minidump_size_ = sub_floor(minidump_size_, n);
  if (medium_) medium_->dec_minidump_size(n);
}

int CpSetDirectory::remove() {
  int result = 0;
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    CpDirectory* d = *it;
    if (d->remove() != 0) {
      result = -1;
      ++it;
      continue;
    }
    // What the directory still counted leaves the set and the medium.
    uint64_t log_left = d->log_size(), md_left = d->minidump_size();
    // The files deleted by d->remove() were already subtracted one by one. If the directory
    // counted 500 bytes and its files came to 480, 20 are left to take off here.
    log_size_ = sub_floor(log_size_, log_left);
    minidump_size_ = sub_floor(minidump_size_, md_left);
    if (medium_) {
      medium_->dec_size(log_left);
      medium_->dec_minidump_size(md_left);
    }
    it = dirs_.erase(it);
    delete d;
  }
  // When a CP directory uses the class folder itself, its own remove has already deleted that
  // folder, so ENOENT is expected here. If any directory could not be removed, the class folder is
  // not tried.
  if (result == 0 && rmdir(platform::device_path(path_)) != 0 && errno != ENOENT) {
    ALOGE("%s: fail to delete %s [%d(%s)]\n", "remove", path_.c_str(), errno, strerror(errno));
    result = -1;
  }
  return result;
}
