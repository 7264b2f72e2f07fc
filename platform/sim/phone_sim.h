// The phone simulator: lays out a device root, then plays the phone's devices
// and peers for a program under test. Ports are pseudo-terminals linked at
// device paths (the program opens their slave side), FIFOs are written on
// request, and a command socket under sim/ lets a test drive it all.
//
// Everything runs on one poll loop. Further devices, peers and commands are
// added by registering ports, watching descriptors and adding commands.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace phone_sim {

// One poll loop with deferred calls on the monotonic clock.
class Loop {
 public:
  using Handler = std::function<void(short revents)>;

  void watch(int fd, short events, Handler handler);
  void set_events(int fd, short events);
  void unwatch(int fd);
  // Calls fn once, ms from now.
  void after(unsigned ms, std::function<void()> fn);
  // Runs until stop(); 0, or -1 when poll fails for good.
  int run();
  void stop() { running_ = false; }

 private:
  struct Watch {
    short events;
    std::shared_ptr<Handler> handler;
  };
  struct Deferred {
    int64_t due_ms;
    std::function<void()> fn;
  };
  std::map<int, Watch> watches_;
  std::vector<Deferred> deferred_;
  bool running_ = true;
};

// Settles a command: ok, or refused with a reason. Called exactly once.
using Done = std::function<void(bool ok, const std::string& reason)>;

class Simulator;

// A pseudo-terminal whose slave side is linked at a device path. Bytes the
// program writes to the slave are recorded in sim/rx/NAME and passed to the
// receive hook; bytes sent go to the slave's input.
class PtyPort {
 public:
  using RxHook = std::function<void(const uint8_t* data, size_t len)>;

  PtyPort(Simulator& sim, const std::string& name, const std::string& phone_path);
  ~PtyPort();

  const std::string& name() const { return name_; }
  const std::string& phone_path() const { return phone_path_; }
  bool open() const { return master_ >= 0; }

  // A fresh pty linked at the device path; false with the reason logged
  // and kept in error().
  bool link();
  const std::string& error() const { return error_; }
  // Closes the pty (the program sees a hang-up) and removes the link.
  void hangup();
  // Queues bytes for the program; done when all are written to the pty.
  void send(const std::string& data, Done done);

  void set_rx_hook(RxHook hook) { rx_hook_ = std::move(hook); }

 private:
  void on_events(short revents);
  void flush_out();
  void fail_pending(const std::string& reason);

  Simulator& sim_;
  std::string name_;
  std::string phone_path_;
  int master_ = -1;
  int slave_ = -1;  // held so that the master never sees a hang-up itself
  std::string error_;
  std::string out_;
  uint64_t out_total_ = 0;   // bytes ever queued
  uint64_t out_written_ = 0; // bytes ever written
  std::vector<std::pair<uint64_t, Done>> pending_;  // done once written passes the mark
  RxHook rx_hook_;
};

class Simulator {
 public:
  using Command = std::function<void(const std::string& args, Done done)>;

  explicit Simulator(const std::string& root);
  ~Simulator();

  const std::string& root() const { return root_; }
  Loop& loop() { return loop_; }

  // Host path of a phone path (under the root).
  std::string host_path(const std::string& phone_path) const;
  // A line in sim/log with a monotonic time stamp.
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Appends bytes to sim/rx/NAME.
  void record(const std::string& name, const uint8_t* data, size_t len);

  PtyPort* add_pty(const std::string& name, const std::string& phone_path);
  PtyPort* pty(const std::string& name);
  void add_command(const std::string& name, Command command);

  // Carries out one command line.
  void execute(const std::string& line, Done done);
  // Links the ports, serves sim/ctl and runs the loop: 0, or 1 on failure.
  int run();

 private:
  struct Conn;
  void accept_conn();
  void on_conn(const std::shared_ptr<Conn>& conn, short revents);

  std::string root_;
  Loop loop_;
  int log_fd_ = -1;
  int ctl_fd_ = -1;
  std::map<std::string, std::unique_ptr<PtyPort>> ptys_;
  std::map<std::string, Command> commands_;
};

// Decodes C escapes (\n \r \t \\ \0 \xHH \NNN and the like); false on a
// malformed escape.
bool decode_escapes(const std::string& text, std::string& out);

// The blank-separated words of a command's arguments.
std::vector<std::string> split_words(const std::string& args);

// The simulator's standard devices and commands.
void add_phone_devices(Simulator& sim, const std::vector<std::pair<std::string, std::string>>& ptys);
void add_standard_commands(Simulator& sim);

// Sends to the pty of that name, or else into the FIFO /dev/NAME (done once
// all bytes are in it).
void send_to(Simulator& sim, const std::string& name, std::string data, Done done);

// Waits (the loop runs on) until the program has read everything in the FIFO
// open on fd, then closes fd and calls fn(true); fn(false) after tries * 10 ms.
void when_drained(Simulator& sim, int fd, std::function<void(bool)> fn, int tries = 1000);

// Writes first into the FIFO /dev/NAME, then, once the program has read it
// all, rest: a text split so that no read takes it whole.
void send_split(Simulator& sim, const std::string& fifo, const std::string& first, const std::string& rest,
                Done done);

// The most bytes one command has the simulator send (a dump, an event log):
// far beyond what a test sends, and little enough to hold in memory.
constexpr size_t kMaxSendBytes = size_t{16} << 20;
// The most of a configuration file that setup copies: what the modem log
// daemon reads of one at most.
constexpr size_t kMaxConfBytes = size_t{1} << 20;
// A command's count of bytes to send, text, named what in *why when it is
// no number from 0 to kMaxSendBytes.
bool byte_count(const std::string& what, const std::string& text, size_t* n, std::string* why);

// The modem side of the diagnostic ports and the dump sources:
//   version TEXT | off          the modem's reply to the version query on
//                               md_diag (default "MOCKVER"); off: no reply,
//                               a later TEXT answers a query still waiting
//   dumpreply md_diag|sp_log N  the answer to the dump command ("3\n" on
//                               md_diag, "1\n" on sp_log): N bytes of 0x41
//                               (up to kMaxSendBytes), then the end frame;
//                               off: silence (default)
//   wcndump N                   N bytes of 0x41 (up to kMaxSendBytes) and
//                               the WCN end text into /dev/wcn_log, in two
//                               writes split inside the text, the second
//                               once the first was read
//   sleeplog P1 P2 ... | fail | silent
//                               the answer to the sleep-log request 3B/00 on
//                               md_diag: a frame 3B/64 per payload, then
//                               3B/01; fail: 3B/00; silent (default): none
void add_modem_commands(Simulator& sim);

// The modem's AT tty (the pty named stty_lte28) and its event log:
//   atreply ok | error | silent  the final result of every command ("\r\nOK\r\n",
//                               the default, or "\r\nERROR\r\n"), or none
//   at TEXT                     "\r\n" TEXT "\r\n" (C escapes decoded) to the tty
//   evtlog N [nomarker]         the answer to "AT+XEMTADUPM\r" besides the final
//                               result: N bytes of 0x41 (up to kMaxSendBytes)
//                               and "EVT LOG END" into /dev/md_log, in two
//                               writes split inside the marker, the second
//                               once the first was read; nomarker: the N
//                               bytes only
void add_at_commands(Simulator& sim);

// The I/Q buffer device: /dev/iq_mem is a Unix stream socket (the host
// layer's protocol, platform/iq_mem.h) and /dev/iq_mem.buf the driver's
// memory. Requests the program sends ("T 1", "T 0", "R") are recorded one
// per line in sim/rx/iq_mem.
//   iq OFFSET LENGTH            fills that range of the memory with its
//                               pattern and announces it as a filled buffer;
//                               announcements wait for the previous release
void add_iq_device(Simulator& sim);

// Byte i of the I/Q memory as the simulator fills it.
inline uint8_t iq_pattern(uint64_t i) { return static_cast<uint8_t>(static_cast<uint32_t>(i * 2654435761u) >> 24); }

// phone_sim mkimage: writes a modem firmware image of the "SCI1" format at a
// phone path: the magic at 0, one entry header at 12 (type 2, flags 0x05, data
// offset 24, data size lib_len + 20), at 24 the SHA-1 of the library, then
// the library. 0, or 1 with a message on stderr.
struct ImageOptions {
  size_t lib_len = 0;  // up to kMaxImageLib
  std::string magic = "SCI1";
  long long entry_size = -1;  // -1: lib_len + 20
  bool sha1_flag = true;
};
int mkimage(const std::string& root, const std::string& phone_path, const ImageOptions& opt);
// The longest library an image is made with: a real one is a few MiB.
constexpr size_t kMaxImageLib = size_t{64} << 20;
// Byte i of the library in such an image.
inline uint8_t lib_pattern(size_t i) { return static_cast<uint8_t>((i * 131 + 17) ^ (i >> 8)); }

// phone_sim setup: lays out a device root, with conf as the modem log
// daemon's configuration ("": one with every processor on; phone_sim refuses
// an empty --conf FILE, so "" cannot be a user's), and the property file at
// properties. Every name is looked at first: a link, or anything else than
// what setup puts there, at a name it writes (a file, a FIFO, a folder below
// the root) is refused and left as it is; the files are then replaced by
// renames, all or none, never written through a link, and a FIFO that is
// there is kept. 0; 1 with the tool's failure line naming the file (a name
// refused, a write that failed); 2 when two of the names are one file.
int setup(const std::string& root, const std::string& properties, const std::string& conf);

// phone_sim run, before it touches anything under the root: holds the
// root's lock (sim/lock) until the process ends, so that a second simulator
// cannot take the first one's device links and command socket over. False
// with *why set when another simulator holds it or it cannot be taken.
bool hold_root(const std::string& root, std::string* why);

// phone_sim ctl: sends one command to a running simulator and waits for it
// to be carried out: 0 done, 1 refused or no simulator.
int ctl(const std::string& root, const std::string& command);

// Path of the command socket, relative to the root.
constexpr const char kCtlSocket[] = "sim/ctl";

}  // namespace phone_sim
