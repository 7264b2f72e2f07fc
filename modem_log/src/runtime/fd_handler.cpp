#include "modem_log/src/runtime/fd_handler.h"

#include <unistd.h>

#include "modem_log/src/runtime/multiplexer.h"

FdHandler::FdHandler(int fd, Multiplexer* multiplexer) : fd_{fd}, multiplexer_{multiplexer} {}

FdHandler::~FdHandler() {
  // Unregistered even without a descriptor: a handler that closed its
  // descriptor while registered must not leave a dangling entry behind.
  if (multiplexer_) multiplexer_->unregister_fd(this);
  close();
}

int FdHandler::add_events(int events) { return multiplexer_->add_events(this, events); }

int FdHandler::del_events(int events) { return multiplexer_->del_events(this, events); }

int FdHandler::close() {
  if (fd_ < 0) return 0;
  int ret = ::close(fd_);
  fd_ = -1;
  return ret;
}
