// Where the modem (CP) log and the WCN log go: to the PC through the
// daemon's channels, to storage through the modem log daemon, or nowhere.
// Switched by the PC tool's "AT+XEATCPLOG" and by 3-byte requests of local
// programs on the socket "tolvd_soc.l". The same object runs the thread
// that relays modem resets and the CP time to the PC tool (time_sync.h).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "eng_link/local_socket.h"

class CChnlMgr;
class CModuleMgr;
class CTimeSync;

class CCPCtl {
 public:
  // A connection on "tolvd_soc.l" idle this long is closed.
  static constexpr int kIdleMs = 30000;
  // How long the modem log daemon has to answer one line.
  static constexpr unsigned kDravmodemReplyMs = 3000;

  explicit CCPCtl(int idleMs = kIdleMs);
  ~CCPCtl();
  CCPCtl(const CCPCtl&) = delete;
  CCPCtl& operator=(const CCPCtl&) = delete;

  void attach(CChnlMgr* mgr) { m_lpChnlMgr.store(mgr); }
  // Starts the socket thread and the time-sync thread.
  int run();
  int runSocket();
  int runTimeSync();
  // For tests: ends both threads.
  void stop();

  // Registers "AT+XEATCPLOG" as a built-in AT handler.
  static void regCallBack(CModuleMgr* mgr);
  static int CpCtlHandle(char* cmd, char* rsp);

  // Switches one log ('1' modem, '2' WCN) to a location ('0' none, '1' PC,
  // '2' storage). mode 1 asks for the USB diagnostic function when the log
  // goes to the PC, mode 2 drops it when the log leaves the PC. 0 or -1.
  int logLocation(char type, char location, int mode);
  // One line to the modem log daemon: 0 when it answered "OK\n", else -1.
  static int notice_dravmodem(const char* line);
  // 1 when the reply begins with "OK\n", otherwise 0 or negative.
  static int get_response(int fd, unsigned ms);
  // The local time's offset from UTC in seconds, now or at t.
  static int get_timezone();
  static int get_timezone_at(long t);

  // The object whose switches the AT handler uses.
  static CCPCtl* instance() { return s_instance.load(); }

 private:
  class SocketServer;

  std::atomic<CChnlMgr*> m_lpChnlMgr{nullptr};
  std::mutex m_switchLock;  // one switch at a time
  std::unique_ptr<SocketServer> m_server;
  std::unique_ptr<CTimeSync> m_timeSync;
  static std::atomic<CCPCtl*> s_instance;
};
