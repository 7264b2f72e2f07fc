/*
 * Runs one collection transaction per selected pipe and joins their outcomes into a single result.
 * An empty set selects every pipe of the controller. Subtransactions that end early stay in subs_
 * until the last one is done, because its size is what finished_ is measured against. The whole
 * fails only if all of them failed.
 */
#include "modem_log/src/storage/trans_log_collect.h"

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/storage/global_trans_manager.h"
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/storage/log_pipe_ops.h"

TransLogCollect::TransLogCollect(GlobalTransManager* ctrl, const ModemSet& set)
    : TransGlobal(ctrl, LOG_COLLECT), ctrl_(ctrl), set_(set) {}

TransLogCollect::~TransLogCollect() {
  cancel();
  delete_subs();
}

// The list is swapped out first, so subs_ is already empty while the transactions are being
// destroyed.
void TransLogCollect::delete_subs() {
  std::vector<Transaction*> subs;
  subs.swap(subs_);
  for (Transaction* t : subs) delete t;
}

Transaction* TransLogCollect::create_transaction(LogPipeOps* pipe) {
  // The audio DSP has no collection of its own.
  if (pipe->get_cp_type() == CT_AGDSP) return nullptr;
  return pipe->create_log_collect();
}

// A pipe without a collection is skipped and not counted. The client is set before execute(), so a
// pending collection knows where to report.
void TransLogCollect::start_subsys_col(LogPipeOps* pipe) {
  Transaction* t = create_transaction(pipe);
  if (!t) return;
  t->set_client(this, log_col_result);
  subs_.push_back(t);
  int r = t->execute();
  ALOGE("%s: ret = %d\n", "start_subsys_col", r);
  if (r == 1) return;
  ++finished_;
  // A collection that ends at once may still have failed.
  if (r < 0 || t->result() != 0) ++failed_;
}

int TransLogCollect::execute() {
  if (set_.num == 0) {
    for (size_t i = 0; i < ctrl_->pipe_count(); ++i) start_subsys_col(ctrl_->pipe_at(i));
  } else {
    // Reads at most eight entries, whatever num says.
    for (unsigned i = 0; i < set_.num && i < 8; ++i) {
      CpType type = set_.modems[i];
      LogPipeOps* pipe = ctrl_->get_generic_cp(type);
      ALOGE("%s: %s is execute\n", "execute", LogConfig::cp_type_to_name(type));
      if (pipe) {
        start_subsys_col(pipe);
      } else {
        ALOGE("%s: %s is not supported [%d(%s)]\n", "execute", LogConfig::cp_type_to_name(type), errno,
              strerror(errno));
      }
    }
  }
  // Two failures out of three give 0, three out of three give -1. With nothing to collect both
  // counters are 0, which also gives -1.
  if (finished_ == subs_.size()) {
    int result = finished_ == failed_ ? -1 : 0;
    delete_subs();
    on_finished(result);
    return 0;
  }
  on_executing();
  return 1;
}

void TransLogCollect::log_col_result(void* client, Transaction* sub) {
  TransLogCollect* self = static_cast<TransLogCollect*>(client);
  // Results that arrive while the transaction is not executing are not counted.
  if (self->state() != TS_EXECUTING) return;
  ++self->finished_;
  if (sub->result() != 0) ++self->failed_;
  if (self->finished_ < self->subs_.size()) return;
  self->delete_subs();
  self->ctrl_->flush();
  self->finish(self->finished_ == self->failed_ ? -1 : 0);
}

int TransLogCollect::cancel() {
  if (state() == TS_EXECUTING) {
    // All collections are cancelled before the first is deleted.
    for (Transaction* t : subs_) t->cancel();
    delete_subs();
    on_canceled();
  }
  return state();
}
