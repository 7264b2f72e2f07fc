// The controller as the log pipes, their devices and their transactions see
// it. The controller sits above the pipes (it owns them), so the pipes reach
// it only through this interface, which it implements.
#pragma once

#include <time.h>

#include "modem_log/src/pipes/cp_state_handler.h"
#include "modem_log/src/runtime/cp_type.h"
#include "modem_log/src/storage/global_trans_manager.h"

class ConveyWorkshop;
class CpStorage;
class Multiplexer;

class ControllerOps : public GlobalTransManager {
 public:
  virtual Multiplexer* multiplexer() = 0;
  virtual ConveyWorkshop* workshop() const = 0;
  // The rate statistics file; negative when it is not open.
  virtual int rate_fd() const = 0;
  virtual int get_log_overwrite(CpType type, bool& enabled) const = 0;
  // Routes an event of a CP state listener to that CP's pipe.
  virtual void process_cp_evt(CpType type, CpStateHandler::CpEvent evt) = 0;
  // On a cellular modem assert, before its dumps: the IPC driver's state and
  // the ETB trace next to the CP's logs.
  virtual void save_assert_state(CpStorage* storage, const tm& t) = 0;
};
