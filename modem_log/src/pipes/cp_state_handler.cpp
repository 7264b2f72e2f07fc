/*
 * Connects to a daemon's local socket, turns each read into a CP type and event, and passes it to
 * the controller. Bytes arrive through the base class's process(), which calls process_data(), and
 * that asks the subclass's parse_notify() for the meaning. A closed or failed connection goes
 * through reconnect() back to init(), which falls back on a timer while the daemon is absent. In
 * the other direction, the modem pipe's dump callbacks send progress texts over the same socket.
 */
#include "modem_log/src/pipes/cp_state_handler.h"

#include <cutils/sockets.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/pipes/controller_ops.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/runtime/parse_utils.h"

namespace {

// The search is bounded by len because the received bytes have no terminating NUL; strlen() leaves
// the NUL out of the searched text too.
bool contains(const uint8_t* data, size_t len, const char* text) {
  return find_str(data, static_cast<unsigned>(len), reinterpret_cast<const uint8_t*>(text),
                  static_cast<unsigned>(strlen(text))) != nullptr;
}

}  // namespace

CpStateHandler::CpStateHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const char* serv_name)
    : DataProcessHandler(-1, kBufferSize, ctrl, multiplexer), serv_name_(serv_name) {}

CpStateHandler::~CpStateHandler() {
  // A pending timer holds a pointer to this object, so it must not outlive it.
  if (retry_timer_) multiplexer_->timer_mgr().del_timer(retry_timer_);
}

int CpStateHandler::init() {
  int fd = socket_local_client(serv_name_.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (fd < 0) {
    // A refused connection still returns 0, as the timer tries again after 3000 ms. The check
    // keeps at most one retry pending.
    if (!retry_timer_) retry_timer_ = multiplexer_->timer_mgr().create_timer(kRetryDelayMs, connect_server, this);
    return 0;
  }
  fd_ = fd;
  // Bytes left from an earlier connection must not be joined to the first notification of the new
  // one.
  buf_.data_start = 0;
  buf_.data_len = 0;
  multiplexer_->register_fd(this, POLLIN);
  ALOGE("%s: connected to %s\n", "init", serv_name_.c_str());
  return 0;
}

void CpStateHandler::connect_server(void* client) {
  auto* self = static_cast<CpStateHandler*>(client);
  // The timer has fired, so the pointer is cleared first: otherwise a failing init() would see it
  // set and schedule no further attempt, and the destructor would delete a timer that is done.
  self->retry_timer_ = nullptr;
  self->CpStateHandler::init();
}

void CpStateHandler::process_data() {
  const uint8_t* data = buf_.buffer + buf_.data_start;
  const unsigned len = buf_.data_len;
  // The text is not terminated: it is printed with its length.
  ALOGE("%s: %u bytes: %.*s\n", "process_data", len, static_cast<int>(len), reinterpret_cast<const char*>(data));
  CpType type = CT_UNKNOWN;
  CpEvent evt = parse_notify(data, len, type);
  // Each read is one notification.
  buf_.data_start = 0;
  // Emptied before the controller is called, and also what keeps the connection open: process()
  // closes it if the buffer is still full afterwards, which a read of 256 bytes would otherwise
  // cause.
  buf_.data_len = 0;
  if (evt != CE_NONE) controller_->process_cp_evt(type, evt);
}

void CpStateHandler::reconnect() {
  // Unregistering comes before close(), while fd_ still names the registered descriptor. The base
  // init() is called because ModemStateHandler::init() would also register the dump callbacks
  // again.
  multiplexer_->unregister_fd(this);
  close();
  CpStateHandler::init();
}

void CpStateHandler::process_conn_closed() {
  ALOGE("%s: %s closed the connection\n", "process_conn_closed", serv_name_.c_str());
  reconnect();
}

void CpStateHandler::process_conn_error(int err) {
  ALOGE("%s: %s connection error [%d(%s)]\n", "process_conn_error", serv_name_.c_str(), err, strerror(err));
  reconnect();
}

ModemStateHandler::ModemStateHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const char* serv_name,
                                     LogPipeHandler* modem)
    : CpStateHandler(ctrl, multiplexer, serv_name), modem_(modem) {}

ModemStateHandler::~ModemStateHandler() {
  // The pipe's callbacks carry this object as their client, so all three registrations must end
  // with it.
  modem_->unregister_dump_start(this);
  modem_->unregister_dump_ongoing(this);
  modem_->unregister_dump_end(this);
}

int ModemStateHandler::init() {
  // The callbacks are registered even if the connection failed; until a retry succeeds, report()
  // drops their texts.
  CpStateHandler::init();
  modem_->register_dump_start(this, dump_start);
  modem_->register_dump_ongoing(this, dump_ongoing);
  modem_->register_dump_end(this, dump_end);
  return 0;
}

CpStateHandler::CpEvent ModemStateHandler::parse_notify(const uint8_t* data, size_t len, CpType& type) const {
  // First match wins: "P-ARM Modem Assert" is the sensor hub's, although it
  // holds "Modem Assert"; a reset announced with an assert is a reset.
  static const struct {
    const char* text;
    CpType type;
    CpEvent evt;
  } kNotifications[] = {
      {"P-ARM Modem Assert", CT_PM_SH, CE_ASSERT}, {"TD Modem Assert", CT_WANMODEM, CE_ASSERT},
      {"Modem Reset", CT_WANMODEM, CE_RESET},      {"Modem Assert", CT_WANMODEM, CE_ASSERT},
      {"Modem Alive", CT_WANMODEM, CE_ALIVE},      {"Modem Blocked", CT_WANMODEM, CE_BLOCKED},
  };
  for (const auto& n : kNotifications) {
    if (contains(data, len, n.text)) {
      type = n.type;
      return n.evt;
    }
  }
  type = CT_WANMODEM;
  // process_data() ignores the type when the event is CE_NONE, so an unknown text reaches no pipe.
  return CE_NONE;
}

void ModemStateHandler::report(const char* text) {
  if (!connected()) return;
  // The daemon learns what it can; a failed report changes nothing here.
  if (::send(fd_, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    ALOGE("%s: send %s error [%d(%s)]\n", "report", text, errno, strerror(errno));
  }
}

void ModemStateHandler::dump_start(void* client) { static_cast<ModemStateHandler*>(client)->report(kDumpBegin); }

void ModemStateHandler::dump_ongoing(void* client) {
  static_cast<ModemStateHandler*>(client)->report(kDumpOngoing);
}

void ModemStateHandler::dump_end(void* client) { static_cast<ModemStateHandler*>(client)->report(kDumpComplete); }

WcndStateHandler::WcndStateHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const char* serv_name,
                                   const char* assert_text)
    : CpStateHandler(ctrl, multiplexer, serv_name), assert_text_(assert_text ? assert_text : "") {}

CpStateHandler::CpEvent WcndStateHandler::parse_notify(const uint8_t* data, size_t len, CpType& type) const {
  // Alive is tested first, so a notification holding both texts counts as alive.
  if (contains(data, len, "WCN-CP2-ALIVE")) {
    type = CT_WCN;
    return CE_ALIVE;
  }
  if (!assert_text_.empty() && contains(data, len, assert_text_.c_str())) {
    type = CT_WCN;
    return CE_ASSERT;
  }
  return CE_NONE;
}
