/*
 * Feeds what a diagnostic device sends to the one transaction that borrows it. The base's
 * process() does the reading, and the transaction's answer decides whether it reads on.
 */
#include "modem_log/src/pipes/diag_device_handler.h"

#include <poll.h>

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/pipes/trans_diag_device.h"

DiagDeviceHandler::DiagDeviceHandler(const std::string& path, TransDiagDevice* trans, ControllerOps* ctrl,
                                     Multiplexer* multiplexer)
    : DeviceFileHandler(path, kBufferSize, ctrl, multiplexer), trans_(trans) {}

DiagDeviceHandler::DiagDeviceHandler(int fd, TransDiagDevice* trans, ControllerOps* ctrl, Multiplexer* multiplexer)
    : DeviceFileHandler(fd, kBufferSize, ctrl, multiplexer), trans_(trans) {}

bool DiagDeviceHandler::process_data(DataBuffer& buf) {
  // Without a transaction the bytes are dropped, so that they do not fill the buffer.
  if (!trans_) {
    ALOGE("%s: No diag trans for %s [%d(%s)]\n", "process_data", path().c_str(), errno, strerror(errno));
    buf.data_start = 0;
    buf.data_len = 0;
    return true;
  }
  return trans_->process(buf);
}

// Replaces the base's close and reopen: the descriptor stays open and no retry timer is armed.
void DiagDeviceHandler::process_hangup() {
  ALOGE("%s: diag device %s hung up, not polled any more\n", "process_hangup", path().c_str());
  del_events(POLLIN);
}
