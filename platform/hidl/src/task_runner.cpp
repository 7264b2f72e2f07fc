#include <hidl/TaskRunner.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/server_signals.h"

namespace android {
namespace hardware {
namespace details {

// Shared by the runner and its thread, so the thread outlives the runner
// while it empties the queue.
struct TaskRunner::State {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Task> queue;  // guarded by lock
  size_t limit = 0;        // guarded by lock
  bool started = false;    // guarded by lock
  bool closed = false;     // guarded by lock

  void run() {
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
      wake.wait(l, [this] { return closed || !queue.empty(); });
      if (queue.empty()) return;  // closed and drained
      Task task = std::move(queue.front());
      queue.pop_front();
      l.unlock();
      task();
      task = nullptr;  // the task's references go before the lock is taken again
      l.lock();
    }
  }
};

TaskRunner::TaskRunner() : mState(std::make_shared<State>()) {}

TaskRunner::~TaskRunner() {
  {
    std::lock_guard<std::mutex> l(mState->lock);
    mState->closed = true;
  }
  mState->wake.notify_all();
}

void TaskRunner::start(size_t limit) {
  std::lock_guard<std::mutex> l(mState->lock);
  if (mState->started) return;
  mState->started = true;
  mState->limit = limit;
  std::shared_ptr<State> state = mState;
  platform::serving_thread([state] { state->run(); }).detach();
}

bool TaskRunner::push(const Task& task) {
  if (!task) return false;
  std::lock_guard<std::mutex> l(mState->lock);
  if (!mState->started || mState->closed || mState->queue.size() >= mState->limit) return false;
  mState->queue.push_back(task);
  mState->wake.notify_one();
  return true;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
