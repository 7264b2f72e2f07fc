/*
 * Polls two local sockets and a wake pipe on a single thread and pushes frames to the PC when the
 * modem restarts. A reset text sends the event frame at once and sets m_syncDue; the next complete
 * record from the time source is then paired with the AP clock, sent, and the mark cleared.
 * Records that come with no reset pending are only logged. The connection table, the poll set and
 * the partial record are touched by that thread alone while it runs, and stop() reaches it through
 * an atomic flag and the pipe.
 */
#include "eng_link/time_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "eng_link/cp_ctl.h"
#include "eng_link/data.h"
#include "eng_link/eng_log.h"
#include "eng_link/local_socket.h"
#include "platform/clock.h"

namespace {

// Shifting instead of copying memory gives the low byte first on any host: 0x01020304 is stored as
// 04 03 02 01.
void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Works by length, not by terminator, so zero bytes inside the text do not end the search. A word
// longer than the text never enters the loop: for n = 11 and len = 5, 0 + 11 <= 5 is false.
bool contains(const char* text, size_t len, const char* word) {
  size_t n = strlen(word);
  for (size_t i = 0; i + n <= len; ++i) {
    if (!memcmp(text + i, word, n)) return true;
  }
  return false;
}

// Any positive result counts as success; 0 and negative results both become -1, which the readers
// below log.
int send_frame(char* frame, int len, const char* who) {
  int n = write_to_host_diag(frame, len);
  if (n <= 0) {
    EngLog::error("%s: eng_diag_write2pc ret=%d !\n", who, n);
    return -1;
  }
  return 0;
}

}  // namespace

// The order of the tests decides when one text holds several phrases: with both "Modem Assert" and
// "Modem Reset" in it the result is CP_ASSERT, on which readModemd does not act.
CpEvent cp_event_of(const char* text, size_t len) {
  if (contains(text, len, "Modem Assert")) return CP_ASSERT;
  if (contains(text, len, "Modem Reset")) return CP_RESET;
  if (contains(text, len, "Modem Alive")) return CP_ALIVE;
  if (contains(text, len, "Modem Blocked")) return CP_BLOCKED;
  return CP_OTHER;
}

void current_ap_time_stamp_handle(const time_sync* rec, modem_timestamp* ts) {
  timespec now{};
  platform::clock_gettime(CLOCK_REALTIME, &now);
  long uptime = platform::uptime_seconds();
  // Adds the whole seconds since the record was taken. A record with uptime 100 and sys_cnt 5000,
  // handled at uptime 103, gives 3 * 1000 + 5000 = 8000. The sum is unsigned and wraps at 32 bits.
  ts->sys_cnt = static_cast<uint32_t>(uptime - static_cast<long>(rec->uptime)) * 1000u + rec->sys_cnt;
  // The zone offset is already added here, so the text below is made with gmtime_r; localtime_r
  // would apply the zone twice.
  ts->tv_sec = static_cast<uint32_t>(now.tv_sec + CCPCtl::get_timezone());
  ts->tv_usec = static_cast<uint32_t>(now.tv_nsec / 1000);
  EngLog::info("%s: [time_sync]:sys_cnt=%d, uptime=%d; [time_stamp]:tv_sec=%d, tv_usec=%d, sys_cnt=%d\n",
               "current_ap_time_stamp_handle", static_cast<int>(rec->sys_cnt), static_cast<int>(rec->uptime),
               static_cast<int>(ts->tv_sec), static_cast<int>(ts->tv_usec), static_cast<int>(ts->sys_cnt));
  time_t sec = static_cast<time_t>(ts->tv_sec);
  struct tm tm;
  char text[64] = "";
  if (gmtime_r(&sec, &tm)) strftime(text, sizeof(text), "%F %T", &tm);
  EngLog::info("%s: AP Time %s %d Micorseconds\n", "current_ap_time_stamp_handle", text,
               static_cast<int>(ts->tv_usec));
}

// The caller provides kCpEventFrameSize bytes; the result is binary data without a terminator.
int cp_event_frame(char* out) {
  const char frame[kCpEventFrameSize] = {0x7E, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x33, static_cast<char>(0xFF),
                                         0x01, 0x02, 0x7E};
  memcpy(out, frame, sizeof(frame));
  return kCpEventFrameSize;
}

// The layout is fixed: 13 head bytes, three 4-byte values at 13, 17 and 21, and the end flag at
// 25, which makes the 26 bytes of kTimeSyncFrameSize.
int time_sync_frame(const modem_timestamp& ts, char* out) {
  const char head[] = {0x7E, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x05, 0x11, 0x00, 0x00, 0x0C, 0x00};
  memcpy(out, head, sizeof(head));
  put32(out + 13, ts.tv_sec);
  put32(out + 17, ts.tv_usec);
  put32(out + 21, ts.sys_cnt);
  out[25] = 0x7E;
  return kTimeSyncFrameSize;
}

int cp_event_notify_rsp_handle() {
  char frame[kCpEventFrameSize];
  // The array is passed as a pointer and filled while the arguments are evaluated, so it is
  // complete before send_frame starts, whatever the order of evaluation.
  return send_frame(frame, cp_event_frame(frame), "cp_event_notify_rsp_handle");
}

int time_sync_rsp_handle(const modem_timestamp& ts) {
  char frame[kTimeSyncFrameSize];
  return send_frame(frame, time_sync_frame(ts, frame), "time_sync_rsp_handle");
}

CTimeSync::CTimeSync() {
  m_conns[kModemd].name = "modemd";
  m_conns[kTimeSource].name = "cp_time_sync_server";
  // A negative descriptor marks a free slot, which try_connect searches for.
  for (auto& p : m_poll) p = {-1, 0, 0};
  // If the pipe cannot be made, both ends stay -1: poll ignores negative descriptors, and stop()
  // and the destructor test for them.
  if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
}

CTimeSync::~CTimeSync() {
  // The thread has to be joined first, as it still polls and reads the descriptors closed below.
  stop();
  for (auto& c : m_conns) {
    if (c.fd >= 0) close(c.fd);
  }
  if (m_wake[0] >= 0) close(m_wake[0]);
  if (m_wake[1] >= 0) close(m_wake[1]);
}

int CTimeSync::start() {
  if (m_thread.joinable()) return 0;
  try {
    m_thread = std::thread(&CTimeSync::threadMain, this);
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

void CTimeSync::stop() {
  if (!m_thread.joinable()) return;
  // The flag is set before the byte is written, so the woken thread finds it set. The byte is
  // never read back, so the pipe stays readable and a poll entered later returns at once too.
  m_stopping.store(true);
  char c = 1;
  if (m_wake[1] >= 0 && write(m_wake[1], &c, 1) < 0) {
  }
  m_thread.join();
}

// The result of poll does not matter: a timeout, a signal and a wake-up all end the sleep, and
// only the flag decides what is returned.
bool CTimeSync::pause(int ms) {
  struct pollfd p = {m_wake[0], POLLIN, 0};
  poll(&p, 1, ms);
  return !m_stopping.load();
}

int CTimeSync::try_connect(SocketConnection* sock) {
  // Both peers keep max_try at 0, so they are retried without end.
  if (sock->max_try != 0 && sock->try_num > sock->max_try) return -1;
  std::string why;
  int fd = eng_socket::connect_trusted(sock->name, &why);
  int slot = -1;
  for (int i = 0; fd >= 0 && i < kPeers; ++i) {
    if (m_poll[i].fd < 0) {
      slot = i;
      break;
    }
  }
  // A failed connect and a full poll set share this path; in the second case the new descriptor is
  // closed here, as no one else holds it.
  if (fd < 0 || slot < 0) {
    if (fd >= 0) {
      close(fd);
      why = "no free slot";
    }
    sock->index = -1;
    ++sock->try_num;
    EngLog::error("%s: connect %s socket error(%s), try_num=%d\n", "try_connect", sock->name, why.c_str(),
                  sock->try_num);
    return -1;
  }
  sock->fd = fd;
  sock->index = slot;
  m_poll[slot] = {fd, POLLIN, 0};
  ++m_nConn;
  EngLog::info("%s: connect %s socket poll_num=%d, sock->fd=%d, sock->index=%d\n", "try_connect", sock->name,
               m_nConn, fd, slot);
  sock->try_num = 0;
  EngLog::info("%s: connect %s socket success, try_num=%d\n", "try_connect", sock->name, sock->try_num);
  return slot;
}

// The early return keeps m_nConn from being counted down twice for one connection. The freed slot
// may leave a gap, so m_lost asks the loop to compact before its next poll.
void CTimeSync::closeConnection(SocketConnection* sock) {
  if (sock->fd < 0) return;
  close(sock->fd);
  if (sock->index >= 0) m_poll[sock->index] = {-1, 0, 0};
  sock->fd = -1;
  sock->index = -1;
  --m_nConn;
  m_lost = true;
}

void CTimeSync::compact() {
  // Open descriptors move to the front of the poll set, in their order.
  struct pollfd next[kPeers];
  for (auto& p : next) p = {-1, 0, 0};
  int n = 0;
  // If modemd in slot 0 is lost while the time source sits in slot 1, the time source moves to
  // slot 0 and its index becomes 0. The loop polls just the first m_nConn entries, so without the
  // move it would watch the empty slot.
  for (int i = 0; i < kPeers; ++i) {
    if (m_poll[i].fd < 0) continue;
    for (auto& c : m_conns) {
      if (c.fd == m_poll[i].fd) c.index = n;
    }
    next[n++] = {m_poll[i].fd, POLLIN, 0};
  }
  memcpy(m_poll, next, sizeof(next));
  m_lost = false;
}

void CTimeSync::readModemd() {
  SocketConnection& c = m_conns[kModemd];
  char buf[256];
  ssize_t n = read(c.fd, buf, sizeof(buf) - 1);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    EngLog::error("%s: read error[%s], can't read time info\n", "timesync", strerror(errno));
    closeConnection(&c);
    return;
  }
  if (n == 0) {
    closeConnection(&c);
    EngLog::error("%s: modemd socket disconnect\n", "timesync");
    return;
  }
  buf[n] = '\0';
  EngLog::info("%s: notify_buf=%.*s\n", "timesync", static_cast<int>(n), buf);
  if (cp_event_of(buf, static_cast<size_t>(n)) != CP_RESET) return;
  if (cp_event_notify_rsp_handle() == 0) {
    EngLog::info("%s: Modem Reset, notice pc tool success\n", "timesync");
  } else {
    EngLog::error("%s: Modem Reset, notice pc tool Error[%s]\n", "timesync", strerror(errno));
  }
  // Set even when the event frame could not be sent: the time frame does not depend on it.
  m_syncDue = true;
}

void CTimeSync::readTimeSource() {
  SocketConnection& c = m_conns[kTimeSource];
  // Asks only for the missing bytes, so a read never runs into the next record: with 3 bytes held,
  // at most 5 more are taken.
  ssize_t n = read(c.fd, m_partial + m_nPartial, sizeof(m_partial) - m_nPartial);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    EngLog::error("%s: read error[%s], can't read time info\n", "timesync", strerror(errno));
    closeConnection(&c);
    // Old bytes must not be joined with the first record of a new connection.
    m_nPartial = 0;
    return;
  }
  if (n == 0) {
    EngLog::warn("%s: refnotify socket disconnect\n", "timesync");
    closeConnection(&c);
    m_nPartial = 0;
    return;
  }
  m_nPartial += static_cast<size_t>(n);
  if (m_nPartial < sizeof(m_partial)) {
    EngLog::info("%s: read %d bytes, waiting for the rest of the time info\n", "timesync",
                 static_cast<int>(m_nPartial));
    return;
  }
  m_nPartial = 0;
  EngLog::info("%s: receive time sync data from refnotify\n", "timesync");
  time_sync rec;
  // Each byte is widened to uint32_t before the shift, since it would otherwise be promoted to a
  // signed int. The bytes 10 27 00 00 (hex) give 10000.
  rec.sys_cnt = static_cast<uint32_t>(m_partial[0]) | (static_cast<uint32_t>(m_partial[1]) << 8) |
                (static_cast<uint32_t>(m_partial[2]) << 16) | (static_cast<uint32_t>(m_partial[3]) << 24);
  rec.uptime = static_cast<uint32_t>(m_partial[4]) | (static_cast<uint32_t>(m_partial[5]) << 8) |
               (static_cast<uint32_t>(m_partial[6]) << 16) | (static_cast<uint32_t>(m_partial[7]) << 24);
  modem_timestamp ts;
  current_ap_time_stamp_handle(&rec, &ts);
  if (!m_syncDue) return;
  if (time_sync_rsp_handle(ts) == 0) {
    EngLog::info("%s: Time sync, notice pc tool success\n", "timesync");
  } else {
    EngLog::error("%s: Time sync, notice pc tool Error[%s]\n", "timesync", strerror(errno));
  }
  // Cleared after a failed send as well, so each pending mark leads to one attempt.
  m_syncDue = false;
}

void CTimeSync::threadMain() {
  EngLog::info("eng_timesync thread start\n");
  while (!m_stopping.load()) {
    if (m_lost) compact();
    for (auto& c : m_conns) {
      if (c.fd < 0) try_connect(&c);
    }
    EngLog::info("%s: total_conn=%d\n", "timesync", m_nConn);
    const int n = std::min(m_nConn, static_cast<int>(kPeers));
    if (n <= 0) {
      if (!pause(1000)) break;
      continue;
    }
    // While a peer is missing the wait is short, so that it is tried again.
    struct pollfd fds[kPeers + 1];
    // The handlers may close a connection and change m_poll, so the loop walks a copy. A peer
    // closed meanwhile has fd -1 and matches no entry.
    for (int i = 0; i < n; ++i) fds[i] = m_poll[i];
    fds[n] = {m_wake[0], POLLIN, 0};
    int ret = poll(fds, static_cast<nfds_t>(n + 1), n < kPeers ? 1000 : -1);
    if (ret <= 0) continue;
    if (fds[n].revents) break;
    for (int i = 0; i < n; ++i) {
      // Hang-ups and errors go to the readers too; their read then reports the end or the error
      // and closes the connection.
      if (!fds[i].revents) continue;
      if (m_conns[kModemd].fd == fds[i].fd) {
        readModemd();
      } else if (m_conns[kTimeSource].fd == fds[i].fd) {
        readTimeSource();
      }
    }
  }
}
