// A modem transaction that reads the CP's diagnostic device, which its log
// pipe lends it for the whole run.
#pragma once

#include "modem_log/src/storage/transaction.h"

class DataBuffer;
class DiagDeviceHandler;

class TransDiagDevice : public TransModem {
 public:
  TransDiagDevice(TransactionManager* manager, Type type) : TransModem(manager, type) {}
  // Bytes read from the device; true stops reading for this poll event.
  virtual bool process(DataBuffer& buffer) = 0;

  DiagDeviceHandler* diag_handler() const { return diag_handler_; }
  void set_diag_handler(DiagDeviceHandler* handler) { diag_handler_ = handler; }

 private:
  DiagDeviceHandler* diag_handler_ = nullptr;
};
