// One CP type's directory of the log tree: its files from oldest to newest,
// the byte totals on which quotas are decided, dated log file creation and
// trimming.
#pragma once

#include <stdint.h>

#include <list>
#include <memory>
#include <string>

#include "modem_log/src/runtime/cp_type.h"
#include "modem_log/src/storage/log_file.h"

class CpSetDirectory;

class CpDirectory {
 public:
  CpDirectory(CpSetDirectory* set, CpType type, const std::string& path);
  ~CpDirectory();
  CpDirectory(const CpDirectory&) = delete;
  CpDirectory& operator=(const CpDirectory&) = delete;

  int stat();
  int create();

  LogFileRef create_log_file(int flags);
  LogFileRef create_file(const std::string& name, LogFile::LogType type, int flags);
  // Takes ownership of a file made elsewhere and counts its size.
  void add_log_file(LogFile* file);

  void add_size(uint64_t n);
  void dec_size(const LogFile* file);
  int close_log_file();

  uint64_t trim(uint64_t amount);
  uint64_t trim_minidump(uint64_t amount);
  bool trim_log_file_num(unsigned n);
  void rm_oldest_log_file();

  int remove(const LogFilePtr& file);
  int remove(const std::string& name);
  void file_removed(LogFile* file);
  int remove();

  CpSetDirectory* set() const { return set_; }
  CpType type() const { return type_; }
  const std::string& path() const { return path_; }
  uint64_t log_size() const { return log_size_; }
  uint64_t minidump_size() const { return minidump_size_; }
  const std::list<LogFilePtr>& files() const { return files_; }
  LogFileRef current_log_file() const { return cur_log_; }

  // A handle that expires with this object; holders that outlive a medium
  // (conveyance units) check it on the main thread before use.
  std::weak_ptr<CpDirectory* const> handle() const { return self_; }

 private:
  void insert_ordered(const LogFilePtr& file);
  void sub_total(const LogFile* file);

  CpSetDirectory* set_;
  CpType type_;
  std::string path_;
  uint64_t log_size_ = 0;
  uint64_t minidump_size_ = 0;
  std::list<LogFilePtr> files_;
  LogFileRef cur_log_;
  std::shared_ptr<CpDirectory* const> self_;
};

// Subtraction that stops at 0: totals never wrap when a file reports more
// than was counted for it.
inline uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
