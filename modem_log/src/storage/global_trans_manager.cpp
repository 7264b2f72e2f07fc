/*
 * Runs operations that span several log pipes as transactions. enable_log() and disable_log()
 * collect the pipes that need a change and go through start_global(), which executes at once on an
 * empty queue and otherwise appends. trans_finished() then sets the queue going again, while log
 * collection starts without waiting its turn.
 */
#include "modem_log/src/storage/global_trans_manager.h"

#include "modem_log/src/storage/trans_disable_log.h"
#include "modem_log/src/storage/trans_enable_log.h"
#include "modem_log/src/storage/trans_log_collect.h"

// Default for a pipe that does not override it: refuses with -1 and leaves the transaction
// reference untouched.
int LogPipeOps::start_normal_log(void*, Transaction::Callback, Transaction*&) { return -1; }

int LogPipeOps::stop_log(void*, Transaction::Callback, Transaction*&) { return -1; }

Transaction* LogPipeOps::create_log_collect() { return nullptr; }

LogPipeOps* GlobalTransManager::get_cp(CpType type) const {
  for (size_t i = 0; i < pipe_count(); ++i) {
    LogPipeOps* p = pipe_at(i);
    if (p->get_cp_type() == type) return p;
  }
  return nullptr;
}

LogPipeOps* GlobalTransManager::get_generic_cp(CpType type) const {
  if (type == CT_WANMODEM) {
    for (size_t i = 0; i < pipe_count(); ++i) {
      LogPipeOps* p = pipe_at(i);
      // The modem type comes from the configuration at run time, so the same request can find a
      // different pipe once that setting changes.
      if (static_cast<int>(p->get_cp_type()) == LogConfig::s_wan_modem_type) return p;
    }
    return nullptr;
  }
  return get_cp(type);
}

int GlobalTransManager::start_global(Transaction* t) {
  if (!trans_list_.empty()) {
    add(t);
    return 1;
  }
  int r = t->execute();
  if (r == 1) {
    add(t);
  } else if (r < 0) {
    delete t;
  }
  return r;
}

int GlobalTransManager::enable_log(const CpType* types, unsigned num, Transaction::Callback cb, void* client,
                                   TransEnableLog*& out) {
  TransEnableLog* t = new TransEnableLog(this);
  t->set_client(client, cb);
  for (unsigned i = 0; i < num; ++i) {
    LogPipeOps* p = get_cp(types[i]);
    // Types without a pipe, pipes without a device path and pipes already in normal mode are left
    // out silently. The transaction is started even if no pipe remains.
    if (p && !p->get_log_dev_path().empty() && p->get_log_mode() != LogConfig::LM_NORMAL) t->add(p);
  }
  int r = start_global(t);
  // On a negative result t is already deleted, so out keeps whatever the caller had in it.
  if (r >= 0) out = t;
  return r;
}

int GlobalTransManager::disable_log(const CpType* types, unsigned num, Transaction::Callback cb, void* client,
                                    TransDisableLog*& out) {
  TransDisableLog* t = new TransDisableLog(this);
  t->set_client(client, cb);
  for (unsigned i = 0; i < num; ++i) {
    LogPipeOps* p = get_cp(types[i]);
    if (p && p->get_log_mode() != LogConfig::LM_OFF) t->add(p);
  }
  int r = start_global(t);
  if (r >= 0) out = t;
  return r;
}

int GlobalTransManager::start_log_collect(const ModemSet& set, Transaction::Callback cb, void* client,
                                          TransLogCollect*& out) {
  TransLogCollect* t = new TransLogCollect(this, set);
  t->set_client(client, cb);
  // Executed even when other transactions are queued; it joins the list only if it is still
  // pending afterwards.
  int r = t->execute();
  if (r == 1) {
    add(t);
  } else if (r < 0) {
    delete t;
    return r;
  }
  out = t;
  return r;
}

void GlobalTransManager::trans_finished(Transaction* trans) {
  TransactionManager::trans_finished(trans);
  run_queue();
}
