// The daemon's top object: owns the poll loop, the storage manager, the
// conveyance workshop, the control socket and one log pipe per configured
// processor, and queues the transactions that concern several processors.
// Every request of the control socket ends in one of its operations.
#pragma once

#include <time.h>

#include <string>
#include <vector>

#include "modem_log/src/pipes/controller_ops.h"
#include "modem_log/src/pipes/cp_state_handler.h"
#include "modem_log/src/runtime/cp_type.h"
#include "modem_log/src/storage/global_trans_manager.h"
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/storage/log_file.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/storage/storage_manager.h"

class ClientManager;
class ConveyWorkshop;
class CpStorage;
class LogPipeHandler;
class TransEnableLog;
class TransDisableLog;
class TransLogCollect;
class TransWcnLastLog;
class WanModemLogHandler;

class LogController : public ControllerOps {
 public:
  // Where the pipes write their data-rate lines.
  static constexpr const char kRateFile[] = "/data/vendor/murl/rate_statistic.txt";
  // A rate file of this size or more is emptied at start.
  static constexpr off_t kRateFileMax = 614400;
  static constexpr unsigned kMaxClients = 5;

  LogController();
  ~LogController() override;

  // 0, or -1 when the storage manager cannot start.
  int init(LogConfig* config);
  // The poll loop, until a stop ends it: 0.
  int run();
  // From now on SIGTERM and SIGINT stop the daemon (platform/server_signals.h):
  // the poll loop carries out stop() and run() returns. 0, or -1 when the
  // request cannot be watched (the signals then end the process as before).
  int stop_on_signals();
  // The daemon's end on purpose: no device is read and no request taken or
  // answered any more, every byte read (a pipe's current buffer, its
  // writer's queue and the batch in flight) is in its file, the files are
  // closed, and run() returns after the handler that called this.
  void stop();

  Multiplexer* multiplexer() override { return &multiplexer_; }
  StorageManager& stor_mgr() { return stor_mgr_; }
  ConveyWorkshop* workshop() const override { return workshop_; }
  ClientManager* client_manager() const { return cli_mgr_; }
  int rate_fd() const override { return rate_fd_; }
  const std::vector<LogPipeHandler*>& pipes() const { return pipes_; }

  LogPipeHandler* create_handler(const LogConfig::ConfigEntry& entry);
  // The listeners of the modem control and connectivity daemons; null
  // when not made.
  ModemStateHandler* init_state_handler(const char* serv_name);
  WcndStateHandler* init_wcn_state_handler(const char* serv_name, const char* assert_text);
  int open_ratefile();
  WcndStateHandler* wcn_state() const { return wcn_state_; }

  // The pipe of exactly that type, or null.
  LogPipeHandler* get_cp(CpType type) const;
  // As get_cp; CT_WANMODEM is the fitted cellular modem.
  LogPipeHandler* get_generic_cp(CpType type) const;

  // The cellular modem's pipe, or null.
  WanModemLogHandler* wan_modem() const;

  // Routes an event of a listener to the CP's pipe.
  void process_cp_evt(CpType type, CpStateHandler::CpEvent evt) override;

  // Saves the IPC driver's state and the ETB trace next to a CP's logs
  // (cellular modem assert): 0, or -1 when one of them failed.
  static int save_zelm_dump(CpStorage* storage, const tm& t);
  static int save_etb(CpStorage* storage, const tm& t);
  // Both of them, in that order.
  void save_assert_state(CpStorage* storage, const tm& t) override;

  // Transactions (0 done, 1 pending, negative failed; see Transaction).
  int start_event_log(CpType type, Transaction::Callback cb, void* client, Transaction*& out);
  int save_wcn_last_log(Transaction::Callback cb, void* client, TransWcnLastLog*& out);

  // Settings and queries; 0, -1, -2 (a pipe is busy with its diagnostic
  // device) or -7 (no pipe of that type). Sizes in MiB.
  LogConfig::LogMode get_log_state(CpType type) const;
  int enable_md();
  int disable_md();
  int mini_dump();
  int get_log_file_size(CpType type, unsigned& size) const;
  int set_log_file_size(CpType type, unsigned size);
  int get_log_overwrite(CpType type, bool& enabled) const override;
  int set_log_overwrite(CpType type, bool enable);
  bool use_external_storage() const;
  int active_external_storage(bool enable);
  bool get_md_int_stor() const;
  int set_md_int_stor(bool internal);
  int get_cp_log_size(CpType type, StorageManager::MediaType mt, unsigned& size);
  int set_cp_log_size(CpType type, StorageManager::MediaType mt, unsigned size);
  int enable_wcdma_iq(CpType type);
  int disable_wcdma_iq(CpType type);
  int copy_cp_files(CpType type, LogFile::LogType file_type, const std::vector<std::string>& paths);
  int clear_log();
  int flush() override;

  // Before the process ends on purpose: every pipe's data reaches its file
  // and every writer's I/O thread is done.
  void stop_all_pipes();

  // GlobalTransManager
  size_t pipe_count() const override;
  LogPipeOps* pipe_at(size_t i) const override;

 private:
  int save_config(const char* op);
  void delete_listeners();
  // The transactions that concern several pipes, before the pipes go.
  void delete_global_transactions();

  Multiplexer multiplexer_;
  ClientManager* cli_mgr_ = nullptr;
  FdHandler* stop_watch_ = nullptr;
  std::vector<LogPipeHandler*> pipes_;  // configuration order
  ModemStateHandler* modem_state_ = nullptr;
  WcndStateHandler* wcn_state_ = nullptr;
  int rate_fd_ = -1;
  ConveyWorkshop* workshop_ = nullptr;
  StorageManager stor_mgr_;
};
