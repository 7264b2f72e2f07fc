/*
 * Log pipes whose start and stop act on the pipe's own logging and whose assert handling does
 * nothing. The GNSS class is also the base of the WCN one, which passes its CP class through the
 * second constructor, replaces the log collection transaction and adds a stop that runs as a
 * transaction.
 */
#include "ext_gnss_log_handler.h"

#include "trans_ext_log_collect.h"
#include "trans_stop_wcn_log.h"

ExtGnssLogHandler::ExtGnssLogHandler(LogController* ctrl, Multiplexer* multiplexer,
                                     const LogConfig::ConfigEntry& entry, StorageManager& stor_mgr)
    : LogPipeHandler(ctrl, multiplexer, entry, stor_mgr, CLASS_CONNECTIVITY) {}

ExtGnssLogHandler::ExtGnssLogHandler(LogController* ctrl, Multiplexer* multiplexer,
                                     const LogConfig::ConfigEntry& entry, StorageManager& stor_mgr, CpClass cp_class)
    : LogPipeHandler(ctrl, multiplexer, entry, stor_mgr, cp_class) {}

// The requested mode is ignored: whatever it is, logging starts the same way.
int ExtGnssLogHandler::start(LogConfig::LogMode) { return start_logging(); }

int ExtGnssLogHandler::stop() { return stop_logging(); }

void ExtGnssLogHandler::process_assert(const tm&) {}

Transaction* ExtGnssLogHandler::create_log_collect() { return new TransExtGnssLogCollect(this); }

ExtWcnLogHandler::ExtWcnLogHandler(LogController* ctrl, Multiplexer* multiplexer,
                                   const LogConfig::ConfigEntry& entry, StorageManager& stor_mgr)
    : ExtGnssLogHandler(ctrl, multiplexer, entry, stor_mgr, CLASS_CONNECTIVITY) {}

int ExtWcnLogHandler::stop_log(void* client, Transaction::Callback cb, Transaction*& out) {
  auto* t = new TransStopWcnLog(this);
  t->set_client(client, cb);
  // With no transaction on this pipe the stop executes at once; otherwise it is queued and 1 means
  // pending.
  if (!trans_empty()) {
    // A dump runs: the stop waits for it.
    add(t);
    return 1;
  }
  int r = t->execute();
  // A nonzero result deletes the transaction here, so out is set only on 0.
  if (r) {
    delete t;
    return r;
  }
  out = t;
  return 0;
}

void ExtWcnLogHandler::process_assert(const tm&) {}

Transaction* ExtWcnLogHandler::create_log_collect() { return new TransExtWcnLogCollect(this); }
