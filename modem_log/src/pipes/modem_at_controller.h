// The cellular modem's AT channel: a dedicated tty on which the daemon sends
// one AT command at a time (subscribe to event reports, unsubscribe, export
// the event log) and receives the final results and the unsolicited event
// reports "+ARMLOGEVTU: <sim>,<event>".
#pragma once

#include "modem_log/src/pipes/device_file_handler.h"
#include "modem_log/src/runtime/timer_mgr.h"

class ModemAtController : public DeviceFileHandler {
 public:
  enum ActionType { AT_NONE = 0, AT_SUBSCRIBE = 1, AT_UNSUBSCRIBE = 2, AT_EXPORT_EVT_LOG = 3 };
  // Called once per command: 0 "OK", -1 "ERROR", -2 no reply in time.
  using CommandCallback = void (*)(void* client, ActionType action, int result);
  using EventCallback = void (*)(void* client, int sim, int event);

  static constexpr unsigned kBufferSize = 4096;
  static constexpr unsigned kSubscribeTimeoutMs = 2500;
  static constexpr const char kSubscribe[] = "AT+ARMLOGEVT=1\r";
  static constexpr const char kUnsubscribe[] = "AT+ARMLOGEVT=0\r";
  static constexpr const char kExportEvtLog[] = "AT+XEMTADUPM\r";
  static constexpr const char kEventReport[] = "+ARMLOGEVTU:";

  // The tty's path is set later (set_path).
  ModemAtController(ControllerOps* ctrl, Multiplexer* multiplexer);
  ~ModemAtController() override;

  // Each sends its command: 0, or -1 (a command is outstanding, the tty
  // cannot be opened, or the command was not written whole).
  int start_subscribe_event(void* client, CommandCallback cb);
  int start_unsubscribe_event(void* client, CommandCallback cb);
  int start_export_evt_log(void* client, CommandCallback cb, unsigned timeout_ms);
  // Forgets the outstanding command; its callback is not called.
  void cancel_trans();

  // Opens the tty when it is not open and routes event reports to cb: 0,
  // or -1 when the tty cannot be opened (nothing is registered).
  int register_events(void* client, EventCallback cb);
  void unregister_events();

  // Ends the outstanding command with a result code.
  void on_command_result(int code);
  static void at_cmd_timeout(void* client);

  ActionType action() const { return action_; }
  bool is_open() const { return fd_ >= 0; }

 protected:
  // Splits the input into lines; always goes on reading unless the tty was
  // closed meanwhile.
  bool process_data(DataBuffer& buf) override;
  // A tty that hung up is closed; the next command opens it again.
  void process_hangup() override;

 private:
  int send_command(ActionType action, const char* cmd, size_t len, unsigned timeout_ms, void* client,
                   CommandCallback cb);
  void parse_line(const uint8_t* line, unsigned len);
  void process_event(const uint8_t* text, unsigned len);
  void delete_timer();

  ActionType action_ = AT_NONE;
  void* cmd_client_ = nullptr;
  CommandCallback cmd_cb_ = nullptr;
  void* evt_client_ = nullptr;
  EventCallback evt_cb_ = nullptr;
  TimerManager::Timer* timer_ = nullptr;
};
