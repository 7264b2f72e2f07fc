// Base of the handlers of stream sockets: reads what arrives behind the data
// already held and lets the subclass consume it.
#pragma once

#include "modem_log/src/runtime/data_buffer.h"
#include "modem_log/src/runtime/fd_handler.h"

class ControllerOps;

class DataProcessHandler : public FdHandler {
 public:
  DataProcessHandler(int fd, unsigned buf_size, ControllerOps* ctrl, Multiplexer* multiplexer);

  void process(int events) override;

  ControllerOps* controller() const { return controller_; }

 protected:
  // New bytes are in buf_; the subclass consumes them, moving what it keeps
  // (an incomplete message) to the front. It must not delete the handler.
  virtual void process_data() = 0;
  // The peer closed the connection, or a message filled the whole buffer
  // without ending. Called last: the subclass may delete the handler.
  virtual void process_conn_closed() = 0;
  // A read failed with err (other than EINTR and EAGAIN). Called last.
  virtual void process_conn_error(int err) = 0;

  ControllerOps* controller_;
  DataBuffer buf_;
};
