/*
 * Does its work inside execute(), so it ends there without waiting and a cancel has nothing to
 * undo.
 */
#include "modem_log/src/pipes/trans_stop_wcn_log.h"

#include "modem_log/src/pipes/log_pipe_handler.h"

TransStopWcnLog::TransStopWcnLog(LogPipeHandler* pipe) : TransModem(pipe, STOP_WCN_LOG), pipe_(pipe) {}

int TransStopWcnLog::execute() {
  int r = pipe_->stop() == 0 ? 0 : -1;
  on_finished(r);
  return r;
}

int TransStopWcnLog::cancel() {
  on_canceled();
  return state();
}
