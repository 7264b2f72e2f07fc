/*
 * Runs a command and reply exchange over a tty that also brings unsolicited event reports. The
 * start calls go through send_command(), which opens the tty if needed, writes the command, arms a
 * timer and records the action with its callback; while action_ is not AT_NONE, further commands
 * are refused. Input reaches process_data(), which cuts it into lines for parse_line(), and that
 * either ends the outstanding command or passes a report to process_event(). A command ends by its
 * reply, by its timeout or by cancel_trans(), and the last of these makes no callback.
 */
#include "modem_log/src/pipes/modem_at_controller.h"

#include <unistd.h>

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/runtime/parse_utils.h"

// Before C++17 a static constexpr array needs a definition outside the class once its address is
// used, as write() and memcmp() do here.
constexpr const char ModemAtController::kSubscribe[];
constexpr const char ModemAtController::kUnsubscribe[];
constexpr const char ModemAtController::kExportEvtLog[];
constexpr const char ModemAtController::kEventReport[];

namespace {

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

}  // namespace

ModemAtController::ModemAtController(ControllerOps* ctrl, Multiplexer* multiplexer)
    : DeviceFileHandler(kBufferSize, ctrl, multiplexer) {}

// The timer carries this object as its client, so it must not outlive it.
ModemAtController::~ModemAtController() { delete_timer(); }

void ModemAtController::delete_timer() {
  if (timer_) multiplexer_->timer_mgr().del_timer(timer_);
  timer_ = nullptr;
}

int ModemAtController::send_command(ActionType action, const char* cmd, size_t len, unsigned timeout_ms,
                                    void* client, CommandCallback cb) {
  if (action_ != AT_NONE) {
    ALOGE("%s: busy [%d(%s)]\n", "send_command", errno, strerror(errno));
    return -1;
  }
  if (fd_ < 0 && open_reg() < 0) {
    ALOGE("%s: open %s error [%d(%s)]\n", "send_command", path().c_str(), errno, strerror(errno));
    return -1;
  }
  ssize_t n;
  do {
    n = ::write(fd_, cmd, len);
  } while (n < 0 && errno == EINTR);
  // A short write counts as a failure too, since the modem would hold only part of a command.
  // After a failed subscribe or export the tty is closed and the next command opens it afresh; a
  // failed unsubscribe leaves it open.
  if (n != static_cast<ssize_t>(len)) {
    switch (action) {
      case AT_SUBSCRIBE:
        ALOGE("%s: send subscription AT error [%d(%s)]\n", "start_subscribe_event", errno, strerror(errno));
        close_unreg();
        break;
      case AT_UNSUBSCRIBE:
        ALOGE("%s: send unsubscription AT error [%d(%s)]\n", "start_unsubscribe_event", errno, strerror(errno));
        break;
      default:
        ALOGE("%s: send AT+XEMTADUPM error [%d(%s)]\n", "start_export_evt_log", errno, strerror(errno));
        close_unreg();
        break;
    }
    return -1;
  }
  // Reached only when the whole command went out, so a failed send leaves no timer and no callback
  // behind, and the caller learns of it from the -1 alone.
  timer_ = multiplexer_->timer_mgr().create_timer(timeout_ms, at_cmd_timeout, this);
  action_ = action;
  cmd_client_ = client;
  cmd_cb_ = cb;
  return 0;
}

int ModemAtController::start_subscribe_event(void* client, CommandCallback cb) {
  // The terminating NUL is not sent: sizeof gives 16 for this string and 15 bytes go out, the last
  // being the carriage return that ends the command.
  return send_command(AT_SUBSCRIBE, kSubscribe, sizeof kSubscribe - 1, kSubscribeTimeoutMs, client, cb);
}

int ModemAtController::start_unsubscribe_event(void* client, CommandCallback cb) {
  return send_command(AT_UNSUBSCRIBE, kUnsubscribe, sizeof kUnsubscribe - 1, kSubscribeTimeoutMs, client, cb);
}

int ModemAtController::start_export_evt_log(void* client, CommandCallback cb, unsigned timeout_ms) {
  return send_command(AT_EXPORT_EVT_LOG, kExportEvtLog, sizeof kExportEvtLog - 1, timeout_ms, client, cb);
}

// Leaves the tty open and the event registration as it is. A reply that comes while no command is
// outstanding is logged and otherwise ignored.
void ModemAtController::cancel_trans() {
  action_ = AT_NONE;
  cmd_client_ = nullptr;
  cmd_cb_ = nullptr;
  delete_timer();
}

int ModemAtController::register_events(void* client, EventCallback cb) {
  if (fd_ < 0 && open_reg() < 0) {
    ALOGE("%s: open %s error [%d(%s)]\n", "register_events", path().c_str(), errno, strerror(errno));
    return -1;
  }
  // There is one event client at a time; a second registration replaces the first.
  evt_client_ = client;
  evt_cb_ = cb;
  return 0;
}

void ModemAtController::unregister_events() {
  evt_client_ = nullptr;
  evt_cb_ = nullptr;
}

void ModemAtController::at_cmd_timeout(void* client) {
  auto* self = static_cast<ModemAtController*>(client);
  // Forgotten before the result is reported: this timer has already fired, and the callback may
  // start a new command that stores its own timer here.
  self->timer_ = nullptr;
  self->on_command_result(-2);
}

void ModemAtController::on_command_result(int code) {
  if (action_ == AT_NONE) {
    ALOGE("%s: result code %d when no command\n", "on_command_result", code);
    return;
  }
  // The command is copied and cleared before the callback runs, so that the callback can start the
  // next command; with action_ still set, send_command() would refuse it as busy.
  const ActionType action = action_;
  void* client = cmd_client_;
  CommandCallback cb = cmd_cb_;
  action_ = AT_NONE;
  cmd_client_ = nullptr;
  cmd_cb_ = nullptr;
  if (cb) cb(client, action, code);
}

bool ModemAtController::process_data(DataBuffer& buf) {
  uint8_t* data = buf.buffer + buf.data_start;
  const uint32_t len = buf.data_len;
  uint8_t* lf = static_cast<uint8_t*>(memchr(data, '\n', len));
  // Without a line feed there is no line start to trust, so the input is dropped. A partial line
  // that follows a line feed is not lost this way, because the last line feed is kept at the front
  // of the buffer.
  if (!lf) {
    buf.data_start = 0;
    buf.data_len = 0;
    return fd_ < 0;
  }
  // The bytes between two line feeds make one line; whatever came before
  // the first is dropped.
  for (;;) {
    // For "\r\nOK\r\n" the first line feed is at 1 and the next at 5, so the line is the three
    // bytes "OK\r"; one byte, the last line feed, is then kept for the next call.
    uint8_t* start = lf + 1;
    uint8_t* next = static_cast<uint8_t*>(memchr(start, '\n', static_cast<size_t>(data + len - start)));
    if (!next) break;
    if (next > start) parse_line(start, static_cast<unsigned>(next - start));
    lf = next;
  }
  // The last line feed and what follows wait for the rest of their line.
  const uint32_t keep = static_cast<uint32_t>(data + len - lf);
  // Source and destination may overlap, hence memmove.
  memmove(buf.buffer, lf, keep);
  buf.data_start = 0;
  buf.data_len = keep;
  // A callback may have closed the tty.
  return fd_ < 0;
}

// Looks at the first token only. The final results must match in full length, while the report
// needs just its prefix, because the first number may follow the colon without a blank.
void ModemAtController::parse_line(const uint8_t* line, unsigned len) {
  unsigned tlen = 0;
  const uint8_t* tok = get_token(line, len, tlen);
  if (!tok) return;
  if (tlen == 2 && !memcmp(tok, "OK", 2)) {
    // The timer goes before the result is reported: the callback may start a new command, and
    // deleting afterwards would remove that command's timer.
    delete_timer();
    on_command_result(0);
    return;
  }
  if (tlen == 5 && !memcmp(tok, "ERROR", 5)) {
    delete_timer();
    on_command_result(-1);
    return;
  }
  const unsigned prefix = sizeof kEventReport - 1;
  if (tlen >= prefix && !memcmp(tok, kEventReport, prefix)) {
    const uint8_t* rest = tok + prefix;
    process_event(rest, static_cast<unsigned>(line + len - rest));
  }
}

// Takes exactly two numbers with a comma between them and drops anything else without a word. "
// 1,5" gives sim 1 and event 5; " 1,5,7" is refused at the end because text is left over.
void ModemAtController::process_event(const uint8_t* text, unsigned len) {
  unsigned i = 0;
  while (i < len && is_blank(text[i])) ++i;
  unsigned sim = 0, event = 0, used = 0;
  if (parse_number(text + i, len - i, sim, used) != 0) return;
  i += used;
  while (i < len && is_white_space(text[i])) ++i;
  if (i == len || text[i] != ',') return;
  ++i;
  while (i < len && is_blank(text[i])) ++i;
  if (parse_number(text + i, len - i, event, used) != 0) return;
  i += used;
  while (i < len && is_white_space(text[i])) ++i;
  if (i != len) return;
  if (evt_cb_) evt_cb_(evt_client_, static_cast<int>(sim), static_cast<int>(event));
}

// Does not end an outstanding command: its timer keeps running and reports -2. The event callback
// stays registered as well.
void ModemAtController::process_hangup() {
  ALOGE("%s: %s hung up, closed until the next command\n", "process_hangup", path().c_str());
  close_unreg();
}
