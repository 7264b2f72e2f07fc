// Test support for the PC link daemon: device roots whose ports are
// pseudo-terminals, the fixtures of device and channel files, reading a
// port's far end with a deadline, and tolvd run as a process.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace tolvd_test {

using namespace std::chrono_literals;

using testing_support::ScopedEnv;

// Bytes from a list of values: B({0x7E, 0x00}).
std::string B(std::initializer_list<int> bytes);
std::string hex(const std::string& data);
// "a b c" with single spaces turned into TABs (the column separator).
std::string tabs(const std::string& spaced);

// A diagnostic frame unescaped: flag, 8-byte header (little-endian length,
// type, subtype), payload, flag.
std::string diag_frame(int type, int subtype, const std::string& payload);
// An AT command in a frame of type 0x68, as the PC tool sends it.
inline std::string at_frame(const std::string& text) { return diag_frame(0x68, 0, text); }
// The reply frame of type 0x9C around an AT answer.
inline std::string reply_frame(const std::string& text) { return diag_frame(0x9C, 0, text); }
// Frames that many tests send or expect: the command ATI, the empty request
// of type 0xD5, and the replies "\r\nOK\r\n" and "OK\r\n".
inline const std::string kATI = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x68, 0x00, 0x41, 0x54, 0x49, 0x7E});
inline const std::string kD5 = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0xD5, 0x00, 0x7E});
inline const std::string kOK =
    B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x9C, 0x00, 0x0D, 0x0A, 0x4F, 0x4B, 0x0D, 0x0A, 0x7E});
inline const std::string kReplyOK =
    B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x9C, 0x00, 0x4F, 0x4B, 0x0D, 0x0A, 0x7E});

// One pseudo-terminal: the test holds the master; the slave is linked at the
// port's path. The slave stays open here too (never read by the test), so
// the terminal lives on while the daemon closes and re-opens its end.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slave_name;
};

class DeviceRoot {
 public:
  DeviceRoot();
  ~DeviceRoot();
  DeviceRoot(const DeviceRoot&) = delete;
  DeviceRoot& operator=(const DeviceRoot&) = delete;

  const std::string& path() const { return dir_.path(); }
  // DEVICE_SOCKET_PREFIX of the programs run on this root: unique per root.
  const std::string& socket_prefix() const { return prefix_; }
  // DEVICE_UEVENT_SOCKET of tolvd on this root (a host path).
  std::string uevent_socket() const { return dir_ / "tolvd_uevent.sock"; }
  std::string host(const std::string& phone_path) const { return dir_ / phone_path; }
  // Writes a file under the root (phone path), creating folders.
  void put(const std::string& phone_path, const std::string& content) const;
  // A raw-mode pseudo-terminal linked at phone_path; returns its master.
  int add_port(const std::string& key, const std::string& phone_path);
  int master(const std::string& key) const;
  const Pty& pty(const std::string& key) const;

 private:
  testing_support::TempDir dir_;
  std::string prefix_;
  std::map<std::string, Pty> ptys_;
};

// One device line; key names the pseudo-terminal of the port (empty: none made).
struct PortLine {
  std::string dev, mode, name, data, type, path, key;
};

// Fixture F of the forwarding tests, and changes made case by case.
struct Fixture {
  std::vector<PortLine> ports;
  std::vector<std::string> channels;  // space-separated columns
  std::string chnl_file = "normal";
  bool dev_dir = true;
  bool chnl_dir = true;
  bool cmdline_file = true;
  std::string cmdline = "console=ttyS0";
  std::string logdest1 = "1";
  std::string logdest2 = "1";
  std::string usb_conf;  // empty: no file (",gser")
  // Without a configured state the USB monitor switches writing to the PC off at start.
  std::string usb_state = "CONFIGURED";  // empty: no file

  Fixture();
  // The channel that F2 adds.
  Fixture& withDiagWcn();
  Fixture& onlyChannels(std::initializer_list<std::string> names);
  // Writes the files and makes a pseudo-terminal for every port with a key.
  void build(DeviceRoot& root) const;
};

// Writes all of data; false on error.
bool write_all(int fd, const std::string& data);
// Reads until n bytes arrived or the time is up; returns what arrived.
std::string read_exact(int fd, size_t n, std::chrono::milliseconds timeout = testing_support::kPatience);
// Reads what arrives until nothing more comes for `quiet`.
std::string read_until_quiet(int fd, std::chrono::milliseconds quiet = 300ms,
                             std::chrono::milliseconds timeout = testing_support::kPatience);

// A listening or connected abstract stream socket of the full name (prefix
// included); -1 on failure.
int abstract_server(const std::string& full_name);
int abstract_client(const std::string& full_name);
// The address of an abstract socket, made before a fork so that the child
// needs no allocation.
struct AbstractAddr {
  sockaddr_un addr;
  socklen_t len;
};
AbstractAddr abstract_addr(const std::string& full_name);
using testing_support::spawn_as_nobody;
using testing_support::wait_child;
// A stream client of the address using only system calls (for such children).
int raw_client(const AbstractAddr& a);

// Sends one datagram to a local socket path; false on failure.
bool send_datagram(const std::string& path, const std::string& data);
// A USB uevent of the android_usb device; without a state it carries no USB_STATE line.
std::string usb_uevent(const std::string& state);

// The test modules and the Bluetooth test library built next to the tests.
std::string built_module(const std::string& file);
// Copies a built module into <root>/vendor/lib/npidevice (or to `phone_path`) with `mode`.
void install_module(const DeviceRoot& root, const std::string& file, const std::string& as = "",
                    unsigned mode = 0644);
void install_bqb(const DeviceRoot& root);

// Reads one diagnostic frame (flag to flag) and returns it unescaped, flags
// included; "" when none came in time.
std::string read_frame(int fd, std::chrono::milliseconds timeout = testing_support::kPatience);

// The phone simulator (`phone_sim run`) on a device root, with the root's
// socket prefix; stopped when the object goes.
class PhoneSim {
 public:
  explicit PhoneSim(const DeviceRoot& root, const std::map<std::string, std::string>& env = {});
  ~PhoneSim();
  // Starts it and waits until it serves.
  bool start();
  void stop();
  // One command: 0 when carried out.
  int ctl(const std::string& command);

 private:
  const DeviceRoot& root_;
  std::map<std::string, std::string> env_;
  testing_support::Process proc_;
};

// Descriptors of this process (or of pid) open on a pseudo-terminal slave,
// other than those in `except`.
int count_fds_on(const std::string& slave_name, const std::vector<int>& except = {}, int pid = 0);

// tolvd as a process on a device root, its log in <root>/tolvd.log.
class Tolvd {
 public:
  explicit Tolvd(const DeviceRoot& root, const std::map<std::string, std::string>& env = {});
  ~Tolvd();
  bool start();
  int stop();
  // Runs to its end; the exit status, or -1 when it still runs after timeout.
  int wait_exit(std::chrono::milliseconds timeout = testing_support::kPatience);
  bool running() { return proc_.running(); }
  pid_t pid() const { return proc_.pid(); }

  std::string log() const;
  size_t count_log(const std::string& text) const;
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = testing_support::kPatience,
                size_t times = 1) const;
  // Waits until start-up is over and the readers of the given ports wait.
  bool wait_ready(std::initializer_list<std::string> port_tags,
                  std::chrono::milliseconds timeout = testing_support::kPatience) const;

 private:
  const DeviceRoot& root_;
  std::map<std::string, std::string> env_;
  testing_support::Process proc_;
};

}  // namespace tolvd_test
