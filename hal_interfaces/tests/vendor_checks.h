// Test support for the vendor interface packages: trace sections with the
// thread that wrote each marker, the requests a process sends as they went
// out, what a package library exports, and the flags of a method from its
// interface's table.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <cutils/trace.h>
#include <hwbinder/IBinder.h>

#include "platform/hidl/testing/transaction_recorder.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"
#include "platform/trace_capture.h"

namespace vendor_checks {

// The flags a proxy sends a method of I with, from I's method table.
template <typename I>
uint32_t flagsOf(uint32_t code) {
  for (const auto& m : I::kMethods) {
    if (m.code == code) return m.oneway ? uint32_t{android::hardware::IBinder::FLAG_ONEWAY} : 0u;
  }
  ADD_FAILURE() << "no method with code " << code;
  return 0;
}

struct Marker {
  std::string text;  // "B|pid|name" or "E|pid"
  pid_t tid;
};

// Turns the HAL trace category (0x800) on in a fresh device root and keeps
// every marker with its thread, for as long as it lives.
class HalTrace {
 public:
  HalTrace() {
    testing_support::write_file(dir_ / "sys/kernel/tracing/trace_marker", "");
    testing_support::write_file(dir_ / "properties", "debug.atrace.tags.enableflags=0x800\n");
    atrace_update_tags();
    platform::set_trace_sink(&HalTrace::sink, this);
  }
  ~HalTrace() {
    platform::set_trace_sink(nullptr, nullptr);
    testing_support::write_file(dir_ / "properties", "");
    atrace_update_tags();
  }
  HalTrace(const HalTrace&) = delete;
  HalTrace& operator=(const HalTrace&) = delete;

  std::vector<Marker> markers() const {
    std::lock_guard<std::mutex> l(lock_);
    return markers_;
  }
  static std::string begin(const std::string& section) {
    return "B|" + std::to_string(getpid()) + "|" + section;
  }
  static std::string end() { return "E|" + std::to_string(getpid()); }

 private:
  static void sink(const char* marker, void* ctx) {
    auto* self = static_cast<HalTrace*>(ctx);
    std::lock_guard<std::mutex> l(self->lock_);
    self->markers_.push_back({marker, static_cast<pid_t>(syscall(SYS_gettid))});
  }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv root_{"DEVICE_ROOT", dir_.path()};
  testing_support::ScopedEnv props_{"DEVICE_PROPERTIES", dir_ / "properties"};
  mutable std::mutex lock_;
  std::vector<Marker> markers_;  // guarded by lock_
};

inline pid_t thisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Records transactions as the recorder does and keeps each request's wire
// form too, so a test can read back the bytes of its buffers.
class RequestKeeper : public ::android::hardware::testing::TransactionRecorder {
 public:
  bool onTransaction(const ::android::hardware::RecordedTransaction& t,
                     const ::android::hardware::Parcel& data, ::android::hardware::Parcel* reply,
                     ::android::status_t* status) override {
    {
      ::android::hardware::testing::ObjectTable table;
      std::vector<uint8_t> wire;
      data.flatten(&wire, table.flattener());
      std::lock_guard<std::mutex> l(lock_);
      wires_.push_back(std::move(wire));
    }
    return TransactionRecorder::onTransaction(t, data, reply, status);
  }
  // The i-th request as a receiver gets it (no binders in it).
  ::android::status_t received(size_t i, ::android::hardware::Parcel* out) const {
    std::lock_guard<std::mutex> l(lock_);
    if (i >= wires_.size()) return ::android::BAD_INDEX;
    ::android::hardware::testing::ObjectTable table;
    return out->unflatten(wires_[i].data(), wires_[i].size(), table.resolver());
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<uint8_t>> wires_;  // guarded by lock_
};

// The demangled names a library defines for other objects to use, leaving out
// weak template instantiations and the sanitizer's markers of globals.
inline std::vector<std::string> strongExports(const std::string& library) {
  std::string out;
  if (testing_support::run({"/usr/bin/nm", "-D", "--defined-only", "-C", library}, {}, &out) != 0) {
    return {"(nm failed)"};
  }
  std::istringstream lines(out);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> std::ws;
    std::getline(fields, name);
    if (type == "W" || type == "V" || name.rfind("__odr_asan", 0) == 0) continue;
    names.push_back(name);
  }
  return names;
}

}  // namespace vendor_checks
