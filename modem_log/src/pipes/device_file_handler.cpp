/*
 * Drains a non-blocking device into buf_ and passes each read to the subclass's process_data().
 * open_reg() starts the polling, process() reads until the device has no more, and
 * process_hangup() ends it. A borrowed descriptor is then just let go, while an owned device is
 * closed and reopen() tries it on a timer until it opens. fd_ is negative while no device is held,
 * and reopen_timer_ is set while a retry is pending.
 */
#include "modem_log/src/pipes/device_file_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/device_root.h"

DeviceFileHandler::DeviceFileHandler(const std::string& path, unsigned buf_size, ControllerOps* ctrl,
                                     Multiplexer* multiplexer)
    : FdHandler{-1, multiplexer}, controller_{ctrl}, own_file_{true}, path_{path}, buf_{new uint8_t[buf_size], buf_size} {}

DeviceFileHandler::DeviceFileHandler(int fd, unsigned buf_size, ControllerOps* ctrl, Multiplexer* multiplexer)
    : FdHandler{fd, multiplexer}, controller_{ctrl}, own_file_{false}, buf_{new uint8_t[buf_size], buf_size} {}

DeviceFileHandler::DeviceFileHandler(unsigned buf_size, ControllerOps* ctrl, Multiplexer* multiplexer)
    : FdHandler{-1, multiplexer}, controller_{ctrl}, own_file_{true}, buf_{new uint8_t[buf_size], buf_size} {}

DeviceFileHandler::~DeviceFileHandler() {
  // The timer carries a pointer to this handler, so a pending one must not outlive it.
  if (reopen_timer_) multiplexer_->timer_mgr().del_timer(reopen_timer_);
  // A borrowed descriptor belongs to its owner, so fd_ is cleared before the base destructor runs.
  if (!own_file_ && fd_ >= 0) {
    multiplexer_->unregister_fd(this);
    fd_ = -1;
  }
}

int DeviceFileHandler::open() {
  // A second call returns the descriptor already held instead of opening the device twice.
  if (fd_ >= 0) return fd_;
  fd_ = ::open(platform::device_path(path_), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return fd_;
}

int DeviceFileHandler::open_reg() {
  int fd = open();
  if (fd >= 0) multiplexer_->register_fd(this, POLLIN);
  return fd;
}

void DeviceFileHandler::close_unreg() {
  multiplexer_->unregister_fd(this);
  close();
}

void DeviceFileHandler::process(int events) {
  const bool hung_up = events & (POLLHUP | POLLERR);
  if (!(events & POLLIN) && !hung_up) {
    ALOGE("%s: file %s unexpected event %#x [%d(%s)]\n", "process", path_.c_str(), static_cast<unsigned>(events),
          errno, strerror(errno));
    return;
  }
  bool at_end = false;
  if (events & POLLIN) {
    for (;;) {
      if (!buf_.free_space()) {
        // The subclass kept everything: a read of no room would look like
        // the end of the device.
        ALOGE("%s: file %s buffer full, %u bytes dropped\n", "process", path_.c_str(), buf_.data_len);
        // Dropping what is held makes room again, so the read below never asks for 0 bytes and its
        // 0 really means the end.
        buf_.data_start = 0;
        buf_.data_len = 0;
      }
      ssize_t n = read(fd_, buf_.buffer + buf_.data_start + buf_.data_len, buf_.free_space());
      if (n > 0) {
        buf_.data_len += static_cast<uint32_t>(n);
        // The handler may be gone after true, so no member is touched on this way out.
        if (process_data(buf_)) return;
        continue;
      }
      if (!n) {
        ALOGE("%s: read %s return 0 [%d(%s)]\n", "process", path_.c_str(), errno, strerror(errno));
        at_end = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != ENODATA) {
        ALOGE("%s: read %s error [%d(%s)]\n", "process", path_.c_str(), errno, strerror(errno));
      }
      break;
    }
  }
  // The hang-up comes after the drain, so bytes that arrived before it still reach the subclass.
  if (at_end || hung_up) process_hangup();
}

void DeviceFileHandler::process_hangup() {
  if (!own_file_) {
    multiplexer_->unregister_fd(this);
    fd_ = -1;
    return;
  }
  ALOGE("%s: file %s closed until it can be opened again\n", "process_hangup", path_.c_str());
  close_unreg();
  if (!path_.empty() && !reopen_timer_) {
    reopen_timer_ = multiplexer_->timer_mgr().create_timer(kReopenDelayMs, reopen, this);
  }
}

void DeviceFileHandler::reopen(void* client) {
  auto* self = static_cast<DeviceFileHandler*>(client);
  // This timer has fired; left set, it would keep process_hangup() from arming the next one.
  self->reopen_timer_ = nullptr;
  if (self->fd_ >= 0) return;
  if (self->open_reg() >= 0) {
    ALOGE("%s: file %s opened again\n", "reopen", self->path_.c_str());
    return;
  }
  self->reopen_timer_ = self->multiplexer_->timer_mgr().create_timer(kReopenDelayMs, reopen, self);
}
