// A system-call seam for ports: opening a path gives the next socket queued
// for it, and faults (errors, short writes) can be injected per call. Every
// other call goes to the system.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "eng_link/port.h"

namespace tolvd_test {

class FakePortSys : public PortSyscalls {
 public:
  ~FakePortSys() override {
    for (auto& kv : opens_) {
      for (int fd : kv.second) ::close(fd);
    }
    for (int fd : peers_) ::close(fd);
  }

  // Queues a connected socket for the next open of path; returns the far end.
  int queue_open(const std::string& path) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    opens_[path].push_back(sv[0]);
    peers_.push_back(sv[1]);
    return sv[1];
  }
  void fail_next_reads(std::initializer_list<int> errnos) {
    std::lock_guard<std::mutex> lock(mutex_);
    read_errors_.insert(read_errors_.end(), errnos);
  }
  void fail_next_writes(std::initializer_list<int> errnos) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_errors_.insert(write_errors_.end(), errnos);
  }
  // The next poll calls give these results without waiting: 0 is a time-out,
  // a negative value is a failure with that errno negated.
  void fail_next_polls(std::initializer_list<int> results) {
    std::lock_guard<std::mutex> lock(mutex_);
    poll_results_.insert(poll_results_.end(), results);
  }
  // Each write call takes at most n bytes (0: all).
  void limit_writes(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_limit_ = n;
  }
  std::vector<size_t> write_sizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_sizes_;
  }
  std::vector<unsigned> sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  int open_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_calls_;
  }
  int close_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_calls_;
  }

  int open(const char* phone_path, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++open_calls_;
    auto& q = opens_[phone_path];
    if (q.empty()) {
      errno = ENOENT;
      return -1;
    }
    int fd = q.front();
    q.pop_front();
    return fd;
  }
  ssize_t read(int fd, void* buf, size_t n) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!read_errors_.empty()) {
        errno = read_errors_.front();
        read_errors_.pop_front();
        return -1;
      }
    }
    return ::read(fd, buf, n);
  }
  ssize_t write(int fd, const void* buf, size_t n) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      write_sizes_.push_back(n);
      if (!write_errors_.empty()) {
        errno = write_errors_.front();
        write_errors_.pop_front();
        return -1;
      }
      if (write_limit_ && n > write_limit_) n = write_limit_;
    }
    return ::write(fd, buf, n);
  }
  int poll(struct pollfd* fds, nfds_t n, int timeout_ms) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!poll_results_.empty()) {
        int r = poll_results_.front();
        poll_results_.pop_front();
        if (r == 0) return 0;
        errno = -r;
        return -1;
      }
    }
    return ::poll(fds, n, timeout_ms);
  }
  int close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++close_calls_;
    }
    return ::close(fd);
  }
  int isatty(int) override { return 0; }
  void sleep_ms(unsigned ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(ms);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<int>> opens_;
  std::vector<int> peers_;
  std::deque<int> read_errors_;
  std::deque<int> write_errors_;
  std::deque<int> poll_results_;
  size_t write_limit_ = 0;
  std::vector<size_t> write_sizes_;
  std::vector<unsigned> sleeps_;
  int open_calls_ = 0;
  int close_calls_ = 0;
};

// Short waits for unit tests.
inline PortTiming fast_timing() {
  PortTiming t;
  t.open_attempts = 3;
  t.open_pause_ms = 10;
  t.reopen_tries = 3;
  t.reopen_pause_ms = 10;
  t.select_error_pause_ms = 10;
  t.busy_pause_ms = 1;
  return t;
}

}  // namespace tolvd_test
