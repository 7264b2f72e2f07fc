// Operations that may have to wait for the modem, a device, the storage or a
// worker thread: started once, they answer done (0), pending (1) or failed
// (negative), and a pending one reports its end through its callback.
#pragma once

#include <stddef.h>

#include <list>

class TransactionManager;

class Transaction {
 public:
  enum Category { GLOBAL = 0, MODEM = 1 };
  enum State { TS_NOT_BEGIN = 0, TS_EXECUTING = 1, TS_FINISHED = 2, TS_CANCELED = 3 };
  using Callback = void (*)(void* client, Transaction* trans);

  Transaction(TransactionManager* manager, Category category) : manager_(manager), category_(category) {}
  virtual ~Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  virtual int execute() = 0;
  virtual int cancel() = 0;

  // Ends the transaction: the manager learns it when there is one, otherwise
  // the callback is called.
  void finish(int result);

  void set_client(void* client, Callback cb) {
    client_ = client;
    callback_ = cb;
  }
  void notify_result() {
    if (callback_) callback_(client_, this);
  }
  // Records the end without telling anyone: for a queued transaction that
  // could not start, so that its callback reads the failure.
  void mark_finished(int result) { on_finished(result); }

  TransactionManager* manager() const { return manager_; }
  Category category() const { return category_; }
  int state() const { return state_; }
  int result() const { return result_; }
  void* client() const { return client_; }
  Callback callback() const { return callback_; }

 protected:
  void on_executing() { state_ = TS_EXECUTING; }
  void on_canceled() { state_ = TS_CANCELED; }
  void on_finished(int result) {
    state_ = TS_FINISHED;
    result_ = result;
  }

 private:
  TransactionManager* manager_;
  Category category_;
  int state_ = TS_NOT_BEGIN;
  int result_ = 0;
  void* client_ = nullptr;
  Callback callback_ = nullptr;
};

// Operations of the controller that concern several processors.
class TransGlobal : public Transaction {
 public:
  enum Type {
    LOG_COLLECT = 0,
    ENABLE_LOG = 2,
    DISABLE_LOG = 3,
    WCN_LAST_LOG = 4,
  };
  TransGlobal(TransactionManager* manager, Type type) : Transaction(manager, GLOBAL), type_(type) {}
  Type type() const { return type_; }

 private:
  Type type_;
};

// Operations on one processor, queued by its log pipe (or its conveyance
// manager).
class TransModem : public Transaction {
 public:
  enum Type {
    START_NORMAL_LOG = 0,
    START_EVENT_LOG = 1,
    STOP_CELLULAR_LOG = 2,
    PM_MODEM_DUMP = 3,
    EXT_WCN_DUMP = 4,
    SAVE_SLEEP_LOG = 5,
    WAN_MODEM_VER_QUERY = 7,
    MODEM_LOG_COLLECT = 9,
    EXT_WCN_LOG_COLLECT = 10,
    PM_SH_LOG_COLLECT = 12,
    EXT_GNSS_LOG_COLLECT = 13,
    SAVE_EVENT_LOG = 14,
    MODEM_LAST_LOG = 15,
    LOG_CONVEY = 16,
    PARSE_LIB_CONVEY = 17,
    STOP_WCN_LOG = 18,
  };
  TransModem(TransactionManager* manager, Type type) : Transaction(manager, MODEM), type_(type) {}
  Type type() const { return type_; }

 private:
  Type type_;
};

// A queue of transactions started one after another.
class TransactionManager {
 public:
  TransactionManager() = default;
  virtual ~TransactionManager();
  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // Removes a finished transaction and calls its callback.
  virtual void trans_finished(Transaction* trans);
  // Runs the queue from its front.
  virtual void on_trans_canceled();

  // Removes and cancels a transaction, then runs the queue; the caller keeps
  // and deletes the transaction.
  void cancel_trans(Transaction* trans);
  void remove(Transaction* trans);
  void add(Transaction* trans) { trans_list_.push_back(trans); }

  const std::list<Transaction*>& trans_list() const { return trans_list_; }
  bool trans_empty() const { return trans_list_.empty(); }
  size_t trans_count() const { return trans_list_.size(); }

 protected:
  // After a cancellation (and, for the controller, a completion): starts the
  // waiting transactions from the front; stops at one that has started or
  // that becomes pending; one that ends at once is delivered (callback, or
  // deletion when it has none).
  void run_queue();
  // After a completion (log pipes, conveyance): as run_queue, but started
  // transactions are passed over rather than ending the walk.
  void run_waiting();
  // Removes t from the list and hands it to its callback, or deletes it.
  void deliver(Transaction* t, int answer);

  std::list<Transaction*> trans_list_;
};
