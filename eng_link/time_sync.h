// Modem resets and the CP time, relayed to the PC tool. The thread follows
// the platform's modem control daemon ("modemd", text events) and its CP
// time source ("cp_time_sync_server", 8-byte records). A modem reset sends
// a CP event frame to the PC and makes the next CP time record go to the PC
// as a time synchronisation frame.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <thread>

// The CP time source's record, little-endian on the wire.
struct time_sync {
  uint32_t sys_cnt;  // the CP's counter in milliseconds
  uint32_t uptime;   // the AP's uptime in seconds when the counter was taken
};

// AP time of day (local time) and the CP counter brought forward to now.
struct modem_timestamp {
  uint32_t tv_sec;
  uint32_t tv_usec;
  uint32_t sys_cnt;
};

// Events of the modem control daemon's texts.
enum CpEvent { CP_ALIVE = 0, CP_ASSERT = 1, CP_RESET = 2, CP_BLOCKED = 3, CP_OTHER = 4 };
CpEvent cp_event_of(const char* text, size_t len);

void current_ap_time_stamp_handle(const time_sync* rec, modem_timestamp* ts);
// The unescaped frames with their flags: 12 and 26 bytes.
constexpr int kCpEventFrameSize = 12;
constexpr int kTimeSyncFrameSize = 26;
int cp_event_frame(char* out);
int time_sync_frame(const modem_timestamp& ts, char* out);
// Send them to the PC's diagnostic port: 0, or -1.
int cp_event_notify_rsp_handle();
int time_sync_rsp_handle(const modem_timestamp& ts);

// One peer of the thread.
struct SocketConnection {
  const char* name;
  int fd = -1;
  int index = -1;   // slot in the poll set
  int max_try = 0;  // 0: no limit
  int try_num = 0;
};

class CTimeSync {
 public:
  CTimeSync();
  ~CTimeSync();
  CTimeSync(const CTimeSync&) = delete;
  CTimeSync& operator=(const CTimeSync&) = delete;

  int start();
  void stop();

 private:
  enum { kModemd = 0, kTimeSource = 1, kPeers = 2 };

  void threadMain();
  int try_connect(SocketConnection* sock);
  void closeConnection(SocketConnection* sock);
  void compact();
  void readModemd();
  void readTimeSource();
  // Sleeps up to ms; false when the thread is to end.
  bool pause(int ms);

  SocketConnection m_conns[kPeers];
  struct pollfd m_poll[kPeers];
  int m_nConn = 0;
  bool m_lost = false;
  bool m_syncDue = false;
  // Bytes of a time record that has not arrived whole yet.
  uint8_t m_partial[sizeof(time_sync)];
  size_t m_nPartial = 0;

  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};
