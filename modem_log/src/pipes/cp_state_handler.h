// Listeners of the platform daemons that know the CPs' state: the modem
// control daemon ("modemd") and the connectivity daemon ("wcnd"). Each is a
// client of the daemon's abstract socket that turns every notification it
// reads into a CP type and an event for the log controller, and reconnects
// whenever the daemon goes away. The modem listener also tells the modem
// control daemon how the cellular modem's dump progresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "modem_log/src/runtime/cp_type.h"
#include "modem_log/src/pipes/data_process_handler.h"
#include "modem_log/src/runtime/timer_mgr.h"

class LogPipeHandler;

class CpStateHandler : public DataProcessHandler {
 public:
  enum CpEvent { CE_NONE = 0, CE_ASSERT = 1, CE_RESET = 2, CE_BLOCKED = 3, CE_ALIVE = 4 };

  static constexpr unsigned kBufferSize = 256;
  // Delay of a new attempt after a failed connection.
  static constexpr unsigned kRetryDelayMs = 3000;

  CpStateHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const char* serv_name);
  ~CpStateHandler() override;

  // Connects, or retries every 3 s until the daemon accepts; 0.
  int init();
  static void connect_server(void* client);

  bool connected() const { return fd_ >= 0; }
  const std::string& serv_name() const { return serv_name_; }

  // The event of one notification (its bytes are not terminated); the CP
  // type is set when the event is not CE_NONE.
  virtual CpEvent parse_notify(const uint8_t* data, size_t len, CpType& type) const = 0;

 protected:
  void process_data() override;
  void process_conn_closed() override;
  void process_conn_error(int err) override;

 private:
  void reconnect();

  std::string serv_name_;
  TimerManager::Timer* retry_timer_ = nullptr;
};

class ModemStateHandler : public CpStateHandler {
 public:
  // The modem's dump reports, sent without a terminating NUL.
  static constexpr const char kDumpBegin[] = "DRAVMODEM DUMP BEGIN";
  static constexpr const char kDumpOngoing[] = "DRAVMODEM DUMP ONGOING";
  static constexpr const char kDumpComplete[] = "DRAVMODEM DUMP COMPLETE";

  ModemStateHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const char* serv_name, LogPipeHandler* modem);
  ~ModemStateHandler() override;

  // Connects and follows the modem pipe's dump events; 0.
  int init();

  CpEvent parse_notify(const uint8_t* data, size_t len, CpType& type) const override;

  static void dump_start(void* client);
  static void dump_ongoing(void* client);
  static void dump_end(void* client);

 private:
  // Reports reach the daemon only while connected; nothing is kept.
  void report(const char* text);

  LogPipeHandler* modem_;
};

class WcndStateHandler : public CpStateHandler {
 public:
  // An empty assertion text reports only alive events.
  WcndStateHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const char* serv_name, const char* assert_text);

  CpEvent parse_notify(const uint8_t* data, size_t len, CpType& type) const override;

 private:
  std::string assert_text_;
};
