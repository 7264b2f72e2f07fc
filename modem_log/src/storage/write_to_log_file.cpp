/*
 * Writes a block held in memory to one log file. The constructor copies the block, check_src()
 * tells whether there is a usable copy, pre_convey() makes the destination file, and
 * convey_method() writes it in one call and closes it.
 */
#include "modem_log/src/storage/write_to_log_file.h"

#include "modem_log/src/runtime/dm_log.h"

WriteToLogFile::WriteToLogFile(StorageManager* manager, CpType type, CpClass cls, const uint8_t* data,
                               unsigned length, LogFile::LogType log_type, uint32_t dest_id,
                               const std::string& dest_name, LogFile* dest_file)
    : SingleFileUnit(manager, type, cls, kNoStorage, dest_id, log_type, dest_name, dest_file), length_(length) {
  // The creator's block may go (a cancel) while a worker writes: keep a copy.
  if (data && length > 0 && length < kMaxLength) data_.assign(data, data + length);
}

// An empty, null or oversized block (0x40000 bytes or more) was never copied, so data_ is empty
// and the unit is refused here.
bool WriteToLogFile::check_src() { return !data_.empty() && length_ > 0 && length_ < kMaxLength; }

bool WriteToLogFile::pre_convey() { return make_dest("No media storage available for writing log file", false); }

void WriteToLogFile::convey_method(const Check& check, uint8_t*, size_t) {
  if (!keep_going(check)) {
    dest_file_->close();
    return;
  }
  ssize_t n = dest_file_->write_data(data_.data(), data_.size());
  // A short write counts as a failure, just like an error.
  if (n == static_cast<ssize_t>(data_.size())) {
    ALOGE("%s: write file %s finished\n", "convey_method", dest_file_->path().c_str());
    state_ = DONE;
  } else {
    ALOGE("%s: fail to write to %s [%d(%s)]\n", "convey_method", dest_file_->path().c_str(), errno, strerror(errno));
    state_ = FAILED;
  }
  dest_file_->close();
}
