// A log pipe carries one CP's log stream from its character device into the
// CP's buffered writer: it reads the device on the poll loop into the
// writer's buffers, keeps data-rate statistics, tracks the CP's work state,
// lends the CP's diagnostic device to one transaction at a time, publishes
// the dump events and queues the pipe's own transactions.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>

#include <string>
#include <vector>

#include "modem_log/src/runtime/cp_class.h"
#include "modem_log/src/storage/cp_storage_owner.h"
#include "modem_log/src/runtime/event_notifier.h"
#include "modem_log/src/runtime/fd_handler.h"
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/storage/log_file.h"
#include "modem_log/src/storage/log_pipe_ops.h"
#include "modem_log/src/runtime/timer_mgr.h"

class CpConveyManager;
class ControllerOps;
class CpStorage;
class DataBuffer;
class DiagDeviceHandler;
class StorageManager;
class TransDiagDevice;
class TransLogConvey;

class LogPipeHandler : public FdHandler, public LogPipeOps, public CpStorageOwner {
 public:
  enum CpWorkState {
    CWS_NOT_WORKING = 0,  // asserted or being reset; the device is closed
    CWS_WORKING = 1,
    CWS_DUMP = 2,          // a dump owns the diagnostic device
    CWS_SLEEP_LOG = 3,     // a sleep-log transaction owns it
    CWS_VERSION_QUERY = 5, // a version query owns it
  };

  // Delay of every attempt to open the log device again.
  static constexpr unsigned kReopenDelayMs = 300;
  static constexpr unsigned kRatePeriodMs = 60000;

  LogPipeHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const LogConfig::ConfigEntry& entry,
                 StorageManager& stor_mgr, CpClass cp_class);
  ~LogPipeHandler() override;

  // FdHandler: reads the log device.
  void process(int events) override;

  // LogPipeOps and CpStorageOwner.
  CpType get_cp_type() const override { return type_; }
  LogConfig::LogMode get_log_mode() const override { return static_cast<LogConfig::LogMode>(enabled_); }
  const std::string& get_log_dev_path() const override { return log_dev_path_; }
  CpClass get_cp_class() const override { return cp_class_; }
  uint64_t get_internal_limit() const override { return internal_limit_; }
  uint64_t get_external_limit() const override { return external_limit_; }
  uint64_t get_log_file_size() const override { return file_size_; }
  bool get_overwrite() const override { return overwrite_; }

  virtual int pause() { return 0; }
  virtual int resume() { return 0; }
  virtual void process_assert(const tm& t) = 0;
  // The CP works again: the device is opened (or retried) when logging is
  // on. Returns 1.
  virtual int process_alive();
  // The current buffer goes to the writer and the writer to its file.
  virtual void flush();
  virtual int create_storage();
  // A new log file of this CP's writer is open; nothing is in it yet.
  virtual void on_new_log_file(LogFile* file);

  // Runs the pipe's queue after a transaction ended.
  void trans_finished(Transaction* trans) override;

  // The writer stops: its current file is closed.
  void process_reset();
  // Unregisters and closes the device, flushes, and the CP is not working.
  void close_on_assert();
  // close_on_assert(), then the dump-end subscribers are told.
  void end_dump();
  // Whether the reset or save-dump property holds 1 (decimal, 0x hex or
  // leading-0 octal); false for a pipe without that property.
  bool will_be_reset() const;
  bool shall_save_dump() const;
  static void set_wcn_dump_prop();

  // One device for log and diagnostic data.
  void set_log_diag_dev_path(const std::string& path);
  void set_log_dev_path(const std::string& path) { log_dev_path_ = path; }
  void set_diag_dev_path(const std::string& path) { diag_dev_path_ = path; }

  int register_dump_start(void* client, EventNotifier::Callback cb) { return dump_start_.add_client(client, cb); }
  int register_dump_ongoing(void* client, EventNotifier::Callback cb) { return dump_ongoing_.add_client(client, cb); }
  int register_dump_end(void* client, EventNotifier::Callback cb) { return dump_end_.add_client(client, cb); }
  void unregister_dump_start(void* client) { dump_start_.remove_client(client); }
  void unregister_dump_ongoing(void* client) { dump_ongoing_.remove_client(client); }
  void unregister_dump_end(void* client) { dump_end_.remove_client(client); }
  void notify_dump_start() { dump_start_.notify(); }
  void notify_dump_ongoing() { dump_ongoing_.notify(); }
  void notify_dump_end() { dump_end_.notify(); }

  // Lends the diagnostic device to a transaction: 0, or -1 when another
  // holds it or the device cannot be opened.
  int start_diag_trans(TransDiagDevice& trans, CpWorkState state);
  void stop_diag_trans();
  // Runs a dump transaction that ends in cb: 0 once it runs; -1, and it is
  // gone, when another transaction holds the device or it fails at once.
  int run_dump(TransDiagDevice* dump, Transaction::Callback cb);

  // Moves this CP's logs from the other media onto the current one: 1
  // pending, 0 done at once (out is the caller's), negative failed.
  int start_log_convey(void* client, Transaction::Callback cb, TransLogConvey*& out);
  void cancel_log_convey(TransLogConvey* trans);

  // Copies files into this CP's directory on the current medium with a
  // dated name: 0, -1, or -8 for a path that is not absolute.
  int copy_files(LogFile::LogType type, const std::vector<std::string>& paths);

  const std::string& name() const { return name_; }
  CpWorkState work_state() const { return cp_state_; }
  void set_work_state(CpWorkState state) { cp_state_ = state; }
  bool log_enabled() const { return enabled_ != 0; }
  bool shared_device() const { return shared_dev_; }
  CpStorage* storage() const { return storage_; }
  StorageManager& stor_mgr() const { return stor_mgr_; }
  DiagDeviceHandler* diag_handler() const { return diag_handler_; }
  TransDiagDevice* diag_trans() const { return diag_trans_; }
  DataBuffer* current_buffer() const { return buffer_; }
  // The queue of this CP's conveyance transactions.
  CpConveyManager* convey_manager() const { return convey_mgr_; }
  unsigned hand_over_threshold() const { return hand_over_threshold_; }
  unsigned buffer_count() const { return buf_count_; }

  void set_log_file_size(uint64_t bytes) { file_size_ = bytes; }
  // Class directory of the files made from now on.
  void set_cp_class(CpClass cls) { cp_class_ = cls; }
  void set_overwrite(bool overwrite) { overwrite_ = overwrite; }
  void set_internal_limit(uint64_t bytes) { internal_limit_ = bytes; }
  void set_external_limit(uint64_t bytes) { external_limit_ = bytes; }

  ControllerOps* controller() const { return controller_; }

 protected:
  // Starts or stops logging (the subclasses' start and stop); 0.
  int start_logging();
  int stop_logging();
  // Opens the log device read-write and non-blocking: the descriptor, or -1.
  int open();
  void close_device();

  static void reopen_log_dev(void* client);
  static void buf_avail_callback(void* client);
  static void data_rate_stat(void* client);

  ControllerOps* controller_;

 private:
  // The device is closed and opened again by the reopen timer.
  void device_failed();
  // The current buffer and the pool's free buffers, in that order, as the
  // vector of one read: their number.
  int gather_read_buffers();
  // n bytes were read into the gathered buffers: each that reaches the
  // hand-over threshold goes to the writer, the last one filled stays
  // current, the untouched ones go back.
  void take_read(size_t n, int count);
  // The current buffer goes to the writer; refused, its data is dropped.
  void hand_over();
  // A read of the device gave n (0 or negative).
  void read_failed(ssize_t n, int events);
  void add_reopen_timer();
  bool read_allowed() const;
  // The log device is read continuously (normal mode).
  bool reading() const;

  unsigned buf_size_;
  unsigned buf_count_;
  unsigned commit_threshold_;
  unsigned hand_over_threshold_;
  bool rate_stat_on_;
  DataBuffer* buffer_ = nullptr;  // borrowed from the writer
  // One read's buffers and vector, as many as the pool has buffers.
  std::vector<DataBuffer*> read_bufs_;
  std::vector<struct iovec> read_iov_;
  size_t read_room_ = 0;
  CpConveyManager* convey_mgr_;
  int enabled_ = 0;  // the log mode while logging, 0 when off
  std::string name_;
  CpType type_;
  uint64_t internal_limit_;
  uint64_t external_limit_;
  uint64_t file_size_;
  bool overwrite_;
  bool shared_dev_ = false;
  std::string log_dev_path_;
  std::string diag_dev_path_;
  const char* reset_prop_ = nullptr;
  const char* save_dump_prop_ = nullptr;
  CpWorkState cp_state_ = CWS_WORKING;
  DiagDeviceHandler* diag_handler_ = nullptr;
  TransDiagDevice* diag_trans_ = nullptr;
  StorageManager& stor_mgr_;
  CpStorage* storage_ = nullptr;
  CpClass cp_class_;
  EventNotifier dump_start_;
  EventNotifier dump_ongoing_;
  EventNotifier dump_end_;
  timeval rate_start_{};
  uint32_t rate_bytes_ = 0;
  TimerManager::Timer* rate_timer_ = nullptr;

 protected:
  // Sets log enabled to a log mode (the cellular pipe's event mode).
  void set_log_mode(int mode) { enabled_ = mode; }
};
