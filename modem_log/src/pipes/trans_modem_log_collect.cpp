/*
 * Collects the modem's logs by running a convey transaction inside this one, after whatever must
 * come first. A running dump is waited for, a working normal log gets a short wait and a flush,
 * and otherwise the convey starts at once. Those waits end in convey_or_finish(), and a pending
 * convey ends in log_convey_fin().
 */
#include "modem_log/src/pipes/trans_modem_log_collect.h"

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/storage/trans_log_convey.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"

TransModemLogCollect::TransModemLogCollect(WanModemLogHandler* handler)
    : TransModem(handler, MODEM_LOG_COLLECT), handler_(handler) {}

TransModemLogCollect::~TransModemLogCollect() { cancel(); }

int TransModemLogCollect::start_convey() {
  TransLogConvey* convey = nullptr;
  int r = handler_->start_log_convey(this, log_convey_fin, convey);
  if (r == 1) {
    convey_ = convey;
    return 1;
  }
  int result = r == 0 && convey ? convey->result() : -1;
  delete convey;
  on_finished(result);
  return 0;
}

int TransModemLogCollect::execute() {
  // Tested first, because a dumping pipe would also pass as a working one in the checks below.
  if (handler_->work_state() == LogPipeHandler::CWS_DUMP) {
    ALOGE("%s: is CWS_DUMP\n", "execute");
    handler_->register_dump_end(this, dump_end_callback);
    on_executing();
    return 1;
  }
  int r;
  if (handler_->work_state() == LogPipeHandler::CWS_NOT_WORKING) {
    r = start_convey();
    ALOGE("%s: state is CWS_NOT_WORKING, start_log_convey ret = %d\n", "execute", r);
  } else if (handler_->get_log_mode() == LogConfig::LM_NORMAL) {
    ALOGE("%s: create timer\n", "execute");
    // Leaves time for log data still on its way; log_flush_callback() then flushes it to the files
    // before they are moved.
    timer_ = handler_->multiplexer()->timer_mgr().create_timer(kFlushWaitMs, log_flush_callback, this);
    if (!timer_) {
      on_finished(-1);
      return 0;
    }
    r = 1;
  } else {
    r = start_convey();
    ALOGE("%s: not LM_NORMAL, ret = %d\n", "execute", r);
  }
  if (r == 1) on_executing();
  return r;
}

// For the callbacks only: execute() reports an immediate end by its return value 0 instead.
void TransModemLogCollect::convey_or_finish() {
  if (start_convey() == 1) return;
  // on_finished recorded the result; the manager learns it now.
  finish(result());
}

void TransModemLogCollect::dump_end_callback(void* client) {
  auto* self = static_cast<TransModemLogCollect*>(client);
  self->handler_->unregister_dump_end(self);
  if (self->state() != TS_EXECUTING) return;
  self->convey_or_finish();
}

void TransModemLogCollect::log_flush_callback(void* client) {
  auto* self = static_cast<TransModemLogCollect*>(client);
  ALOGE("%s: log flash callback\n", "log_flush_callback");
  self->timer_ = nullptr;
  self->handler_->flush();
  self->convey_or_finish();
}

void TransModemLogCollect::log_convey_fin(void* client, Transaction* convey) {
  auto* self = static_cast<TransModemLogCollect*>(client);
  int result = convey->result();
  delete convey;
  self->convey_ = nullptr;
  self->handler_->flush();
  self->finish(result);
}

int TransModemLogCollect::cancel() {
  // At most one of the timer, the dump-end registration and the convey is pending at a time, but
  // all three are cleared, so the wait in progress need not be known.
  if (state() == TS_EXECUTING) {
    if (timer_) handler_->multiplexer()->timer_mgr().del_timer(timer_);
    timer_ = nullptr;
    handler_->unregister_dump_end(this);
    if (convey_) {
      handler_->cancel_log_convey(convey_);
      delete convey_;
      convey_ = nullptr;
    }
    on_canceled();
  }
  return state();
}
