// Message-queue worker threads of the camera common library.
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <camera_common/camera_common.h>

namespace {

// Where a waiting sender learns that its message was handled or dropped.
struct Completion {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;  // guarded by mutex
  int result = 0;     // guarded by mutex

  void finish(int r) {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    result = r;
    done_cv.notify_all();
  }
  int wait() {
    std::unique_lock<std::mutex> lock(mutex);
    done_cv.wait(lock, [this] { return done; });
    return result;
  }
};

struct Entry {
  cmr_msg msg;
  std::shared_ptr<Completion> completion;  // null for a send that does not wait
};

// The data is freed before the sender wakes, so a sender that waits must not touch a block it
// passed with alloc_flag 1 once the message was accepted.
void release(Entry& entry, int result) {
  if (entry.msg.alloc_flag == 1) std::free(entry.msg.data);
  if (entry.completion) entry.completion->finish(result);
}

class WorkerThread {
 public:
  WorkerThread(uint32_t capacity, cmr_msg_handler handler, void* data)
      : capacity_(capacity), handler_(handler), data_(data) {}

  bool start() {
    try {
      // Started outside the constructor because run uses the mutex, the condition variable and the
      // queue, which are declared after thread_ and would not exist yet in an initializer.
      thread_ = std::thread(&WorkerThread::run, this);
    } catch (...) {
      return false;
    }
    return true;
  }

  bool on_worker() const { return std::this_thread::get_id() == thread_.get_id(); }

  int send(const cmr_msg& msg) {
    bool waits = msg.sync_flag == 1 || msg.sync_flag == 2;
    // A waiting send from the handler would block the only thread that can finish it.
    if (waits && on_worker()) return -1;
    Entry entry{msg, waits ? std::make_shared<Completion>() : nullptr};
    // Kept apart from the entry, which is moved into the queue. The wait below uses only this
    // object, so it does not depend on a worker that destroy deletes meanwhile.
    std::shared_ptr<Completion> completion = entry.completion;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The message being handled has left the queue and does not count: with capacity 10, one in
      // the handler and ten waiting are accepted, and the next is refused.
      if (stopping_ || queue_.size() >= capacity_) return -1;
      queue_.push_back(std::move(entry));
      work_cv_.notify_one();
    }
    return completion ? completion->wait() : 0;
  }

  // Called once, never from the worker.
  void stop() {
    std::deque<Entry> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      work_cv_.notify_one();
    }
    // Done before the join so that waiting senders get -1 at once instead of after the running
    // handler.
    for (Entry& entry : dropped) release(entry, -1);
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      Entry entry;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Woken with nothing queued means stopping: stop empties the queue in the same locked step
        // that sets the flag.
        if (queue_.empty()) return;
        entry = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without mutex_, so the handler and other threads can queue messages meanwhile; its
      // return value is ignored.
      handler_(&entry.msg, data_);
      release(entry, 0);
    }
  }

  const uint32_t capacity_;
  const cmr_msg_handler handler_;
  void* const data_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::deque<Entry> queue_;  // guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
};

}  // namespace

extern "C" int cmr_thread_create(cmr_handle* thread_handle, uint32_t queue_length,
                                 cmr_msg_handler handler, void* private_data) {
  if (!thread_handle || !handler || queue_length == 0) return -1;
  auto* worker = new (std::nothrow) WorkerThread(queue_length, handler, private_data);
  if (!worker) return -1;
  if (!worker->start()) {
    delete worker;
    return -1;
  }
  *thread_handle = worker;
  return 0;
}

extern "C" int cmr_thread_msg_send(cmr_handle thread_handle, struct cmr_msg* message) {
  if (!thread_handle || !message) return -1;
  return static_cast<WorkerThread*>(thread_handle)->send(*message);
}

extern "C" int cmr_thread_destroy(cmr_handle thread_handle) {
  if (!thread_handle) return -1;
  auto* worker = static_cast<WorkerThread*>(thread_handle);
  // The worker cannot join itself.
  if (worker->on_worker()) return -1;
  worker->stop();
  delete worker;
  return 0;
}
