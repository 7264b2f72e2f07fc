// Conveys the log files of one CP directory into the same CP type's
// directory on the current medium; the move variant then removes the
// sources whose copies were registered.
#pragma once

#include <memory>
#include <string>

#include "modem_log/src/runtime/concurrent_queue.h"
#include "modem_log/src/storage/convey_unit_base.h"
#include "modem_log/src/storage/log_file.h"

class CpDirectory;

class CopyDirToDirUnit : public ConveyUnitBase {
 public:
  CopyDirToDirUnit(StorageManager* manager, CpType type, CpClass cls, const CpDirectory* src, uint32_t src_id,
                   CpDirectory* dest, uint32_t dest_id);
  ~CopyDirToDirUnit() override;

  bool pre_convey() override;
  void convey_method(const Check& check, uint8_t* buf, size_t size) override;
  void post_convey() override;
  void clear_result() override;
  bool check_src() override;
  bool check_dest() override;

 protected:
  void drop_dest() override;
  // Registers the copies that still exist in the destination; the names
  // registered, in order.
  std::vector<std::string> register_copies();
  CpDirectory* src_dir() const;
  CpDirectory* dest_dir() const;

  std::weak_ptr<CpDirectory* const> src_;
  std::weak_ptr<CpDirectory* const> dest_;
  // Paths copied on the poll-loop thread for the worker.
  std::string src_path_;
  std::string dest_path_;
  CpDirectory* dest_raw_ = nullptr;
  ConcurrentQueue<LogFile> created_;
  ConcurrentQueue<std::string> names_;
};

class MoveDirToDirUnit : public CopyDirToDirUnit {
 public:
  using CopyDirToDirUnit::CopyDirToDirUnit;
  void post_convey() override;
};
