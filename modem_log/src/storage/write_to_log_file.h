// Writes one block of memory into a new file of a CP directory on the
// current medium. The unit keeps its own copy of the block.
#pragma once

#include <vector>

#include "modem_log/src/storage/copy_to_log_file.h"

class WriteToLogFile : public SingleFileUnit {
 public:
  static constexpr unsigned kMaxLength = 0x40000;  // exclusive

  WriteToLogFile(StorageManager* manager, CpType type, CpClass cls, const uint8_t* data, unsigned length,
                 LogFile::LogType log_type, uint32_t dest_id, const std::string& dest_name, LogFile* dest_file);

  bool pre_convey() override;
  void convey_method(const Check& check, uint8_t* buf, size_t size) override;
  bool check_src() override;

 private:
  std::vector<uint8_t> data_;
  unsigned length_;
};
