// The daemon's units in-process on a fresh device root: properties with the
// device paths, FIFOs for the log devices, the log tree's root, and a
// controller initialised from a configuration text.
#pragma once

#include <cutils/sockets.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/control/log_controller.h"
#include "platform/testing/scoped_env.h"
#include "modem_log/tests/storage_loop.h"
#include "modem_log/tests/storage_test_util.h"
#include "platform/testing/test_support.h"
#include "modem_log/src/storage/transaction.h"

namespace controller_test {

constexpr const char kProperties[] =
    "ro.product.device=generic_x86_64\n"
    "ro.vendor.radio.modemtype=l\n"
    "ro.vendor.modem.log=/dev/md_log\n"
    "ro.vendor.modem.diag=/dev/md_diag\n"
    "ro.vendor.modem.wcn.diag=/dev/wcn_log\n"
    "ro.vendor.modem.gnss.diag=/dev/gnss_log\n"
    "ro.vendor.sp.log=/dev/sp_log\n";

constexpr const char kConfig[] =
    "storage internal\n"
    "minidump disable external 50 50\n"
    "stream cp_5mode on 512 1024 50 0 on\n"
    "stream cp_wcn on 300 500 20 0 on\n"
    "stream cp_gnss on 100 0 10 0 on\n"
    "stream pm_sh on 50 100 5 0 on\n";

inline std::string unique_prefix() {
  static std::atomic<unsigned> n{0};
  return "u" + std::to_string(getpid()) + "_" + std::to_string(n++) + "_";
}

// The device root without a controller; tests add to it, then start().
class DaemonPhone {
 public:
  DaemonPhone()
      : props_("DEVICE_PROPERTIES", phone_.host("/properties")),
        prefix_("DEVICE_SOCKET_PREFIX", unique_prefix()),
        uevent_("DEVICE_UEVENT_SOCKET", phone_.host("/uevent")),
        // Well after boot: the modem log's power-on period is over.
        boottime_("DEVICE_BOOTTIME_S", "1000") {
    // Replies to clients that went away must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    testing_support::write_file(phone_.host("/properties"), kProperties);
    testing_support::make_dirs(phone_.host("/data/vendor/murl"));
    testing_support::make_dirs(phone_.host("/data/vendor/local/dravmodem"));
    testing_support::make_dirs(phone_.host("/dev"));
    for (const char* fifo : {"/dev/gnss_log", "/dev/wcn_log", "/dev/sp_log", "/dev/md_log"}) {
      mkfifo(phone_.host(fifo).c_str(), 0666);
    }
    testing_support::write_file(phone_.host("/dev/sctl_pm"), "");
  }
  ~DaemonPhone() {
    ctrl_.reset();
    LogConfig::s_wan_modem_type = CT_UNKNOWN;
  }

  // Reads the configuration text and initialises the controller.
  bool start(const std::string& conf = kConfig) {
    testing_support::write_file(phone_.host("/vendor/etc/drav_modem.conf"), conf);
    config_.set_conf_files("/vendor/etc/drav_modem.conf", "/data/vendor/local/dravmodem/drav_modem.conf");
    if (config_.read_config()) return false;
    ctrl_.reset(new LogController);
    return ctrl_->init(&config_) == 0;
  }

  // Destroys the controller now.
  void stop() { ctrl_.reset(); }

  LogController& ctrl() { return *ctrl_; }
  LogConfig& config() { return config_; }
  Multiplexer& mux() { return *ctrl_->multiplexer(); }
  storage_test::Phone& phone() { return phone_; }
  std::string host(const std::string& phone_path) const { return phone_.host(phone_path); }

  bool pump(const std::function<bool()>& pred,
            std::chrono::milliseconds timeout = testing_support::kPatience) {
    return storage_test::pump(mux(), pred, timeout);
  }

 private:
  storage_test::Phone phone_;
  testing_support::ScopedEnv props_;
  testing_support::ScopedEnv prefix_;
  testing_support::ScopedEnv uevent_;
  testing_support::ScopedEnv boottime_;
  LogConfig config_;
  std::unique_ptr<LogController> ctrl_;
};

// A platform daemon's socket played by the test: it listens on the
// (prefixed) abstract name, takes clients and talks to the latest one.
class PeerSocket {
 public:
  explicit PeerSocket(const char* name)
      : fd_(socket_local_server(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM | SOCK_NONBLOCK)) {}
  ~PeerSocket() {
    drop();
    if (fd_ >= 0) ::close(fd_);
  }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  bool listening() const { return fd_ >= 0; }
  // Takes a waiting client in place of the one held: whether there is a
  // client now.
  bool accept_client() {
    int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      drop();
      client_ = c;
    }
    return client_ >= 0;
  }
  bool has_client() const { return client_ >= 0; }
  bool send(const std::string& data) {
    return client_ >= 0 && ::send(client_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // What the client sent since the last call.
  std::string received() {
    std::string out;
    char buf[512];
    ssize_t n;
    while (client_ >= 0 && (n = ::read(client_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Hangs up on the client.
  void drop() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  int fd_;
  int client_ = -1;
};

// The moment of the assertions the tests raise: 2024-03-05 06:07:08.
inline tm assert_time() {
  tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 6;
  t.tm_min = 7;
  t.tm_sec = 8;
  return t;
}

// Records the transactions that report to it.
struct Client {
  std::vector<int> results;
  static void done(void* c, Transaction* t) { static_cast<Client*>(c)->results.push_back(t->result()); }
  // As done, for transactions the callback owns.
  static void done_delete(void* c, Transaction* t) {
    done(c, t);
    delete t;
  }
};

}  // namespace controller_test
