/*
 * Stops a log pipe within execute(), recording and returning 0 or -1.
 */
#include "trans_stop_wcn_log.h"

#include "log_pipe_handler.h"

int TransStopWcnLog::execute() {
  int r = pipe_->stop() == 0 ? 0 : -1;
  on_finished(r);
  return r;
}

int TransStopWcnLog::cancel() {
  on_canceled();
  return state();
}
