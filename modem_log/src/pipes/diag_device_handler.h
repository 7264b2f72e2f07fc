// Reads a CP's diagnostic device for the one transaction that borrows it
// from the CP's log pipe (dumps, version query, sleep log).
#pragma once

#include <string>

#include "modem_log/src/pipes/device_file_handler.h"

class TransDiagDevice;

class DiagDeviceHandler : public DeviceFileHandler {
 public:
  static constexpr unsigned kBufferSize = 0x8000;

  // On its own device, which it opens (open()) and closes.
  DiagDeviceHandler(const std::string& path, TransDiagDevice* trans, ControllerOps* ctrl, Multiplexer* multiplexer);
  // On the log pipe's descriptor (one device for log and diagnostics).
  DiagDeviceHandler(int fd, TransDiagDevice* trans, ControllerOps* ctrl, Multiplexer* multiplexer);

  TransDiagDevice* trans() const { return trans_; }

 protected:
  bool process_data(DataBuffer& buf) override;
  // A device that hung up is not polled again; the transaction's own
  // time-out ends it.
  void process_hangup() override;

 private:
  TransDiagDevice* trans_;
};
