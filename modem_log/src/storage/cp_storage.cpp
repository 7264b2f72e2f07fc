/*
 * Feeds log buffers into a current file on the medium that the StorageManager selects, and
 * replaces that file when it is full, gone or on a medium no longer in use. Data enters through
 * write(), which queues it in the scheduler; finished writes come back through file_wr_callback()
 * to on_file_size_update(), where rotation and quota checks take place. Both paths share
 * cur_file_, a reference that can expire by itself, and quota_blocked_, which makes write() refuse
 * buffers until a quota check passes. init() has to succeed before data is written, since it binds
 * the scheduler to its I/O channel.
 */
#include "modem_log/src/storage/cp_storage.h"

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_storage_owner.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/storage/media_storage.h"

CpStorage::CpStorage(StorageManager& manager, CpStorageOwner& owner) : manager_(manager), owner_(owner) {
  scheduler_.set_file_written_callback(this, file_wr_callback);
}

CpStorage::~CpStorage() {
  // The scheduler is closed while the channel still exists, and stop() joins the I/O thread before
  // the channel is deleted. channel_ is null here when init() failed or was not called.
  if (channel_) {
    scheduler_.close();
    channel_->stop();
    delete channel_;
    channel_ = nullptr;
  }
  if (auto f = cur_file_.lock()) {
    if (CpDirectory* d = f->dir()) d->close_log_file();
    else f->close();
  }
}

int CpStorage::init() {
  IoChannel* ch = new IoChannel(manager_.multiplexer());
  if (ch->init() != 0) {
    delete ch;
    return -1;
  }
  // Set only once the channel's thread is running, so a failed init() leaves channel_ null and the
  // destructor has nothing to stop.
  channel_ = ch;
  scheduler_.init_buffer();
  scheduler_.bind(channel_);
  return 0;
}

void CpStorage::file_wr_callback(void* client, LogFile* file, int error) {
  if (file) static_cast<CpStorage*>(client)->on_file_size_update(file, error);
}

MediaStorage* CpStorage::medium_of(StorageManager::MediaType mt) {
  return mt == StorageManager::MT_CURRENT ? manager_.get_media_stor() : manager_.get_media_stor(mt);
}

int CpStorage::check_cur_quota(MediaStorage* ms) {
  uint64_t quota =
      ms->media_type() == StorageManager::MT_INTERNAL ? owner_.get_internal_limit() : owner_.get_external_limit();
  // Callers treat any result other than 0 as blocked. The final false selects the log quota;
  // check_minidump_quota() passes true in its place.
  return ms->check_cp_quota(owner_.get_cp_type(), owner_.get_cp_class(), quota, owner_.get_log_file_size(),
                            owner_.get_overwrite(), false);
}

bool CpStorage::open_new_log_file(MediaStorage* ms) {
  bool created = false;
  cur_file_ = ms->create_file(owner_.get_cp_type(), owner_.get_cp_class(), LogFile::LT_LOG, created, 0, "");
  // An expired reference counts as a failed creation. Otherwise f keeps the file alive through the
  // callback and the scheduler's open().
  LogFilePtr f = cur_file_.lock();
  if (!f) return false;
  if (new_log_cb_) new_log_cb_(&owner_, f.get());
  scheduler_.open(f);
  return true;
}

void CpStorage::drop_current() {
  scheduler_.close();
  // The local f holds the file through both closes, even if the directory gives up its own
  // reference in the first one.
  if (LogFilePtr f = cur_file_.lock()) {
    if (CpDirectory* d = f->dir()) d->close_log_file();
    f->close();
  }
  cur_file_.reset();
}

int CpStorage::write(DataBuffer* buf) {
  // A blocked writer hands nothing to the I/O thread, and only completed
  // writes look at the media again: without this look a full card that was
  // taken out would stay current and every later buffer be dropped.
  if (quota_blocked_) manager_.check_media_change();
  MediaStorage* ms = manager_.get_media_stor();
  bool just_found = false;
  if (ms) {
    // While blocked, each call repeats the quota check, so logging resumes with the first buffer
    // for which the check returns 0.
    if (quota_blocked_) {
      if (check_cur_quota(ms) != 0) return -1;
      quota_blocked_ = false;
    }
  } else {
    if (!manager_.check_media_change() || !(ms = manager_.get_media_stor())) {
      ALOGE("%s: no storage media available [%d(%s)]\n", "write", errno, strerror(errno));
      return -1;
    }
    if (check_cur_quota(ms) != 0) {
      quota_blocked_ = true;
      return -1;
    }
    quota_blocked_ = false;
    // The media were looked at a moment ago, so the second look before opening a file can be left
    // out.
    just_found = true;
  }
  // The size limit is not tested here. A file is closed after a completed write, in
  // on_file_size_update(), so buffers are not split at the limit.
  if (!cur_file_.expired()) {
    scheduler_.enqueue(buf);
    return 0;
  }
  if (!just_found) {
    manager_.check_media_change();
    // Fetched again because the media check may have changed the current medium, which would leave
    // ms pointing at the previous one.
    ms = manager_.get_media_stor();
    if (!ms) return -1;
  }
  if (!open_new_log_file(ms)) {
    ALOGE("%s: create log file failed [%d(%s)]\n", "write", errno, strerror(errno));
    return -1;
  }
  scheduler_.enqueue(buf);
  return 0;
}

bool CpStorage::amend_current_file(DataBuffer* buf) {
  // A negative dst_offset marks a buffer without a target position in the file. On false nothing
  // was queued and the buffer stays with the caller.
  if (buf->dst_offset < 0 || cur_file_.expired()) return false;
  scheduler_.enqueue(buf);
  return true;
}

int CpStorage::flush() {
  if (!cur_file_.expired()) scheduler_.flush();
  return 0;
}

// Ends the current file but leaves the I/O channel running, so a later write() finds cur_file_
// empty and opens a new file.
void CpStorage::stop() {
  if (LogFilePtr f = cur_file_.lock()) {
    scheduler_.close();
    ALOGE("%s: m_log_scheduler.close()\n", "stop");
    f->close();
    cur_file_.reset();
  }
}

LogFileRef CpStorage::create_file(const std::string& name, LogFile::LogType type, StorageManager::MediaType mt,
                                  int flags) {
  // Looking for a media change first makes MT_CURRENT resolve to the medium in use after the
  // change.
  manager_.check_media_change();
  MediaStorage* ms = medium_of(mt);
  if (!ms) return LogFileRef();
  bool created = false;
  return ms->create_file(owner_.get_cp_type(), owner_.get_cp_class(), type, created, flags, name);
}

int CpStorage::check_quota(StorageManager::MediaType mt) {
  manager_.check_media_change();
  MediaStorage* ms = medium_of(mt);
  // A medium that is not there counts as within quota, so 0 does not prove that a file can be
  // created on it.
  if (!ms) return 0;
  return check_cur_quota(ms);
}

int CpStorage::check_minidump_quota(StorageManager::MediaType mt, uint64_t quota) {
  manager_.check_media_change();
  MediaStorage* ms = medium_of(mt);
  ALOGE("%s: size: %ju\n", "check_minidump_quota", static_cast<uintmax_t>(quota));
  if (!ms) return 0;
  return ms->check_cp_quota(owner_.get_cp_type(), owner_.get_cp_class(), quota, owner_.get_log_file_size(),
                            owner_.get_overwrite(), true);
}

void CpStorage::subscribe_media_change_event(StorageManager::MediaChangeCallback cb, void* client) {
  manager_.subscribe_media_change_evt(client, cb);
}

void CpStorage::unsubscribe_media_change_event(void* client) { manager_.unsubscribe_media_change_evt(client); }

void CpStorage::subscribe_stor_inactive_evt(void* client, StorageManager::StorInactiveCallback cb) {
  manager_.subscribe_stor_inactive_evt(client, cb);
}

void CpStorage::unsubscribe_stor_inactive_evt(void* client) { manager_.unsubscribe_stor_inactive_evt(client); }

void CpStorage::on_file_size_update(LogFile* file, int error) {
  // After a media change, the size and error of the finished write are ignored. What matters then
  // is whether the new medium has quota left and whether a file is open.
  if (manager_.check_media_change()) {
    MediaStorage* ms = manager_.get_media_stor();
    if (!ms) {
      ALOGE("%s: no storage media available [%d(%s)]\n", "on_file_size_update", errno, strerror(errno));
      return;
    }
    if (check_cur_quota(ms) != 0) {
      quota_blocked_ = true;
      scheduler_.discard_queue();
      return;
    }
    quota_blocked_ = false;
    if (cur_file_.expired() && !open_new_log_file(ms)) {
      ALOGE("%s: recreate current log file failed [%d(%s)]\n", "on_file_size_update", errno, strerror(errno));
    }
    return;
  }
  if (error == -2 && owner_.get_overwrite() && file->dir()) file->dir()->rm_oldest_log_file();
  LogFilePtr cur = cur_file_.lock();
  bool is_current = cur && cur.get() == file;
  if (file->exists()) {
    // With a limit of 1000 bytes, a file at 990 that takes a 200-byte buffer reaches 1190 and is
    // closed here.
    if (is_current && file->size() >= owner_.get_log_file_size()) drop_current();
    MediaStorage* ms = manager_.get_media_stor();
    if (ms && check_cur_quota(ms) != 0) quota_blocked_ = true;
  } else if (is_current) {
    // The directory is fetched before the file is closed. The local cur still holds a reference,
    // so file remains valid for file_removed() after drop_current().
    CpDirectory* d = file->dir();
    drop_current();
    if (d) d->file_removed(file);
  }
  // The quota check may have trimmed the current file itself.
  cur = cur_file_.lock();
  if (cur && cur->removed()) {
    drop_current();
    cur.reset();
  }
  if (!cur) scheduler_.close();
  // No new file is opened while blocked; write() repeats the check and opens one when it passes.
  if (quota_blocked_) {
    scheduler_.discard_queue();
    return;
  }
  // Opens the successor right away instead of waiting for the next write().
  if (!cur) {
    MediaStorage* ms = manager_.get_media_stor();
    if (!ms || !open_new_log_file(ms)) {
      ALOGE("%s: recreate current log file failed [%d(%s)]\n", "on_file_size_update", errno, strerror(errno));
    }
  }
}

void CpStorage::on_cur_media_disabled() {
  // Unlike drop_current(), this flushes first, so that buffers already handed over are passed on
  // before the file is closed.
  scheduler_.flush();
  scheduler_.close();
  if (LogFilePtr f = cur_file_.lock()) {
    if (CpDirectory* d = f->dir()) d->close_log_file();
    f->close();
  }
  cur_file_.reset();
}
