/*
 * Moves file writes to a separate thread, one request at a time, with single-byte messages over a
 * socket pair. request() stores the request under the mutex and sends a command; the thread writes
 * the buffers in do_io() and answers with a byte. That answer is normally read by process() from
 * the poll loop, which runs the request's callback. collect() fetches it early by the same path,
 * while wait_io() blocks for it and runs no callback.
 */
#include "modem_log/src/storage/io_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/storage/log_file.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/runtime/utils.h"

namespace {

// A signal does not surface as an error, since EINTR is retried. A result of 0 means that the
// other end was closed.
ssize_t read_byte(int fd, unsigned char& b) {
  ssize_t n;
  do {
    n = ::read(fd, &b, 1);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t send_byte(int fd, unsigned char b) {
  ssize_t n;
  do {
    n = ::write(fd, &b, 1);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

IoChannel::IoChannel(Multiplexer* multiplexer) : FdHandler(-1, multiplexer) {}

IoChannel::~IoChannel() {
  // stop() joins the thread first, because the thread reads from thread_fd_ until it ends.
  if (started_) stop();
  if (thread_fd_ >= 0) ::close(thread_fd_);
}

int IoChannel::init() {
  if (started_) return -1;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    ALOGE("%s: socketpair error [%d(%s)]\n", "init", errno, strerror(errno));
    return -1;
  }
  // The poll loop's end never blocks: wait_io() may have taken the byte
  // that poll announced.
  set_nonblock(sv[0]);
  fd_ = sv[0];
  // This end stays blocking, so io_thread_func() sleeps in its read until a command arrives.
  thread_fd_ = sv[1];
  try {
    thread_ = std::thread(&IoChannel::io_thread_func, this);
  } catch (const std::system_error& e) {
    ALOGE("%s: pthread_create error %d [%d(%s)]\n", "init", e.code().value(), errno, strerror(errno));
    ::close(sv[0]);
    ::close(sv[1]);
    // Back to -1, so the destructor does not close a descriptor number that may by then belong to
    // something else.
    fd_ = -1;
    thread_fd_ = -1;
    return -1;
  }
  multiplexer_->register_fd(this, POLLIN);
  started_ = true;
  return 0;
}

void IoChannel::set_block_num_hint(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only ever grows the array, which spares do_io() an allocation later. The lock is needed
  // because do_io() uses iov_ on the I/O thread.
  if (n > 0 && static_cast<size_t>(n) > iov_.size()) iov_.assign(static_cast<size_t>(n), iovec{});
}

int IoChannel::request(IoRequest* req) {
  if (busy_) {
    ALOGE("%s: request when busy [%d(%s)]\n", "request", errno, strerror(errno));
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cur_req_ = req;
  }
  // Sent outside the lock: the thread takes the lock as soon as it reads
  // the byte, and would otherwise wait for this call to return.
  if (send_byte(fd_, kCmdWrite) == 1) {
    busy_ = true;
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Withdraws the request after a failed send, so no later command can make the thread work on
    // it.
    cur_req_ = nullptr;
  }
  ALOGE("%s: send request to I/O thread error [%d(%s)]\n", "request", errno, strerror(errno));
  return -1;
}

void IoChannel::wait_io() {
  for (;;) {
    ALOGE("%s: wait io wait for poll\n", "wait_io");
    pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0) {
      ALOGE("%s: wait io get poll error [%d(%s)]\n", "wait_io", errno, strerror(errno));
      continue;
    }
    unsigned char b = 0;
    ssize_t n = read_byte(fd_, b);
    if (n == 0) {
      ALOGE("%s: message socket closed unexpectedly [%d(%s)]\n", "wait_io", errno, strerror(errno));
      return;
    }
    if (n < 0) {
      // EAGAIN means that no byte was there after all, so the loop polls again.
      if (errno != EAGAIN) ALOGE("%s: read response error [%d(%s)]\n", "wait_io", errno, strerror(errno));
      continue;
    }
    ALOGE("%s: wait io read msg is %d\n", "wait_io", b);
    if (b == kRspDone) {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
      // The request is forgotten without its callback being run, unlike in on_io_done().
      cur_req_ = nullptr;
      return;
    }
  }
}

void IoChannel::stop() {
  if (!started_) return;
  // A write in flight is waited for before the exit command goes out, so its data reaches the file
  // and its answer does not stay unread.
  if (busy_) {
    ALOGE("%s: m_data_written wait io\n", "stop");
    wait_io();
  }
  send_byte(fd_, kCmdExit);
  if (thread_.joinable()) thread_.join();
  started_ = false;
}

bool IoChannel::collect() {
  if (!busy_) return false;
  // Does not block, as fd_ is non-blocking: without an answer busy_ stays set and the result is
  // false. It is also false when the callback has already issued the next request.
  process(POLLIN);
  return !busy_;
}

void IoChannel::process(int /*events*/) {
  unsigned char b = 0;
  ssize_t n = read_byte(fd_, b);
  if (n < 0) {
    if (errno != EAGAIN) ALOGE("%s: read I/O thread message error [%d(%s)]\n", "process", errno, strerror(errno));
    return;
  }
  if (n == 0) {
    ALOGE("%s: I/O thread close the message socket [%d(%s)]\n", "process", errno, strerror(errno));
    // Nothing more will come; stop polling an end that stays readable.
    multiplexer_->unregister_fd(this);
    return;
  }
  if (b == kRspDone) {
    on_io_done();
  } else {
    ALOGE("%s: unknown response %d [%d(%s)]\n", "process", b, errno, strerror(errno));
  }
}

void IoChannel::on_io_done() {
  IoRequest* req;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    req = cur_req_;
    cur_req_ = nullptr;
    busy_ = false;
  }
  // Called after the lock is released and busy_ is cleared, so the callback can issue the next
  // request() without a deadlock or a refusal.
  if (req && req->callback) req->callback(req->client, req);
}

void IoChannel::do_io() {
  {
    // Held during the whole file write, so set_block_num_hint() called meanwhile waits until the
    // write ends.
    std::lock_guard<std::mutex> lock(mutex_);
    IoRequest* req = cur_req_;
    if (req) {
      size_t count = req->buffers ? req->buffers->size() : 0;
      if (iov_.size() < count) iov_.assign(count, iovec{});
      for (size_t i = 0; i < count; ++i) {
        DataBuffer* b = (*req->buffers)[i];
        iov_[i].iov_base = b->buffer + b->data_start;
        iov_[i].iov_len = b->data_len;
      }
      ssize_t n = req->file->write_raw(iov_.data(), static_cast<int>(count));
      // The result is split in two: 512 gives bytes_written 512 and error 0, while -2 gives 0 and
      // -2.
      req->bytes_written = n > 0 ? static_cast<int>(n) : 0;
      req->error = n < 0 ? static_cast<int>(n) : 0;
    }
  }
  // Answers even when there was no request or the write failed; otherwise wait_io() would block
  // forever.
  if (send_byte(thread_fd_, kRspDone) != 1) {
    ALOGE("%s: send I/O response error [%d(%s)]\n", "do_io", errno, strerror(errno));
  }
}

void IoChannel::io_thread_func() {
  for (;;) {
    unsigned char cmd = 0;
    ssize_t n = read_byte(thread_fd_, cmd);
    if (n < 0) {
      ALOGE("%s: read error [%d(%s)]\n", "io_thread_func", errno, strerror(errno));
      continue;
    }
    if (n == 0) {
      ALOGE("%s: socket closed [%d(%s)]\n", "io_thread_func", errno, strerror(errno));
      return;
    }
    if (cmd == kCmdWrite) {
      do_io();
    } else if (cmd == kCmdExit) {
      return;
    } else {
      send_byte(thread_fd_, kRspRefused);
    }
  }
}
