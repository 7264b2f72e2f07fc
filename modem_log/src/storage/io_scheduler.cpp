/*
 * Circulates a fixed pool of buffers between a free stack, a ring queue and one batch in flight on
 * the I/O thread. enqueue() queues a filled buffer and, with nothing in flight, tries to commit;
 * when the poll loop sees the batch done, io_result() takes in the result and commits what has
 * gathered since. Buffers carrying a file offset skip the batch and are written on the spot.
 * init_buffer() must run before the first enqueue(). Whoever calls wait_io() must call
 * process_io_result() itself, since no callback runs then.
 */
#include "modem_log/src/storage/io_scheduler.h"

#include "modem_log/src/runtime/dm_log.h"

IoScheduler::IoScheduler() {
  request_.callback = io_result;
  request_.client = this;
  request_.buffers = &in_flight_;
}

IoScheduler::~IoScheduler() {
  // The thread may still be reading these buffers, so they can be deleted only once it has
  // answered.
  if (!in_flight_.empty() && channel_) {
    ALOGE("%s: m_data_written wait io\n", "~IoScheduler");
    channel_->wait_io();
    process_io_result();
  }
  for (DataBuffer* b : free_) delete b;
  while (queue_size_) delete pop_front();
  for (DataBuffer* b : in_flight_) delete b;
}

void IoScheduler::set_file_written_callback(void* client, WrittenCallback cb) {
  written_client_ = client;
  written_cb_ = cb;
}

void IoScheduler::set_buffer_size(unsigned size, unsigned count) {
  buf_size_ = size;
  buf_num_ = count;
}

void IoScheduler::set_buf_avail_callback(void* client, AvailCallback cb) {
  avail_client_ = client;
  avail_cb_ = cb;
}

int IoScheduler::init_buffer() {
  free_.reserve(buf_num_);
  in_flight_.reserve(buf_num_);
  // At least one slot, because the size is the divisor in the ring arithmetic.
  queue_.assign(buf_num_ ? buf_num_ : 1, nullptr);
  for (unsigned i = 0; i < buf_num_; ++i) {
    DataBuffer* b = alloc_data_buf(buf_size_);
    if (!b) break;
    free_.push_back(b);
  }
  return 0;
}

void IoScheduler::bind(IoChannel* channel) {
  channel_ = channel;
  channel_->set_block_num_hint(static_cast<int>(buf_num_));
}

void IoScheduler::push_back(DataBuffer* buf) {
  queue_[(queue_head_ + queue_size_) % queue_.size()] = buf;
  ++queue_size_;
}

void IoScheduler::push_front(DataBuffer* buf) {
  // Adds size - 1 because the index is unsigned: in a ring of 8, head 0 steps back to 7.
  queue_head_ = (queue_head_ + queue_.size() - 1) % queue_.size();
  queue_[queue_head_] = buf;
  ++queue_size_;
}

DataBuffer* IoScheduler::pop_front() {
  DataBuffer* b = queue_[queue_head_];
  queue_head_ = (queue_head_ + 1) % queue_.size();
  --queue_size_;
  return b;
}

int IoScheduler::open(const LogFilePtr& file) {
  file_ = file;
  return 0;
}

int IoScheduler::close() {
  // request_.file is a raw pointer that file_ keeps valid, so the batch is settled before file_ is
  // dropped.
  if (!in_flight_.empty()) {
    ALOGE("%s: m_data_written wait io\n", "close");
    channel_->wait_io();
    process_io_result();
  }
  // Corrections belong to the file they were made for; appended data waits
  // for the next file.
  if (file_) process_write_offset();
  file_.reset();
  return 0;
}

int IoScheduler::enqueue(DataBuffer* buf) {
  push_back(buf);
  if (!in_flight_.empty()) return 0;
  if (held_) {
    commit_waits_ = true;
  } else {
    commit_data();
  }
  return 0;
}

void IoScheduler::release() {
  held_ = false;
  if (!commit_waits_) return;
  commit_waits_ = false;
  if (in_flight_.empty()) commit_data();
}

void IoScheduler::commit_data() { send_batch(false); }

void IoScheduler::commit_all_data() { send_batch(true); }

// Call with nothing in flight: in_flight_ and request_ describe a single batch.
void IoScheduler::send_batch(bool all) {
  process_write_offset();
  if (!file_ || queue_size_ == 0) return;
  uint64_t bytes = 0;
  for (size_t i = 0; i < queue_size_; ++i) bytes += queued(i)->data_len;
  // With the defaults, 8 buffers and 65536 bytes, a batch goes out once it holds 65536 bytes or 4
  // buffers, whichever comes first.
  if (!all && bytes < commit_threshold_ && queue_size_ < buf_num_ / 2) return;
  while (queue_size_) in_flight_.push_back(pop_front());
  in_flight_bytes_ = static_cast<uint32_t>(bytes);
  request_.file = file_.get();
  request_.bytes_written = 0;
  request_.error = 0;
  if (!channel_ || channel_->request(&request_) != 0) {
    // Not handed over: the batch waits at the front for the next commit.
    for (size_t i = in_flight_.size(); i > 0; --i) push_front(in_flight_[i - 1]);
    in_flight_.clear();
    in_flight_bytes_ = 0;
  }
}

void IoScheduler::process_write_offset() {
  size_t n = queue_size_;
  // One full turn of the ring: each buffer leaves the front and appended data rejoins at the back,
  // so its order is kept. A, correction, B becomes A, B.
  for (size_t i = 0; i < n; ++i) {
    DataBuffer* b = pop_front();
    if (b->dst_offset < 0) {
      push_back(b);
      continue;
    }
    if (file_) file_->write_data_to_offset(b->buffer + b->data_start, b->data_len, b->dst_offset);
    recycle(b);
  }
  buffers_back();
}

// Splits the batch at the point the write reached. With three buffers of 100 bytes and 150
// written, the first is recycled, the second keeps its last 50 bytes, and the second and third
// return to the front of the queue, pushed last to first to keep their order. Nothing written
// counts as failure, and the batch is dropped.
void IoScheduler::process_io_result() {
  if (request_.bytes_written > 0) {
    uint32_t remaining = static_cast<uint32_t>(request_.bytes_written);
    if (LogFile* f = request_.file) f->add_size(remaining);
    size_t i = 0;
    for (; i < in_flight_.size(); ++i) {
      DataBuffer* b = in_flight_[i];
      if (remaining < b->data_len) break;
      remaining -= b->data_len;
      recycle(b);
    }
    if (i < in_flight_.size()) {
      DataBuffer* partial = in_flight_[i];
      partial->data_start += remaining;
      partial->data_len -= remaining;
      for (size_t k = in_flight_.size(); k > i; --k) push_front(in_flight_[k - 1]);
    }
  } else {
    ALOGE("%s: write data error %d, %u bytes lost [%d(%s)]\n", "process_io_result", request_.error, in_flight_bytes_,
          errno, strerror(errno));
    for (DataBuffer* b : in_flight_) recycle(b);
  }
  // Emptied before buffers_back(), so that a callback which enqueues finds nothing in flight.
  in_flight_.clear();
  in_flight_bytes_ = 0;
  buffers_back();
}

void IoScheduler::io_result(void* client, IoChannel::IoRequest* req) {
  IoScheduler* s = static_cast<IoScheduler*>(client);
  // The file stays alive through the callback even if it is dropped there.
  LogFilePtr keep = s->file_;
  s->process_io_result();
  if (s->written_cb_) s->written_cb_(s->written_client_, req->file, req->error);
  // Tested again because the callback may have closed the file.
  if (s->file_) s->commit_data();
}

void IoScheduler::discard_queue() {
  while (queue_size_) recycle(pop_front());
  buffers_back();
}

int IoScheduler::flush() {
  if (!file_) return 0;
  if (!in_flight_.empty()) {
    ALOGE("%s: m_data_written wait io\n", "flush");
    channel_->wait_io();
    process_io_result();
  }
  if (queue_size_) {
    commit_all_data();
    if (!in_flight_.empty()) {
      ALOGE("%s: m_data wait io\n", "flush");
      channel_->wait_io();
      process_io_result();
    }
  }
  return 0;
}

DataBuffer* IoScheduler::get_free_buffer() {
  if (free_.empty()) {
    buffer_wanted_ = true;
    return nullptr;
  }
  DataBuffer* b = free_.back();
  free_.pop_back();
  return b;
}

void IoScheduler::free_buffer(DataBuffer* buf) {
  recycle(buf);
  buffers_back();
}

// Does not announce the buffer; callers finish their own bookkeeping and then call buffers_back().
void IoScheduler::recycle(DataBuffer* buf) {
  buf->data_start = 0;
  buf->data_len = 0;
  buf->dst_offset = -1;
  free_.push_back(buf);
}

void IoScheduler::buffers_back() {
  if (!buffer_wanted_ || free_.empty() || !avail_cb_) return;
  // Cleared before the call: if the callback drains the pool again, get_free_buffer() sets it
  // anew, and that must not be lost.
  buffer_wanted_ = false;
  avail_cb_(avail_client_);
}
