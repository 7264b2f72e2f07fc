// One thread that runs queued tasks in order: the oneway queue of a
// passthrough wrapper.
#pragma once

#include <stddef.h>

#include <functional>
#include <memory>

namespace android {
namespace hardware {
namespace details {

class TaskRunner {
 public:
  using Task = std::function<void()>;

  TaskRunner();
  // Takes no more tasks; those already queued still run, and the thread ends
  // when the queue is empty. Safe to run on the runner's own thread.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts the thread; at most `limit` tasks wait (the one running is not
  // waiting).
  void start(size_t limit);
  // False when the queue holds `limit` waiting tasks, before start, or for
  // an empty task.
  bool push(const Task& task);

 private:
  struct State;
  std::shared_ptr<State> mState;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
