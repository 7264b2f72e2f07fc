// Worker threads of the camera common library: order, waiting sends, the
// bounded queue, ownership of message data and thread teardown.
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <camera_common/camera_common.h>
#include "platform/testing/test_support.h"

namespace {

using testing_support::wait_until;

static_assert(sizeof(cmr_msg) == 32, "message record size");
static_assert(offsetof(cmr_msg, data) == 8 && offsetof(cmr_msg, alloc_flag) == 16 &&
                  offsetof(cmr_msg, sync_flag) == 20 && offsetof(cmr_msg, reserved) == 24,
              "message record layout");

// A handler that records events and can be held inside a message.
struct Recorder {
  std::mutex mutex;
  std::vector<uint32_t> events;  // guarded by mutex
  std::atomic<int> busy{0};
  std::atomic<bool> hold{false};
  std::atomic<int> handled{0};

  static int handle(cmr_msg* msg, void* self_ptr) {
    auto* self = static_cast<Recorder*>(self_ptr);
    self->busy++;
    while (self->hold.load()) std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->events.push_back(msg->event);
    }
    self->handled++;
    self->busy--;
    return 0;
  }
  std::vector<uint32_t> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

cmr_msg message(uint32_t event, uint32_t sync, void* data = nullptr, uint32_t alloc = 0) {
  cmr_msg msg{};
  msg.event = event;
  msg.data = data;
  msg.alloc_flag = alloc;
  msg.sync_flag = sync;
  return msg;
}

// True when the thread is in an interruptible sleep (state S).
bool sleeping(pid_t tid) {
  std::string stat = testing_support::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

TEST(CmrThread, HandlesInSendOrderAndWaitingSendReturnsAfterHandler) {
  Recorder rec;
  cmr_handle h = nullptr;
  ASSERT_EQ(0, cmr_thread_create(&h, 10, &Recorder::handle, &rec));
  for (uint32_t e = 1; e <= 5; ++e) {
    cmr_msg msg = message(e, 0);
    ASSERT_EQ(0, cmr_thread_msg_send(h, &msg));
  }
  for (uint32_t sync : {1u, 2u}) {
    cmr_msg msg = message(10 + sync, sync);
    ASSERT_EQ(0, cmr_thread_msg_send(h, &msg));
    // The handler of a waiting send finished before the send returned.
    EXPECT_EQ(10 + sync, rec.seen().back());
  }
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 11, 12}), rec.seen());
  EXPECT_EQ(0, cmr_thread_destroy(h));
}

TEST(CmrThread, FullQueueRefusesTheEleventhWhileTheHandlerIsBusy) {
  Recorder rec;
  rec.hold = true;
  cmr_handle h = nullptr;
  ASSERT_EQ(0, cmr_thread_create(&h, 10, &Recorder::handle, &rec));
  cmr_msg first = message(0, 0);
  ASSERT_EQ(0, cmr_thread_msg_send(h, &first));
  ASSERT_TRUE(wait_until([&] { return rec.busy.load() == 1; }));
  for (uint32_t e = 1; e <= 10; ++e) {
    cmr_msg msg = message(e, 0);
    ASSERT_EQ(0, cmr_thread_msg_send(h, &msg)) << e;
  }
  // Refused, and the data stays the sender's: the sender frees it.
  void* block = std::malloc(16);
  cmr_msg eleventh = message(11, 0, block, 1);
  EXPECT_NE(0, cmr_thread_msg_send(h, &eleventh));
  std::free(block);
  rec.hold = false;
  ASSERT_TRUE(wait_until([&] { return rec.handled.load() == 11; }));
  EXPECT_EQ(0, cmr_thread_destroy(h));
  EXPECT_EQ(11u, rec.seen().size());
}

// Leak detection and double-free checks (AddressSanitizer) show that every
// block is freed exactly once, handled or dropped.
TEST(CmrThread, OwnedDataIsFreedOnceWhetherHandledOrDropped) {
  Recorder rec;
  rec.hold = true;
  cmr_handle h = nullptr;
  ASSERT_EQ(0, cmr_thread_create(&h, 6, &Recorder::handle, &rec));
  cmr_msg handled = message(1, 0, std::malloc(32), 1);
  ASSERT_EQ(0, cmr_thread_msg_send(h, &handled));
  ASSERT_TRUE(wait_until([&] { return rec.busy.load() == 1; }));
  // Six places: five owned blocks and a sender that waits for its handler,
  // queued in any order.
  std::atomic<int> waiting_result{1};
  std::atomic<bool> waiter_done{false};
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    cmr_msg msg = message(7, 2, std::malloc(32), 1);
    waiter_tid = gettid();
    waiting_result = cmr_thread_msg_send(h, &msg);
    waiter_done = true;
  });
  for (uint32_t e = 2; e <= 6; ++e) {
    cmr_msg msg = message(e, 0, std::malloc(32), 1);
    ASSERT_EQ(0, cmr_thread_msg_send(h, &msg));
  }
  // The waiter sleeps once its message is queued; the queue is then full.
  ASSERT_TRUE(wait_until([&] { return waiter_tid != 0 && sleeping(waiter_tid); }));
  cmr_msg probe = message(8, 0);
  ASSERT_NE(0, cmr_thread_msg_send(h, &probe));
  std::thread destroyer([&] { EXPECT_EQ(0, cmr_thread_destroy(h)); });
  // Destroy drops the waiting messages while the handler still holds the first.
  ASSERT_TRUE(wait_until([&] { return waiter_done.load(); }));
  EXPECT_NE(0, waiting_result.load());
  rec.hold = false;
  destroyer.join();
  waiter.join();
  EXPECT_EQ((std::vector<uint32_t>{1}), rec.seen());
}

int send_from_handler(cmr_msg* msg, void* handle_ptr) {
  auto* result = static_cast<std::atomic<int>*>(msg->data);
  cmr_handle h = *static_cast<cmr_handle*>(handle_ptr);
  cmr_msg inner = message(2, 2);
  *result = cmr_thread_msg_send(h, &inner);
  return 0;
}

TEST(CmrThread, WaitingSendFromTheWorkerIsRefused) {
  cmr_handle h = nullptr;
  ASSERT_EQ(0, cmr_thread_create(&h, 10, send_from_handler, &h));
  std::atomic<int> result{0};
  cmr_msg msg = message(1, 2, &result);
  ASSERT_EQ(0, cmr_thread_msg_send(h, &msg));
  EXPECT_NE(0, result.load());
  EXPECT_EQ(0, cmr_thread_destroy(h));
}

TEST(CmrThread, ThreadsAreGoneAfterDestroy) {
  Recorder rec;
  // A first thread lets a sanitizer start its own helper thread beforehand.
  cmr_handle warm_up = nullptr;
  ASSERT_EQ(0, cmr_thread_create(&warm_up, 1, &Recorder::handle, &rec));
  ASSERT_EQ(0, cmr_thread_destroy(warm_up));
  const std::set<pid_t> before = testing_support::thread_ids();
  std::vector<cmr_handle> handles(3);
  for (cmr_handle& h : handles) ASSERT_EQ(0, cmr_thread_create(&h, 10, &Recorder::handle, &rec));
  EXPECT_EQ(3u, testing_support::threads_running_beside(before).size());
  for (cmr_handle h : handles) EXPECT_EQ(0, cmr_thread_destroy(h));
  // Joined: each is ending or gone once destroy returns, never later.
  EXPECT_EQ(testing_support::threads_running_beside(before), std::vector<pid_t>{});
}

// Destroy joins the thread it stops: a handler still running when destroy
// is called has ended once destroy returns. The handler is let go only when
// the destroying thread sleeps inside destroy, so a destroy that returns
// without waiting finds it unfinished however the threads are scheduled.
TEST(CmrThread, DestroyReturnsAfterTheRunningHandler) {
  Recorder rec;
  rec.hold = true;
  cmr_handle h = nullptr;
  ASSERT_EQ(0, cmr_thread_create(&h, 10, &Recorder::handle, &rec));
  cmr_msg msg = message(1, 0);
  ASSERT_EQ(0, cmr_thread_msg_send(h, &msg));
  ASSERT_TRUE(wait_until([&] { return rec.busy.load() == 1; }));
  const pid_t destroyer = gettid();
  std::atomic<bool> destroying{false};
  std::atomic<bool> returned{false};
  std::thread releaser([&] {
    wait_until([&] { return returned.load() || (destroying.load() && sleeping(destroyer)); });
    rec.hold = false;
  });
  destroying = true;
  EXPECT_EQ(0, cmr_thread_destroy(h));
  EXPECT_EQ(1, rec.handled.load());
  returned = true;
  releaser.join();
  // Whatever destroy did, the handler ends before the recorder goes.
  EXPECT_TRUE(wait_until([&] { return rec.busy.load() == 0; }));
}

TEST(CmrThread, BadArgumentsAreRefused) {
  Recorder rec;
  cmr_handle h = nullptr;
  EXPECT_NE(0, cmr_thread_create(nullptr, 10, &Recorder::handle, &rec));
  EXPECT_NE(0, cmr_thread_create(&h, 10, nullptr, &rec));
  EXPECT_NE(0, cmr_thread_create(&h, 0, &Recorder::handle, &rec));
  cmr_msg msg = message(1, 0);
  EXPECT_NE(0, cmr_thread_msg_send(nullptr, &msg));
  EXPECT_NE(0, cmr_thread_destroy(nullptr));
  ASSERT_EQ(0, cmr_thread_create(&h, 10, &Recorder::handle, &rec));
  EXPECT_NE(0, cmr_thread_msg_send(h, nullptr));
  EXPECT_EQ(0, cmr_thread_destroy(h));
}

}  // namespace
