// The buffered writer of one log pipe: hands filled buffers to its I/O
// thread, keeps a current dated log file within the size limit and the
// quotas on the current medium, and creates side files for dumps and the like.
#pragma once

#include <stdint.h>

#include <string>

#include "modem_log/src/runtime/data_buffer.h"
#include "modem_log/src/storage/io_channel.h"
#include "modem_log/src/storage/io_scheduler.h"
#include "modem_log/src/storage/log_file.h"
#include "modem_log/src/storage/storage_manager.h"

class CpStorageOwner;
class MediaStorage;

class CpStorage {
 public:
  // Called for every log file the writer opens, before any of its data.
  using NewLogCallback = void (*)(CpStorageOwner* owner, LogFile* file);

  CpStorage(StorageManager& manager, CpStorageOwner& owner);
  ~CpStorage();
  CpStorage(const CpStorage&) = delete;
  CpStorage& operator=(const CpStorage&) = delete;

  void set_log_buffer_size(unsigned size, unsigned count) { scheduler_.set_buffer_size(size, count); }
  void set_log_commit_threshold(unsigned threshold) { scheduler_.set_commit_threshold(threshold); }
  void set_new_log_callback(NewLogCallback cb) { new_log_cb_ = cb; }
  int init();

  DataBuffer* get_buffer() { return scheduler_.get_free_buffer(); }
  void free_buffer(DataBuffer* buf) { scheduler_.free_buffer(buf); }
  void set_buf_avail_callback(void* client, IoScheduler::AvailCallback cb) {
    scheduler_.set_buf_avail_callback(client, cb);
  }

  size_t free_buffers() const { return scheduler_.free_count(); }
  // A free buffer; when the pool is dry, after taking in a batch that the
  // I/O thread has finished meanwhile. Null when there is none.
  DataBuffer* get_buffer_collecting() {
    if (!scheduler_.free_count()) scheduler_.collect_written();
    return scheduler_.get_free_buffer();
  }

  // 0: the buffer is the writer's now; -1: refused, the caller keeps it.
  int write(DataBuffer* buf);
  // The buffers written between the two calls go to the I/O thread in one
  // batch (when nothing else is in flight).
  void hold_commits() { scheduler_.hold(); }
  void release_commits() { scheduler_.release(); }
  bool amend_current_file(DataBuffer* buf);
  int flush();
  void stop();

  // A file of this CP's directory on that medium. With O_APPEND in flags a
  // file of that name is opened and kept as it is.
  LogFileRef create_file(const std::string& name, LogFile::LogType type, StorageManager::MediaType mt,
                         int flags = 0);
  int check_quota(StorageManager::MediaType mt);
  int check_minidump_quota(StorageManager::MediaType mt, uint64_t quota);

  void subscribe_media_change_event(StorageManager::MediaChangeCallback cb, void* client);
  void unsubscribe_media_change_event(void* client);
  void subscribe_stor_inactive_evt(void* client, StorageManager::StorInactiveCallback cb);
  void unsubscribe_stor_inactive_evt(void* client);

  void on_file_size_update(LogFile* file, int error);
  void on_cur_media_disabled();

  LogFileRef current_file() const { return cur_file_; }
  bool quota_blocked() const { return quota_blocked_; }
  IoScheduler& scheduler() { return scheduler_; }
  CpStorageOwner& owner() { return owner_; }

 private:
  static void file_wr_callback(void* client, LogFile* file, int error);
  MediaStorage* medium_of(StorageManager::MediaType mt);
  int check_cur_quota(MediaStorage* ms);
  bool open_new_log_file(MediaStorage* ms);
  // Closes the current file in the scheduler and its directory, and forgets it.
  void drop_current();

  StorageManager& manager_;
  CpStorageOwner& owner_;
  NewLogCallback new_log_cb_ = nullptr;
  LogFileRef cur_file_;
  bool quota_blocked_ = false;
  IoScheduler scheduler_;
  IoChannel* channel_ = nullptr;
};
