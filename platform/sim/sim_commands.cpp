// The simulator's standard devices and commands: writing to devices,
// hanging them up and linking them again, and kernel uevents.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/sim/phone_sim.h"

namespace phone_sim {

namespace {

// NAME and the rest of the line after one blank.
bool name_and_rest(const std::string& args, std::string& name, std::string& rest) {
  // Blanks before the name are skipped, but only one after it is dropped: "x  AT" gives the name
  // "x" and the rest " AT". A name alone succeeds with an empty rest.
  size_t start = args.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  size_t end = args.find_first_of(" \t", start);
  name = args.substr(start, end == std::string::npos ? std::string::npos : end - start);
  rest = end == std::string::npos ? "" : args.substr(end + 1);
  return true;
}

// Writes bytes into a FIFO that the program reads, without blocking the
// loop; done once all are in the FIFO.
class FifoSender : public std::enable_shared_from_this<FifoSender> {
 public:
  // Takes over the open descriptor, which end() closes, and reports the outcome through done once.
  FifoSender(Simulator& sim, std::string name, int fd, std::string data, Done done)
      : sim_(sim), name_(std::move(name)), fd_(fd), data_(std::move(data)), done_(std::move(done)) {}

  // The object must already be held by a shared_ptr. The watch's callback keeps a reference, which
  // carries the sender past the caller's temporary pointer. The direct call to on_ready writes
  // what fits at once, and with empty data it finishes right there.
  void start() {
    auto self = shared_from_this();
    sim_.loop().watch(fd_, POLLOUT, [self](short revents) { self->on_ready(revents); });
    on_ready(POLLOUT);
  }

 private:
  void on_ready(short revents) {
    // A wakeup that arrives after end() finds the descriptor at -1 and does nothing.
    if (fd_ < 0) return;
    while (written_ < data_.size()) {
      ssize_t n = ::write(fd_, data_.data() + written_, data_.size() - written_);
      if (n > 0) {
        written_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A full FIFO is no failure: written_ keeps the position and the next POLLOUT goes on from
      // there. With an error or hangup reported, waiting would bring nothing, so the send ends as
      // failed.
      if (n < 0 && errno == EAGAIN && !(revents & (POLLERR | POLLHUP))) return;
      end(false, std::string("write error: ") + strerror(errno));
      return;
    }
    sim_.log("tx %s %zu bytes", name_.c_str(), written_);
    end(true, "");
  }

  void end(bool ok, const std::string& reason) {
    auto self = shared_from_this();  // the watch holds the last reference
    // Unwatched before it is closed, so that the loop does not poll a closed number or one that
    // another open has since been given.
    sim_.loop().unwatch(fd_);
    ::close(fd_);
    fd_ = -1;
    // Comes last, with the descriptor closed and marked so, because the callback may open the same
    // FIFO again, as the one in send_split does.
    done_(ok, reason);
  }

  Simulator& sim_;
  std::string name_;
  int fd_;
  std::string data_;
  size_t written_ = 0;
  Done done_;
};

void cmd_send(Simulator& sim, const std::string& args, Done done) {
  std::string name, text, data;
  if (!name_and_rest(args, name, text)) return done(false, "usage: send NAME TEXT");
  if (!decode_escapes(text, data)) return done(false, "bad escape in the text");
  send_to(sim, name, std::move(data), std::move(done));
}

void cmd_sendfile(Simulator& sim, const std::string& args, Done done) {
  std::vector<std::string> w = split_words(args);
  if (w.size() != 2) return done(false, "usage: sendfile NAME PATH");
  // An empty file sends nothing, as a test may mean.
  std::string data, why;
  const platform::InputFormat sent{"file to send", kMaxSendBytes, platform::EmptyInput::kAllowed};
  if (!platform::read_input_file(w[1], sent, &data, &why)) return done(false, why);
  send_to(sim, w[0], std::move(data), std::move(done));
}

void cmd_hangup(Simulator& sim, const std::string& args, Done done) {
  std::vector<std::string> w = split_words(args);
  PtyPort* p = w.size() == 1 ? sim.pty(w[0]) : nullptr;
  if (!p) return done(false, "usage: hangup PTY");
  p->hangup();
  done(true, "");
}

void cmd_relink(Simulator& sim, const std::string& args, Done done) {
  std::vector<std::string> w = split_words(args);
  PtyPort* p = w.size() == 1 ? sim.pty(w[0]) : nullptr;
  if (!p) return done(false, "usage: relink PTY");
  if (!p->link()) return done(false, "cannot link " + p->phone_path());
  done(true, "");
}

// One block-device uevent in the kernel's form, to DEVICE_UEVENT_SOCKET.
void cmd_uevent(Simulator& sim, const std::string& args, Done done) {
  // Shared by all uevents of this process and raised before use, so the first message carries
  // 1001.
  static unsigned seqnum = 1000;
  std::vector<std::string> w = split_words(args);
  if (w.size() != 3 || (w[0] != "add" && w[0] != "remove")) {
    return done(false, "usage: uevent add|remove MAJOR MINOR");
  }
  // The kernel's device numbers: 12 bits of major, 20 of minor.
  unsigned major = 0, minor = 0;
  std::string why;
  if (!platform::parse_number<unsigned>("uevent MAJOR", w[1], 0, 4095, &major, &why) ||
      !platform::parse_number<unsigned>("uevent MINOR", w[2], 0, 1048575, &minor, &why)) {
    return done(false, why);
  }
  const char* path = getenv("DEVICE_UEVENT_SOCKET");
  if (!path || !*path) return done(false, "DEVICE_UEVENT_SOCKET is not set");
  // The disk's name follows the minor number alone: "uevent add 179 8" announces mmcblk8.
  const std::string dev = "mmcblk" + std::to_string(minor);
  const std::string devpath = "/devices/platform/sdio/mmc_host/mmc1/mmc1:0001/block/" + dev;
  std::string msg = w[0] + "@" + devpath;
  // Appended as a character, since a string literal holding only a zero byte would add nothing.
  // The header and each field after it end with such a byte, which is how a reader tells them
  // apart.
  msg += '\0';
  for (const std::string& field :
       {"ACTION=" + w[0], "DEVPATH=" + devpath, std::string("SUBSYSTEM=block"), "MAJOR=" + std::to_string(major),
        "MINOR=" + std::to_string(minor), "DEVNAME=" + dev, std::string("DEVTYPE=disk"),
        "SEQNUM=" + std::to_string(++seqnum)}) {
    msg += field;
    msg += '\0';
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path of exactly the array's size is refused too, because strcpy also writes the terminating
  // zero.
  if (strlen(path) >= sizeof addr.sun_path) return done(false, "uevent socket path too long");
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ssize_t n = fd < 0 ? -1
                     : sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Kept before close, which may change errno.
  int e = errno;
  if (fd >= 0) close(fd);
  if (n != static_cast<ssize_t>(msg.size())) return done(false, std::string("cannot send: ") + strerror(e));
  sim.log("uevent %s %u %u", w[0].c_str(), major, minor);
  done(true, "");
}

}  // namespace

// A pty of that name comes first; otherwise the name must be a FIFO under /dev of the device root.
// Failures are reported through done as well, so the caller has one place to learn the outcome,
// and done may run before this function returns.
void send_to(Simulator& sim, const std::string& name, std::string data, Done done) {
  if (PtyPort* p = sim.pty(name)) {
    p->send(data, std::move(done));
    return;
  }
  std::string path = sim.host_path("/dev/" + name);
  struct stat st;
  // Anything but a FIFO is refused, as a regular file would take the bytes without any program
  // reading them.
  if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    done(false, "no device " + name);
    return;
  }
  // Without O_NONBLOCK the open would hold the whole loop until a reader came; with it, a FIFO
  // that nobody reads fails at once with ENXIO.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    done(false, "cannot open /dev/" + name + ": " + (errno == ENXIO ? "nobody reads it" : strerror(errno)));
    return;
  }
  std::make_shared<FifoSender>(sim, name, fd, std::move(data), std::move(done))->start();
}

// Owns fd and closes it before either call of fn. FIONREAD tells how many bytes still lie unread
// in the FIFO. The check is repeated through the loop's timer, so other devices go on meanwhile:
// tries of 3 allows four checks, with 3, 2, 1 and 0 left. A failing ioctl counts as not drained.
void when_drained(Simulator& sim, int fd, std::function<void(bool)> fn, int tries) {
  int queued = 0;
  if (ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) {
    ::close(fd);
    fn(true);
    return;
  }
  if (tries == 0) {
    ::close(fd);
    fn(false);
    return;
  }
  Simulator* s = &sim;
  sim.loop().after(10, [s, fd, fn, tries] { when_drained(*s, fd, fn, tries - 1); });
}

// Sends first, waits until the reader has emptied the FIFO, and only then sends rest, so that no
// single read returns bytes of both. A failure at any stage goes to done and stops the later ones.
// The callbacks copy done, because each stage may have to report or pass it on.
void send_split(Simulator& sim, const std::string& fifo, const std::string& first, const std::string& rest,
                Done done) {
  Simulator* s = &sim;
  send_to(sim, fifo, first, [s, fifo, rest, done](bool ok, const std::string& why) {
    if (!ok) return done(false, why);
    // The sender has closed its own descriptor by now; this one serves only to watch the queue,
    // and when_drained closes it.
    int fd = ::open(s->host_path("/dev/" + fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return done(false, "cannot open /dev/" + fifo + ": " + strerror(errno));
    when_drained(*s, fd, [s, fifo, rest, done](bool drained) {
      if (!drained) return done(false, "the first part was not read");
      send_to(*s, fifo, rest, done);
    });
  });
}

// Has to run before the functions that look a pty up while registering, such as add_at_commands,
// which would otherwise attach no hook.
void add_phone_devices(Simulator& sim, const std::vector<std::pair<std::string, std::string>>& ptys) {
  for (const auto& p : ptys) sim.add_pty(p.first, p.second);
}

void add_standard_commands(Simulator& sim) {
  // The handlers run long after this function has returned, so they hold a pointer to the
  // simulator, which must stay in place while they are registered.
  Simulator* s = &sim;
  sim.add_command("send", [s](const std::string& a, Done d) { cmd_send(*s, a, std::move(d)); });
  sim.add_command("sendfile", [s](const std::string& a, Done d) { cmd_sendfile(*s, a, std::move(d)); });
  sim.add_command("hangup", [s](const std::string& a, Done d) { cmd_hangup(*s, a, std::move(d)); });
  sim.add_command("relink", [s](const std::string& a, Done d) { cmd_relink(*s, a, std::move(d)); });
  sim.add_command("uevent", [s](const std::string& a, Done d) { cmd_uevent(*s, a, std::move(d)); });
}

}  // namespace phone_sim
