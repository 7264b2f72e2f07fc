/*
 * Waits a fixed time for the modem's last log and then flushes the pipe. Outside normal mode, or
 * with the pipe not working, there is nothing to wait for and it ends at once with 0.
 */
#include "modem_log/src/pipes/trans_modem_last_log.h"

#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"

TransModemLastLog::TransModemLastLog(WanModemLogHandler* handler) : TransModem(handler, MODEM_LAST_LOG), handler_(handler) {}

TransModemLastLog::~TransModemLastLog() { cancel(); }

int TransModemLastLog::execute() {
  if (handler_->get_log_mode() != LogConfig::LM_NORMAL || handler_->work_state() == LogPipeHandler::CWS_NOT_WORKING) {
    on_finished(0);
    return 0;
  }
  timer_ = handler_->multiplexer()->timer_mgr().create_timer(WanModemLogHandler::kLastLogWaitMs, last_log_timeout, this);
  if (!timer_) {
    on_finished(-1);
    return 0;
  }
  on_executing();
  return 1;
}

void TransModemLastLog::last_log_timeout(void* client) {
  auto* self = static_cast<TransModemLastLog*>(client);
  // The timer has fired; clearing the pointer keeps cancel(), which the destructor also calls,
  // from deleting it.
  self->timer_ = nullptr;
  self->handler_->flush();
  self->finish(0);
}

int TransModemLastLog::cancel() {
  if (state() == TS_EXECUTING) {
    if (timer_) handler_->multiplexer()->timer_mgr().del_timer(timer_);
    timer_ = nullptr;
    on_canceled();
  }
  return state();
}
