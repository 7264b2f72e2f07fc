// The process's binder threads. Transactions that arrive for local objects
// run on them: two-way ones on any free thread, oneway ones to one object one
// at a time in arrival order (the transport keeps that order).
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <hidl/ref_counting.h>

namespace android {
namespace hardware {

class ProcessState : public virtual RefBase {
 public:
  static sp<ProcessState> self();

  // Starts the pool's threads once; later calls do nothing.
  void startThreadPool();
  bool isThreadPoolStarted() const;
  // The number of pool threads; a started pool grows to it.
  void setThreadPoolConfiguration(size_t maxThreads);
  // Serves until a SIGTERM or SIGINT asks the process to stop (installed
  // here, platform/server_signals.h), and never returns: on the first, the
  // endpoint stops serving (endpoint::stopServing) and the process exits 0;
  // a second ends it at once.
  [[noreturn]] void joinThreadPool();

  // Runs work on a binder thread, starting the pool when it is not yet.
  void post(std::function<void()> work);

 private:
  ProcessState() = default;
  void spawnLocked();
  [[noreturn]] void serve();

  mutable std::mutex mLock;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mWork;  // guarded by mLock
  size_t mMaxThreads = 4;                   // guarded by mLock
  size_t mThreads = 0;                      // guarded by mLock
  bool mStarted = false;                    // guarded by mLock
};

}  // namespace hardware
}  // namespace android
