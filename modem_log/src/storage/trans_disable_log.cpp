/*
 * Stops logging on a group of CP pipes and stores LM_OFF in the config for those that stopped.
 * execute() goes through the whole list; cellular and WCN stops may stay pending and return
 * through stop_result(), while the rest settle inside the loop. dealt_ counts settled pipes,
 * successful or not, and the transaction ends when it equals the number added. A failure does not
 * keep the remaining pipes from being stopped.
 */
#include "modem_log/src/storage/trans_disable_log.h"

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/storage/global_trans_manager.h"
#include "modem_log/src/storage/log_pipe_ops.h"

TransDisableLog::TransDisableLog(GlobalTransManager* ctrl) : TransGlobal(ctrl, DISABLE_LOG), ctrl_(ctrl) {}

TransDisableLog::~TransDisableLog() { cancel(); }

// Keeps the first failure and makes it negative: 5 followed by -3 is reported as -1.
void TransDisableLog::note_failure(int result) {
  if (failure_ == 0) failure_ = result < 0 ? result : -1;
}

void TransDisableLog::set_mode(LogPipeOps* pipe) {
  if (LogConfig* cfg = ctrl_->config()) cfg->set_log_mode(pipe->get_cp_type(), LogConfig::LM_OFF);
}

void TransDisableLog::save_config() {
  LogConfig* cfg = ctrl_->config();
  if (cfg && cfg->dirty() && cfg->save() != 0) {
    ALOGE("%s: save config file failed [%d(%s)]\n", "TransDisableLog", errno, strerror(errno));
  }
}

// A return of 1 from stop_log() means cb will report later, so sub is parked in wait. With 0 the
// stop has already ended, and any sub handed back is read and deleted here; no sub counts as
// success.
bool TransDisableLog::start_stop(LogPipeOps* pipe, Transaction::Callback cb, Wait& wait) {
  Transaction* sub = nullptr;
  int r = pipe->stop_log(this, cb, sub);
  if (r == 1) {
    wait.pipe = pipe;
    wait.trans = sub;
    return true;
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
  return false;
}

int TransDisableLog::execute() {
  bool pending = false;
  for (LogPipeOps* pipe : pipes_) {
    CpType type = pipe->get_cp_type();
    if (type >= CT_WCDMA && type <= CT_5MODE) {
      pending |= start_stop(pipe, stop_cellular_log_result, wan_);
    } else if (type == CT_WCN) {
      pending |= start_stop(pipe, stop_wcn_log_result, wcn_);
    } else {
      ++dealt_;
      int r = pipe->stop();
      if (r == 0) {
        set_mode(pipe);
      } else {
        note_failure(r);
      }
    }
  }
  save_config();
  // An empty list also ends here, with result 0.
  if (dealt_ == pipes_.size()) {
    on_finished(failure_);
    return 0;
  }
  if (pending) on_executing();
  return 1;
}

void TransDisableLog::stop_result(Wait& wait, Transaction* sub) {
  // Accepts only the transaction this slot waits for; cancel() empties the slots, so a later
  // result is ignored.
  if (state() != TS_EXECUTING || !wait.pipe || sub != wait.trans) {
    ALOGE("%s: stop log result got on wrong state %d [%d(%s)]\n", "stop_result", state(), errno, strerror(errno));
    return;
  }
  ++dealt_;
  LogPipeOps* pipe = wait.pipe;
  // Emptied before sub is deleted, so that a later cancel() cannot delete it a second time.
  wait = Wait();
  int result = sub->result();
  delete sub;
  if (result != 0) {
    ALOGE("%s: stop log failed [%d(%s)]\n", "stop_result", errno, strerror(errno));
    note_failure(result);
  } else {
    set_mode(pipe);
    save_config();
  }
  if (dealt_ == pipes_.size()) finish(failure_);
}

void TransDisableLog::stop_cellular_log_result(void* client, Transaction* sub) {
  TransDisableLog* self = static_cast<TransDisableLog*>(client);
  self->stop_result(self->wan_, sub);
}

void TransDisableLog::stop_wcn_log_result(void* client, Transaction* sub) {
  TransDisableLog* self = static_cast<TransDisableLog*>(client);
  self->stop_result(self->wcn_, sub);
}

// Does nothing unless executing, which lets the destructor call it after a normal end. Each
// pending stop is withdrawn from its pipe before it is deleted.
int TransDisableLog::cancel() {
  if (state() == TS_EXECUTING) {
    for (Wait* w : {&wan_, &wcn_}) {
      if (w->pipe && w->trans) {
        w->pipe->cancel_trans(w->trans);
        delete w->trans;
      }
      *w = Wait();
    }
    on_canceled();
  }
  return state();
}
