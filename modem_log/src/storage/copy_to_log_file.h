// Copies a file, or a byte range of an open descriptor, into a new file of
// a CP directory on the current medium.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "modem_log/src/storage/convey_unit_base.h"
#include "modem_log/src/storage/log_file.h"

class CpDirectory;

// Shared by the units that make one new file: the destination on the
// current medium, its registration, its removal.
class SingleFileUnit : public ConveyUnitBase {
 public:
  SingleFileUnit(StorageManager* manager, CpType type, CpClass cls, uint32_t src_id, uint32_t dest_id,
                 LogFile::LogType log_type, const std::string& dest_name, LogFile* dest_file);
  ~SingleFileUnit() override;

  bool check_dest() override;
  void post_convey() override;
  void clear_result() override;

 protected:
  // Creates the destination in the CP directory of the current medium.
  bool make_dest(const char* no_media_msg, bool log_prepare_fail);

  std::unique_ptr<LogFile> dest_file_;
  std::weak_ptr<CpDirectory* const> dest_dir_;
  LogFile::LogType log_type_;
  std::string dest_name_;
};

class CopyToLogFile : public SingleFileUnit {
 public:
  CopyToLogFile(StorageManager* manager, CpType type, CpClass cls, const std::string& src_path,
                LogFile::LogType log_type, unsigned count, int fd, const std::string& dest_name, LogFile* dest_file,
                uint32_t dest_id, long offset);
  ~CopyToLogFile() override;

  bool pre_convey() override;
  void convey_method(const Check& check, uint8_t* buf, size_t size) override;
  void post_convey() override;
  bool check_src() override;

 private:
  void close_own_fd();

  std::string src_path_;
  long offset_;
  int fd_;
  bool own_fd_;
  unsigned count_;
};
