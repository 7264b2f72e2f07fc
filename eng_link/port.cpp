/*
 * Moves bytes between a device path and the threads that use it, over one descriptor that its
 * users share and count. What read() receives gathers in the caller's buffer until the attached
 * transfer's frame check accepts it, so a transfer attaches first; attach() also clears an earlier
 * stop. When a system call fails for more than a passing reason, read() and write() go through
 * reopen() and carry on. A reader polls the descriptor and the notice pipe together, which is how
 * stop() and reopen() reach it from other threads. Reading and writing have separate locks, and
 * m_fdLock is not held during a poll or a pause.
 */
#include "eng_link/port.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "eng_link/eng_log.h"
#include "eng_link/trans.h"
#include "platform/device_root.h"

namespace {

const char kMsgExit[] = "MSG_EXIT";
const char kMsgUpdateFd[] = "MSG_UPDATE_FD";
constexpr size_t kNoticeMax = 256;

}  // namespace

int PortSyscalls::open(const char* phone_path, int flags) { return ::open(platform::device_path(phone_path), flags); }
ssize_t PortSyscalls::read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t PortSyscalls::write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int PortSyscalls::poll(struct pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
int PortSyscalls::close(int fd) { return ::close(fd); }
int PortSyscalls::isatty(int fd) { return ::isatty(fd); }
int PortSyscalls::tcgetattr(int fd, struct termios* t) { return ::tcgetattr(fd, t); }
int PortSyscalls::tcsetattr(int fd, int action, const struct termios* t) { return ::tcsetattr(fd, action, t); }
void PortSyscalls::sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

PortSyscalls* PortSyscalls::system() {
  static PortSyscalls real;
  return &real;
}

CPort::CPort(const char* dev, const char* name, const char* portTypeWord, const char* path,
             const char* dataTypeWord, const char* text1, const char* text2, const PortTiming& timing,
             PortSyscalls* sys)
    : m_timing(timing), m_sys(sys ? sys : PortSyscalls::system()) {
  copy_text(m_name, kPortNameMax, name);
  m_portType = str2PortType(portTypeWord);
  copy_text(m_path, kPortPathMax, path);
  m_dataType = str2DataType(dataTypeWord);
  copy_text(m_text1, kFreeTextMax, text1);
  copy_text(m_text2, kFreeTextMax, text2);
  copy_text(m_devName, kDevNameMax, dev);
  snprintf(m_tag, sizeof(m_tag), "[%s: %s]", m_devName, m_name);
  // Both ends non-blocking: a notice never blocks its sender, and the
  // reader takes what is there.
  if (pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    // Without a pipe the port still reads and writes: notify() returns -1 and poll() ignores a
    // negative descriptor. A stop is then seen only when something else ends the reader's wait.
    m_pipe[0] = m_pipe[1] = -1;
    info("create pipe fail");
  }
}

// No lock is taken, so other threads must have left the port before it is destroyed. The pipe
// comes from the real pipe2() and is therefore closed by the real close(), even when m_sys is a
// test's replacement.
CPort::~CPort() {
  if (m_fd >= 0) m_sys->close(m_fd);
  if (m_pipe[0] >= 0) ::close(m_pipe[0]);
  if (m_pipe[1] >= 0) ::close(m_pipe[1]);
}

bool CPort::isSerial() const { return m_portType == PORT_VSER || m_portType == PORT_GSER || m_portType == PORT_COM; }

int CPort::readUnit() const { return m_portType == PORT_CHR ? kChrReadSize : kSerialReadSize; }

// The result is a snapshot: another thread may re-open the port right after. That is why read()
// and write() keep the value they polled and compare it with a fresh one after an error.
int CPort::fd() const {
  std::lock_guard<std::mutex> lock(m_fdLock);
  return m_fd;
}

int CPort::clients() const {
  std::lock_guard<std::mutex> lock(m_fdLock);
  return m_nClient;
}

void CPort::progress(const char* fmt, ...) {
  if (m_dataType == DATA_LOG) return;
  va_list ap;
  va_start(ap, fmt);
  EngLog::vlogTagged(EngLog::kInfo, TAG(), fmt, ap);
  va_end(ap);
}

// stop() sets m_stop under this same mutex, so a stop cannot slip in between the check and the
// sleep. If one is already pending, the wait returns at once.
bool CPort::pauseUnlessStopped(unsigned ms) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  return m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

bool CPort::waited(int ret) {
  if (ret > 0) return true;
  if (ret == 0) {
    error("select time out");
  } else if (errno != EINTR) {
    error("select error");
    // Keeps a lasting poll() error from turning the caller's retry loop into a busy loop.
    m_sys->sleep_ms(m_timing.select_error_pause_ms);
  }
  return false;
}

// Interface and loop ports succeed without a descriptor and are not counted. An already open port
// only gains a user; otherwise the path is tried repeatedly, and the lock is taken again to
// publish the new descriptor.
int CPort::open() {
  if (!m_rdEnable.load()) {
    error("enable is false.");
    return -1;
  }
  if (m_portType == PORT_INTERFACE) {
    info(" portType is PORT_INTERFACE");
    return 0;
  }
  if (m_portType == PORT_LOOP) {
    info(" portType is PORT_LOOP");
    return 0;
  }
  if (m_portType > PORT_LOOP || m_portType < 0) {
    error(" portType is PORT_UNKNOWN");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(m_fdLock);
    if (m_fd >= 0) {
      progress("%s alread opened, return m_fd = %d, m_nClient = %d", m_path, m_fd, m_nClient);
      ++m_nClient;
      return 0;
    }
    if (m_portType == PORT_SOCK) return 0;
  }

  // The attempts run without the descriptor lock, so that a sleeping opener
  // holds up no other user of the port.
  progress("open: %s", m_path);
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < m_timing.open_attempts; ++attempt) {
    fd = m_sys->open(m_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) break;
    err = errno;
    error("open fail! error = %s, sleep 1s, then retry!", strerror(err));
    // No pause follows the last attempt: the default 301 attempts make 300 pauses of 1 s, about
    // five minutes. A pending stop ends the loop after one failed attempt.
    if (attempt + 1 < m_timing.open_attempts && pauseUnlessStopped(m_timing.open_pause_ms)) break;
  }
  if (fd < 0) {
    error("open %s fail,  error = %s", m_path, strerror(err));
    // Logging and closing may have changed errno, so the caller gets the one from the last failed
    // attempt.
    errno = err;
    return -1;
  }

  std::lock_guard<std::mutex> lock(m_fdLock);
  if (m_fd >= 0) {
    // Another user opened the port meanwhile: share its descriptor.
    m_sys->close(fd);
    ++m_nClient;
    return 0;
  }
  m_fd = fd;
  progress("open succ: m_fd = %d, portType = %s", m_fd, PortType2str(m_portType));
  // Raw mode lets binary frames pass without echo, line buffering or CR/LF translation. If the
  // settings cannot be read, the open still counts as successful.
  if (isSerial() && m_sys->isatty(fd)) {
    struct termios t;
    if (m_sys->tcgetattr(fd, &t) == 0) {
      cfmakeraw(&t);
      m_sys->tcsetattr(fd, TCSANOW, &t);
    }
  }
  m_nClient = 1;
  return 0;
}

int CPort::close() {
  std::lock_guard<std::mutex> lock(m_fdLock);
  progress("%s: m_nClient = %d, m_fd = %d", "close", m_nClient, m_fd);
  if (m_fd >= 0) {
    // Only the last user closes the descriptor: after two open() calls the first close() lowers
    // the count from 2 to 1 and the port stays usable.
    if (--m_nClient <= 0) {
      m_sys->close(m_fd);
      m_nClient = 0;
      m_fd = -1;
    }
  }
  return 0;
}

int CPort::reopen(int tries) {
  int saved;
  {
    std::lock_guard<std::mutex> lock(m_fdLock);
    progress("%s: m_nClient = %d", "reopen", m_nClient);
    saved = m_nClient;
    // With a count of 1 the close() below really closes, however many users there are. The saved
    // count is put back on success and on failure: with 3 users, open() sets 1 and the end
    // restores 3.
    m_nClient = 1;
  }
  // Must run outside the block above, because close() and open() take m_fdLock themselves and the
  // mutex is not recursive.
  close();
  for (int i = 0; i < tries && !m_stop.load(); ++i) {
    if (open() == 0) {
      // A reader waiting on the old descriptor goes on with the new one.
      notify(kMsgUpdateFd, static_cast<int>(strlen(kMsgUpdateFd)));
      std::lock_guard<std::mutex> lock(m_fdLock);
      m_nClient = saved;
      return 0;
    }
    if (pauseUnlessStopped(m_timing.reopen_pause_ms)) break;
  }
  std::lock_guard<std::mutex> lock(m_fdLock);
  m_nClient = saved;
  return -1;
}

int CPort::stop() {
  {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stop.store(true);
  }
  m_stopCv.notify_all();
  // The condition variable wakes only threads pausing between retries; a reader inside poll()
  // needs the pipe.
  notify(kMsgExit, static_cast<int>(strlen(kMsgExit)));
  return 0;
}

int CPort::notify(const char* msg, int len) {
  if (!msg || len <= 0) return -1;
  // Leaves room for the zero byte: a notice is at most 255 characters, 256 bytes in the pipe, and
  // longer text is cut.
  size_t n = std::min(static_cast<size_t>(len), kNoticeMax - 1);
  char note[kNoticeMax];
  memcpy(note, msg, n);
  note[n] = '\0';
  progress("%s: msg = %s", "notify", note);
  if (m_pipe[1] < 0) return -1;
  // Notices travel with their zero byte, so the reader takes them one at a time.
  ssize_t ret = ::write(m_pipe[1], note, n + 1);
  if (ret != static_cast<ssize_t>(n + 1)) {
    info("notify fail: ret = %d", static_cast<int>(ret));
    return -1;
  }
  return 0;
}

// One read can end inside a notice, so the rest is kept for the next call. MSG_EXIT takes 9 bytes:
// a 256-byte read holds 28 of them and 4 bytes of the next.
void CPort::takeNotices() {
  std::lock_guard<std::mutex> lock(m_noteLock);
  char buf[kNoticeMax];
  progress("read notify...");
  ssize_t n = ::read(m_pipe[0], buf, sizeof(buf));
  if (n <= 0) return;
  m_notePartial.append(buf, static_cast<size_t>(n));
  size_t end;
  while ((end = m_notePartial.find('\0')) != std::string::npos) {
    std::string msg = m_notePartial.substr(0, end);
    m_notePartial.erase(0, end + 1);
    progress("msg = %s", msg.c_str());
    // Other notices need no action here. Waking poll() was their purpose, since the reader then
    // fetches the descriptor anew.
    if (!strcasecmp(msg.c_str(), kMsgExit)) m_stop.store(true);
  }
  // A single notice never exceeds 256 bytes, so a longer remainder without a zero byte cannot be
  // the start of one.
  if (m_notePartial.size() > kNoticeMax) m_notePartial.clear();
}

void CPort::drainNotices() {
  std::lock_guard<std::mutex> lock(m_noteLock);
  char buf[kNoticeMax];
  while (m_pipe[0] >= 0 && ::read(m_pipe[0], buf, sizeof(buf)) > 0) {
  }
  m_notePartial.clear();
}

CTrans* CPort::attach(CTrans* trans) {
  // Notices left from an earlier reader must not stop the new one.
  drainNotices();
  {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stop.store(false);
  }
  return m_trans.exchange(trans);
}

void CPort::detach(CTrans* trans) {
  CTrans* expected = trans;
  // A transfer that detaches late must not remove the one that has attached since.
  m_trans.compare_exchange_strong(expected, nullptr);
}

// Results 0 and 2 end the read; 1 and unknown values ask for more. Without an attached transfer
// whatever arrived is complete. The check may change *offset, which is why it is compared with
// before.
bool CPort::frameDone(char* buf, int len, int before, int* offset, int* size) {
  CTrans* trans = m_trans.load();
  int ret = trans ? trans->checkframe(buf, *offset) : 0;
  if (*offset != before) {
    progress("check frame: offset = %d", *offset);
    printData(buf, *offset, 20, true);
  }
  if (ret == 0 || ret == 2) return true;
  if (ret == 1) {
    warn("this frame is half, continue read ...");
  } else {
    warn("this frame type is unknown");
  }
  // A full buffer is handed over even with an incomplete frame, as the next read would have size
  // 0.
  if (*offset >= len) {
    warn("buff is full");
    return true;
  }
  *size = std::min(readUnit(), len - *offset);
  return false;
}

int CPort::read(char* buf, int len) { return read(buf, len, 0); }

int CPort::read(char* buf, int len, int kept, bool zeroed) {
  if (!m_rdEnable.load()) {
    progress("enable is false");
    return 0;
  }
  std::lock_guard<std::mutex> readLock(m_readLock);
  if (fd() < 0) {
    error("invalid  fd! please open first.");
    return -1;
  }
  if (!buf || len <= 0) return 0;
  kept = std::max(0, std::min(kept, len));
  if (!zeroed) memset(buf + kept, 0, static_cast<size_t>(len - kept));
  int offset = kept;
  int size = std::min(readUnit(), len - offset);
  // The kept bytes may already hold a whole frame; polling first could then wait for data that
  // never comes.
  if (offset > 0 && frameDone(buf, len, offset, &offset, &size)) return offset;

  for (;;) {
    // A stop is looked at before every wait, so none is lost between waits.
    if (m_stop.load()) {
      m_reading.store(false);
      return 0;
    }
    m_reading.store(true);
    // Fetched anew on each round. While another thread re-opens the port this can be -1, which
    // poll() skips, so the reader waits on the pipe until the update notice arrives.
    int cur = fd();
    progress("read select...m_fd = %d, m_pipeMonitor = %d", cur, m_pipe[0]);
    struct pollfd fds[2] = {{cur, POLLIN, 0}, {m_pipe[0], POLLIN, 0}};
    if (!waited(m_sys->poll(fds, 2, -1))) continue;
    // Notices go before data, so a stop takes effect even while the device keeps sending.
    if (fds[1].revents) {
      takeNotices();
      continue;
    }
    if (!fds[0].revents) continue;
    if ((fds[0].revents & POLLNVAL) && fd() != cur) continue;  // re-opened meanwhile

    progress("read...");
    ssize_t n = m_sys->read(cur, buf + offset, static_cast<size_t>(size));
    if (n > 0) {
      progress("===> recv size = %d", static_cast<int>(n));
      printData(buf + offset, static_cast<int>(n), 20, true);
      int before = offset + static_cast<int>(n);
      offset = before;
      if (frameDone(buf, len, before, &offset, &size)) {
        m_reading.store(false);
        return offset;
      }
      continue;
    }
    // End of file counts as an I/O error and leads to a re-open, whereas write() treats a count of
    // 0 as busy and tries again.
    int err = n < 0 ? errno : EIO;
    error("read fail: %s", strerror(err));
    if (err == EINTR) continue;
    if (err == EBUSY) {
      m_sys->sleep_ms(m_timing.busy_pause_ms);
      continue;
    }
    if (fd() != cur) continue;  // another user already re-opened the port
    if (reopen(m_timing.reopen_tries) != 0) {
      error("reopen %s fail: %s", m_name, strerror(err));
      m_reading.store(false);
      // Returns what was gathered so far, which is 0 if nothing had arrived.
      return offset;
    }
    progress("reopen succ");
  }
}

int CPort::write(const char* buf, int len) {
  if (!m_wrEnable.load()) {
    progress("enable is false");
    return 0;
  }
  // Held for the whole message, including retries and re-opens, so the parts of two writers'
  // messages do not mix.
  std::lock_guard<std::mutex> writeLock(m_writeLock);
  if (fd() < 0) {
    error("invalid  fd! please open first.");
    return -1;
  }
  if (!buf || len <= 0) return 0;
  // A USB serial write never ends on a 64-byte boundary.
  int first = (isSerial() && len % 64 == 0) ? len - 32 : len;
  int done = 0;
  while (done < len) {
    // A serial message of 128 bytes has first = 96 and goes out as 96 and 32 bytes; one of 100
    // goes out whole. After a short write of 50 of the 96, the next round sends from 50 up to 96.
    int end = done < first ? first : len;
    int cur = fd();
    // Unlike the reader, a writer does not wait for another thread's re-open but reports the bytes
    // sent so far.
    if (cur < 0) {
      error("invalid  fd! please open first.");
      return done;
    }
    progress("write select...m_fd = %d", cur);
    struct pollfd pfd = {cur, POLLOUT, 0};
    int ret = m_sys->poll(&pfd, 1, -1);
    progress("select return = %d", ret);
    if (!waited(ret)) continue;
    progress("<=== send size = %d", end - done);
    printData(buf + done, end - done, 20, true);
    ssize_t n = m_sys->write(cur, buf + done, static_cast<size_t>(end - done));
    if (n > 0) {
      done += static_cast<int>(n);
      progress("write w_cnt = %d", static_cast<int>(n));
      continue;
    }
    int err = n < 0 ? errno : EBUSY;
    error("write fail: %s", strerror(err));
    if (err == EINTR) continue;
    if (err == EBUSY || err == EAGAIN) {
      m_sys->sleep_ms(m_timing.busy_pause_ms);
      continue;
    }
    if (fd() != cur) continue;  // another user already re-opened the port
    if (reopen(m_timing.reopen_tries) != 0) {
      error("reopen %s fail: %s", m_name, strerror(err));
      return done;
    }
    warn("reopen succ");
  }
  return done;
}

// The switches are looked at when a call begins, so a read() or write() already under way goes on.
int CPort::enable(bool rd, bool wr) {
  info("enable: RD = %d, WR = %d", rd, wr);
  m_rdEnable.store(rd);
  m_wrEnable.store(wr);
  return 1;
}

int CPort::getEnable(bool* rd, bool* wr) {
  bool r = m_rdEnable.load();
  bool w = m_wrEnable.load();
  info("getEnable: RD = %d, WR = %d", r, w);
  if (rd) *rd = r;
  if (wr) *wr = w;
  return 1;
}

CPort* CPort::find(const char* name) {
  if (!name) return nullptr;
  // Compares only as many characters as the port's own name has, ignoring case: a port named "abc"
  // is also found by "ABCdef".
  return strncasecmp(m_name, name, strlen(m_name)) == 0 ? this : nullptr;
}

void CPort::print() {
  info("%s, %s, %s, %s, %s, %s", m_name, PortType2str(m_portType), m_path, DataType2str(m_dataType), m_text1,
       m_text2);
}

void CPort::printData(const char* data, int len, int perLine, bool firstOnly) {
  if (m_dataType == DATA_LOG || !data || len <= 0 || !EngLog::enabled(EngLog::kInfo)) return;
  if (m_dataType == DATA_AT || m_dataType == DATA_WCN_AT) {
    char text[EngLog::kMaxMessage + 1];
    size_t n = std::min(static_cast<size_t>(len), sizeof(text) - 1);
    memcpy(text, data, n);
    text[n] = '\0';
    info("print data: %s\n", text);
    return;
  }
  if (perLine <= 0) perLine = 20;
  int n = std::min(len, 127);
  // Three characters per byte: the 127 bytes allowed above need 381 and a zero byte, which fits in
  // 385.
  char line[128 * 3 + 1];
  size_t used = 0;
  for (int i = 0; i < n; ++i) {
    used += static_cast<size_t>(snprintf(line + used, sizeof(line) - used, "%02X ",
                                         static_cast<unsigned char>(data[i])));
    // The last byte also ends a line: 45 bytes at 20 per line print as 20, 20 and 5, or just the
    // first 20 with firstOnly.
    if ((i + 1) % perLine == 0 || i == n - 1) {
      info("print data: %s\n", line);
      used = 0;
      line[0] = '\0';
      if (firstOnly) break;
    }
  }
}
