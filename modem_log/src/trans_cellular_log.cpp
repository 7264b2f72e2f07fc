/*
 * Switches the cellular log on or off according to the handler's current log mode. Both execute()
 * methods do their work before returning, so neither answers 1 or enters TS_EXECUTING. The stop
 * inherits cancel() and the handler from the start.
 */
#include "trans_cellular_log.h"

#include "dm_log.h"
#include "wan_modem_log_handler.h"

TransStartNormalLog::TransStartNormalLog(WanModemLogHandler* handler) : TransStartNormalLog(handler, START_NORMAL_LOG) {}

TransStartNormalLog::TransStartNormalLog(WanModemLogHandler* handler, Type type)
    : TransModem(handler, type), handler_(handler) {}

int TransStartNormalLog::execute() {
  switch (handler_->get_log_mode()) {
    case LogConfig::LM_NORMAL:
      on_finished(0);
      return 0;
    case LogConfig::LM_OFF:
      // A failed start still answers 0, for ended; the failure is read from result().
      on_finished(handler_->start(LogConfig::LM_NORMAL) == 0 ? 0 : -1);
      return 0;
    default:
      // Leaving the event mode takes the modem's AT channel, which this
      // handler does not drive.
      ALOGE("%s: %s can not leave event log mode [%d(%s)]\n", "execute", handler_->name().c_str(), errno,
            strerror(errno));
      on_finished(-1);
      return 0;
  }
}

int TransStartNormalLog::cancel() {
  // A transaction that has not begun or has already finished keeps its state.
  if (state() == TS_EXECUTING) on_canceled();
  return state();
}

TransStopCellularLog::TransStopCellularLog(WanModemLogHandler* handler)
    : TransStartNormalLog(handler, STOP_CELLULAR_LOG) {}

int TransStopCellularLog::execute() {
  switch (handler_->get_log_mode()) {
    case LogConfig::LM_NORMAL:
      on_finished(handler_->stop() == 0 ? 0 : -1);
      return 0;
    case LogConfig::LM_OFF:
      on_finished(0);
      return 0;
    default:
      // As in the start: the event mode is left through the AT channel.
      ALOGE("%s: %s can not leave event log mode [%d(%s)]\n", "execute", handler_->name().c_str(), errno,
            strerror(errno));
      // Unlike the start, no end is recorded here; the queue's deliver() does that for a negative
      // answer.
      return -1;
  }
}
