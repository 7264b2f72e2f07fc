// A writer's buffer pool and queue: gathers filled buffers into batches for
// the I/O thread, recycles what was written and re-queues what was not.
#pragma once

#include <stdint.h>

#include <vector>

#include "modem_log/src/runtime/data_buffer.h"
#include "modem_log/src/storage/io_channel.h"
#include "modem_log/src/storage/log_file.h"

class IoScheduler {
 public:
  using WrittenCallback = void (*)(void* client, LogFile* file, int error);
  using AvailCallback = void (*)(void* client);

  IoScheduler();
  ~IoScheduler();
  IoScheduler(const IoScheduler&) = delete;
  IoScheduler& operator=(const IoScheduler&) = delete;

  void set_file_written_callback(void* client, WrittenCallback cb);
  void set_buffer_size(unsigned size, unsigned count);
  void set_commit_threshold(unsigned n) { commit_threshold_ = n; }
  void set_buf_avail_callback(void* client, AvailCallback cb);
  int init_buffer();
  void bind(IoChannel* channel);

  int open(const LogFilePtr& file);
  int close();
  int enqueue(DataBuffer* buf);
  // Buffers handed over together go out in one batch: between hold() and
  // release() a buffer queued while nothing is in flight waits, and
  // release() commits what waited.
  void hold() { held_ = true; }
  void release();
  void commit_data();
  void commit_all_data();
  void process_write_offset();
  void process_io_result();
  void discard_queue();
  int flush();

  // A batch the I/O thread has finished is taken in now rather than on the
  // poll loop's next pass: true when it was.
  bool collect_written() { return !in_flight_.empty() && channel_ && channel_->collect(); }
  DataBuffer* get_free_buffer();
  void free_buffer(DataBuffer* buf);

  LogFile* file() const { return file_.get(); }
  unsigned buffer_size() const { return buf_size_; }
  unsigned buffer_count() const { return buf_num_; }
  size_t free_count() const { return free_.size(); }
  size_t queued_count() const { return queue_size_; }
  size_t in_flight_count() const { return in_flight_.size(); }
  // The queued buffer at position i (0 is the oldest).
  DataBuffer* queued(size_t i) const { return queue_[(queue_head_ + i) % queue_.size()]; }

 private:
  static void io_result(void* client, IoChannel::IoRequest* req);
  // Back on the free stack, as it was when it left it.
  void recycle(DataBuffer* buf);
  // A pipe that found the pool dry stops reading until a buffer comes back,
  // whoever gives it back: a batch the poll loop saw complete, a flush or a
  // close that took the I/O thread's answer itself, a discarded queue, or a
  // buffer its owner returns. Tells it once, after the pool has one again.
  void buffers_back();
  void push_front(DataBuffer* buf);
  void push_back(DataBuffer* buf);
  DataBuffer* pop_front();
  void send_batch(bool all);

  IoChannel* channel_ = nullptr;
  LogFilePtr file_;
  void* written_client_ = nullptr;
  WrittenCallback written_cb_ = nullptr;
  unsigned buf_size_ = 65536;
  unsigned buf_num_ = 8;
  unsigned commit_threshold_ = 65536;
  std::vector<DataBuffer*> free_;  // last freed on top
  // The queue is a ring as large as the pool, so queueing never allocates.
  std::vector<DataBuffer*> queue_;
  size_t queue_head_ = 0;
  size_t queue_size_ = 0;
  std::vector<DataBuffer*> in_flight_;
  uint32_t in_flight_bytes_ = 0;
  IoChannel::IoRequest request_;
  void* avail_client_ = nullptr;
  AvailCallback avail_cb_ = nullptr;
  bool buffer_wanted_ = false;
  bool held_ = false;
  bool commit_waits_ = false;  // a commit was put off by hold()
};
