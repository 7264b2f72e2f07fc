#include "modem_log/src/pipes/data_process_handler.h"

#include <unistd.h>

#include "modem_log/src/runtime/dm_log.h"

DataProcessHandler::DataProcessHandler(int fd, unsigned buf_size, ControllerOps* ctrl, Multiplexer* multiplexer)
    : FdHandler{fd, multiplexer}, controller_{ctrl}, buf_{new uint8_t[buf_size], buf_size} {}

void DataProcessHandler::process(int /*events*/) {
  ssize_t n = read(fd_, buf_.buffer + buf_.data_start + buf_.data_len, buf_.free_space());
  if (n > 0) {
    buf_.data_len += static_cast<uint32_t>(n);
    process_data();
    // A full buffer leaves no room for the rest of the message, and a read of
    // no bytes would look like the peer closing: end the connection now.
    if (!buf_.free_space()) {
      ALOGE("%s: %u bytes without message end, closing connection\n", "process", buf_.data_len);
      process_conn_closed();
    }
  } else if (!n) {
    process_conn_closed();
  } else if (errno != EINTR && errno != EAGAIN) {
    process_conn_error(errno);
  }
}
