/*
 * Starts normal logging on a group of CP pipes and stores LM_NORMAL in the config for those that
 * started. A cellular start may stay pending and end in start_normal_log_result(); the other pipes
 * settle inside execute(). There is a single slot for a pending start, so the list may hold only
 * one cellular pipe that has to be waited for.
 */
#include "modem_log/src/storage/trans_enable_log.h"

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/storage/global_trans_manager.h"
#include "modem_log/src/storage/log_pipe_ops.h"

TransEnableLog::TransEnableLog(GlobalTransManager* ctrl) : TransGlobal(ctrl, ENABLE_LOG), ctrl_(ctrl) {}

TransEnableLog::~TransEnableLog() { cancel(); }

void TransEnableLog::note_failure(int result) {
  if (failure_ == 0) failure_ = result < 0 ? result : -1;
}

void TransEnableLog::set_mode(LogPipeOps* pipe) {
  if (LogConfig* cfg = ctrl_->config()) cfg->set_log_mode(pipe->get_cp_type(), LogConfig::LM_NORMAL);
}

// Writes only when a mode really changed. A failed save is logged and does not alter the
// transaction's result.
void TransEnableLog::save_config() {
  LogConfig* cfg = ctrl_->config();
  if (cfg && cfg->dirty() && cfg->save() != 0) {
    ALOGE("%s: save config file failed [%d(%s)]\n", "TransEnableLog", errno, strerror(errno));
  }
}

int TransEnableLog::execute() {
  for (LogPipeOps* pipe : pipes_) {
    if (pipe->get_cp_type() >= CT_WCDMA && pipe->get_cp_type() <= CT_5MODE) {
      Transaction* sub = nullptr;
      int r = pipe->start_normal_log(this, start_normal_log_result, sub);
      if (r == 1) {
        // The loop goes on after this, so the other pipes start without waiting for the cellular
        // one; their failures stay in failure_ until it reports.
        on_executing();
        wan_pipe_ = pipe;
        wan_trans_ = sub;
        continue;
      }
      ++dealt_;
      if (r == 0) {
        int result = sub ? sub->result() : 0;
        delete sub;
        if (result == 0) {
          set_mode(pipe);
        } else {
          note_failure(result);
        }
      } else {
        note_failure(r);
      }
    } else {
      ++dealt_;
      int r = pipe->start(LogConfig::LM_NORMAL);
      if (r == 0) {
        set_mode(pipe);
      } else {
        note_failure(r);
      }
    }
  }
  save_config();
  // With three pipes and the cellular one pending, dealt_ is 2 and the result comes later; with
  // none pending it is 3 and the transaction ends here.
  if (dealt_ == pipes_.size()) {
    on_finished(failure_);
    return 0;
  }
  return 1;
}

void TransEnableLog::start_normal_log_result(void* client, Transaction* sub) {
  TransEnableLog* self = static_cast<TransEnableLog*>(client);
  // Drops a result that is not from the awaited transaction, for instance after cancel() has
  // emptied the slot.
  if (self->state() != TS_EXECUTING || !self->wan_pipe_ || sub != self->wan_trans_) {
    ALOGE("%s: start normal log result got on wrong state %d [%d(%s)]\n", "start_normal_log_result",
          self->state(), errno, strerror(errno));
    return;
  }
  ++self->dealt_;
  LogPipeOps* pipe = self->wan_pipe_;
  self->wan_pipe_ = nullptr;
  self->wan_trans_ = nullptr;
  int result = sub->result();
  delete sub;
  if (result != 0) {
    ALOGE("%s: start normal log failed [%d(%s)]\n", "start_normal_log_result", errno, strerror(errno));
    self->note_failure(result);
  } else {
    self->set_mode(pipe);
    self->save_config();
  }
  // No count is compared here: execute() settled the other pipes, so the awaited one is the last.
  self->finish(self->failure_);
}

// The pipe lets go of the pending start before it is deleted. In other states only the state is
// returned.
int TransEnableLog::cancel() {
  if (state() == TS_EXECUTING) {
    if (wan_pipe_ && wan_trans_) {
      wan_pipe_->cancel_trans(wan_trans_);
      delete wan_trans_;
    }
    wan_pipe_ = nullptr;
    wan_trans_ = nullptr;
    on_canceled();
  }
  return state();
}
