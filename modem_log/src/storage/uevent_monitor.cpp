/*
 * Turns kernel uevent datagrams into callbacks for subscribers. init() opens a non-blocking
 * netlink socket and registers it for POLLIN; process() then reads one message per call, drops
 * those not sent by the kernel and hands the rest to parse(). What parse() accepts goes to the
 * subscribers of the same subsystem type, in the order they subscribed.
 */
#include "modem_log/src/storage/uevent_monitor.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/uevent.h"
#include "modem_log/src/runtime/utils.h"

namespace {

// On a match value_at is the offset of the value: "MAJOR=179" with key "MAJOR=" gives 6. The
// length test comes first because s may end at the buffer's edge without a NUL.
bool starts_with(const char* s, size_t len, const char* key, size_t& value_at) {
  size_t n = strlen(key);
  if (len < n || memcmp(s, key, n) != 0) return false;
  value_at = n;
  return true;
}

bool parse_decimal(const char* s, size_t len, uint32_t& out) {
  // Nine digits at most, so the largest value, 999999999, fits in 32 bits and the sum below cannot
  // wrap.
  if (len == 0 || len > 9) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
  }
  // Written only on success; on a bad digit the caller's value stays as it was.
  out = v;
  return true;
}

// The lengths must agree, so "added" does not match "add".
bool equals(const char* s, size_t len, const char* word) { return len == strlen(word) && !memcmp(s, word, len); }

}  // namespace

UeventMonitor::UeventMonitor(Multiplexer* multiplexer) : FdHandler(-1, multiplexer) {}

UeventMonitor::~UeventMonitor() = default;

int UeventMonitor::init() {
  int fd = platform::uevent_socket();
  if (fd < 0) {
    ALOGE("%s: Unable to create uevent socket. [%d(%s)]\n", "init", errno, strerror(errno));
    return -1;
  }
  if (set_nonblock(fd) != 0) {
    ALOGE("%s: set netlink socket to O_NONBLOCK error [%d(%s)]\n", "init", errno, strerror(errno));
    ::close(fd);
    return -1;
  }
  if (platform::uevent_bind(fd) != 0) {
    ALOGE("%s: netlink bind err [%d(%s)]\n", "init", errno, strerror(errno));
    ::close(fd);
    return 0;
  }
  fd_ = fd;
  // process() reads from fd_, so it is set before the handler is registered.
  multiplexer_->register_fd(this, POLLIN);
  return 0;
}

void UeventMonitor::subscribe_event_notifier(void* client, SubSystemType type, Callback cb) {
  subscribers_.push_back({client, type, cb});
}

// Drops the first entry of this client only; a client subscribed to both types has to call twice.
void UeventMonitor::unsubscribe_event_notifier(void* client) {
  for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
    if (it->client == client) {
      subscribers_.erase(it);
      return;
    }
  }
}

// ACTION= must come before MAJOR=, MINOR= and USB_STATE=, which are ignored until an action is
// known; SUBSYSTEM= may stand anywhere. Strings with other keys are skipped. For example
// ACTION=add, SUBSYSTEM=block, MAJOR=179, MINOR=1 gives EVT_ADD, SST_BLOCK and 179,1. The output
// arguments are set only when the answer is true.
bool UeventMonitor::parse(const char* msg, size_t len, Event& event, SubSystemType& type, ActionInfo& info) {
  bool have_action = false, have_major = false, have_minor = false, have_sub = false, have_usb = false;
  Event action = EVT_ADD;
  SubSystemType sub = SST_BLOCK;
  uint32_t major = 0, minor = 0, usb = 0;
  size_t pos = 0;
  while (pos < len) {
    const char* s = msg + pos;
    size_t n = 0;
    while (pos + n < len && s[n] != '\0') ++n;
    // Steps over the string and its NUL; an unterminated last string takes pos past len, which
    // ends the loop.
    pos += n + 1;
    size_t v;
    if (starts_with(s, n, "ACTION=", v)) {
      if (equals(s + v, n - v, "add")) {
        action = EVT_ADD;
      } else if (equals(s + v, n - v, "remove")) {
        action = EVT_REMOVE;
      } else if (equals(s + v, n - v, "change")) {
        action = EVT_CHANGE;
      } else {
        // An unknown first action ends the parse with false; after a known one it is ignored and
        // the earlier action stands.
        if (!have_action) break;
        continue;
      }
      have_action = true;
    } else if (have_action && action != EVT_CHANGE && starts_with(s, n, "MAJOR=", v)) {
      if (!parse_decimal(s + v, n - v, major)) break;
      have_major = true;
    } else if (have_action && action != EVT_CHANGE && starts_with(s, n, "MINOR=", v)) {
      if (!parse_decimal(s + v, n - v, minor)) break;
      have_minor = true;
    } else if (starts_with(s, n, "SUBSYSTEM=", v)) {
      if (equals(s + v, n - v, "block")) {
        sub = SST_BLOCK;
      } else if (equals(s + v, n - v, "android_usb")) {
        sub = SST_ANDROID_USB;
      } else {
        // Another subsystem interests nobody here: clearing have_sub makes the check after the
        // loop answer false.
        have_sub = false;
        break;
      }
      have_sub = true;
    } else if (have_action && action == EVT_CHANGE && starts_with(s, n, "USB_STATE=", v)) {
      if (equals(s + v, n - v, "CONNECTED")) {
        usb = 2;
      } else if (equals(s + v, n - v, "DISCONNECTED")) {
        usb = 1;
      } else if (equals(s + v, n - v, "CONFIGURED")) {
        usb = 3;
      } else {
        break;
      }
      have_usb = true;
    }
  }
  if (!have_action || !have_sub) return false;
  if (sub == SST_BLOCK && action != EVT_CHANGE && have_major && have_minor) {
    event = action;
    type = SST_BLOCK;
    info.major = major;
    info.minor = minor;
    return true;
  }
  // USB_STATE values 1 and 2 are recognised but not announced; only 3, configured, reaches
  // subscribers.
  if (sub == SST_ANDROID_USB && action == EVT_CHANGE && have_usb && usb == 3) {
    event = EVT_CHANGE;
    type = SST_ANDROID_USB;
    info.major = 3;
    info.minor = 0;
    return true;
  }
  return false;
}

void UeventMonitor::process(int /*events*/) {
  char buf[kMessageSize];
  sockaddr_storage from{};
  iovec iov = {buf, sizeof(buf)};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = recvmsg(fd_, &msg, 0);
  // The socket does not block, so a wakeup with nothing to read ends here as well.
  if (n <= 0) return;
  if (from.ss_family == AF_NETLINK && reinterpret_cast<const sockaddr_nl*>(&from)->nl_pid != 0) {
    // Only the kernel speaks on this socket; anything else is forged.
    return;
  }
  Event event;
  SubSystemType type;
  ActionInfo info;
  if (!parse(buf, static_cast<size_t>(n), event, type, info)) return;
  if (type == SST_BLOCK) {
    ALOGE("%s: Block device:%u,%u %s event message.\n", "process", info.major, info.minor,
          event == EVT_ADD ? "add" : "remove");
  } else {
    ALOGE("%s: usb state is configured\n", "process");
  }
  // A callback may unsubscribe; walk a copy.
  std::vector<Subscriber> subs = subscribers_;
  for (const Subscriber& s : subs) {
    if (s.type == type) s.cb(s.client, event, info);
  }
}
