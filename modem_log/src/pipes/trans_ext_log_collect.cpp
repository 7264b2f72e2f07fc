/*
 * Moves one CP's logs onto the current medium by running a convey transaction inside this one. If
 * a dump is running, execute() only registers for its end, and dump_end_callback() starts the
 * convey later. A pending convey reports to log_convey_fin(), which deletes it and passes its
 * result on.
 */
#include "modem_log/src/pipes/trans_ext_log_collect.h"

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "modem_log/src/storage/trans_log_convey.h"

TransExtLogCollect::TransExtLogCollect(LogPipeHandler* pipe, Type type) : TransModem(pipe, type), pipe_(pipe) {}

TransExtLogCollect::~TransExtLogCollect() { cancel(); }

int TransExtLogCollect::start_convey() {
  TransLogConvey* convey = nullptr;
  int r = pipe_->start_log_convey(this, log_convey_fin, convey);
  if (r == 1) {
    convey_ = convey;
    return 1;
  }
  // A convey that ended at once still hands over its result; one that could not be started counts
  // as -1. on_finished() only records this, so a caller outside execute() must also call finish().
  int result = r == 0 && convey ? convey->result() : -1;
  delete convey;
  on_finished(result);
  return 0;
}

int TransExtLogCollect::execute() {
  if (pipe_->work_state() == LogPipeHandler::CWS_DUMP) {
    // The dump's files are collected with the rest once it has ended.
    pipe_->register_dump_end(this, dump_end_callback);
    on_executing();
    return 1;
  }
  if (pipe_->work_state() != LogPipeHandler::CWS_NOT_WORKING && pipe_->log_enabled()) pipe_->flush();
  if (start_convey() == 1) {
    on_executing();
    return 1;
  }
  return 0;
}

void TransExtLogCollect::dump_end_callback(void* client) {
  auto* self = static_cast<TransExtLogCollect*>(client);
  self->pipe_->unregister_dump_end(self);
  if (self->state() != TS_EXECUTING) return;
  if (self->start_convey() == 1) return;
  // Finished at once: tell the manager now.
  self->finish(self->result());
}

void TransExtLogCollect::log_convey_fin(void* client, Transaction* convey) {
  auto* self = static_cast<TransExtLogCollect*>(client);
  int result = convey->result();
  delete convey;
  self->convey_ = nullptr;
  self->pipe_->flush();
  self->finish(result);
}

int TransExtLogCollect::cancel() {
  if (state() == TS_EXECUTING) {
    pipe_->unregister_dump_end(this);
    if (convey_) {
      pipe_->cancel_log_convey(convey_);
      delete convey_;
      convey_ = nullptr;
    }
    on_canceled();
  }
  return state();
}
