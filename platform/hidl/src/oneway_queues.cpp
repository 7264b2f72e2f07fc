/*
 * Runs an object's calls in order by giving its queue a single drain on a binder thread; different
 * objects' queues drain independently.
 */
#include "platform/hidl/src/oneway_queues.h"

#include <hwbinder/ProcessState.h>

namespace android {
namespace hardware {
namespace details {

void OnewayQueues::push(uint64_t object, std::function<void()> call) {
  std::lock_guard<std::mutex> l(mLock);
  auto [it, first] = mQueues.try_emplace(object);
  it->second.push_back(std::move(call));
  // A queue that exists has a drain running; only a new one starts one.
  if (!first) return;
  ProcessState::self()->post([self = shared_from_this(), object] { self->drain(object); });
}

void OnewayQueues::drain(uint64_t object) {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> l(mLock);
      auto it = mQueues.find(object);
      if (it->second.empty()) {
        // Erased under the lock that saw it empty, so a concurrent push either lands before this
        // check or creates a new queue with its own drain.
        mQueues.erase(it);
        if (mQueues.empty()) mIdle.notify_all();
        return;
      }
      call = std::move(it->second.front());
      it->second.pop_front();
    }
    // Runs unlocked, so the call may itself push.
    call();
  }
}

void OnewayQueues::waitIdle() {
  std::unique_lock<std::mutex> l(mLock);
  mIdle.wait(l, [this] { return mQueues.empty(); });
}

}  // namespace details
}  // namespace hardware
}  // namespace android
