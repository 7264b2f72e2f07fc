/*
 * With the log enabled, execute() starts a timer, and last_log_timeout() flushes the pipe and
 * finishes; with it disabled, the pipe is flushed at once and execute() returns 0.
 */
#include "modem_log/src/pipes/trans_wcn_last_log.h"

#include "modem_log/src/pipes/controller_ops.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "modem_log/src/runtime/multiplexer.h"

TransWcnLastLog::TransWcnLastLog(ControllerOps* ctrl, LogPipeHandler* pipe)
    : TransGlobal(ctrl, WCN_LAST_LOG), ctrl_(ctrl), pipe_(pipe) {}

TransWcnLastLog::~TransWcnLastLog() {
  if (state() == TS_EXECUTING) cancel();
}

int TransWcnLastLog::execute() {
  if (pipe_->log_enabled()) {
    timer_ = ctrl_->multiplexer()->timer_mgr().create_timer(kLastLogMs, last_log_timeout, this);
    on_executing();
    return 1;
  }
  pipe_->flush();
  on_finished(0);
  return 0;
}

void TransWcnLastLog::last_log_timeout(void* client) {
  auto* self = static_cast<TransWcnLastLog*>(client);
  // The timer has fired, so a later cancel() must find none to delete.
  self->timer_ = nullptr;
  self->pipe_->flush();
  self->finish(0);
}

int TransWcnLastLog::cancel() {
  if (timer_) {
    ctrl_->multiplexer()->timer_mgr().del_timer(timer_);
    timer_ = nullptr;
  }
  on_canceled();
  return state();
}
