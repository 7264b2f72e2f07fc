/*
 * Moves the modem log between off, normal and event mode, choosing the steps from the handler's
 * current mode. A switch that needs no answer from the modem ends inside execute() through
 * on_finished(). Entering or leaving event mode sends an AT command instead, and the channel's
 * callback later ends the transaction with finish(). The callbacks and cancel() act only in
 * TS_EXECUTING, so an answer that comes after a cancel changes nothing.
 */
#include "modem_log/src/pipes/trans_cellular_log.h"

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/pipes/controller_ops.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"

// ---- event mode ----

TransStartEventLog::TransStartEventLog(WanModemLogHandler* handler)
    : TransModem(handler, START_EVENT_LOG), handler_(handler) {}

// The AT channel was given this object as the callback's client, so a pending command is cancelled
// before the object is gone.
TransStartEventLog::~TransStartEventLog() {
  if (state() == TS_EXECUTING) handler_->at_channel().cancel_trans();
}

int TransStartEventLog::execute() {
  if (handler_->get_log_mode() == LogConfig::LM_EVENT) {
    on_finished(0);
    return 0;
  }
  if (handler_->at_channel().start_subscribe_event(this, subscribe_result) != 0) {
    on_finished(-1);
    return 0;
  }
  on_executing();
  return 1;
}

// The handler's mode changes only once the modem has accepted the command, so a refusal leaves
// mode and config as they were. A failed save of the config is only logged: the switch has taken
// place and still ends with 0.
void TransStartEventLog::subscribe_result(void* client, ModemAtController::ActionType, int code) {
  auto* self = static_cast<TransStartEventLog*>(client);
  if (self->state() != TS_EXECUTING) return;
  if (code != 0) {
    ALOGE("%s: subscribe event error %d [%d(%s)]\n", "subscribe_result", code, errno, strerror(errno));
    self->finish(-1);
    return;
  }
  WanModemLogHandler* h = self->handler_;
  h->change_log_mode(LogConfig::LM_EVENT);
  if (LogConfig* cfg = h->controller()->config()) {
    cfg->set_log_mode(h->get_cp_type(), LogConfig::LM_EVENT);
    if (cfg->save() != 0) ALOGE("%s: save config file failed [%d(%s)]\n", "subscribe_result", errno, strerror(errno));
  }
  self->finish(0);
}

int TransStartEventLog::cancel() {
  if (state() == TS_EXECUTING) {
    handler_->at_channel().cancel_trans();
    on_canceled();
  }
  return state();
}

// ---- normal mode ----

TransStartNormalLog::TransStartNormalLog(WanModemLogHandler* handler)
    : TransStartNormalLog(handler, START_NORMAL_LOG) {}

TransStartNormalLog::TransStartNormalLog(WanModemLogHandler* handler, Type type)
    : TransModem(handler, type), handler_(handler) {}

TransStartNormalLog::~TransStartNormalLog() {
  if (state() == TS_EXECUTING) handler_->at_channel().cancel_trans();
}

int TransStartNormalLog::execute() {
  switch (handler_->get_log_mode()) {
    case LogConfig::LM_NORMAL:
      on_finished(0);
      return 0;
    case LogConfig::LM_OFF:
      on_finished(handler_->start(LogConfig::LM_NORMAL) == 0 ? 0 : -1);
      return 0;
    default:
      // The log cannot be started yet here: unsubscribe_result() does it once the modem has
      // confirmed leaving event mode.
      if (handler_->at_channel().start_unsubscribe_event(this, unsubscribe_result) != 0) {
        on_finished(-1);
        return 0;
      }
      on_executing();
      return 1;
  }
}

void TransStartNormalLog::unsubscribe_result(void* client, ModemAtController::ActionType, int code) {
  auto* self = static_cast<TransStartNormalLog*>(client);
  if (self->state() != TS_EXECUTING) return;
  if (code != 0) {
    self->finish(-1);
    return;
  }
  self->finish(self->handler_->start(LogConfig::LM_NORMAL) == 0 ? 0 : -1);
}

int TransStartNormalLog::cancel() {
  if (state() == TS_EXECUTING) {
    handler_->at_channel().cancel_trans();
    on_canceled();
  }
  return state();
}

// ---- off ----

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
      // The name resolves to this class's own callback, which hides the inherited one. The
      // inherited one would end by starting the normal log, while this one calls stop().
      if (handler_->at_channel().start_unsubscribe_event(this, unsubscribe_result) != 0) return -1;
      on_executing();
      return 1;
  }
}

void TransStopCellularLog::unsubscribe_result(void* client, ModemAtController::ActionType, int code) {
  auto* self = static_cast<TransStopCellularLog*>(client);
  if (self->state() != TS_EXECUTING) {
    ALOGE("%s: unsubscribe event result got at wrong state %d [%d(%s)]\n", "unsubscribe_result", self->state(),
          errno, strerror(errno));
    return;
  }
  if (code != 0) {
    ALOGE("%s: unsubscribe event report failed [%d(%s)]\n", "unsubscribe_result", errno, strerror(errno));
    self->finish(-1);
    return;
  }
  self->finish(self->handler_->stop() == 0 ? 0 : -1);
}
