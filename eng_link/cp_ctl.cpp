/*
 * Switches where modem logs (type '1') and WCN logs (type '2') go: '0' nowhere, '1' to the PC, '2'
 * to the T card. Requests come as three-byte messages on a local socket or as an AT command, and
 * both end in logLocation. That notifies the dravmodem server, switches the ports of the matching
 * device through the channel manager, stores the new destination and, depending on the mode,
 * changes the USB setup. The same object also starts and stops the time sync.
 */
#include "eng_link/cp_ctl.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <tolvd_adapt.h>
#include <unistd.h>

#include <string>

#include "eng_link/chnl.h"
#include "eng_link/data.h"
#include "eng_link/eng_log.h"
#include "eng_link/module_mgr.h"
#include "eng_link/time_sync.h"
#include "eng_link/usb.h"
#include "platform/clock.h"

// The AT handler is a static function that receives no object, so it reaches the current one
// through this pointer.
std::atomic<CCPCtl*> CCPCtl::s_instance{nullptr};

namespace {

const char kCommand[] = "AT+XEATCPLOG";
// Leaves out the terminator, giving 12, so that the comparison covers just the command and lets
// parameters follow.
constexpr size_t kCommandLen = sizeof(kCommand) - 1;
const char kPrefix[] = "+XEATCPLOG:";

int answer(char* rsp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int answer(char* rsp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Answers are short; the response buffer holds 65,536 bytes.
  int n = vsnprintf(rsp, 256, fmt, ap);
  va_end(ap);
  return n;
}

// The stored destination of a log type; "" when never stored.
char destination(const char* type) {
  // Zero-filled first, so a type with nothing stored yields '\0', which differs from the stored
  // choice '0'.
  char dest[8] = "";
  sys_getlogdest(type, dest, sizeof(dest));
  return dest[0];
}

}  // namespace

// The socket "tolvd_soc.l": 3-byte requests [any, log type, location], each
// answered [request 0, request 1, 0 or 0xFF].
class CCPCtl::SocketServer : public eng_socket::LocalServer {
 public:
  SocketServer(CCPCtl* owner, int idleMs) : LocalServer("tolvd_soc.l", "cplogctl", idleMs), m_owner(owner) {}

 protected:
  // Handles one connection until readRequest returns 0. Request bytes are numbers, while
  // logLocation takes digit characters: {7, 1, 2} becomes type '1', location '2' with mode 1, and
  // is answered {7, 1, 0} on success or {7, 1, 255} on failure. A peer that may not switch logs
  // still gets its answers, each one a failure.
  void serve(int fd, long uid) override {
    const char* who = "eng_socket_rw_thread";
    bool trusted = eng_socket::uid_trusted(uid);
    if (!trusted) EngLog::error("%s: peer uid %ld may not switch logs, every request fails", who, uid);
    EngLog::info("%s soc_fd = %d ", who, fd);
    for (;;) {
      unsigned char req[3] = {0, 0, 0};
      int r = readRequest(fd, reinterpret_cast<char*>(req), 3);
      if (r == 0) break;
      EngLog::info("%s  socket_read_buf = %d %d %d", who, req[0], req[1], req[2]);
      int result = trusted ? m_owner->logLocation(static_cast<char>(req[1] + '0'), static_cast<char>(req[2] + '0'), 1)
                           : -1;
      unsigned char reply[3] = {req[0], req[1], static_cast<unsigned char>(result & 0xFF)};
      EngLog::info("%s  socket_wbuf = %d %d %d", who, reply[0], reply[1], reply[2]);
      // MSG_NOSIGNAL turns a peer that has gone into an error return; a plain send could raise
      // SIGPIPE and end the process.
      if (send(fd, reply, sizeof(reply), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(reply))) {
        EngLog::error("%s write error: %s, break", who, strerror(errno));
        break;
      }
      EngLog::info("%s -2-eng_connect_fd=%d", who, fd);
      EngLog::info("%s -3-eng_connect_fd=%d", who, fd);
    }
    EngLog::info("%s CLOSE_SOCKET", who);
  }

 private:
  CCPCtl* m_owner;
};

CCPCtl::CCPCtl(int idleMs)
    : m_server(std::make_unique<SocketServer>(this, idleMs)), m_timeSync(std::make_unique<CTimeSync>()) {
  s_instance.store(this);
}

CCPCtl::~CCPCtl() {
  // The servers stop first, since the socket server calls logLocation through its pointer to this
  // object.
  stop();
  CCPCtl* self = this;
  // Clears the pointer only if it still refers to this object, so a newer instance stays
  // registered.
  s_instance.compare_exchange_strong(self, nullptr);
}

int CCPCtl::runSocket() {
  if (m_server->start() != 0) {
    EngLog::error("cp log ctrl fail.");
    return -1;
  }
  return 0;
}

int CCPCtl::runTimeSync() {
  if (m_timeSync->start() != 0) {
    EngLog::error("cp time sync fail.");
    return -1;
  }
  return 0;
}

int CCPCtl::run() {
  // Both services are tried even if the first fails; a failure does not stop the one that did
  // start.
  int a = runSocket();
  int b = runTimeSync();
  return (a == 0 && b == 0) ? 0 : -1;
}

void CCPCtl::stop() {
  m_server->stop();
  m_timeSync->stop();
}

void CCPCtl::regCallBack(CModuleMgr* mgr) {
  if (!mgr) return;
  eng_callback reg = CModuleMgr::preset();
  snprintf(reg.at_cmd, sizeof(reg.at_cmd), "%s", kCommand);
  reg.eng_linuxcmd_func = CpCtlHandle;
  mgr->internalRegCallBack(&reg, 1);
}

int CCPCtl::CpCtlHandle(char* cmd, char* rsp) {
  if (!cmd) return rsp ? answer(rsp, "\r\nERROR\r\n") : 0;
  if (!rsp) return 0;
  std::string text = handler_text(cmd);
  if (text.size() < kCommandLen || strncasecmp(text.c_str(), kCommand, kCommandLen)) {
    return answer(rsp, "%s unknown at\r\n", kPrefix);
  }
  char modem = destination("1");
  char wcn = destination("2");
  // Queries are answered from the stored value alone, without contacting dravmodem. With "2"
  // stored for the modem, "=1?" gives MODEMLOG=2; a value never stored reads as 0.
  if (text.find('?') != std::string::npos) {
    if (text.find("=1?") != std::string::npos) return answer(rsp, "%s MODEMLOG=%d\r\n", kPrefix, modem ? modem - '0' : 0);
    if (text.find("=2?") != std::string::npos) return answer(rsp, "%s WCNLOG=%d\r\n", kPrefix, wcn ? wcn - '0' : 0);
    EngLog::error("%s: ERROR: invalid cmmond\n", "CpCtlHandle");
    return answer(rsp, "%s ERROR PARAM\r\n", kPrefix);
  }
  size_t eq = text.find('=');
  // A missing '=' is passed on as a missing comma, so both mistakes reach the same error answer.
  // In "AT+XEATCPLOG=1,2,1" the '=' is at 12 and the commas at 14 and 16, giving type '1',
  // location '2' and mode 1.
  size_t comma = eq == std::string::npos ? eq : text.find(',', eq + 1);
  if (comma == std::string::npos) {
    EngLog::error("%s: ERROR: invalid cmmond\n", "CpCtlHandle");
    return answer(rsp, "%s ERROR PARAM\r\n", kPrefix);
  }
  // The text is a std::string: the character after a closing separator is its zero.
  char type = text.c_str()[eq + 1];
  char location = text.c_str()[comma + 1];
  EngLog::info("%s: %d %d\n", "CpCtlHandle", type, location);
  int mode = 0;
  size_t third = text.find(',', comma + 1);
  if (third != std::string::npos) {
    // Only one digit is read. Without a third parameter mode stays 0, and a trailing comma gives
    // '\0' - '0' = -48; neither matches a USB case in logLocation.
    mode = text.c_str()[third + 1] - '0';
    EngLog::info("%s: iDiagSwitch = %d\n", "CpCtlHandle", mode);
  }
  CCPCtl* self = instance();
  int ret = self ? self->logLocation(type, location, mode) : -1;
  if (ret == 0) return answer(rsp, "OK\r\n");
  EngLog::error("%s: logLocation return %d\n", "CpCtlHandle", ret);
  return answer(rsp, "%s error %d\r\n", kPrefix, ret);
}

// Returns 0 only when a switch was carried out. An unknown type or location, a destination already
// in force and a refused notification all give -1.
int CCPCtl::logLocation(char type, char location, int mode) {
  int ret = -1;
  {
    // Two switches at once would interleave their lines and stored values.
    std::lock_guard<std::mutex> lock(m_switchLock);
    // While no channel manager is set, ports are left as they are, but dravmodem is still notified
    // and the destination stored.
    CChnlMgr* chnls = m_lpChnlMgr.load();
    char cur = destination(type == '1' ? "1" : "2");
    auto device = [&](const char* dev, bool on) {
      if (chnls) chnls->resetWithDevName(dev, on);
    };
    auto second = [](const char* line, const char* failure) {
      if (notice_dravmodem(line) != 0) EngLog::error("%s", failure);
    };
    // The location check also keeps the index i within the three-entry tables below.
    if (type == '1' && (location == '0' || location == '1' || location == '2')) {
      static const char* const kInfo[] = {"%s: no log case\n", "%s: enable cp log\n", "%s: disable cp log\n"};
      static const char* const kAlready[] = {"modem log already to no log!", "modem log already to pc!",
                                             "modem log already to t card!"};
      int i = location - '0';
      EngLog::info(kInfo[i], "logLocation");
      if (cur == location) {
        EngLog::warn("%s", kAlready[i]);
      } else if (notice_dravmodem(location == '2' ? "ENABLE_LOG 5MODE\n" : "DISABLE_LOG 5MODE\n") == 0) {
        if (location != '0') device("cp", location == '1');
        const char stored[2] = {location, '\0'};
        sys_setlogdest("1", stored);
        if (location == '2') {
          // The AG-DSP logs follow the modem's, but a failure here is only logged: the main switch
          // is done and the result stays 0.
          second("ENABLE_LOG AG-DSP\n", "notify dravmodem to enable agdsp log fail!");
        } else {
          second("DISABLE_LOG AG-DSP\n", "notify dravmodem to disable agdsp log fail!");
        }
        ret = 0;
      }
    } else if (type == '2' && (location == '0' || location == '1' || location == '2')) {
      static const char* const kAlready[] = {"wcn log already no log!", "wcn log already to pc!",
                                             "wcn log already to t card!"};
      int i = location - '0';
      if (cur == location) {
        EngLog::warn("%s", kAlready[i]);
      } else if (notice_dravmodem(location == '2' ? "ENABLE_LOG WCN\n" : "DISABLE_LOG WCN\n") == 0) {
        if (location != '0') device("wcn", location == '1');
        if (location == '1') CModuleMgr::bqb_vendor_open();
        const char stored[2] = {location, '\0'};
        sys_setlogdest("2", stored);
        ret = 0;
      }
    }
  }

  // USB follows the destination, also after an "already" warning.
  char conf[128] = "";
  // Mode 1 opens the diag setup for the PC, mode 2 closes it for the other destinations; each acts
  // only if the USB configuration isn't already as wanted. The lengths 11 and 12 count the command
  // without its terminator. This part runs after m_switchLock is released.
  if (location == '1' && mode == 1) {
    eng_usb_config(conf, sizeof(conf));
    if (strcasecmp(conf, ",gser")) {
      char at[] = "AT+DIAGOPEN";
      chnl_send_at_interface(at, 11);
      sys_restart_self();
    }
  } else if (location != '1' && mode == 2) {
    eng_usb_config(conf, sizeof(conf));
    if (!strcasecmp(conf, ",gser")) {
      char at[] = "AT+DIAGCLOSE";
      chnl_send_at_interface(at, 12);
      sys_restart_self();
    }
  }
  EngLog::info("%s ret=%d", "logLocation", ret);
  return ret;
}

// Uses a new connection for each line and returns 0 only when the reply begins with "OK\n". Once
// connected, every way out closes the socket.
int CCPCtl::notice_dravmodem(const char* line) {
  EngLog::info("notice_dravmodem: client connect...");
  std::string why;
  int fd = eng_socket::connect_trusted("dravmodem", &why);
  if (fd < 0) {
    EngLog::error("can't connect to dravmodem server, ERROR:%s\n", why.c_str());
    return -1;
  }
  EngLog::info("notice_dravmodem: client connect succ!! fd = %d", fd);
  int flags = fcntl(fd, F_GETFL);
  // Non-blocking, so a server that doesn't read cannot hang the caller in send(); a line sent only
  // in part counts as a failure.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    EngLog::info("set dravmodem socket to O_NONBLOCK error\n");
    close(fd);
    return -1;
  }
  size_t len = strlen(line);
  ssize_t n = send(fd, line, len, MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(len)) {
    EngLog::info("FLUSH command write error, len=%d, ERROR:%s\n", static_cast<int>(n), strerror(errno));
    close(fd);
    return -1;
  }
  int r = get_response(fd, kDravmodemReplyMs);
  close(fd);
  if (r == 1) return 0;
  EngLog::error("ERROR: get response %d\n", r);
  return -1;
}

// Returns 1 for "OK\n", 0 for another reply or a timeout, and -1 for a poll error or a connection
// that ends before any byte. "O" followed by "K\n" succeeds, while "OK" and then a hang-up gives
// 0.
int CCPCtl::get_response(int fd, unsigned ms) {
  char buf[10];
  size_t got = 0;
  // A fixed deadline on the monotonic clock: signals, partial replies and changes to the wall
  // clock do not lengthen the wait.
  int64_t deadline = platform::monotonic_ms() + ms;
  int waited = 0;
  // The reply may come in pieces: it counts once three bytes are there.
  while (got < 3) {
    int64_t left = deadline - platform::monotonic_ms();
    if (left <= 0) {
      // An earlier poll may have left waited positive; resetting it makes an expired deadline
      // count as a timeout, not a hang-up.
      waited = 0;
      break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    waited = poll(&p, 1, static_cast<int>(left));
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) {
      EngLog::info("poll dravmodem fail\n");
      return -1;
    }
    if (waited == 0) break;
    ssize_t n = read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // hung up
    got += static_cast<size_t>(n);
  }
  if (got >= 3 && !memcmp(buf, "OK\n", 3)) return 1;
  if (got > 0) {
    EngLog::info("err response from dravmodem\n");
    return 0;
  }
  return waited > 0 ? -1 : 0;
}

int CCPCtl::get_timezone_at(long t) {
  // localtime_r is not required to read the time zone setting itself, so tzset() picks up a
  // changed zone first.
  tzset();
  time_t when = static_cast<time_t>(t);
  struct tm local;
  if (!localtime_r(&when, &local)) return 0;
  // tm_gmtoff carries summer time; a breakdown with tm_isdst 0 would not.
  return static_cast<int>(local.tm_gmtoff);
}

// The current offset from UTC in seconds, positive to the east: 7200 for a UTC+1 zone during
// summer time. A clock failure gives 0, which looks the same as UTC.
int CCPCtl::get_timezone() {
  timespec now{};
  if (platform::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return get_timezone_at(static_cast<long>(now.tv_sec));
}
