// Base of the handlers that read a device file in non-blocking mode: drains
// the device into a buffer and hands each read to the subclass.
#pragma once

#include <string>

#include "modem_log/src/runtime/data_buffer.h"
#include "modem_log/src/runtime/fd_handler.h"
#include "modem_log/src/runtime/timer_mgr.h"

class ControllerOps;

class DeviceFileHandler : public FdHandler {
 public:
  // Opens path itself (open(), open_reg()).
  DeviceFileHandler(const std::string& path, unsigned buf_size, ControllerOps* ctrl, Multiplexer* multiplexer);
  // Reads a descriptor that stays its owner's: it is never closed here.
  DeviceFileHandler(int fd, unsigned buf_size, ControllerOps* ctrl, Multiplexer* multiplexer);
  // Opens a path given later (set_path()).
  DeviceFileHandler(unsigned buf_size, ControllerOps* ctrl, Multiplexer* multiplexer);
  ~DeviceFileHandler() override;

  void process(int events) override;

  ControllerOps* controller() const { return controller_; }
  const std::string& path() const { return path_; }
  void set_path(const std::string& path) { path_ = path; }

  // Opens the path read-write and non-blocking; the descriptor, or negative.
  int open();
  // As open(), and polls the device for input on success.
  int open_reg();
  void close_unreg();

  // Delay before a device that hung up is opened again.
  static constexpr unsigned kReopenDelayMs = 300;

 protected:
  // Takes the bytes read (buf.data_start, buf.data_len) and consumes them.
  // True stops reading until the next poll event; the handler may then have
  // been deleted.
  virtual bool process_data(DataBuffer& buf) = 0;
  // The device hung up, failed or came to its end, which poll would report
  // again at once. The handler stops polling it; a device it opened itself
  // is closed and opened again after kReopenDelayMs, until that succeeds.
  virtual void process_hangup();

 private:
  static void reopen(void* client);

  ControllerOps* controller_;
  bool own_file_;
  std::string path_;
  DataBuffer buf_;
  TimerManager::Timer* reopen_timer_ = nullptr;
};
