// Running the poll loop in storage tests until an effect shows, with a
// deadline, and a writer owner with settable figures.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "modem_log/src/storage/cp_storage_owner.h"
#include "modem_log/src/runtime/fd_handler.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/testing/test_support.h"

namespace storage_test {

// Runs the loop until pred holds or the time is up; returns pred(). pred is
// looked at every 2 ms of real time through a descriptor of the loop, not
// through its timers: a test may hold the program's clock still.
inline bool pump(Multiplexer& mux, const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = testing_support::kPatience) {
  class Tick : public FdHandler {
   public:
    Tick(Multiplexer* mux, const std::function<bool()>& pred, std::chrono::milliseconds timeout)
        : FdHandler(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), mux),
          pred_(pred),
          deadline_(std::chrono::steady_clock::now() + timeout) {
      const itimerspec every = {{0, 2000000}, {0, 2000000}};
      if (fd_ >= 0 && timerfd_settime(fd_, 0, &every, nullptr) == 0) multiplexer_->register_fd(this, POLLIN);
    }
    bool ticking() const { return fd_ >= 0; }
    void process(int) override {
      uint64_t expired;
      if (::read(fd_, &expired, sizeof expired) < 0) {
        // Read only to re-arm the descriptor; a tick is a tick.
      }
      if (pred_() || std::chrono::steady_clock::now() >= deadline_) multiplexer_->stop();
    }

   private:
    const std::function<bool()>& pred_;
    std::chrono::steady_clock::time_point deadline_;
  };
  if (pred()) return true;
  Tick tick(&mux, pred, timeout);
  if (!tick.ticking()) return false;
  mux.run();
  return pred();
}

class TestOwner : public CpStorageOwner {
 public:
  CpType type = CT_GNSS;
  CpClass cls = CLASS_CONNECTIVITY;
  uint64_t int_limit = 0, ext_limit = 0, file_size = 1u << 30;
  bool overwrite = true;
  CpType get_cp_type() const override { return type; }
  CpClass get_cp_class() const override { return cls; }
  uint64_t get_internal_limit() const override { return int_limit; }
  uint64_t get_external_limit() const override { return ext_limit; }
  uint64_t get_log_file_size() const override { return file_size; }
  bool get_overwrite() const override { return overwrite; }
};

}  // namespace storage_test
