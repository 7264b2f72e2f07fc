// The log tree under one medium's murl directory (internal or external
// storage): its class directories, running totals, quotas and free space.
#pragma once

#include <stdint.h>
#include <sys/statvfs.h>

#include <list>
#include <string>

#include "modem_log/src/runtime/cp_class.h"
#include "modem_log/src/runtime/cp_type.h"
#include "modem_log/src/storage/log_file.h"

class CpSetDirectory;
class StorageManager;

class MediaStorage {
 public:
  static constexpr uint64_t kInternalReserve = 62914560;  // 60 MiB
  // A medium found with room over its reserve is not measured again for
  // this long, unless this daemon's own writes since could have used it up.
  static constexpr int64_t kRoomRecheckMs = 1000;

  MediaStorage(StorageManager* manager, int media_type);
  ~MediaStorage();
  MediaStorage(const MediaStorage&) = delete;
  MediaStorage& operator=(const MediaStorage&) = delete;

  void media_init(const std::string& root, uint32_t storage_id);
  int sync_media(const std::string& path, uint32_t storage_id);
  void stor_media_vanished(uint32_t storage_id);

  std::string class_to_path(int cls) const;
  CpSetDirectory* create_cp_set(CpClass cls);
  CpSetDirectory* prepare_cp_set(CpClass cls);
  LogFileRef create_file(CpType type, CpClass cls, LogFile::LogType log_type, bool& created, int flags,
                         const std::string& name);

  int check_cp_quota(CpType type, CpClass cls, uint64_t quota, uint64_t trim_size, bool trim, bool minidump);
  bool is_media_full();
  uint64_t get_capacity_size();
  uint64_t get_free_size();

  void add_size(uint64_t n) {
    log_size_ += n;
    written_ += n;
  }
  void dec_size(uint64_t n);
  void dec_minidump_size(uint64_t n);
  void clear();

  StorageManager* manager() const { return manager_; }
  const std::string& root() const { return root_; }
  const std::list<CpSetDirectory*>& sets() const { return sets_; }
  uint64_t log_size() const { return log_size_; }
  uint64_t minidump_size() const { return minidump_size_; }
  uint32_t storage_id() const { return storage_id_; }
  int media_type() const { return media_type_; }

 private:
  void forget_sets();
  // statvfs() of the root; false after the failure's line, named for who.
  bool look(const char* who, struct statvfs* st) const;

  StorageManager* manager_;
  std::string root_;
  std::list<CpSetDirectory*> sets_;
  uint64_t log_size_ = 0;
  uint64_t minidump_size_ = 0;
  uint64_t reserve_ = kInternalReserve;
  uint64_t written_ = 0;        // log bytes added to the medium, ever
  int64_t room_seen_ms_ = -1;   // monotonic time room was last measured; -1: measure
  uint64_t room_ = 0;           // free size over the reserve then
  uint64_t room_written_ = 0;   // written_ then
  uint32_t storage_id_ = 0xFFFFFFFFu;
  int media_type_;
};
