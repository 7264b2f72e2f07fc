/*
 * Stands pseudo-terminals in for device files below a root folder and lets a client steer them
 * with text commands over a local socket. Simulator owns the ports, the command table and the
 * Loop; handlers and timed calls run one after another on that loop, so one that blocks holds up
 * the rest. Bytes read from a pty master go to a record file and then to the port's receive hook,
 * while bytes to send wait in the port's queue until the pty takes them. A command line passes
 * through on_conn() and execute() to its Command, whose Done may come later and sends the reply.
 * Call hold_root() before run(), since run() replaces the links and the socket it finds.
 */
#include "platform/sim/phone_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "platform/command_line.h"

namespace phone_sim {

namespace {

// Monotonic, so setting the wall clock neither delays nor hastens a deferred call or the deadline
// in ctl().
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Binds or connects a local socket at a path that may be longer than a
// socket address holds: the call is made from the socket's folder.
int at_path(int fd, const std::string& path, bool bind_it) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last path component must still fit with its terminating NUL; only the folder part may be
  // of any length.
  if (base.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, base.c_str(), base.size() + 1);
  // The working folder belongs to the whole process, so a descriptor on the old one is taken first
  // to find the way back. Another thread using relative paths meanwhile would look in the wrong
  // folder.
  int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cwd < 0) return -1;
  int ret = -1;
  if (chdir(dir.c_str()) == 0) {
    ret = bind_it ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))
                  : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Going back may overwrite errno, and ctl() decides by the errno of the connect whether to try
    // again.
    int e = errno;
    if (fchdir(cwd) != 0) ret = -1;
    errno = e;
  }
  ::close(cwd);
  return ret;
}

}  // namespace

// ---- Loop ----

void Loop::watch(int fd, short events, Handler handler) {
  // Watching a descriptor again replaces both its events and its handler. The loop does not own
  // descriptors: whoever closes one unwatches it first, or poll would keep reporting a dead
  // number.
  watches_[fd] = Watch{events, std::make_shared<Handler>(std::move(handler))};
}

// Counts from the next poll on; a descriptor that is not watched is ignored. With events 0, poll
// still reports errors and hang-ups.
void Loop::set_events(int fd, short events) {
  auto it = watches_.find(fd);
  if (it != watches_.end()) it->second.events = events;
}

void Loop::unwatch(int fd) { watches_.erase(fd); }

void Loop::after(unsigned ms, std::function<void()> fn) { deferred_.push_back({now_ms() + ms, std::move(fn)}); }

int Loop::run() {
  running_ = true;
  while (running_) {
    std::vector<pollfd> fds;
    for (const auto& w : watches_) fds.push_back({w.first, w.second.events, 0});
    // Without deferred calls poll waits for a descriptor alone. Otherwise it waits for the
    // earliest due time: with calls due at 1000 and 1250 and the clock at 1100, the difference of
    // -100 is raised to 0, as a negative timeout would mean waiting forever.
    int timeout = -1;
    if (!deferred_.empty()) {
      int64_t first = deferred_.front().due_ms;
      for (const auto& d : deferred_) first = std::min(first, d.due_ms);
      timeout = static_cast<int>(std::max<int64_t>(0, first - now_ms()));
    }
    int n = poll(fds.data(), fds.size(), timeout);
    // An interrupted poll is no failure: the calls that are due still run, then the loop polls
    // again.
    if (n < 0 && errno != EINTR) return -1;
    // Due calls first, each once; they may defer more.
    int64_t now = now_ms();
    // Due calls are moved out before the first one runs, because a call may use after(), which
    // grows deferred_ and would invalidate the iterator. A call deferred by 0 ms thus waits for
    // the next round, and descriptors get their turn in between.
    std::vector<std::function<void()>> due;
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      if (it->due_ms <= now) {
        due.push_back(std::move(it->fn));
        it = deferred_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& fn : due) fn();
    if (n <= 0) continue;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      auto it = watches_.find(p.fd);
      // A handler may have dropped this descriptor meanwhile.
      if (it == watches_.end()) continue;
      // This copy keeps the handler alive while it runs. A handler may unwatch its own descriptor,
      // which erases the entry and would otherwise destroy the closure and its captures in the
      // middle of the call.
      std::shared_ptr<Handler> h = it->second.handler;
      (*h)(p.revents);
      if (!running_) break;
    }
  }
  return 0;
}

// ---- PtyPort ----

PtyPort::PtyPort(Simulator& sim, const std::string& name, const std::string& phone_path)
    : sim_(sim), name_(name), phone_path_(phone_path) {}

PtyPort::~PtyPort() {
  if (master_ >= 0) {
    sim_.loop().unwatch(master_);
    ::close(master_);
  }
  if (slave_ >= 0) ::close(slave_);
}

// Makes the new pty completely before storing it in the members, so after a failure open() is
// false and the port holds no descriptors. A port already linked is hung up first, which refuses
// its waiting sends.
bool PtyPort::link() {
  if (master_ >= 0) hangup();
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    error_ = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    sim_.log("pty %s: %s", name_.c_str(), error_.c_str());
    if (m >= 0) ::close(m);
    return false;
  }
  char slave_name[128];
  if (ptsname_r(m, slave_name, sizeof slave_name) != 0) {
    error_ = std::string("cannot name the pseudo-terminal: ") + strerror(errno);
    ::close(m);
    return false;
  }
  int s = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    error_ = std::string("cannot open ") + slave_name + ": " + strerror(errno);
    sim_.log("pty %s: %s", name_.c_str(), error_.c_str());
    ::close(m);
    return false;
  }
  // Raw: no echo, no line editing, no translation of line ends.
  termios tio;
  // The settings belong to the terminal, not to this descriptor, so they are in place when the
  // program opens the slave through the link.
  if (tcgetattr(s, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(s, TCSANOW, &tio);
  }
  // The link replaces whatever is there in one step.
  std::string host = sim_.host_path(phone_path_);
  std::string tmp = host + ".sim-new";
  // A temporary link left by an earlier run would make symlink() fail, as it does not replace a
  // name that exists.
  unlink(tmp.c_str());
  if (symlink(slave_name, tmp.c_str()) != 0 || rename(tmp.c_str(), host.c_str()) != 0) {
    error_ = std::string("cannot link ") + phone_path_ + ": " + strerror(errno);
    sim_.log("pty %s: %s", name_.c_str(), error_.c_str());
    unlink(tmp.c_str());
    ::close(s);
    ::close(m);
    return false;
  }
  master_ = m;
  slave_ = s;
  sim_.loop().watch(master_, POLLIN, [this](short revents) { on_events(revents); });
  sim_.log("pty %s linked at %s (%s)", name_.c_str(), phone_path_.c_str(), slave_name);
  return true;
}

// Also works on a port that is already closed. The waiting sends are refused last, when the
// members are reset, so a callback finds the port closed and its send() is refused at once.
void PtyPort::hangup() {
  unlink(sim_.host_path(phone_path_).c_str());
  if (master_ >= 0) {
    sim_.loop().unwatch(master_);
    ::close(master_);
    master_ = -1;
  }
  if (slave_ >= 0) {
    ::close(slave_);
    slave_ = -1;
  }
  fail_pending("hung up");
  sim_.log("pty %s hung up", name_.c_str());
}

void PtyPort::send(const std::string& data, Done done) {
  if (master_ < 0) {
    done(false, "port " + name_ + " is hung up");
    return;
  }
  out_ += data;
  // The mark is the count of bytes ever queued, this send included. Sends of 5 and 3 bytes on a
  // new port get marks 5 and 8; once 6 bytes are written, the first is done and the second still
  // waits. An empty send is done as soon as the bytes queued before it are written.
  out_total_ += data.size();
  pending_.emplace_back(out_total_, std::move(done));
  flush_out();
}

// Writes what the pty takes now and leaves the rest for the next POLLOUT. Called by send()
// directly and by on_events(), so a short send is often done before send() returns.
void PtyPort::flush_out() {
  while (!out_.empty()) {
    ssize_t n = ::write(master_, out_.data(), out_.size());
    if (n > 0) {
      out_.erase(0, static_cast<size_t>(n));
      out_written_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      sim_.log("pty %s: write error: %s", name_.c_str(), strerror(errno));
      out_.clear();
      fail_pending(strerror(errno));
      return;
    }
    break;
  }
  // POLLOUT is asked for only while bytes wait; a pty with room is writable all the time, and poll
  // would return at once in each round.
  sim_.loop().set_events(master_, static_cast<short>(out_.empty() ? POLLIN : POLLIN | POLLOUT));
  while (!pending_.empty() && pending_.front().first <= out_written_) {
    // The entry leaves the queue before its callback runs, since the callback may send again or
    // hang up, and both change pending_.
    Done done = std::move(pending_.front().second);
    uint64_t mark = pending_.front().first;
    pending_.erase(pending_.begin());
    sim_.log("tx %s up to byte %llu", name_.c_str(), static_cast<unsigned long long>(mark));
    done(true, "");
  }
}

void PtyPort::fail_pending(const std::string& reason) {
  out_.clear();
  // Dropped bytes count as written to keep later marks right. With 100 bytes queued and 60
  // written, the count moves to 100; a later send of 10 gets mark 110 and is done after its own 10
  // bytes.
  out_written_ = out_total_;
  // The list is taken away first, so that a callback that sends again adds to a fresh queue and
  // not to the one being walked.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& p : pending) p.second(false, reason);
}

void PtyPort::on_events(short revents) {
  if (revents & POLLOUT) flush_out();
  // A callback run by flush_out() may have hung the port up.
  if (master_ < 0) return;
  if (revents & POLLIN) {
    uint8_t buf[4096];
    // Reads until the non-blocking master has no more. Each piece is recorded before the hook sees
    // it, so the record already holds the bytes that a reply answers.
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        sim_.record(name_, buf, static_cast<size_t>(n));
        sim_.log("rx %s %zd bytes", name_.c_str(), n);
        if (rx_hook_) rx_hook_(buf, static_cast<size_t>(n));
        // The hook may hang up this port, and the descriptor is closed then.
        if (master_ < 0) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
}

// ---- Simulator ----

struct Simulator::Conn {
  // -1 once closed; a reply that comes later sees by this that its client is gone.
  int fd = -1;
  std::string in;
  bool busy = false;
};

// The root itself must exist, as mkdir() makes one level only; folders already there are kept. If
// the log cannot be opened, log() drops its lines.
Simulator::Simulator(const std::string& root) : root_(root) {
  mkdir((root_ + "/sim").c_str(), 0755);
  mkdir((root_ + "/sim/rx").c_str(), 0755);
  log_fd_ = ::open((root_ + "/sim/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

Simulator::~Simulator() {
  // Ports unwatch their masters on the loop when destroyed, so they go while the loop still
  // exists.
  ptys_.clear();
  if (ctl_fd_ >= 0) ::close(ctl_fd_);
  if (log_fd_ >= 0) ::close(log_fd_);
}

// With the root /tmp/r, both "/dev/x" and "dev/x" give /tmp/r/dev/x.
std::string Simulator::host_path(const std::string& phone_path) const {
  if (!phone_path.empty() && phone_path[0] == '/') return root_ + phone_path;
  return root_ + "/" + phone_path;
}

void Simulator::log(const char* fmt, ...) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  char line[1024];
  int len = snprintf(line, sizeof line, "%ld.%06ld ", static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000);
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line + len, sizeof line - static_cast<size_t>(len) - 1, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have, not what fitted. After a stamp of 20
  // bytes at most 1024 - 20 - 2 = 1002 bytes of text are kept, which leaves room for the line end.
  len += std::min(n, static_cast<int>(sizeof line) - len - 2);
  line[len++] = '\n';
  if (log_fd_ >= 0 && ::write(log_fd_, line, static_cast<size_t>(len)) < 0) {
    // Nowhere else to say it.
  }
}

// Opens the file anew for each call, so a record removed in between is started again. A length of
// 0 just creates the file.
void Simulator::record(const std::string& name, const uint8_t* data, size_t len) {
  int fd = ::open((root_ + "/sim/rx/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (len) {
    ssize_t n = ::write(fd, data, len);
    if (n <= 0) break;
    data += n;
    len -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// A second port of the same name destroys the first, and pointers to that one dangle. The port has
// no pty yet: run() links those registered before it, and one added later needs its own link().
PtyPort* Simulator::add_pty(const std::string& name, const std::string& phone_path) {
  auto& slot = ptys_[name];
  slot.reset(new PtyPort(*this, name, phone_path));
  // The record exists from the start, empty until the program writes.
  record(name, nullptr, 0);
  return slot.get();
}

PtyPort* Simulator::pty(const std::string& name) {
  auto it = ptys_.find(name);
  return it == ptys_.end() ? nullptr : it->second.get();
}

void Simulator::add_command(const std::string& name, Command command) { commands_[name] = std::move(command); }

void Simulator::execute(const std::string& line, Done done) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) {
    done(false, "empty command");
    return;
  }
  size_t end = line.find_first_of(" \t", start);
  std::string name = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string args;
  // Only the one blank after the name is dropped, so further blanks reach the command as part of
  // its arguments.
  if (end != std::string::npos) args = line.substr(end + 1);
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    done(false, "unknown command " + name);
    return;
  }
  log("command %s", line.c_str());
  // From here the command owns done and may settle it after execute() has returned.
  it->second(args, std::move(done));
}

void Simulator::accept_conn() {
  // Takes one client per call; if more are waiting, poll reports the socket again in the next
  // round.
  int fd = accept4(ctl_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  auto conn = std::make_shared<Conn>();
  conn->fd = fd;
  loop_.watch(fd, POLLIN, [this, conn](short revents) { on_conn(conn, revents); });
}

// Collects input until a line is complete, as a command may arrive in several reads. The
// connection is shared by the loop's handler and the reply callback, so it outlives whichever goes
// first.
void Simulator::on_conn(const std::shared_ptr<Conn>& conn, short revents) {
  char buf[4096];
  ssize_t n = ::read(conn->fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0 || (revents & (POLLERR | POLLNVAL))) {
    loop_.unwatch(conn->fd);
    ::close(conn->fd);
    conn->fd = -1;
    return;
  }
  conn->in.append(buf, static_cast<size_t>(n));
  size_t nl = conn->in.find('\n');
  if (nl == std::string::npos || conn->busy) return;
  std::string line = conn->in.substr(0, nl);
  conn->in.erase(0, nl + 1);
  // No more input is asked for while the command runs, yet poll still reports a client that
  // closes. The read then returns 0, the descriptor is closed here, and the late reply is dropped.
  conn->busy = true;
  // One command per connection; the reply says how it ended.
  loop_.set_events(conn->fd, 0);
  execute(line, [this, conn, line](bool ok, const std::string& reason) {
    if (!ok) log("refused %s: %s", line.c_str(), reason.c_str());
    if (conn->fd < 0) return;
    std::string reply = ok ? "ok\n" : "refused " + reason + "\n";
    if (::write(conn->fd, reply.data(), reply.size()) < 0) {
      // The client went away; nothing to tell.
    }
    loop_.unwatch(conn->fd);
    ::close(conn->fd);
    conn->fd = -1;
  });
}

int Simulator::run() {
  // The ports are linked before the command socket exists, so a client that gets through finds the
  // device paths in place.
  for (auto& p : ptys_) {
    if (!p.second->link()) {
      fprintf(stderr, "phone_sim: cannot make the pty %s: %s\n", p.first.c_str(), p.second->error().c_str());
      return 1;
    }
  }
  std::string ctl_path = root_ + "/" + kCtlSocket;
  // A socket file left by an earlier run would make the bind fail.
  unlink(ctl_path.c_str());
  ctl_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (ctl_fd_ < 0 || at_path(ctl_fd_, ctl_path, true) != 0 || listen(ctl_fd_, 16) != 0) {
    fprintf(stderr, "phone_sim: cannot serve %s: %s\n", ctl_path.c_str(), strerror(errno));
    return 1;
  }
  loop_.watch(ctl_fd_, POLLIN, [this](short) { accept_conn(); });
  log("ready");
  return loop_.run() == 0 ? 0 : 1;
}

// ---- the root's lock ----

namespace {

constexpr char kLockFile[] = "sim/lock";

// The process id the holder wrote into the lock, or "" when none.
std::string holder_of(int fd) {
  char text[32] = {0};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return "";
  std::string pid(text, static_cast<size_t>(n));
  // Turns "4711\n" into "4711". For text of line ends alone, find_last_not_of() gives npos, which
  // wraps to 0 when 1 is added, and the result is empty.
  pid.erase(pid.find_last_not_of("\n") + 1);
  return pid;
}

}  // namespace

bool hold_root(const std::string& root, std::string* why) {
  const std::string path = root + "/" + kLockFile;
  mkdir((root + "/sim").c_str(), 0755);
  // Held until the process ends: the kernel lets go of a simulator that
  // died, so a stale lock never keeps the next one out.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = path + ": cannot take the root's lock: " + strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept because reading the holder's number and closing the file may change errno.
    const int e = errno;
    const std::string pid = holder_of(fd);
    ::close(fd);
    *why = e == EWOULDBLOCK ? root + ": a simulator runs on it already" + (pid.empty() ? "" : " (process " + pid + ")")
                            : path + ": cannot take the root's lock: " + strerror(e);
    return false;
  }
  // The file is emptied first, as a shorter number would leave the end of a longer one: "678\n"
  // over "12345\n" would read "678\n5\n".
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // Only the message of a second simulator would lack the number.
  }
  // The descriptor stays open on purpose and is not kept anywhere: closing it would release the
  // lock.
  return true;
}

// ---- helpers ----

bool byte_count(const std::string& what, const std::string& text, size_t* n, std::string* why) {
  return platform::parse_number<size_t>(what, text, 0, kMaxSendBytes, n, why);
}

// Any run of white space separates two words, so no word is empty; quotes have no special meaning.
std::vector<std::string> split_words(const std::string& args) {
  std::vector<std::string> words;
  std::istringstream in(args);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// The two arguments must be different strings, because out is cleared before text is read. After a
// failure out holds what was decoded up to the bad escape.
bool decode_escapes(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) return false;
    c = text[i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'e': out += '\x1b'; break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case '?': out += '?'; break;
      case 'x': {
        unsigned v = 0;
        size_t digits = 0;
        // Takes two digits at most, unlike C: "\x413" is the byte 0x41 followed by the character
        // 3. For "\x1b", v goes from 1 to 1 * 16 + 11 = 27.
        while (digits < 2 && i + 1 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1]))) {
          char d = text[++i];
          v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(d)) ? d - '0' : (tolower(d) - 'a' + 10));
          ++digits;
        }
        if (!digits) return false;
        out += static_cast<char>(v);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          unsigned v = static_cast<unsigned>(c - '0');
          // Up to two more octal digits follow the first: "\101" goes 1, 8, 65 and gives A, and
          // "\0" alone gives a NUL. Three digits can exceed a byte, so "\400", which is 256, is
          // refused below.
          for (int k = 0; k < 2 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; ++k) {
            v = v * 8 + static_cast<unsigned>(text[++i] - '0');
          }
          if (v > 255) return false;
          out += static_cast<char>(v);
          break;
        }
        return false;
    }
  }
  return true;
}

int ctl(const std::string& root, const std::string& command) {
  std::string path = root + "/" + kCtlSocket;
  int fd = -1;
  // The simulator may still be starting.
  int64_t deadline = now_ms() + 5000;
  for (;;) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (at_path(fd, path, false) == 0) break;
    int e = errno;
    ::close(fd);
    fd = -1;
    // Only a socket that is not there yet or that nobody listens on is worth another try, about
    // every 20 ms for 5 seconds. Other errors end the wait at once.
    if ((e != ENOENT && e != ECONNREFUSED) || now_ms() >= deadline) {
      errno = e;
      break;
    }
    usleep(20000);
  }
  if (fd < 0) {
    fprintf(stderr, "phone_sim: no simulator at %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  std::string line = command + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    fprintf(stderr, "phone_sim: cannot send the command: %s\n", strerror(errno));
    ::close(fd);
    return 1;
  }
  std::string reply;
  char buf[512];
  ssize_t n;
  // Reads to the end of the stream: the simulator closes the connection after its reply, so this
  // waits as long as the command takes.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (reply == "ok\n") return 0;
  // The connection ended without a reply, as when the simulator exits while the command is still
  // running.
  if (reply.empty()) reply = "no reply\n";
  fprintf(stderr, "phone_sim: %s", reply.c_str());
  return 1;
}

}  // namespace phone_sim
