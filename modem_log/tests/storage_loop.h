// Running the poll loop in storage tests until an effect shows, with a
// deadline, and a writer owner with settable figures.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>

#include "modem_log/src/storage/cp_storage_owner.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/testing/test_support.h"

namespace storage_test {

// Runs the loop until pred holds or the time is up; returns pred().
inline bool pump(Multiplexer& mux, const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = testing_support::kPatience) {
  struct Ctx {
    Multiplexer* mux;
    const std::function<bool()>* pred;
    std::chrono::steady_clock::time_point deadline;
    static void tick(void* c) {
      Ctx* x = static_cast<Ctx*>(c);
      if ((*x->pred)() || std::chrono::steady_clock::now() >= x->deadline) {
        x->mux->stop();
        return;
      }
      x->mux->timer_mgr().add_timer(2, tick, x);
    }
  } ctx{&mux, &pred, std::chrono::steady_clock::now() + timeout};
  if (pred()) return true;
  mux.timer_mgr().add_timer(0, Ctx::tick, &ctx);
  mux.run();
  mux.timer_mgr().del_timer(Ctx::tick, &ctx);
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
