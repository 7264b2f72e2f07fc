/*
 * Checks TaskRunner's queue: the order of tasks, their single thread, the limit, and what happens
 * when the runner is destroyed with work left. Tasks write to a Log, and a Gate can keep one of
 * them running so that a test knows what is still queued. Tasks hold both by shared_ptr, since
 * they can outlive the runner and the test's own scope.
 */
#include <hidl/TaskRunner.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing/test_support.h"

using android::hardware::details::TaskRunner;
using testing_support::wait_until;

namespace {

// Holds the runner's thread inside a task until released.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Both are guarded by m and never set back, so a gate serves once, and a release before hold()
  // lets it pass straight through.
  bool entered = false, open = false;
  void hold() {
    std::unique_lock<std::mutex> l(m);
    entered = true;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  void wait_entered() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};

// Records which numbers ran, in order, and on which threads.
struct Log {
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  void add(int i) {
    std::lock_guard<std::mutex> l(m);
    order.push_back(i);
    threads.push_back(std::this_thread::get_id());
  }
  size_t size() {
    std::lock_guard<std::mutex> l(m);
    return order.size();
  }
};

// Must run on the thread that pushed, with n above 0, as it reads threads[0]. Entry i must be
// number i, so a lost, doubled or swapped task fails.
void expect_in_order_on_one_other_thread(Log* log, int n) {
  std::lock_guard<std::mutex> l(log->m);
  ASSERT_EQ(log->order.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(log->order[i], i);
  for (auto id : log->threads) ASSERT_EQ(id, log->threads[0]);
  EXPECT_NE(log->threads[0], std::this_thread::get_id());
}

TEST(TaskRunner, RunsTasksInOrderOnOneThreadThatIsNotTheCallers) {
  auto log = std::make_shared<Log>();
  TaskRunner runner;
  runner.start(20000);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(runner.push([log, i] { log->add(i); }));
  ASSERT_TRUE(wait_until([&] { return log->size() == 10000; }));
  expect_in_order_on_one_other_thread(log.get(), 10000);
}

TEST(TaskRunner, TheLimitCountsWaitingTasksNotTheRunningOne) {
  auto log = std::make_shared<Log>();
  auto gate = std::make_shared<Gate>();
  TaskRunner runner;
  EXPECT_FALSE(runner.push([] {})) << "not started";
  runner.start(3000);
  ASSERT_TRUE(runner.push([log, gate] { gate->hold(); log->add(0); }));
  // Once the first task is running it no longer counts, so 3000 further pushes fit and the next is
  // refused. The log then holds 0 to 3000, which is 3001 entries.
  gate->wait_entered();
  for (int i = 1; i <= 3000; ++i) ASSERT_TRUE(runner.push([log, i] { log->add(i); })) << i;
  EXPECT_FALSE(runner.push([log] { log->add(-1); }));
  gate->release();
  ASSERT_TRUE(wait_until([&] { return log->size() == 3001; }));
  expect_in_order_on_one_other_thread(log.get(), 3001);
}

TEST(TaskRunner, QueuedTasksStillRunAfterTheRunnerIsGone) {
  auto log = std::make_shared<Log>();
  auto gate = std::make_shared<Gate>();
  {
    TaskRunner runner;
    runner.start(10);
    runner.push([gate] { gate->hold(); });
    gate->wait_entered();
    for (int i = 0; i < 5; ++i) runner.push([log, i] { log->add(i); });
  }
  // Opened only after the runner's destructor has returned: one that waited for its queue to empty
  // would hang above.
  gate->release();
  ASSERT_TRUE(wait_until([&] { return log->size() == 5; }));
  expect_in_order_on_one_other_thread(log.get(), 5);
}

TEST(TaskRunner, ARunnerWhoseLastReferenceGoesInsideItsOwnTaskEndsWithoutDeadlock) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto runner = std::make_shared<TaskRunner>();
  runner->start(10);
  std::weak_ptr<TaskRunner> weak = runner;
  // Takes over the only strong reference, so the reset inside the task drops the count to zero.
  auto holder = std::make_shared<std::shared_ptr<TaskRunner>>(std::move(runner));
  ASSERT_TRUE((*holder)->push([holder, done] {
    holder->reset();  // the runner is destroyed here, on its own thread
    *done = true;
  }));
  ASSERT_TRUE(wait_until([&] { return done->load() && weak.expired(); }));
}

}  // namespace
