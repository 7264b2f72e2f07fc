// The I/Q buffer device as the host layer sees it: a Unix stream socket at
// /dev/iq_mem on which filled buffers are announced and the program's
// requests arrive, and the driver's memory in /dev/iq_mem.buf.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "platform/command_line.h"
#include "platform/sim/phone_sim.h"

namespace phone_sim {

namespace {

constexpr char kDevice[] = "/dev/iq_mem";

class IqDevice {
 public:
  explicit IqDevice(Simulator& sim) : sim_(sim) { sim_.record("iq_mem", nullptr, 0); }
  ~IqDevice() {
    drop_client();
    if (listen_ >= 0) {
      sim_.loop().unwatch(listen_);
      ::close(listen_);
    }
  }

  // Listens at the device path; false with a line in sim/log.
  bool start() {
    const std::string path = sim_.host_path(kDevice);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      sim_.log("iq_mem: path too long for a socket: %s", path.c_str());
      return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
      sim_.log("iq_mem: cannot listen at %s: %s", kDevice, strerror(errno));
      if (fd >= 0) ::close(fd);
      return false;
    }
    listen_ = fd;
    sim_.loop().watch(listen_, POLLIN, [this](short) { accept_client(); });
    sim_.log("iq_mem listening");
    return true;
  }

  // Fills the range (within the memory) and announces it.
  void announce(uint64_t offset, uint64_t length, Done done) {
    if (client_ < 0) return done(false, "no client on /dev/iq_mem");
    if (!fill(offset, length)) return done(false, std::string("cannot fill the I/Q memory: ") + strerror(errno));
    queue_.push_back("B " + std::to_string(offset) + " " + std::to_string(length) + "\n");
    send_next();
    done(true, "");
  }

 private:
  bool fill(uint64_t offset, uint64_t length) {
    int fd = ::open(sim_.host_path(std::string(kDevice) + ".buf").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
    // What lies beyond the memory is not there to fill.
    const uint64_t end = offset + length < size ? offset + length : size;
    std::vector<uint8_t> chunk;
    for (uint64_t at = offset; ok && at < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, 1 << 20));
      chunk.resize(n);
      for (size_t i = 0; i < n; ++i) chunk[i] = iq_pattern(at + i);
      ok = pwrite(fd, chunk.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
      at += n;
    }
    ::close(fd);
    return ok;
  }

  void accept_client() {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // One driver, one user: a new opener takes the device over.
    drop_client();
    client_ = fd;
    sim_.loop().watch(client_, POLLIN, [this](short revents) { on_client(revents); });
    sim_.log("iq_mem: client connected");
    send_next();
  }

  void drop_client() {
    if (client_ < 0) return;
    sim_.loop().unwatch(client_);
    ::close(client_);
    client_ = -1;
    outstanding_ = false;
    queue_.clear();
    in_.clear();
  }

  void on_client(short revents) {
    char buf[256];
    ssize_t n = ::read(client_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && !(revents & (POLLERR | POLLHUP))) return;
      sim_.log("iq_mem: client left");
      drop_client();
      return;
    }
    in_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = in_.find('\n')) != std::string::npos;) {
      const std::string line = in_.substr(0, nl + 1);
      in_.erase(0, nl + 1);
      sim_.record("iq_mem", reinterpret_cast<const uint8_t*>(line.data()), line.size());
      sim_.log("iq_mem: request %s", line.substr(0, nl).c_str());
      if (line == "R\n") {
        outstanding_ = false;
        send_next();
      }
    }
  }

  void send_next() {
    if (client_ < 0 || outstanding_ || queue_.empty()) return;
    const std::string msg = queue_.front();
    queue_.pop_front();
    if (::send(client_, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
      sim_.log("iq_mem: cannot announce: %s", strerror(errno));
      return;
    }
    outstanding_ = true;
    sim_.log("iq_mem: announced %s", msg.substr(0, msg.size() - 1).c_str());
  }

  Simulator& sim_;
  int listen_ = -1;
  int client_ = -1;
  bool outstanding_ = false;
  std::deque<std::string> queue_;
  std::string in_;
};

}  // namespace

void add_iq_device(Simulator& sim) {
  auto dev = std::make_shared<IqDevice>(sim);
  dev->start();
  sim.add_command("iq", [dev](const std::string& args, Done done) {
    const std::vector<std::string> w = split_words(args);
    if (w.size() != 2) return done(false, "usage: iq OFFSET LENGTH");
    // The driver announces both as 32-bit numbers; a range past the end of
    // the memory is the driver's to announce and the program's to refuse.
    uint32_t offset = 0, length = 0;
    std::string why;
    if (!platform::parse_number<uint32_t>("iq OFFSET", w[0], 0, UINT32_MAX, &offset, &why) ||
        !platform::parse_number<uint32_t>("iq LENGTH", w[1], 0, UINT32_MAX, &length, &why)) {
      return done(false, why);
    }
    dev->announce(offset, length, std::move(done));
  });
}

}  // namespace phone_sim
