// Oneway calls as every transport runs them: one object's calls one at a
// time, in the order they arrived, on the process's binder threads.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace android {
namespace hardware {
namespace details {

class OnewayQueues : public std::enable_shared_from_this<OnewayQueues> {
 public:
  // Queues the call behind the object's earlier ones; the queues must be
  // held by a shared_ptr, which a running drain keeps alive.
  void push(uint64_t object, std::function<void()> call);
  // Returns once every call queued so far has run, and any it queued.
  void waitIdle();

 private:
  void drain(uint64_t object);

  std::mutex mLock;
  std::condition_variable mIdle;
  std::map<uint64_t, std::deque<std::function<void()>>> mQueues;  // guarded by mLock
};

}  // namespace details
}  // namespace hardware
}  // namespace android
