/*
 * Creates one new file in a CP directory of the current medium and fills it with a fixed number of
 * bytes from a path or an open descriptor. make_dest creates the file, convey_method writes and
 * closes it, and post_convey hands it to its directory, or deletes it if that directory has gone.
 * Until then the unit owns the file through dest_file_, and clearing or destroying the unit
 * deletes it. check_src has to come before convey_method, since it opens and positions the source.
 */
#include "modem_log/src/storage/copy_to_log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/storage/media_storage.h"
#include "platform/device_root.h"
#include "modem_log/src/storage/storage_manager.h"

SingleFileUnit::SingleFileUnit(StorageManager* manager, CpType type, CpClass cls, uint32_t src_id, uint32_t dest_id,
                               LogFile::LogType log_type, const std::string& dest_name, LogFile* dest_file)
    : ConveyUnitBase(manager, type, cls, src_id, dest_id), dest_file_(dest_file), log_type_(log_type),
      dest_name_(dest_name) {
  if (dest_file && dest_file->dir()) dest_dir_ = dest_file->dir()->handle();
}

SingleFileUnit::~SingleFileUnit() { clear_result(); }

bool SingleFileUnit::check_dest() { return dest_file_ && dest_file_->exists(); }

bool SingleFileUnit::make_dest(const char* no_media_msg, bool log_prepare_fail) {
  MediaStorage* ms = manager_->get_media_stor();
  if (!ms) {
    manager_->check_media_change();
    ms = manager_->get_media_stor();
  }
  if (!ms) {
    ALOGE("%s: %s [%d(%s)]\n", "pre_convey", no_media_msg, errno, strerror(errno));
    return false;
  }
  CpSetDirectory* set = ms->prepare_cp_set(class_);
  bool created = false;
  CpDirectory* dir = set ? set->prepare_cp_dir(type_, created) : nullptr;
  if (dir) {
    std::unique_ptr<LogFile> f(new LogFile(dest_name_, dir, log_type_, 0, true));
    // A file already using the name is left alone. dest_file_ is set only after create succeeds,
    // so a later clear_result does not delete the file found here.
    if (access(platform::device_path(f->path()), F_OK) == 0) {
      ALOGE("%s: %s already exists [%d(%s)]\n", "pre_convey", f->path().c_str(), errno, strerror(errno));
    } else if (f->create(0) != 0) {
      ALOGE("%s: fail to create file %s [%d(%s)]\n", "pre_convey", f->path().c_str(), errno, strerror(errno));
    } else {
      dest_file_ = std::move(f);
      dest_dir_ = dir->handle();
      dest_id_ = set->storage_id();
      return true;
    }
  }
  if (log_prepare_fail) ALOGE("%s: prepare dest fail\n", "pre_convey");
  return false;
}

void SingleFileUnit::post_convey() {
  if (!dest_file_) return;
  auto dir = dest_dir_.lock();
  dest_file_->close();
  if (dir && dest_file_->get_size() == 0) {
    // The type decides which total add_log_file raises, so it is settled first. After release()
    // dest_file_ is null, and neither clear_result nor the destructor touches the registered file.
    dest_file_->get_type();
    (*dir)->add_log_file(dest_file_.release());
  } else {
    dest_file_->remove(dest_file_->dir_path());
    dest_file_.reset();
  }
}

void SingleFileUnit::clear_result() {
  if (!dest_file_) return;
  dest_file_->close();
  dest_file_->remove(dest_file_->dir_path());
  dest_file_.reset();
}

// A negative fd means that the source is opened from src_path_ and closed by this unit; a
// descriptor passed in is left open for the caller.
CopyToLogFile::CopyToLogFile(StorageManager* manager, CpType type, CpClass cls, const std::string& src_path,
                             LogFile::LogType log_type, unsigned count, int fd, const std::string& dest_name,
                             LogFile* dest_file, uint32_t dest_id, long offset)
    : SingleFileUnit(manager, type, cls, kNoStorage, dest_id, log_type, dest_name, dest_file), src_path_(src_path),
      offset_(offset), fd_(fd), own_fd_(fd < 0), count_(count) {}

CopyToLogFile::~CopyToLogFile() { close_own_fd(); }

void CopyToLogFile::close_own_fd() {
  if (own_fd_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool CopyToLogFile::check_src() {
  if (fd_ < 0) {
    fd_ = ::open(platform::device_path(src_path_), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      ALOGE("%s: fail to open %s [%d(%s)]\n", "check_src", src_path_.c_str(), errno, strerror(errno));
      return false;
    }
  }
  // An offset of 0 does no seek: a passed descriptor is then read from wherever it stands, and one
  // that cannot seek, such as a pipe, is still accepted.
  if (offset_ != 0 && lseek(fd_, offset_, SEEK_SET) < 0) {
    ALOGE("%s: lseek fail [%d(%s)]\n", "check_src", errno, strerror(errno));
    close_own_fd();
    return false;
  }
  return true;
}

bool CopyToLogFile::pre_convey() { return make_dest("No media storage available for copy directory", true); }

void CopyToLogFile::convey_method(const Check& check, uint8_t* buf, size_t size) {
  unsigned copied = 0;
  bool interrupted = false;
  while (copied < count_) {
    // The request is capped by what is left, so nothing past the range is read: with count_ 10000
    // and a 4096-byte buffer, full reads take 4096, 4096 and 1808.
    size_t want = std::min<size_t>(size, count_ - copied);
    ssize_t n = ::read(fd_, buf, want);
    if (n < 0 && errno == EINTR) continue;
    // End of input before count_ bytes ends the loop just as a read error does, and the shortfall
    // gives FAILED below.
    if (n <= 0) break;
    ssize_t w = dest_file_->write_data(buf, static_cast<size_t>(n));
    if (w > 0) copied += static_cast<unsigned>(w);
    if (w != n) break;
    if (!keep_going(check)) {
      interrupted = true;
      break;
    }
  }
  if (!interrupted) {
    if (copied == count_) {
      ALOGE("%s: copy %s to %s is finished\n", "convey_method", src_path_.c_str(), dest_file_->path().c_str());
      state_ = DONE;
    } else {
      ALOGE("%s: copy %s to %s is failed\n", "convey_method", src_path_.c_str(), dest_file_->path().c_str());
      state_ = FAILED;
    }
  }
  dest_file_->close();
}

void CopyToLogFile::post_convey() {
  SingleFileUnit::post_convey();
  close_own_fd();
}
