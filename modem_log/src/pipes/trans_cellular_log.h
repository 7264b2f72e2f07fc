// Switching the cellular modem's log between off, normal mode and event
// mode, as modem transactions on the modem pipe's queue, so that they wait
// for whatever holds the modem's diagnostic device or AT channel. Entering
// and leaving the event mode takes an AT command.
#pragma once

#include "modem_log/src/pipes/modem_at_controller.h"
#include "modem_log/src/storage/transaction.h"

class WanModemLogHandler;

class TransStartEventLog : public TransModem {
 public:
  explicit TransStartEventLog(WanModemLogHandler* handler);
  ~TransStartEventLog() override;

  // 0 ended (already in event mode, or -1 when the command cannot be sent);
  // 1 waiting for the modem's answer.
  int execute() override;
  int cancel() override;

  static void subscribe_result(void* client, ModemAtController::ActionType action, int code);

 private:
  WanModemLogHandler* handler_;
};

class TransStartNormalLog : public TransModem {
 public:
  explicit TransStartNormalLog(WanModemLogHandler* handler);
  ~TransStartNormalLog() override;

  // 0 ended (result 0, or -1 when the log cannot start); 1 waiting for the
  // modem to leave the event mode.
  int execute() override;
  int cancel() override;

  static void unsubscribe_result(void* client, ModemAtController::ActionType action, int code);

 protected:
  TransStartNormalLog(WanModemLogHandler* handler, Type type);

  WanModemLogHandler* handler_;
};

class TransStopCellularLog : public TransStartNormalLog {
 public:
  explicit TransStopCellularLog(WanModemLogHandler* handler);

  // 0 ended (result 0, or -1 when the log cannot stop); 1 waiting for the
  // modem to leave the event mode; -1 not started (the command could not
  // be sent).
  int execute() override;

  static void unsubscribe_result(void* client, ModemAtController::ActionType action, int code);
};
