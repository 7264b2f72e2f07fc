/*
 * Starts, ends and cancels queued transactions for their managers. A pending transaction ends
 * through finish(), which records the result first and then goes through the manager, or straight
 * to the callback when it has none. The two queue walks call execute() and pass any answer other
 * than 1 to deliver().
 */
#include "modem_log/src/storage/transaction.h"

#include <algorithm>

void Transaction::finish(int result) {
  on_finished(result);
  if (manager_) {
    manager_->trans_finished(this);
  } else {
    notify_result();
  }
}

TransactionManager::~TransactionManager() {
  std::list<Transaction*> left;
  // Emptied first, so a destructor that calls remove() cannot disturb the walk below.
  left.swap(trans_list_);
  for (Transaction* t : left) delete t;
}

void TransactionManager::remove(Transaction* trans) {
  auto it = std::find(trans_list_.begin(), trans_list_.end(), trans);
  if (it != trans_list_.end()) trans_list_.erase(it);
}

void TransactionManager::trans_finished(Transaction* trans) {
  remove(trans);
  trans->notify_result();
}

void TransactionManager::cancel_trans(Transaction* trans) {
  remove(trans);
  trans->cancel();
  on_trans_canceled();
}

void TransactionManager::on_trans_canceled() { run_queue(); }

void TransactionManager::deliver(Transaction* t, int answer) {
  remove(t);
  // A stop that answers -1 without recording an end gets its result here, before the callback
  // reads it.
  if (answer < 0 && t->state() != Transaction::TS_FINISHED) t->mark_finished(answer);
  if (t->callback()) {
    t->notify_result();
  } else {
    delete t;
  }
}

void TransactionManager::run_queue() {
  while (!trans_list_.empty()) {
    Transaction* t = trans_list_.front();
    if (t->state() != Transaction::TS_NOT_BEGIN) return;
    int answer = t->execute();
    if (answer == 1) return;
    deliver(t, answer);
  }
}

void TransactionManager::run_waiting() {
  auto it = trans_list_.begin();
  while (it != trans_list_.end()) {
    Transaction* t = *it;
    if (t->state() != Transaction::TS_NOT_BEGIN) {
      ++it;
      continue;
    }
    int answer = t->execute();
    if (answer == 1) return;
    // Step on first: deliver() erases t's list node.
    ++it;
    deliver(t, answer);
  }
}
