// One log class directory of a medium (modem, connectivity, ...), holding the
// directories of the CP types stored in that class.
#pragma once

#include <stdint.h>

#include <list>
#include <string>

#include "modem_log/src/runtime/cp_class.h"
#include "modem_log/src/runtime/cp_type.h"
#include "modem_log/src/storage/log_file.h"

class CpDirectory;
class MediaStorage;

class CpSetDirectory {
 public:
  CpSetDirectory(MediaStorage* medium, CpClass cls, const std::string& path, uint32_t storage_id);
  ~CpSetDirectory();
  // Copying is disabled because dirs_ holds raw pointers: two copies would list the same
  // CpDirectory objects, and each would keep its own totals for them.
  CpSetDirectory(const CpSetDirectory&) = delete;
  CpSetDirectory& operator=(const CpSetDirectory&) = delete;

  int stat();
  std::string type_to_cp_path(CpType type) const;
  CpDirectory* get_cp_dir(CpType type) const;
  CpDirectory* prepare_cp_dir(CpType type, bool& created);
  LogFileRef create_file(CpType type, const std::string& name, LogFile::LogType log_type, int flags);
  LogFileRef recreate_log_file(CpType type, bool& created, int flags);

  void add_size(uint64_t n);
  void dec_size(uint64_t n);
  void dec_minidump_size(uint64_t n);
  int remove();

  MediaStorage* medium() const { return medium_; }
  CpClass cp_class() const { return class_; }
  const std::string& path() const { return path_; }
  uint32_t storage_id() const { return storage_id_; }
  uint64_t log_size() const { return log_size_; }
  uint64_t minidump_size() const { return minidump_size_; }
  // Hands out the live list, not a copy. Erasing the entry a caller's iterator stands on
  // invalidates that iterator, while iterators to other entries stay valid.
  const std::list<CpDirectory*>& dirs() const { return dirs_; }

 private:
  void drop_dir(std::list<CpDirectory*>::iterator it);
  bool scan_dir(CpType type, const std::string& path);

  MediaStorage* medium_;
  CpClass class_;
  std::string path_;
  std::list<CpDirectory*> dirs_;
  uint32_t storage_id_;
  // Both totals start at zero and are unsigned, so taking off more than was added wraps to a huge
  // value instead of going negative.
  uint64_t log_size_ = 0;
  uint64_t minidump_size_ = 0;
};
