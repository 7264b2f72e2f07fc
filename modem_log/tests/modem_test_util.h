// Support for the in-process tests of the cellular modem's pipe, the dumps and
// the CP listeners: a boot-time clock that the test can move forward, a
// pseudo-terminal linked at a device path, and a recorder of dump events.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "modem_log/src/pipes/log_pipe_handler.h"
#include "platform/clock.h"
#include "platform/testing/test_support.h"

namespace modem_test {

// The boot-time clock stands at a chosen second (by default well after
// boot) and moves only when the test moves it: no real time enters it, so a
// loaded machine cannot carry it over a boundary, and timers fall due only
// at a jump. The other clocks are the real ones.
class JumpClock {
 public:
  explicit JumpClock(long boot_seconds = 1000) {
    boot_ns() = static_cast<long long>(boot_seconds) * 1000000000LL;
    platform::set_clock_source(&read);
  }
  ~JumpClock() { platform::set_clock_source(nullptr); }
  JumpClock(const JumpClock&) = delete;
  JumpClock& operator=(const JumpClock&) = delete;

  void jump_ms(long ms) { boot_ns() += ms * 1000000LL; }

 private:
  static std::atomic<long long>& boot_ns() {
    static std::atomic<long long> ns{0};
    return ns;
  }
  static int read(clockid_t clock, timespec* ts) {
    if (clock != CLOCK_BOOTTIME) return ::clock_gettime(clock, ts);
    const long long ns = boot_ns().load();
    ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return 0;
  }
};

// A raw pseudo-terminal whose slave side is linked at a host path: the
// program under test opens the link, the test reads and writes the master.
class TestPty {
 public:
  explicit TestPty(const std::string& link) : link_(link) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (slave_ >= 0 && tcgetattr(slave_, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(slave_, TCSANOW, &tio);
    }
    unlink(link_.c_str());
    if (symlink(name, link_.c_str()) != 0) return;
  }
  ~TestPty() {
    unlink(link_.c_str());
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  TestPty(const TestPty&) = delete;
  TestPty& operator=(const TestPty&) = delete;

  bool ok() const { return slave_ >= 0; }
  // Bytes sent to the program that it has not read yet.
  int unread() const {
    int n = -1;
    ioctl(slave_, FIONREAD, &n);
    return n;
  }
  // What the program wrote since the last call.
  std::string take() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) got_.append(buf, static_cast<size_t>(n));
    std::string out;
    out.swap(got_);
    return out;
  }
  // Sends bytes and waits until they are in the program's input; it reads
  // them only when the test runs its loop.
  bool send_arrived(const std::string& data) {
    const int before = unread();
    return send(data) && testing_support::wait_until([&] {
             return unread() >= before + static_cast<int>(data.size());
           });
  }
  bool send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(master_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

 private:
  std::string link_;
  int master_ = -1;
  int slave_ = -1;
  std::string got_;
};

// The dump events of a pipe, in order: "start", "ongoing", "end".
class DumpEvents {
 public:
  explicit DumpEvents(LogPipeHandler* pipe) : pipe_(pipe) {
    pipe_->register_dump_start(this, [](void* c) { static_cast<DumpEvents*>(c)->events.push_back("start"); });
    pipe_->register_dump_ongoing(this, [](void* c) { static_cast<DumpEvents*>(c)->events.push_back("ongoing"); });
    pipe_->register_dump_end(this, [](void* c) { static_cast<DumpEvents*>(c)->events.push_back("end"); });
  }
  ~DumpEvents() {
    pipe_->unregister_dump_start(this);
    pipe_->unregister_dump_ongoing(this);
    pipe_->unregister_dump_end(this);
  }
  DumpEvents(const DumpEvents&) = delete;
  DumpEvents& operator=(const DumpEvents&) = delete;

  std::vector<std::string> events;

 private:
  LogPipeHandler* pipe_;
};

// A diagnostic frame as the modem sends it: 7E, the escaped header (sequence
// 0) and payload, 7E.
inline std::string frame(uint8_t type, uint8_t subtype, const std::string& payload) {
  std::string raw(8, '\0');
  const size_t len = payload.size() + 8;
  raw[4] = static_cast<char>(len & 0xFF);
  raw[5] = static_cast<char>(len >> 8);
  raw[6] = static_cast<char>(type);
  raw[7] = static_cast<char>(subtype);
  raw += payload;
  std::string out = "\x7E";
  for (char c : raw) {
    if (c == 0x7D || c == 0x7E) {
      out += '\x7D';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out + '\x7E';
}

}  // namespace modem_test
