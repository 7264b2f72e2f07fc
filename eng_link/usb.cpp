/*
 * Prepares charging and USB for test boots, reads the USB state, and reports changes of it to a
 * callback. A monitor thread gives the callback the current state once and then waits on a uevent
 * socket and a wake pipe. Each accepted message is split into its fields, and its USB state
 * decides whether the callback is called. The callback runs on the monitor thread and gets 0 when
 * USB is up and 1 when it is not.
 */
#include "eng_link/usb.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <tolvd_adapt.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "eng_link/eng_log.h"
#include "platform/bounded_read.h"
#include "platform/device_root.h"
#include "platform/uevent.h"

namespace {

// A sysfs attribute fills a page at most.
constexpr size_t kStateFileMax = 4096;

bool starts_with(const char* s, const char* prefix) { return !strncmp(s, prefix, strlen(prefix)); }

int write_file(const char* phonePath, const char* data, size_t len, const char* who) {
  int fd = open(platform::device_path(phonePath), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    EngLog::error("%s open %s failed! \n", who, phonePath);
    return -1;
  }
  // A short write counts as a failure; the descriptor is closed in both cases before the result is
  // judged.
  bool ok = write(fd, data, len) == static_cast<ssize_t>(len);
  close(fd);
  if (!ok) {
    EngLog::error("%s write %s failed! \n", who, phonePath);
    return -1;
  }
  return 0;
}

}  // namespace

// Only "cali" and "autotest", in any letter case, change anything; a null or other mode is just
// logged. The return value is 0 even if a step fails.
int usb_mode(const char* bootmode) {
  EngLog::info("usb_mode: %s", bootmode ? bootmode : "");
  if (bootmode && (!strcasecmp(bootmode, "cali") || !strcasecmp(bootmode, "autotest"))) {
    disconnect_vbus_charger();
    eng_usb_maximum_speed(USB_SPEED_FULL);
    usb_vser_enable(0);
  }
  return 0;
}

// Returns 1 after a successful write and also when there is no path; 0 means that the write
// failed. This is the reverse of write_file.
int disconnect_vbus_charger() {
  const char* path = getChargeStopPath();
  if (!path) {
    EngLog::error("invalid charge stop path.");
    return 1;
  }
  EngLog::info("charge stop path: %s", path);
  // The text with its zero byte, as the charger driver takes it.
  return write_file(path, "1", 2, "disconnect_vbus_charger") == 0 ? 1 : 0;
}

void eng_usb_maximum_speed(USB_DEVICE_SPEED_ENUM speed) {
  const char* path = usb_getMaxSpeedPath();
  if (!path) {
    EngLog::error("invalid usb max speed path.");
    return;
  }
  EngLog::info("usb max speed: %d", speed);
  char text[10];
  snprintf(text, sizeof(text), "%d", speed);
  int fd = open(platform::device_path(path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    EngLog::error("fail to open %s", path);
    return;
  }
  // Only the digits are written, without the zero byte that the charger path gets.
  if (write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text))) {
    EngLog::info("%s: Write usb speed=%s success!\n", "eng_usb_maximum_speed", text);
  } else {
    EngLog::error("%s write %s failed! \n", "eng_usb_maximum_speed", path);
  }
  close(fd);
}

// A missing path counts as connected (1), while a file that is unreadable or empty counts as not
// connected (0).
int eng_usb_state() {
  const char* path = usb_getStatePath();
  if (!path) {
    EngLog::error("invalid usb state path.");
    return 1;
  }
  // Read through the bounded reader, as every kernel file: a FIFO put there
  // is not waited for without a writer, and at most its bound with one.
  std::string text;
  if (platform::read_bounded_file(platform::device_path(path), kStateFileMax, &text) != platform::BoundedRead::kRead) {
    EngLog::error("%s: Read sys class androidusb state file failed, read:%d\n", "eng_usb_state", 0);
    return 0;
  }
  if (text.empty()) return 0;
  // At most 32 bytes are copied into 33 zeroed ones, so the text is always terminated.
  char buf[33] = "";
  memcpy(buf, text.data(), std::min<size_t>(text.size(), 32));
  // Comparing from the start ignores a trailing newline and keeps "DISCONNECTED" from matching
  // "CONNECTED".
  if (starts_with(buf, "CONFIGURED") || starts_with(buf, "CONNECTED")) return 1;
  EngLog::info("%s: usb state: %s\n", "eng_usb_state", buf);
  return 0;
}

int eng_usb_config(char* buf, int size) {
  if (!buf || size <= 0) return -1;
  // Leaves the caller an empty string if usb_getConf writes nothing.
  buf[0] = '\0';
  return usb_getConf(buf, static_cast<size_t>(size));
}

// The message is a row of zero-terminated strings closed by an empty one, so msg must end in two
// zero bytes. The fields of ev point into msg and are valid only as long as it is; a missing field
// is an empty string, never null.
void parse_event(const char* msg, uevent* ev) {
  ev->action = "";
  ev->path = "";
  ev->subsystem = "";
  ev->usb_state = "";
  while (*msg) {
    if (starts_with(msg, "ACTION=")) {
      ev->action = msg + 7;
    } else if (starts_with(msg, "DEVPATH=")) {
      ev->path = msg + 8;
    } else if (starts_with(msg, "SUBSYSTEM=")) {
      ev->subsystem = msg + 10;
    } else if (starts_with(msg, "USB_STATE=")) {
      ev->usb_state = msg + 10;
      // Fields that come after USB_STATE in the message are still empty in this log line.
      EngLog::info("%s: event { '%s', '%s', '%s', '%s' }\n", "parse_event", ev->action, ev->path, ev->subsystem,
                   ev->usb_state);
    }
    // Steps over the string and its zero byte: "ACTION=add" has 10 characters, so the next string
    // starts 11 further on.
    msg += strlen(msg) + 1;
  }
}

UsbMonitor::UsbMonitor(usb_callback_t cb, void* arg) : m_cb(cb), m_arg(arg) {
  if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
}

UsbMonitor::~UsbMonitor() {
  // Joins the thread before the pipe it polls is closed.
  stop();
  if (m_wake[0] >= 0) close(m_wake[0]);
  if (m_wake[1] >= 0) close(m_wake[1]);
}

int UsbMonitor::start() {
  if (m_thread.joinable()) return 0;
  try {
    m_thread = std::thread(&UsbMonitor::threadMain, this);
  } catch (const std::system_error&) {
    EngLog::error("usb monitor fail.");
    return -1;
  }
  return 0;
}

void UsbMonitor::stop() {
  if (!m_thread.joinable()) return;
  // Set before the wake byte is written, so that the thread sees it as soon as poll returns.
  m_stopping.store(true);
  char c = 1;
  if (m_wake[1] >= 0 && write(m_wake[1], &c, 1) < 0) {
  }
  m_thread.join();
}

// Other states, "CONNECTED" and an empty one among them, do not reach the callback.
void UsbMonitor::handle_device_event(const uevent* ev) {
  if (starts_with(ev->usb_state, "CONFIGURED")) {
    EngLog::info("%s: enable arm log\n", "handle_device_event");
    if (m_cb) m_cb(0, m_arg);
  } else if (starts_with(ev->usb_state, "DISCONNECTED")) {
    EngLog::info("%s: disable arm log\n", "handle_device_event");
    if (m_cb) m_cb(1, m_arg);
  }
}

// Reads until nothing is queued; MSG_DONTWAIT turns the empty queue into an error return, so the
// thread goes back to poll and stays open to a stop.
void UsbMonitor::handle_device_fd(int fd) {
  sockaddr_storage from{};
  socklen_t fromLen = sizeof(from);
  // The credential test below applies only to a real netlink socket; other address families do not
  // carry these sender fields.
  bool netlink = getsockname(fd, reinterpret_cast<sockaddr*>(&from), &fromLen) == 0 && from.ss_family == AF_NETLINK;
  for (;;) {
    // Two spare bytes take the terminators that parse_event relies on.
    char msg[kMsgSize + 2];
    char control[CMSG_SPACE(sizeof(struct ucred))];
    sockaddr_nl sender{};
    iovec iov = {msg, kMsgSize};
    msghdr hdr{};
    hdr.msg_name = &sender;
    hdr.msg_namelen = sizeof(sender);
    hdr.msg_iov = &iov;
    hdr.msg_iovlen = 1;
    hdr.msg_control = control;
    hdr.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &hdr, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (netlink) {
      // Only the kernel's multicast messages count: sender port 0, sent by root.
      cmsghdr* c = CMSG_FIRSTHDR(&hdr);
      // The credentials come with each message only because threadMain sets SO_PASSCRED; without
      // that option every netlink message would be skipped here.
      bool fromKernel = sender.nl_pid == 0 && sender.nl_groups != 0 && c && c->cmsg_type == SCM_CREDENTIALS &&
                        reinterpret_cast<ucred*>(CMSG_DATA(c))->uid == 0;
      if (!fromKernel) continue;
    }
    // The host's uevent socket sits at a path the test chose; every sender there plays the kernel.
    if (n >= kMsgSize || (hdr.msg_flags & MSG_TRUNC)) continue;
    // n is at most kMsgSize - 1 after the check above, so both zero bytes fit.
    msg[n] = '\0';
    msg[n + 1] = '\0';
    uevent ev;
    parse_event(msg, &ev);
    handle_device_event(&ev);
  }
}

void UsbMonitor::threadMain() {
  int fd = platform::uevent_socket();
  if (fd >= 0) {
    int size = kRcvBuf;
    int on = 1;
    // The forced variant may exceed the system's limit but needs a privilege; without it the plain
    // option asks for as much as the limit allows.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    if (platform::uevent_bind(fd) != 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    EngLog::error("%s: socket init failed !\n", "eng_uevt_thread");
    return;
  }
  // Uevents tell only of changes, so the present state is reported first. The socket is already
  // bound, so a change during this call waits in its queue.
  if (m_cb) m_cb(eng_usb_state() == 1 ? 0 : 1, m_arg);
  while (!m_stopping.load()) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    int ret = poll(fds, 2, -1);
    if (ret < 0 && errno != EINTR) break;
    if (ret <= 0) continue;
    if (fds[1].revents) break;
    // The comparison is exact: if an error is flagged along with data, the error is taken first
    // and the data is read after the next poll.
    if (fds[0].revents == POLLIN) {
      handle_device_fd(fd);
    } else if (fds[0].revents & POLLNVAL) {
      break;
    } else if (fds[0].revents & POLLERR) {
      // An overrun, say: taking the error clears it, so the wait does not spin.
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      EngLog::error("%s: uevent socket error %d\n", "eng_uevt_thread", err);
    }
  }
  close(fd);
}

int usb_monitor(usb_callback_t cb, void* arg) {
  EngLog::info("usb_monitor: ptf = %x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(cb)));
  // Runs until the process ends.
  static UsbMonitor* monitor = nullptr;
  // A later call returns 0 and its cb and arg are not used; the first monitor goes on.
  if (monitor) return 0;
  monitor = new UsbMonitor(cb, arg);
  return monitor->start();
}
