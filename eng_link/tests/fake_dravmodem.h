// A stand-in of the modem log daemon's control socket for the PC link
// daemon's tests: it serves "<prefix>dravmodem", records every line with the
// number of its connection (from 1), and answers "OK\n" to the 5MODE and WCN
// lines and "ERROR 2\n" to the AG-DSP lines. It can stay silent, or answer in
// two pieces.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_support.h"

namespace tolvd_test {

class FakeDravmodem {
 public:
  enum Mode { kAnswer, kSilent, kPieces };
  struct Line {
    int conn;
    std::string text;
  };

  explicit FakeDravmodem(const std::string& prefix, Mode mode = kAnswer);
  ~FakeDravmodem();
  FakeDravmodem(const FakeDravmodem&) = delete;
  FakeDravmodem& operator=(const FakeDravmodem&) = delete;

  // Listens; false when the name is taken.
  bool start();
  // Closes the socket and every connection.
  void stop();
  void set_mode(Mode mode) { mode_.store(mode); }

  std::vector<Line> lines() const;
  int connections() const { return conns_.load(); }
  bool wait_lines(size_t n, std::chrono::milliseconds timeout = testing_support::kPatience) const;

 private:
  void run();
  void on_line(int fd, int conn, const std::string& line);

  std::string name_;
  std::atomic<Mode> mode_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> conns_{0};
  mutable std::mutex lock_;
  std::vector<Line> lines_;
  std::thread thread_;
};

}  // namespace tolvd_test
