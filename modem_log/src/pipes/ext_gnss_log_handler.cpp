/*
 * Switches the logs of the external GNSS and WCN chips on and off and, for WCN, saves a dump after
 * an assertion. Start and stop go straight to the base pipe, whereas stop_log() and start_dump()
 * run as transactions, so that a stop cannot cut a dump short. On the WCN path process_assert()
 * starts the dump and dump_result() closes the pipe when it ends.
 */
#include "modem_log/src/pipes/ext_gnss_log_handler.h"

#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/pipes/trans_cp_dump.h"
#include "modem_log/src/pipes/trans_ext_log_collect.h"
#include "modem_log/src/pipes/trans_stop_wcn_log.h"

ExtGnssLogHandler::ExtGnssLogHandler(ControllerOps* ctrl, Multiplexer* multiplexer,
                                     const LogConfig::ConfigEntry& entry, StorageManager& stor_mgr)
    : LogPipeHandler(ctrl, multiplexer, entry, stor_mgr, CLASS_CONNECTIVITY) {}

ExtGnssLogHandler::ExtGnssLogHandler(ControllerOps* ctrl, Multiplexer* multiplexer,
                                     const LogConfig::ConfigEntry& entry, StorageManager& stor_mgr, CpClass cp_class)
    : LogPipeHandler(ctrl, multiplexer, entry, stor_mgr, cp_class) {}

int ExtGnssLogHandler::start(LogConfig::LogMode) { return start_logging(); }

int ExtGnssLogHandler::stop() { return stop_logging(); }

void ExtGnssLogHandler::process_assert(const tm&) {}

Transaction* ExtGnssLogHandler::create_log_collect() { return new TransExtGnssLogCollect(this); }

ExtWcnLogHandler::ExtWcnLogHandler(ControllerOps* ctrl, Multiplexer* multiplexer,
                                   const LogConfig::ConfigEntry& entry, StorageManager& stor_mgr)
    : ExtGnssLogHandler(ctrl, multiplexer, entry, stor_mgr, CLASS_CONNECTIVITY) {}

// The transaction is executed at once when the queue is empty. It is deleted here if that fails,
// and out is set for result 0 alone, so a queued stop reports through cb.
int ExtWcnLogHandler::stop_log(void* client, Transaction::Callback cb, Transaction*& out) {
  auto* t = new TransStopWcnLog(this);
  t->set_client(client, cb);
  if (!trans_empty()) {
    // A dump runs: the stop waits for it.
    add(t);
    return 1;
  }
  int r = t->execute();
  if (r) {
    delete t;
    return r;
  }
  out = t;
  return 0;
}

int ExtWcnLogHandler::start_dump(const tm& t) {
  if (!storage() && create_storage() != 0) return -1;
  // run_dump() takes the transaction over and deletes it itself when it cannot start.
  return run_dump(new TransExtWcnDump(this, *storage(), t, "wcn"), dump_result);
}

void ExtWcnLogHandler::dump_result(void* client, Transaction* trans) {
  auto* self = static_cast<ExtWcnLogHandler*>(client);
  // Closes the device, flushes the log and reports the end of the dump; this and the property
  // below follow a failed dump as well.
  self->end_dump();
  set_wcn_dump_prop();
  ALOGE("%s: %s dump %s\n", "dump_result", self->name().c_str(), trans->result() ? "failed" : "succeeded");
  delete trans;
}

void ExtWcnLogHandler::process_assert(const tm& t) {
  if (work_state() == CWS_NOT_WORKING) {
    ALOGE("%s: assertion got when external WCN nonfunctional\n", "process_assert");
    notify_dump_end();
    return;
  }
  // The running dump goes on, and its dump_result() will report the end, so nothing is reported
  // here.
  if (work_state() == CWS_DUMP) {
    ALOGW("%s: assertion got when dumping\n", "process_assert");
    return;
  }
  const bool reset = will_be_reset();
  ALOGE("%s: external wcn %s, cp state is %d, cp log is %s.\n", "process_assert", reset ? "will be reset" : "is asserted",
        work_state(), log_enabled() ? "enabled" : "disabled");
  // A chip about to be reset is not dumped, even with logging on.
  if (reset) {
    set_work_state(CWS_NOT_WORKING);
    notify_dump_end();
    return;
  }
  if (log_enabled()) {
    // Each start reported here gets its end: from dump_result() if the dump runs, otherwise from
    // the last line of this method.
    notify_dump_start();
    if (start_dump(t) == 0) return;
    set_wcn_dump_prop();
    ALOGE("%s: Start dump transaction error [%d(%s)]\n", "process_assert", errno, strerror(errno));
  }
  close_on_assert();
  notify_dump_end();
}

Transaction* ExtWcnLogHandler::create_log_collect() { return new TransExtWcnLogCollect(this); }
