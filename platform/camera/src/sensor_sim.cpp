// The simulated camera sensor device and the calls that choose between it and
// the system's device.
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/camera/include/camera_common/sensor_device.h"
#include "platform/camera/include/camera_common/sensor_sim.h"
#include "platform/bounded_read.h"
#include "platform/device_root.h"
#include "platform/input_file.h"

namespace {

// Simulates a six-slot sensor board behind the open, ioctl, write and close calls, and passes
// calls on nodes that are not regular files to the system. An open parses the board file into
// slots, chips and faults and starts the new descriptor with no slot; commands then select a slot
// and an address, switch the slot's lines and reach chip registers through Execution. Slot state
// belongs to the board, so descriptors share it, while the chosen slot and address belong to the
// descriptor. One mutex guards all that state. Each simulated ioctl or write appends a transcript
// line, which the test functions at the end read back.
constexpr const char* kNode = "/dev/tulk_sensor";
constexpr const char* kTranscript = "/sim/tulk_sensor.log";
constexpr int kSlots = 6;
constexpr const char* kLogTag = "sensor_sim";
// A board is a few lines per slot; a megabyte is far beyond any, and an
// endless file stops there.
constexpr size_t kLargestBoard = 1 << 20;
// An OTP memory is read through 16-bit register numbers: bytes past them
// could never be read.
constexpr platform::InputFormat kOtpFormat{"OTP memory", 0x10000, platform::EmptyInput::kAllowed};

// An OTP memory is a Chip too, its bytes stored from register 0. A register missing from the map
// reads as 0, since a lookup by index creates it.
struct Chip {
  std::map<uint16_t, uint8_t> regs;
  uint16_t cursor = 0;  // next register of a raw read
};

struct Slot {
  uint32_t avdd = 0, dvdd = 0, iovdd = 0, monitor = 0, mclk = 0, i2c_clock = 0;
  uint32_t mipi_level = 0, flash_level = 0;
  uint8_t power_down = 1;
  uint32_t reset = 0;
  bool started = false;  // reset raised while everything else was on
  std::array<uint32_t, 8> mipi{};
  std::map<uint16_t, Chip> chips;  // by 7-bit address

  bool supplied() const { return avdd && dvdd && iovdd && mclk && power_down == 0; }
  // Must run after each change to a line: losing a supply or reset clears started, and restoring
  // the supply does not set it again; that takes a new rise of reset.
  void settle() {
    if (!supplied() || reset == 0) started = false;
  }
  // Compares with the old level before storing the new one, since only a rise from 0 starts the
  // chips. With everything on, 0 then 1 starts them and a second 1 changes nothing; raising reset
  // first and mclk later leaves them silent.
  void set_reset(uint32_t level) {
    if (level && !reset && supplied()) started = true;
    reset = level;
    settle();
  }
};

struct Descriptor {
  int slot = -1;
  uint16_t address = 0;
};

// Failure counts by nr; -1 forever.
struct Board {
  std::string text;
  std::array<Slot, kSlots> slots;
  std::map<unsigned, long> faults;
  long write_faults = 0;
  long open_faults = 0;
};

struct Sim {
  std::mutex mutex;
  bool loaded = false;  // all guarded by mutex
  Board board;
  std::string board_host;  // the file the board came from
  std::map<int, Descriptor> descriptors;
  int open_attempts = 0;
  int pauses = 0;
  bool skip_pauses = false;
};

Sim& sim() {
  // Never deleted, so threads still running at process exit find the mutex and the state intact.
  static Sim* s = new Sim;
  return *s;
}

unsigned long number(const std::string& text, bool* ok) {
  char* end = nullptr;
  // strtoul reports overflow only through errno and does not clear it on success. Base 0 takes the
  // C prefixes: "0x10" is 16 and "010" is 8. A leading minus is refused because strtoul would wrap
  // it to a huge value.
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  *ok = !text.empty() && text[0] != '-' && *end == '\0' && errno == 0;
  return v;
}

std::string read_all(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The words after a board line's first, as far as they are of its
// documented form: "" or what is wrong (the words before the wrong one are
// still taken).
std::string parse_fail(std::istringstream& words, Board& board) {
  const char* form = "is not fail NR|write|open [COUNT] with NR up to 0xff";
  std::string what, count_text, extra;
  words >> what >> count_text >> extra;
  bool ok = true;
  // Without COUNT the fault lasts forever (-1). "fail 12 2" fails command 12 twice, and a count of
  // 0 cancels an earlier line for the same command.
  long count = count_text.empty() ? -1 : static_cast<long>(number(count_text, &ok));
  if (!ok || what.empty()) return form;
  if (what == "write") {
    board.write_faults = count;
  } else if (what == "open") {
    board.open_faults = count;
  } else {
    unsigned long nr = number(what, &ok);
    if (!ok || nr > 0xff) return form;
    board.faults[static_cast<unsigned>(nr)] = count;
  }
  return extra.empty() ? "" : form;
}

// A register word REG=VALUE: a 16-bit register holding a byte.
bool parse_register(const std::string& word, Chip& chip) {
  size_t eq = word.find('=');
  if (eq == std::string::npos) return false;
  bool ok_r = false, ok_v = false;
  unsigned long reg = number(word.substr(0, eq), &ok_r), val = number(word.substr(eq + 1), &ok_v);
  if (!ok_r || !ok_v || reg > 0xffff || val > 0xff) return false;
  chip.regs[static_cast<uint16_t>(reg)] = static_cast<uint8_t>(val);
  return true;
}

// The bytes of an OTP memory's FILE (a phone path).
std::string parse_otp(std::istringstream& words, Chip& chip) {
  std::string file, extra;
  words >> file >> extra;
  if (file.empty() || !extra.empty()) return "is not otp SLOT ADDR FILE";
  std::string bytes, why;
  if (!platform::read_input_file(platform::device_path(file).str(), kOtpFormat, &bytes, &why))
    return "names an OTP file that cannot be read: " + why;
  // The format's limit of 0x10000 bytes keeps the index within 16 bits, so no byte overwrites
  // another.
  for (size_t i = 0; i < bytes.size(); ++i)
    chip.regs[static_cast<uint16_t>(i)] = static_cast<uint8_t>(bytes[i]);
  return "";
}

std::string parse_chip(std::istringstream& words, Board& board, bool otp) {
  const char* form = otp ? "is not otp SLOT ADDR FILE with SLOT 0 to 5 and ADDR up to 0x7f"
                         : "is not chip SLOT ADDR [REG=VALUE]... with SLOT 0 to 5, ADDR up to 0x7f, REG up to "
                           "0xffff and VALUE up to 0xff";
  std::string slot_text, addr_text;
  words >> slot_text >> addr_text;
  bool ok1 = false, ok2 = false;
  unsigned long slot = number(slot_text, &ok1), addr = number(addr_text, &ok2);
  if (!ok1 || !ok2 || slot >= kSlots || addr > 0x7f) return form;
  // Creates the chip on first mention, so a line without registers still gives a chip that
  // answers. Further lines for the same slot and address add to it, the later value of a register
  // winning.
  Chip& chip = board.slots[slot].chips[static_cast<uint16_t>(addr)];
  if (otp) return parse_otp(words, chip);
  // parse_register stands first in the && below so that words after a bad one are still stored.
  bool ok = true;
  std::string word;
  while (words >> word) ok = parse_register(word, chip) && ok;
  return ok ? "" : form;
}

std::string parse_line(const std::string& line, Board& board) {
  std::istringstream words(line);
  std::string kind;
  if (!(words >> kind)) return "";  // blank, or a comment only
  if (kind == "chip" || kind == "otp") return parse_chip(words, board, kind == "otp");
  if (kind == "fail") return parse_fail(words, board);
  return "is none of chip, otp and fail";
}

// A board whose lines name chips, OTP memories and faults. A line of any
// other form would leave a sensor silent for no visible reason: it is named
// in the log, where the board's author looks when a sensor does not answer.
Board parse_board(const std::string& text, const std::string& host_path) {
  Board board;
  board.text = text;
  std::istringstream lines(text);
  std::string line;
  for (int line_number = 1; std::getline(lines, line); ++line_number) {
    const std::string why = parse_line(line.substr(0, line.find('#')), board);
    if (why.empty()) continue;
    __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s line %d: \"%s\" %s", host_path.c_str(), line_number,
                        line.c_str(), why.c_str());
  }
  return board;
}

// Loads the board when its file changed since it was last read. Caller holds
// the mutex. A file larger than any board is named in the log and holds
// nothing plugged in.
void load_board(Sim& s, const std::string& host_path) {
  std::string text;
  const bool too_large =
      platform::read_bounded_file(host_path.c_str(), kLargestBoard, &text) == platform::BoundedRead::kTooLarge;
  // With the same path and text the slots keep their lines, register values and remaining fault
  // counts across a close and reopen. A changed file replaces all of these, even for descriptors
  // still open.
  if (s.loaded && text == s.board.text && host_path == s.board_host) return;
  if (too_large) {
    __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s: more than %zu bytes, larger than any board file can be",
                        host_path.c_str(), kLargestBoard);
  }
  s.board = parse_board(text, host_path);
  s.board_host = host_path;
  s.loaded = true;
}

// A count of 2 fails two calls and then rests at 0; -1 is not counted down.
bool take_fault(long& count) {
  if (count == 0) return false;
  if (count > 0) --count;
  return true;
}

void append_transcript(const std::string& line) {
  std::string path = platform::device_path(kTranscript).str();
  std::string folder = path.substr(0, path.rfind('/'));
  ::mkdir(folder.c_str(), 0755);
  // Opened anew for each line, so after reset unlinks the file the next command simply starts
  // another. A failure here loses the line but does not alter the command's result.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

std::string hex_bytes(const uint8_t* data, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", data[i]);
    out += b;
  }
  return out;
}

// One command on a simulated descriptor: what it did, for the transcript.
class Execution {
 public:
  Execution(Board& board, Descriptor& d, void* arg) : board_(board), d_(d), arg_(arg) {}

  // 0 or an errno value.
  int run(unsigned nr);
  const std::string& fields() const { return fields_; }

 private:
  template <typename T>
  T get(size_t offset) const {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(arg_) + offset, sizeof v);
    return v;
  }
  template <typename T>
  void put(size_t offset, T v) {
    std::memcpy(static_cast<uint8_t*>(arg_) + offset, &v, sizeof v);
  }
  void field(const char* key, unsigned long v) { fields_ += " " + std::string(key) + "=" + std::to_string(v); }
  void field(const char* key, const std::string& v) { fields_ += " " + std::string(key) + "=" + v; }
  // Null until command 8 has chosen a slot for this descriptor.
  Slot* slot() { return d_.slot >= 0 ? &board_.slots[d_.slot] : nullptr; }
  Chip* chip(uint16_t address);
  int set_u32(uint32_t Slot::*member, const char* key);
  int reg_read();
  int reg_write();
  int table();
  int i2c(bool read);
  int record(size_t size, const char* key);
  int multi_i2c();

  Board& board_;
  Descriptor& d_;
  void* arg_;
  std::string fields_;
};

Chip* Execution::chip(uint16_t address) {
  Slot* s = slot();
  // A chip in a slot that has not been started is treated like a missing one; the callers turn
  // both into EIO.
  if (!s || !s->started) return nullptr;
  auto it = s->chips.find(address);
  return it == s->chips.end() ? nullptr : &it->second;
}

int Execution::set_u32(uint32_t Slot::*member, const char* key) {
  uint32_t v = get<uint32_t>(0);
  field(key, v);
  Slot* s = slot();
  if (!s) return EIO;
  s->*member = v;
  s->settle();
  return 0;
}

int Execution::reg_read() {
  uint16_t addr = get<uint16_t>(0);
  uint32_t bits = get<uint32_t>(4);
  field("addr", addr);
  field("bits", bits);
  Chip* c = chip(d_.address);
  if (!c) return EIO;
  uint16_t v = c->regs[addr];
  // Bit 0 of bits asks for a 16-bit value, high byte first: registers 0x10 = 0x12 and 0x11 = 0x34
  // read as 0x1234. The cast wraps the register after 0xffff to 0.
  if (bits & 1) v = static_cast<uint16_t>(v << 8 | c->regs[static_cast<uint16_t>(addr + 1)]);
  put<uint16_t>(2, v);
  field("value", v);
  return 0;
}

int Execution::reg_write() {
  uint16_t addr = get<uint16_t>(0), v = get<uint16_t>(2);
  uint32_t bits = get<uint32_t>(4);
  field("addr", addr);
  field("value", v);
  field("bits", bits);
  Chip* c = chip(d_.address);
  if (!c) return EIO;
  // The mirror of reg_read: 0x1234 is stored as 0x12 and then 0x34. Without bit 0 only the low
  // byte of the value is kept.
  if (bits & 1) {
    c->regs[addr] = static_cast<uint8_t>(v >> 8);
    c->regs[static_cast<uint16_t>(addr + 1)] = static_cast<uint8_t>(v);
  } else {
    c->regs[addr] = static_cast<uint8_t>(v);
  }
  return 0;
}

int Execution::table() {
  // The record starts with a pointer to count (address, value) pairs of two 16-bit words. The
  // offsets after it assume 8-byte pointers. burst is only logged.
  const auto* entries = get<const uint16_t*>(0);
  uint32_t count = get<uint32_t>(8), bits = get<uint32_t>(12), burst = get<uint32_t>(16);
  field("count", count);
  field("bits", bits);
  field("burst", burst);
  if (count && entries)
    field("first", hex_bytes(reinterpret_cast<const uint8_t*>(entries), 4));
  Chip* c = chip(d_.address);
  if (!c || (count && !entries)) return EIO;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t addr = entries[2 * i], v = entries[2 * i + 1];
    if (bits & 1) {
      c->regs[addr] = static_cast<uint8_t>(v >> 8);
      c->regs[static_cast<uint16_t>(addr + 1)] = static_cast<uint8_t>(v);
    } else {
      c->regs[addr] = static_cast<uint8_t>(v);
    }
  }
  return 0;
}

int Execution::i2c(bool read) {
  auto* buf = get<uint8_t*>(0);
  // The record names its own chip address; the one set by command 10 is not used here.
  uint16_t wlen = get<uint16_t>(8), addr = get<uint16_t>(10), rlen = get<uint16_t>(12);
  field("addr", addr);
  field("wlen", wlen);
  field("rlen", rlen);
  if (!buf) return EFAULT;
  // Logged before a read overwrites the same buffer, which must therefore hold the larger of wlen
  // and rlen.
  field("tx", hex_bytes(buf, wlen));
  Chip* c = chip(addr);
  if (!c) return EIO;
  // Two or more bytes give a big-endian register number, one byte gives a number up to 0xff, and
  // none continues where the last transfer ended. Writing 01 00 aa bb sets 0x100 to 0xaa and 0x101
  // to 0xbb and leaves the cursor at 0x102.
  if (wlen >= 1) c->cursor = wlen >= 2 ? static_cast<uint16_t>(buf[0] << 8 | buf[1]) : buf[0];
  if (!read) {
    for (size_t i = 2; i < wlen; ++i) c->regs[c->cursor++] = buf[i];
    return 0;
  }
  for (size_t i = 0; i < rlen; ++i) buf[i] = c->regs[c->cursor++];
  field("rx", hex_bytes(buf, rlen));
  return 0;
}

int Execution::record(size_t size, const char* key) {
  if (!arg_) return EFAULT;
  field(key, hex_bytes(static_cast<const uint8_t*>(arg_), size));
  return slot() ? 0 : EIO;
}

// The multi-I2C record of this host: seven {pointer, u16 count} pairs (slot
// ids, three words per sensor, and three lists of (address, value) pairs),
// each logged as its 16-bit values in decimal, separated by commas.
int Execution::multi_i2c() {
  static const char* const kKeys[7] = {"slots", "w0", "w1", "w2", "list0", "list1", "list2"};
  for (int i = 0; i < 7; ++i) {
    const uint8_t* pair = static_cast<const uint8_t*>(arg_) + 16 * i;
    const uint16_t* values;
    uint16_t count;
    std::memcpy(&values, pair, sizeof values);
    std::memcpy(&count, pair + 8, sizeof count);
    // In the last three lists count is in pairs: 3 there means 6 values. The values go only to the
    // transcript; chip registers stay as they are.
    size_t n = i >= 4 ? 2u * count : count;
    std::string text;
    for (size_t k = 0; values != nullptr && k < n; ++k) text += (k ? "," : "") + std::to_string(values[k]);
    field(kKeys[i], text.empty() ? "-" : text);
  }
  return slot() ? 0 : EIO;
}

int Execution::run(unsigned nr) {
  if (!arg_) return EFAULT;
  switch (nr) {
    case 0: {
      uint8_t level = get<uint8_t>(0);
      field("level", level);
      if (!slot()) return EIO;
      slot()->power_down = level;
      slot()->settle();
      return 0;
    }
    case 1: return set_u32(&Slot::avdd, "value");
    case 2: return set_u32(&Slot::dvdd, "value");
    case 3: return set_u32(&Slot::iovdd, "value");
    case 4: return set_u32(&Slot::mclk, "value");
    case 15: return set_u32(&Slot::monitor, "value");
    case 16: return set_u32(&Slot::i2c_clock, "value");
    case 22: return set_u32(&Slot::mipi_level, "value");
    case 5: {
      uint32_t level = get<uint32_t>(0), width = get<uint32_t>(4);
      field("level", level);
      field("width", width);
      if (!slot()) return EIO;
      // Both edges run through set_reset: on a powered slot, level 0 ends with reset high and the
      // chips started, while level 1 ends low and leaves them silent.
      slot()->set_reset(level);
      slot()->set_reset(level ? 0 : 1);
      return 0;
    }
    case 9: {
      uint32_t level = get<uint32_t>(0);
      field("level", level);
      if (!slot()) return EIO;
      slot()->set_reset(level);
      return 0;
    }
    case 8: {
      uint32_t id = get<uint32_t>(0);
      field("id", id);
      if (id >= kSlots) return EINVAL;
      d_.slot = static_cast<int>(id);
      return 0;
    }
    case 10: {
      uint16_t addr = get<uint16_t>(0);
      field("addr", addr);
      d_.address = addr;
      return 0;
    }
    case 11: return reg_read();
    case 12: return reg_write();
    case 14: return table();
    case 17: {
      int r = record(8, "record");
      // Stored after record has run, so the transcript holds the bytes the caller passed in, not
      // the answer.
      if (r == 0) put<uint32_t>(0, slot()->flash_level);
      return r;
    }
    case 18: {
      int r = record(32, "record");
      if (r == 0) std::memcpy(slot()->mipi.data(), arg_, 32);
      return r;
    }
    case 19: return i2c(false);
    case 20: return i2c(true);
    case 21: return record(92, "record");
    case 23: return multi_i2c();
    case 24: return record(32, "record");
    default: return ENOTTY;
  }
}

void log_command(int slot, unsigned nr, unsigned long value, long result, const std::string& fields) {
  char head[96];
  std::snprintf(head, sizeof head, "%d %u 0x%lx %ld", slot, nr, value, result);
  append_transcript(head + fields);
}

bool is_board(const char* phone_path, std::string* host_path) {
  *host_path = platform::device_path(phone_path).str();
  struct stat st;
  return ::stat(host_path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" int sensor_device_open(const char* phone_path, int flags) {
  Sim& s = sim();
  std::string host;
  bool board = is_board(phone_path, &host);
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.open_attempts;
  if (!board) return ::open(host.c_str(), flags | O_NOCTTY | O_CLOEXEC);
  load_board(s, host);
  if (take_fault(s.board.open_faults)) {
    errno = EIO;
    return -1;
  }
  // A real descriptor on the board file gives a number unique in the process that close can
  // release. It is read-only whatever flags says, since writes to the device do not reach the
  // file.
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) s.descriptors[fd] = Descriptor{};
  return fd;
}

extern "C" int sensor_device_ioctl(int fd, unsigned long command, void* argument) {
  Sim& s = sim();
  std::unique_lock<std::mutex> lock(s.mutex);
  auto it = s.descriptors.find(fd);
  if (it == s.descriptors.end()) {
    // The system's call may block and needs no simulator state, so the lock is given up first.
    lock.unlock();
    return ::ioctl(fd, command, argument);
  }
  unsigned nr = command & 0xff;
  bool fault = s.board.faults.count(nr) && take_fault(s.board.faults[nr]);
  // A failed command changes nothing; it still shows its record.
  Board scratch_board = fault ? s.board : Board{};
  Descriptor scratch_descriptor = it->second;
  Execution exec(fault ? scratch_board : s.board, fault ? scratch_descriptor : it->second, argument);
  // Bits 8 to 15 of an ioctl number are its type; a command of a type other than 'R' is logged
  // without fields.
  int error = ((command >> 8) & 0xff) != 'R' ? ENOTTY : exec.run(nr);
  if (fault) error = EIO;
  // Reads the slot after the run, so a successful command 8 is logged under the slot it chose.
  log_command(it->second.slot, nr, command, error ? -1 : 0, exec.fields());
  // Set last because writing the transcript makes system calls that can overwrite errno; mkdir
  // does so whenever the folder already exists.
  if (error) errno = error;
  return error ? -1 : 0;
}

extern "C" ssize_t sensor_device_write(int fd, const void* data, size_t length) {
  Sim& s = sim();
  std::unique_lock<std::mutex> lock(s.mutex);
  auto it = s.descriptors.find(fd);
  if (it == s.descriptors.end()) {
    lock.unlock();
    return ::write(fd, data, length);
  }
  // Writes are only logged: no chip changes, and one without a fault reports the full length.
  bool fail = take_fault(s.board.write_faults);
  std::string fields = " length=" + std::to_string(length) + " data=" +
                       hex_bytes(static_cast<const uint8_t*>(data), data ? length : 0);
  log_command(it->second.slot, sensor_sim::kWriteNr, 0, fail ? -1 : static_cast<long>(length), fields);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(length);
}

extern "C" int sensor_device_close(int fd) {
  Sim& s = sim();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Erased before the close: once the number is free, an open in another thread could get it,
    // and a later erase would drop that new entry.
    s.descriptors.erase(fd);
  }
  return ::close(fd);
}

extern "C" void sensor_device_pause_ms(unsigned milliseconds) {
  Sim& s = sim();
  bool skip;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.pauses;
    skip = s.skip_pauses;
  }
  // Sleeps outside the lock so that other threads' commands go on.
  if (!skip) ::usleep(milliseconds * 1000u);
}

namespace sensor_sim {

unsigned long Command::num(const std::string& key) const {
  auto it = fields.find(key);
  // A missing field gives the largest unsigned long, which tells it from a real 0. A list such as
  // "12,5" gives only 12.
  return it == fields.end() ? ~0ul : std::strtoul(it->second.c_str(), nullptr, 10);
}

std::string board_path() { return platform::device_path(kNode).str(); }

bool write_board(const std::string& text) {
  std::string path = board_path();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the result is taken so that a failed flush shows in it; the board in memory is
  // replaced either way.
  out.close();
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  Board board = parse_board(text, path);
  // While descriptors are open the lines keep their state: only the chips
  // and faults change, as if plugged in a running board.
  if (s.loaded && !s.descriptors.empty()) {
    // The new chips are set aside first, because copying the old slot brings its chips along.
    // started is copied too, so a chip added to a running slot answers at once, with registers
    // from the new text.
    for (int i = 0; i < kSlots; ++i) {
      std::map<uint16_t, Chip> chips = std::move(board.slots[i].chips);
      board.slots[i] = s.board.slots[i];
      board.slots[i].chips = std::move(chips);
    }
  }
  s.board = std::move(board);
  // With this path and the parsed text stored, the next open finds the file unchanged and keeps
  // the slots as they are.
  s.board_host = path;
  s.loaded = true;
  return static_cast<bool>(out);
}

void reset() {
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The board, its faults, the descriptors and the skip setting stay.
  s.open_attempts = 0;
  s.pauses = 0;
  ::unlink(platform::device_path(kTranscript).c_str());
}

std::vector<Command> transcript() {
  std::vector<Command> out;
  std::istringstream lines(read_all(platform::device_path(kTranscript).str()));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    Command c;
    std::string value;
    // "3 8 0x5208 0 id=3" gives slot 3, nr 8, value 0x5208, result 0 and one field, id. Base 16
    // accepts the 0x prefix.
    words >> c.slot >> c.nr >> value >> c.result;
    c.value = std::strtoul(value.c_str(), nullptr, 16);
    std::string word;
    while (words >> word) {
      size_t eq = word.find('=');
      if (eq != std::string::npos) c.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    out.push_back(c);
  }
  return out;
}

int open_descriptors() {
  // Counts simulated descriptors only; those opened on the system's own devices are not in the
  // map.
  std::lock_guard<std::mutex> lock(sim().mutex);
  return static_cast<int>(sim().descriptors.size());
}

int open_attempts() {
  std::lock_guard<std::mutex> lock(sim().mutex);
  return sim().open_attempts;
}

int pauses() {
  // Skipped pauses count as well.
  std::lock_guard<std::mutex> lock(sim().mutex);
  return sim().pauses;
}

void skip_pauses(bool skip) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  sim().skip_pauses = skip;
}

}  // namespace sensor_sim
