/*
 * Copies the files of one CP directory into a directory on the current medium and enters the
 * copies in that directory's list. check_src queues the names, pre_convey settles the destination,
 * convey_method copies from stored paths, and post_convey registers the result. Names travel
 * through names_ and finished copies through created_, so these steps must run in that order.
 * Registration and source removal go through handles that expire with their directories. Copies
 * still in created_ when the unit is cleared or destroyed are deleted.
 */
#include "modem_log/src/storage/copy_dir_to_dir_unit.h"

#include <fcntl.h>
#include <unistd.h>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/storage/media_storage.h"
#include "platform/device_root.h"
#include "modem_log/src/storage/storage_manager.h"

namespace {

// Gives null both for a handle never set and for one whose directory has been destroyed, so
// callers need a single test.
CpDirectory* lock_dir(const std::weak_ptr<CpDirectory* const>& h) {
  auto p = h.lock();
  return p ? *p : nullptr;
}

}  // namespace

CopyDirToDirUnit::CopyDirToDirUnit(StorageManager* manager, CpType type, CpClass cls, const CpDirectory* src,
                                   uint32_t src_id, CpDirectory* dest, uint32_t dest_id)
    : ConveyUnitBase(manager, type, cls, src_id, dest_id) {
  if (src) {
    src_ = src->handle();
    src_path_ = src->path();
  }
  if (dest) {
    dest_ = dest->handle();
    dest_path_ = dest->path();
    dest_raw_ = dest;
  }
}

CopyDirToDirUnit::~CopyDirToDirUnit() { clear_result(); }

CpDirectory* CopyDirToDirUnit::src_dir() const { return lock_dir(src_); }

CpDirectory* CopyDirToDirUnit::dest_dir() const { return lock_dir(dest_); }

bool CopyDirToDirUnit::check_src() {
  CpDirectory* src = src_dir();
  if (!src || access(platform::device_path(src_path_), R_OK) != 0) {
    ALOGE("%s: not possible to access src %s [%d(%s)]\n", "check_src", src_path_.c_str(), errno, strerror(errno));
    return false;
  }
  // The byte totals stand for emptiness, so a directory holding only zero-length files is refused
  // too.
  if (src->log_size() + src->minidump_size() == 0) {
    ALOGE("%s: empty directory %s [%d(%s)]\n", "check_src", src_path_.c_str(), errno, strerror(errno));
    return false;
  }
  // Names left from an earlier check are dropped first, otherwise a second check would queue each
  // file twice.
  while (names_.get_next(false)) {
  }
  for (const LogFilePtr& f : src->files()) {
    ALOGE("%s: %s to be conveyed\n", "check_src", f->path().c_str());
    names_.push(std::unique_ptr<std::string>(new std::string(f->name())));
  }
  return true;
}

bool CopyDirToDirUnit::check_dest() {
  return dest_dir() && access(platform::device_path(dest_path_), R_OK | W_OK) == 0;
}

bool CopyDirToDirUnit::pre_convey() {
  MediaStorage* ms = manager_->get_media_stor();
  // The medium is asked for once more after a media check; only a second null fails the unit.
  if (!ms) {
    manager_->check_media_change();
    ms = manager_->get_media_stor();
  }
  if (!ms) {
    ALOGE("%s: No media storage available for copy directory [%d(%s)]\n", "pre_convey", errno, strerror(errno));
    return false;
  }
  CpSetDirectory* set = ms->prepare_cp_set(class_);
  bool created = false;
  CpDirectory* dir = set ? set->prepare_cp_dir(type_, created) : nullptr;
  if (!dir) {
    ALOGE("%s: prepare dest fail\n", "pre_convey");
    return false;
  }
  dest_ = dir->handle();
  dest_path_ = dir->path();
  dest_raw_ = dir;
  dest_id_ = set->storage_id();
  ALOGE("%s: dest=%s, prio=%d\n", "pre_convey", dest_path_.c_str(), static_cast<int>(dest_id_));
  return true;
}

void CopyDirToDirUnit::drop_dest() {
  dest_raw_ = nullptr;
  dest_path_.clear();
}

void CopyDirToDirUnit::convey_method(const Check& check, uint8_t* buf, size_t size) {
  unsigned total = 0, conveyed = 0;
  bool interrupted = false;
  while (!interrupted) {
    std::unique_ptr<std::string> name = names_.get_next(false);
    if (!name) break;
    ++total;
    std::string dest = dest_path_ + "/" + *name;
    std::string src = src_path_ + "/" + *name;
    // An existing destination file is never overwritten. It counts as conveyed but not as created,
    // so a move leaves its source in place.
    if (access(platform::device_path(dest), F_OK) == 0) {
      ALOGE("%s: %s already exists. skip it. [%d(%s)]\n", "convey_method", dest.c_str(), errno, strerror(errno));
      ++conveyed;
      continue;
    }
    std::unique_ptr<LogFile> file(new LogFile(*name, nullptr, LogFile::LT_OTHER, 0, true));
    file->set_dir(dest_raw_, dest_path_);
    if (file->create(0) != 0) {
      ALOGE("%s: fail to create file: %s [%d(%s)]\n", "convey_method", dest.c_str(), errno, strerror(errno));
      continue;
    }
    int in = ::open(platform::device_path(src), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      ALOGE("%s: can not open source file %s [%d(%s)]\n", "convey_method", src.c_str(), errno, strerror(errno));
      file->close();
      file->remove(dest_path_);
      continue;
    }
    bool ok = false;
    for (;;) {
      ssize_t n = ::read(in, buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        ALOGE("%s: copy %s to %s is finished\n", "convey_method", src.c_str(), dest_path_.c_str());
        ok = true;
        break;
      }
      if (n < 0) {
        ALOGE("%s: fail to read %s [%d(%s)]\n", "convey_method", src.c_str(), errno, strerror(errno));
        break;
      }
      // A short write ends this file with ok still false, so the copy is removed below and the
      // loop goes on with the next name.
      if (file->write_data(buf, static_cast<size_t>(n)) != n) break;
      if (!keep_going(check)) {
        interrupted = true;
        break;
      }
    }
    ::close(in);
    file->close();
    if (ok) {
      ++conveyed;
      created_.push(std::move(file));
    } else {
      // A partial copy is never registered: its source must stay.
      file->remove(dest_path_);
    }
  }
  // With three names, one already present, one copied and one unreadable, total is 3 and conveyed
  // 2, which gives FAILED, while the good copy still waits in created_. No names at all gives
  // DONE. An interrupted run is given no state here.
  if (!interrupted) state_ = (conveyed == total) ? DONE : FAILED;
  while (names_.get_next(false)) {
  }
}

std::vector<std::string> CopyDirToDirUnit::register_copies() {
  std::vector<std::string> added;
  CpDirectory* dest = dest_dir();
  while (std::unique_ptr<LogFile> f = created_.get_next(false)) {
    if (!f->exists()) continue;
    // Without a living destination, or when the size cannot be read, the copy is deleted rather
    // than left on the medium unlisted.
    if (!dest || f->get_size() != 0) {
      f->remove(f->dir_path());
      continue;
    }
    // The type must be settled before add_log_file, which chooses the total to raise by it.
    f->get_type();
    added.push_back(f->name());
    dest->add_log_file(f.release());
  }
  return added;
}

void CopyDirToDirUnit::post_convey() { register_copies(); }

// Sources go only after their copies are listed. If the source directory has gone meanwhile, the
// copies stay and nothing is removed.
void MoveDirToDirUnit::post_convey() {
  std::vector<std::string> added = register_copies();
  CpDirectory* src = src_dir();
  if (!src) return;
  for (const std::string& name : added) src->remove(name);
}

void CopyDirToDirUnit::clear_result() {
  while (std::unique_ptr<LogFile> f = created_.get_next(false)) {
    f->remove(f->dir_path());
  }
}
