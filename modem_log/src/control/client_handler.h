// One connection of the control socket: splits what arrives into request
// lines, parses and carries out each request, and answers it. A request that
// starts a transaction is answered when the transaction ends; until then the
// client is not read, and lines it sent along wait in order.
#pragma once

#include <stdint.h>

#include "modem_log/src/runtime/cp_type.h"
#include "modem_log/src/pipes/data_process_handler.h"

class ClientManager;
class LogController;
class LogPipeHandler;
class Transaction;

class ClientHandler : public DataProcessHandler {
 public:
  static constexpr unsigned kBufferSize = 256;

  ClientHandler(int fd, LogController* ctrl, Multiplexer* multiplexer, ClientManager* mgr);
  // Cancels a pending transaction and ends every subscription.
  ~ClientHandler() override;

  // The end of a transaction this client started.
  static void trans_result(void* client, Transaction* trans);

  bool pending() const { return pending_; }
  // Whether the client is subscribed to the dump events of that CP type.
  bool subscribed(CpType type) const { return subs_[type].pipe != nullptr; }

 protected:
  void process_data() override;
  void process_conn_closed() override;
  void process_conn_error(int err) override;

 private:
  // One per CP type; its address identifies client and type to the pipe's
  // dump notifiers.
  struct Subscription {
    ClientHandler* client = nullptr;
    LogPipeHandler* pipe = nullptr;
  };

  using Handler = void (ClientHandler::*)(const uint8_t* args, unsigned len);
  struct Request {
    const char* keyword;
    Handler handler;
  };
  static const Request kRequests[];

  // Handles the complete lines held, until one becomes pending.
  void parse_lines();
  void process_req(const uint8_t* req, unsigned len);
  void cancel_pending();
  void close_connection();
  // What to do with the answer of a transaction start.
  void on_trans_start(int answer, Transaction* trans);
  LogController* ctrl() const { return ctrl_; }

  int reply(int code);
  int reply_value(unsigned value);
  int reply_word(const char* word);

  static void dump_start_notify(void* entry);
  static void dump_end_notify(void* entry);
  void notify_dump(const char* event, const Subscription* entry);

  void proc_flush(const uint8_t* args, unsigned len);
  void proc_dravctl(const uint8_t* args, unsigned len);
  void proc_copy_file(const uint8_t* args, unsigned len);
  void proc_enable_iq(const uint8_t* args, unsigned len);
  void proc_disable_iq(const uint8_t* args, unsigned len);
  void proc_enable_md(const uint8_t* args, unsigned len);
  void proc_disable_md(const uint8_t* args, unsigned len);
  void proc_mini_dump(const uint8_t* args, unsigned len);
  void proc_subscribe(const uint8_t* args, unsigned len);
  void proc_unsubscribe(const uint8_t* args, unsigned len);
  void proc_enable_log(const uint8_t* args, unsigned len);
  void proc_disable_log(const uint8_t* args, unsigned len);
  void proc_collect_log(const uint8_t* args, unsigned len);
  void proc_enable_evt_log(const uint8_t* args, unsigned len);
  void proc_save_sleep_log(const uint8_t* args, unsigned len);
  void proc_save_last_log(const uint8_t* args, unsigned len);
  void proc_get_log_state(const uint8_t* args, unsigned len);
  void proc_get_cp_log_size(const uint8_t* args, unsigned len);
  void proc_set_cp_log_size(const uint8_t* args, unsigned len);
  void proc_get_log_file_size(const uint8_t* args, unsigned len);
  void proc_set_log_file_size(const uint8_t* args, unsigned len);
  void proc_get_log_overwrite(const uint8_t* args, unsigned len);
  void proc_enable_log_overwrite(const uint8_t* args, unsigned len);
  void proc_disable_log_overwrite(const uint8_t* args, unsigned len);
  void proc_get_storage_choice(const uint8_t* args, unsigned len);
  void proc_set_storage_choice(const uint8_t* args, unsigned len);
  void proc_get_md_stor_pos(const uint8_t* args, unsigned len);
  void proc_set_md_stor_pos(const uint8_t* args, unsigned len);
  void proc_reset_setting(const uint8_t* args, unsigned len);

  void set_log_overwrite(const char* keyword, const uint8_t* args, unsigned len, bool enable);
  // ENABLE_LOG and DISABLE_LOG.
  void switch_log(const char* keyword, const uint8_t* args, unsigned len, bool enable);
  void subscription(const char* keyword, const uint8_t* args, unsigned len, bool subscribe);

  LogController* ctrl_;
  ClientManager* mgr_;
  bool pending_ = false;
  Transaction* trans_ = nullptr;  // owned while pending
  Subscription subs_[CT_NUMBER];
};
