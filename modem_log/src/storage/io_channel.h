// A writer's I/O thread: writes one batch of buffers to a log file with one
// writev() while the poll loop goes on, and reports back over a socket pair.
#pragma once

#include <sys/uio.h>

#include <mutex>
#include <thread>
#include <vector>

#include "modem_log/src/runtime/data_buffer.h"
#include "modem_log/src/runtime/fd_handler.h"

class LogFile;

class IoChannel : public FdHandler {
 public:
  struct IoRequest {
    void (*callback)(void* client, IoRequest* req) = nullptr;
    void* client = nullptr;
    LogFile* file = nullptr;
    std::vector<DataBuffer*>* buffers = nullptr;
    int bytes_written = 0;
    int error = 0;  // 0, or -1, -2 (ENOSPC), -3 (ENOTCONN)
  };

  // Messages over the socket pair.
  static constexpr unsigned char kCmdWrite = 0;
  static constexpr unsigned char kCmdExit = 1;
  static constexpr unsigned char kRspDone = 100;
  static constexpr unsigned char kRspRefused = 101;

  explicit IoChannel(Multiplexer* multiplexer);
  ~IoChannel() override;

  int init();
  // Hands a request to the thread: 0, or -1 when busy or it cannot be sent.
  int request(IoRequest* req);
  // Blocks until the thread reports the request done; no callback is called.
  void wait_io();
  // Takes the thread's report now if it has come, as the poll loop would on
  // its next pass (the request's callback runs); never waits. True when the
  // request is done.
  bool collect();
  void set_block_num_hint(int n);
  void stop();
  void process(int events) override;

  bool busy() const { return busy_; }

 private:
  void on_io_done();
  void do_io();
  void io_thread_func();

  bool busy_ = false;
  IoRequest* cur_req_ = nullptr;
  std::vector<iovec> iov_;
  bool started_ = false;
  std::mutex mutex_;
  std::thread thread_;
  int thread_fd_ = -1;
};
