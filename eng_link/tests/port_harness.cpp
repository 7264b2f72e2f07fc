/*
 * Builds a throwaway device tree and runs the daemon and the phone simulator on it as separate
 * processes. A DeviceRoot owns the folder, the socket prefix and the pseudo-terminals;
 * Fixture::build fills it with configuration files and ports and has to run before Tolvd::start.
 * Tests then write to the terminal masters, read the far end with deadlines, and follow the daemon
 * through its log file. PhoneSim and Tolvd keep only a reference to the root, so the root must
 * outlive them.
 */
#include "eng_link/tests/port_harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <sstream>

#include "platform/sim/phone_sim.h"

namespace tolvd_test {

using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_file;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

std::string hex(const std::string& data) {
  std::string out;
  char buf[4];
  for (unsigned char c : data) {
    snprintf(buf, sizeof(buf), "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// The length counts the 8 header bytes and the payload but neither flag: "ATI" gives 8 + 3 = 11,
// stored as 0B 00. It has two bytes, so the payload must stay below 65528 bytes. Nothing is
// escaped here.
std::string diag_frame(int type, int subtype, const std::string& payload) {
  int len = 8 + static_cast<int>(payload.size());
  return B({0x7E, 0, 0, 0, 0, len & 0xFF, len >> 8, type, subtype}) + payload + B({0x7E});
}

std::string tabs(const std::string& spaced) {
  std::string s = spaced;
  std::replace(s.begin(), s.end(), ' ', '\t');
  return s;
}

DeviceRoot::DeviceRoot() {
  // Without a folder every phone path would land on this machine's own root.
  if (dir_.path().empty()) throw std::runtime_error("no temporary folder for the device root");
  // Abstract socket names live outside the folder, so the process id separates parallel test
  // programs and the counter separates roots within one program, as in "tolvdtest4242_1_".
  static std::atomic<int> counter{0};
  prefix_ = "tolvdtest" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_";
}

DeviceRoot::~DeviceRoot() {
  // Descriptors handed out by add_port, master and pty end here, so callers must not close them or
  // use them afterwards.
  for (auto& kv : ptys_) {
    if (kv.second.slave >= 0) close(kv.second.slave);
    if (kv.second.master >= 0) close(kv.second.master);
  }
}

void DeviceRoot::put(const std::string& phone_path, const std::string& content) const {
  if (!write_file(host(phone_path), content)) throw std::runtime_error("cannot write " + phone_path);
}

int DeviceRoot::add_port(const std::string& key, const std::string& phone_path) {
  Pty p;
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The slave can be opened only after grantpt and unlockpt have succeeded on the master.
  if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) throw std::runtime_error("no pty");
  char name[128];
  if (ptsname_r(p.master, name, sizeof(name)) != 0) throw std::runtime_error("no pts name");
  p.slave_name = name;
  p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave < 0) throw std::runtime_error("cannot open pts");
  // Raw before the daemon starts, so nothing written early is echoed or changed.
  termios t;
  tcgetattr(p.slave, &t);
  cfmakeraw(&t);
  tcsetattr(p.slave, TCSANOW, &t);
  std::string link = host(phone_path);
  testing_support::make_dirs(link.substr(0, link.rfind('/')));
  // symlink fails when the name exists, so a link left at this path is removed first.
  unlink(link.c_str());
  if (symlink(name, link.c_str()) != 0) throw std::runtime_error("cannot link " + link);
  ptys_[key] = p;
  return p.master;
}

int DeviceRoot::master(const std::string& key) const { return pty(key).master; }

const Pty& DeviceRoot::pty(const std::string& key) const {
  auto it = ptys_.find(key);
  if (it == ptys_.end()) throw std::runtime_error("no port " + key);
  return it->second;
}

Fixture::Fixture() {
  ports = {
      {"pc", "normal", "COM_CP_DIAG", "DATA_DIAG", "GSER", "/dev/ttyGS0", "PC_DIAG"},
      {"pc", "normal", "COM_WCN_AT", "DATA_WCN_AT", "GSER", "/dev/ttyGS1", "PC_WCNAT"},
      {"pc", "normal", "COM_LOG", "DATA_LOG", "GSER", "/dev/ttyGS2", "PC_LOG"},
      {"pc", "normal", "COM_AGDSP", "DATA_AGDSP_PCM", "GSER", "/dev/ttyGS3", "PC_AGDSP"},
      {"cp", "normal", "COM_DIAG", "DATA_DIAG", "COM", "/dev/modem_diag", "CP_DIAG"},
      {"cp", "normal", "COM_AT", "DATA_AT", "COM", "/dev/modem_at", "CP_AT"},
      {"cp", "normal", "COM_LOG", "DATA_LOG", "COM", "/dev/modem_log", "CP_LOG"},
      {"cp", "normal", "COM_AGDSP", "DATA_AGDSP_PCM", "COM", "/dev/agdsp_pcm", "CP_AGDSP"},
      {"wcn", "normal", "COM_WCN_DIAG", "DATA_WCN_DIAG", "COM", "/dev/wcn_diag", "WCN_DIAG"},
      {"wcn", "normal", "COM_WCN_AT", "DATA_WCN_AT", "COM", "/dev/wcn_at", "WCN_AT"},
  };
  // Each channel names its two ends by device and port name, and both pairs must match a line in
  // ports above. For example, "cp COM_DIAG" leads to /dev/modem_diag.
  channels = {
      "diag_cp pc COM_CP_DIAG cp COM_DIAG F DATA_DIAG 1 1",
      "log_cp cp COM_LOG pc COM_LOG S DATA_LOG 1 0",
      "agdsp cp COM_AGDSP pc COM_AGDSP S DATA_AGDSP_PCM 1 1",
      "wcn_at pc COM_WCN_AT wcn COM_WCN_AT F DATA_WCN_AT 1 1",
  };
}

// This channel starts at the same PC port as diag_cp, so that port then has two channels.
Fixture& Fixture::withDiagWcn() {
  channels.push_back("diag_wcn pc COM_CP_DIAG wcn COM_WCN_DIAG F DATA_WCN_DIAG 1 0");
  return *this;
}

// Matches the first column. Kept lines stay in their old order, unknown names are ignored, and a
// channel added later is not filtered, so call withDiagWcn first if its channel should be subject
// to the choice.
Fixture& Fixture::onlyChannels(std::initializer_list<std::string> names) {
  std::vector<std::string> kept;
  for (const std::string& line : channels) {
    std::string first = line.substr(0, line.find(' '));
    if (std::find(names.begin(), names.end(), first) != names.end()) kept.push_back(line);
  }
  channels = kept;
  return *this;
}

// Port lines are grouped by device, so the default ports yield pc.conf, cp.conf and wcn.conf.
// Terminals are made even when dev_dir is false; a test can thus drop the configuration and keep
// the ports.
void Fixture::build(DeviceRoot& root) const {
  std::map<std::string, std::string> devFiles;
  for (const PortLine& p : ports) {
    devFiles[p.dev] += tabs(p.mode + " " + p.name + " " + p.data + " " + p.type + " " + p.path) + "\n";
    if (!p.key.empty()) root.add_port(p.key, p.path);
  }
  if (dev_dir) {
    testing_support::make_dirs(root.host("/vendor/etc/tolvd/dev"));
    for (auto& kv : devFiles) root.put("/vendor/etc/tolvd/dev/" + kv.first + ".conf", kv.second);
  }
  if (chnl_dir) {
    std::string text;
    for (const std::string& line : channels) text += tabs(line) + "\n";
    testing_support::make_dirs(root.host("/vendor/etc/tolvd/chnl"));
    root.put("/vendor/etc/tolvd/chnl/" + chnl_file + ".conf", text);
  }
  if (cmdline_file) root.put("/proc/cmdline", cmdline + "\n");
  root.put("/data/vendor/tolvd_adapt/logdest_1", logdest1);
  root.put("/data/vendor/tolvd_adapt/logdest_2", logdest2);
  if (!usb_conf.empty()) root.put("/data/vendor/tolvd_adapt/usb_conf", usb_conf);
  if (!usb_state.empty()) root.put("/data/vendor/tolvd_adapt/usb_state", usb_state);
  testing_support::make_dirs(root.host("/data"));
}

namespace {

// An abstract name starts with a zero byte and is delimited by the address length alone. The
// length therefore stops right after the name; passing sizeof(*addr) would make the trailing zeros
// part of it. With the 108-byte sun_path of Linux, a name may have up to 107 bytes.
socklen_t abstract_address(const std::string& name, sockaddr_un* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(addr->sun_path)) throw std::runtime_error("socket name too long: " + name);
  memcpy(addr->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

AbstractAddr abstract_addr(const std::string& full_name) {
  AbstractAddr a;
  a.len = abstract_address(full_name, &a.addr);
  return a;
}

int raw_client(const AbstractAddr& a) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int abstract_server(const std::string& full_name) {
  sockaddr_un addr;
  socklen_t len = abstract_address(full_name, &addr);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The backlog lets clients connect before the test calls accept. The name vanishes with its last
  // descriptor, so there is no file to unlink.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int abstract_client(const std::string& full_name) {
  sockaddr_un addr;
  socklen_t len = abstract_address(full_name, &addr);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string usb_uevent(const std::string& state) {
  // The zeros are appended as single characters because a C string literal would be cut at an
  // embedded one. Every part, the last included, ends with a zero.
  std::string m = std::string("change@/devices/virtual/android_usb/android0") + '\0' + "ACTION=change" + '\0' +
                  "SUBSYSTEM=android_usb" + '\0';
  if (!state.empty()) m += "USB_STATE=" + state + '\0';
  return m;
}

bool send_datagram(const std::string& path, const std::string& data) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path of exactly sizeof(sun_path) bytes is refused too, since the terminator needs a place.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  close(fd);
  return n == static_cast<ssize_t>(data.size());
}

std::string built_module(const std::string& file) { return std::string(TEST_MODULE_DIR) + "/" + file; }

void install_module(const DeviceRoot& root, const std::string& file, const std::string& as, unsigned mode) {
  std::string target = as.empty() ? "/vendor/lib/npidevice/" + file : as;
  std::string content = read_file(built_module(file));
  // read_file gives an empty string here for a module that was not built; stopping now avoids
  // installing an empty file.
  if (content.empty()) throw std::runtime_error("no built module " + file);
  root.put(target, content);
  if (chmod(root.host(target).c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + target);
}

void install_bqb(const DeviceRoot& root) { install_module(root, "libbqbbt.so", "/vendor/lib/libbqbbt.so"); }

// A write may take only part of the data, so the loop continues from done. An interrupted call is
// repeated; a result of zero counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Waits up to `wait` for input and appends what is there; false when nothing came.
bool read_once(int fd, std::string* out, std::chrono::milliseconds wait, size_t max) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0 || !(p.revents & POLLIN)) return false;
  // max caps the read, so later bytes stay in the descriptor for the next call.
  std::vector<char> buf(std::max<size_t>(max, 1));
  ssize_t n = read(fd, buf.data(), buf.size());
  if (n <= 0) return false;
  out->append(buf.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace

// Asks only for the bytes still lacking, so whatever follows the n bytes is left for the next
// reader. A short result means that time ran out.
std::string read_exact(int fd, size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    read_once(fd, &out, left, n - out.size());
  }
  return out;
}

// The deadline is checked only between reads, so the call can overrun timeout by up to one quiet
// period.
std::string read_until_quiet(int fd, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && read_once(fd, &out, quiet, 65536)) {
  }
  return out;
}

// Reads one byte at a time so that the next frame stays unread. Bytes before the first flag are
// dropped and repeated flags count as one: 00 7E 7E 41 7E yields 7E 41 7E. The length field is not
// consulted, so an unescaped 0x7E in the content ends the frame there.
std::string read_frame(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string raw;
  // Up to the flag that closes a frame with content.
  while (raw.size() < 2 || raw.back() != 0x7E) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string();
    std::string b = read_exact(fd, 1, left);
    if (b.empty()) return std::string();
    if (raw.empty() && b[0] != 0x7E) continue;
    if (raw.size() == 1 && b[0] == 0x7E) continue;  // a run of flags
    raw += b;
  }
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // 7D 5E becomes 7E, since 0x5E ^ 0x20 is 0x7E. The bound keeps the closing flag from being
    // taken as the escaped byte: a 7D right before it is copied unchanged.
    if (raw[i] == 0x7D && i + 1 < raw.size() - 1) {
      out += static_cast<char>(raw[++i] ^ 0x20);
    } else {
      out += raw[i];
    }
  }
  return out;
}

PhoneSim::PhoneSim(const DeviceRoot& root, const std::map<std::string, std::string>& env) : root_(root), env_(env) {}

PhoneSim::~PhoneSim() { stop(); }

bool PhoneSim::start() {
  std::map<std::string, std::string> env = env_;
  env["DEVICE_ROOT"] = root_.path();
  // emplace leaves a prefix given in env alone, while DEVICE_ROOT above is always replaced.
  env.emplace("DEVICE_SOCKET_PREFIX", root_.socket_prefix());
  testing_support::make_dirs(root_.host("/dev"));
  if (!proc_.start({PHONE_SIM_PATH, "run"}, env)) return false;
  return wait_until([&] { return read_file(root_.host("/sim/log")).find(" ready\n") != std::string::npos; });
}

void PhoneSim::stop() { proc_.stop(); }

int PhoneSim::ctl(const std::string& command) { return phone_sim::ctl(root_.path(), command); }

// Entries in except are descriptor numbers of the inspected process. With pid 0 the slave that
// DeviceRoot keeps open is counted as well, unless it is listed there.
int count_fds_on(const std::string& slave_name, const std::vector<int>& except, int pid) {
  std::string dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
  int count = 0;
  for (const std::string& name : testing_support::list_dir(dir)) {
    int fd = atoi(name.c_str());
    if (std::find(except.begin(), except.end(), fd) != except.end()) continue;
    char target[256];
    ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    // readlink writes no terminator; the buffer was offered one byte short to leave room for it.
    target[n] = '\0';
    if (slave_name == target) ++count;
  }
  return count;
}

Tolvd::Tolvd(const DeviceRoot& root, const std::map<std::string, std::string>& env) : root_(root), env_(env) {}

Tolvd::~Tolvd() { stop(); }

// Returns once the process is launched, not when it serves, so wait_ready should follow. The log
// path is fixed because log() reads that same file; prefix and uevent socket can be overridden
// through env.
bool Tolvd::start() {
  std::map<std::string, std::string> env = env_;
  env["DEVICE_ROOT"] = root_.path();
  env["DEVICE_LOG"] = root_.host("/tolvd.log");
  env.emplace("DEVICE_SOCKET_PREFIX", root_.socket_prefix());
  env.emplace("DEVICE_UEVENT_SOCKET", root_.uevent_socket());
  return proc_.start({TOLVD_PATH}, env);
}

int Tolvd::stop() { return proc_.stop(); }

int Tolvd::wait_exit(std::chrono::milliseconds timeout) {
  int status = proc_.wait(timeout);
  if (status == -1) return -1;
  // A death by signal is reported as in a shell: signal 9 gives 137, while a normal exit with 3
  // gives 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Tolvd::log() const { return read_file(root_.host("/tolvd.log")); }

// Counts over the whole log, overlapping matches included. To wait for a new occurrence, pass
// wait_log the earlier count plus one as times.
size_t Tolvd::count_log(const std::string& text) const {
  std::string l = log();
  size_t n = 0;
  for (size_t pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + 1)) ++n;
  return n;
}

bool Tolvd::wait_log(const std::string& text, std::chrono::milliseconds timeout, size_t times) const {
  return wait_until([&] { return count_log(text) >= times; }, timeout);
}

// Each wait gets the full timeout, so three tags can take up to four times that long before
// failure.
bool Tolvd::wait_ready(std::initializer_list<std::string> port_tags, std::chrono::milliseconds timeout) const {
  if (!wait_log("run...", timeout)) return false;
  for (const std::string& tag : port_tags) {
    if (!wait_log(tag + " read select", timeout)) return false;
  }
  return true;
}

}  // namespace tolvd_test
