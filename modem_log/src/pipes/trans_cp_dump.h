// Dumps of a CP's memory after it asserted, saved next to its logs on the
// current medium. A dump borrows the CP's diagnostic device from the log pipe
// for its whole run.
//
// TransCpDump names and creates the dump files. TransPmModemDump is the
// post-mortem dump of the cellular modem and of the sensor hub: it sends a
// one-character command, saves what the CP sends until a frame carrying the
// end marker, and copies the CP's memory image from /proc when the stream
// fails. TransExtWcnDump saves what the WCN chip sends by itself after its
// assertion, until its end text.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

#include "modem_log/src/storage/diag_frame.h"
#include "modem_log/src/storage/log_file.h"
#include "modem_log/src/runtime/timer_mgr.h"
#include "modem_log/src/pipes/trans_diag_device.h"

class CpStorage;
class LogPipeHandler;

class TransCpDump : public TransDiagDevice {
 public:
  TransCpDump(LogPipeHandler* pipe, Type type, CpStorage& storage, const tm& t, const char* prefix);
  // Closes a dump file that still exists.
  ~TransCpDump() override;

  // Creates prefix_<time>.dmp: false when it cannot be made.
  bool open_dump_file();
  // Creates prefix_<part>_<time>.mem; null when it cannot be made.
  LogFilePtr open_dump_mem_file(const char* part);
  // The dump file while it exists.
  LogFilePtr dump_file() const { return dump_file_.lock(); }
  void close_dump_file();
  // Closes the dump file and removes it from its directory and the medium.
  void remove_dump_file();

  LogPipeHandler* pipe() const { return pipe_; }

 protected:
  // Whether the dump file is gone or lies on the storage location of that id.
  bool dump_file_on(unsigned storage_id) const;

  LogPipeHandler* pipe_;
  CpStorage& storage_;
  tm time_;
  std::string prefix_;
  LogFileRef dump_file_;
};

class TransPmModemDump : public TransCpDump {
 public:
  using OngoingCallback = void (*)(LogPipeHandler* pipe);

  // The dump ends when no data came for this many checks after one idle
  // check period (about 6 s).
  static constexpr unsigned kReadCheckMs = 1500;
  static constexpr unsigned kMaxIdleChecks = 3;

  // mem_path: the /proc image copied when the stream fails (null: none).
  TransPmModemDump(LogPipeHandler* pipe, CpStorage& storage, const tm& t, const char* prefix, const char* mem_path,
                   const char* end_marker, uint8_t cmd);
  ~TransPmModemDump() override;

  void set_ongoing_callback(OngoingCallback cb) { ongoing_cb_ = cb; }

  // 1 executing; 0 ended with -1 (the caller deletes it).
  int execute() override;
  int cancel() override;
  bool process(DataBuffer& buffer) override;

 private:
  bool start_dump();
  static void dump_read_check(void* client);
  static void notify_stor_inactive(void* client, unsigned storage_id);
  // Whether a frame completed in this data is the end marker.
  bool check_ending(const DataBuffer& buffer);
  // The /proc images instead of the stream: whether the memory one was saved.
  bool save_dump_file();
  bool copy_dump_content(const char* part, const char* path);
  // The stream failed: the /proc images may still save the dump.
  void fail_stream();
  void stop_reading();

  const char* mem_path_;
  TimerManager::Timer* timer_ = nullptr;
  DiagStreamParser parser_;
  std::string end_marker_;
  uint8_t cmd_;
  bool data_seen_ = false;
  unsigned idle_checks_ = 0;
  OngoingCallback ongoing_cb_ = nullptr;
};

class TransExtWcnDump : public TransCpDump {
 public:
  static constexpr const char kEndText[] = "hollin_memdump_finish";
  // The whole dump must arrive within this time.
  static constexpr unsigned kReadTimeoutMs = 60000;

  TransExtWcnDump(LogPipeHandler* pipe, CpStorage& storage, const tm& t, const char* prefix);
  ~TransExtWcnDump() override;

  int execute() override;
  int cancel() override;
  bool process(DataBuffer& buffer) override;

 private:
  bool start();
  static void dump_read_timeout(void* client);
  static void notify_stor_inactive(void* client, unsigned storage_id);
  // Whether the end text is in this data or straddles it and the last read.
  bool end_text_in(const uint8_t* data, size_t len);
  void stop_reading();

  TimerManager::Timer* timer_ = nullptr;
  std::string tail_;  // the last bytes of the previous read, shorter than the end text
};
