// What a writer reads from the log pipe that owns it. The log pipe
// implements these; tests and the probe use small owners of their own.
#pragma once

#include <stdint.h>

#include "modem_log/src/runtime/cp_class.h"
#include "modem_log/src/runtime/cp_type.h"

class CpStorageOwner {
 public:
  virtual ~CpStorageOwner() = default;

  virtual CpType get_cp_type() const = 0;
  // Class directory that new files go to; it may change (power-on period).
  virtual CpClass get_cp_class() const = 0;
  // Quotas in bytes; 0 is no limit.
  virtual uint64_t get_internal_limit() const = 0;
  virtual uint64_t get_external_limit() const = 0;
  // A log file is closed once it holds this many bytes; also the amount
  // trimmed when the medium is full.
  virtual uint64_t get_log_file_size() const = 0;
  // Whether old files may be deleted to make room.
  virtual bool get_overwrite() const = 0;
};
