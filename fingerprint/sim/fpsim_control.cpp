/*
 * Drives a simulated sensor by lines of text, from both ends of a local socket. The serving half
 * splits a line into words, checks the arguments against their ranges and only then calls the
 * simulator; its answer is a list of lines or a reason. The client half opens one connection per
 * command, sends the line and reads until "OK" or "ERROR". Failures in both halves are a false
 * return with the reason in *error, and callers may pass null for the lines or the reason they do
 * not want.
 */
#include "fingerprint/sim/fpsim_control.h"

#include <cutils/sockets.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <sstream>

#include "fingerprint/synthetic/synthetic_finger.h"
#include "platform/command_line.h"
#include "platform/input_file.h"

namespace fpsim {

namespace {

constexpr size_t kMaxReply = 16 << 20;
// How often a client that waits for fpsim to start asks again.
constexpr int kRetryMs = 50;

using Clock = std::chrono::steady_clock;

// The images "place" takes: a side of 4096 pixels at most, of any maximum
// value a PGM may have (above 255 a sample takes two bytes), behind a header
// that comments may lengthen (by this much at most).
constexpr long kMaxPgmSide = 4096;
constexpr size_t kMaxPgmHeader = 4096;
constexpr long kMaxPgmValue = 65535;
// Two bytes a sample at the largest size: 2 x 4096 x 4096 + 4096 = 33558528, which a 32-bit long
// holds too.
constexpr size_t kMaxPgmBytes = 2 * kMaxPgmSide * kMaxPgmSide + kMaxPgmHeader;

// The numbers of a command line: whole, within their range.
bool parse_int(const std::string& text, int low, int high, int* out) {
  // The parser's own reason is dropped, since the commands answer with a line that names the range
  // they take.
  std::string ignored;
  return platform::parse_number<int>("", text, low, high, out, &ignored);
}

bool parse_count(const std::string& text, uint64_t* out) {
  std::string ignored;
  return platform::parse_number<uint64_t>("", text, 0, UINT64_MAX, out, &ignored);
}

// A step of a swipe: at most a sensor's width per frame read.
bool parse_step(const std::string& text, double* out) {
  std::string ignored;
  return platform::parse_number<double>("", text, -128.0, 128.0, out, &ignored);
}

// Returns false so that a caller can set the reason and leave in one statement.
bool fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return false;
}

// The cast matters where char is signed: a byte of a UTF-8 file name would be negative, and
// isspace is undefined for that.
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A word that begins with a double quote, from the quote at *at: what runs
// to the next one, blanks and all (\" a quote and \\ a backslash in it),
// and no more of the word after that. False with *error set.
bool quoted_word(const std::string& line, size_t* at, std::string* word, std::string* error) {
  // Works on a copy of the position; *at moves only when the whole word was good.
  size_t i = *at + 1;
  for (;;) {
    if (i == line.size()) return fail(error, "a double quote is not closed");
    char c = line[i++];
    if (c == '"') break;
    // The escaped character is consumed here, so it cannot close the word. A backslash before
    // anything else stays: "a\"b\c" in quotes gives a"b\c. A backslash that ends the line leads to
    // the "not closed" failure.
    if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) c = line[i++];
    *word += c;
  }
  // Without this, "a"b would silently become the two words a and b.
  if (i < line.size() && !blank(line[i])) return fail(error, "a quoted name goes on after its closing double quote");
  *at = i;
  return true;
}

// The words of a command line, split at blanks; a word in double quotes may
// hold them (a file name). Any other word is taken as it is, quotes and
// backslashes too. False with *error set.
bool split(const std::string& line, std::vector<std::string>* words, std::string* error) {
  size_t i = 0;
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    // Blanks are skipped before this test, so trailing ones add no empty word. Only a quoted ""
    // yields an empty word, and commands must be ready for it.
    if (i == line.size()) return true;
    std::string w;
    if (line[i] == '"') {
      if (!quoted_word(line, &i, &w, error)) return false;
    } else {
      while (i < line.size() && !blank(line[i])) w += line[i++];
    }
    words->push_back(w);
  }
}

const char kHelp[] =
    "model brine|wisp|sorrel|tansy|quill\n"
    "place IMAGE.pgm [MASK.pgm]   (a name in double quotes may hold blanks; \\\" and \\\\ in it)\n"
    "finger F I [full]\n"
    "swipe F I DX DY [READS]\n"
    "lift\n"
    "temperature T\n"
    "noise N\n"
    "ready-after N\n"
    "detect-count N\n"
    "variant BYTE\n"
    "fault never-ready|silent-sid|readback REG|all|dead-pixels N|dead-dummy-rows R[,R...]|"
    "temperature-byte B|saturated-test N|interrupt silent|stuck|normal|stuck-count N|"
    "samples VALUE FIRST COUNT|pattern-errors I[,I...]|reset-limit N|clear\n"
    "trace [clear]\n"
    "report 1|3|5|7\n"
    "help";

// A comma-separated list of numbers in low..high.
bool parse_list(const std::string& text, int low, int high, std::set<int>* out) {
  std::istringstream in(text);
  std::string item;
  int v = 0;
  out->clear();
  // Duplicates merge in the set: "5,5,6" gives two numbers. A comma at the end adds no item. On
  // failure *out may be partly filled, so callers parse into a local set and copy it when all is
  // good.
  while (std::getline(in, item, ',')) {
    if (!parse_int(item, low, high, &v)) return false;
    out->insert(v);
  }
  return !out->empty();
}

bool run_fault(SensorSim& sim, const std::vector<std::string>& w, std::string* error) {
  if (w.size() < 2) return fail(error, "fault needs a name");
  // Edits a copy of the faults in force, so faults from separate commands add up, and a refused
  // command leaves the simulator as it was because the copy is handed back only at the end.
  Faults f = sim.faults();
  const std::string& name = w[1];
  // A missing argument becomes "", which the names that take none test for to refuse a surplus
  // word.
  const std::string arg = w.size() > 2 ? w[2] : "";
  int v = 0;
  if (name == "samples") {
    // VALUE FIRST COUNT: COUNT frame samples from index FIRST read VALUE.
    int value = 0, first = 0, count = 0;
    // The sum is tested after both numbers passed their ranges. FIRST 7830 with COUNT 2 ends
    // exactly at 7832 and passes; COUNT 3 gives 7833 and is refused.
    if (w.size() != 5 || !parse_int(w[2], 0, 4095, &value) || !parse_int(w[3], 0, 89 * 88 - 1, &first) ||
        !parse_int(w[4], 0, 89 * 88, &count) || first + count > 89 * 88) {
      return fail(error, "samples needs VALUE 0..4095, FIRST and COUNT within the 7832 samples");
    }
    // Adds to the samples already stuck, overwriting those it meets again; a COUNT of 0 adds none.
    for (int i = first; i < first + count; ++i) f.stuck_samples[i] = value;
    sim.set_faults(f);
    return true;
  }
  // Stands after "samples", the one fault that takes more than one argument.
  if (w.size() > 3) return fail(error, "too many arguments");
  if (name == "clear" && arg.empty()) {
    f = Faults{};
  } else if (name == "never-ready" && arg.empty()) {
    f.never_ready = true;
  } else if (name == "silent-sid" && arg.empty()) {
    f.silent_sid = true;
  } else if (name == "readback") {
    if (arg == "all") {
      // One past the highest 8-bit register number, so "all" cannot be confused with a real
      // register.
      f.readback_register = 256;
    } else if (parse_int(arg, 0, 255, &v)) {
      f.readback_register = v;
    } else {
      return fail(error, "readback needs a register 0..255 or all");
    }
  } else if (name == "dead-pixels") {
    if (!parse_int(arg, 0, 1 << 20, &v)) return fail(error, "dead-pixels needs a count");
    f.dead_pixels = v;
  } else if (name == "dead-dummy-rows") {
    std::set<int> rows;
    if (!parse_list(arg, 0, 1023, &rows)) return fail(error, "dead-dummy-rows needs rows like 0,1,31");
    f.dead_dummy_rows = rows;
  } else if (name == "pattern-errors") {
    std::set<int> samples;
    if (!parse_list(arg, 0, 89 * 88 - 1, &samples)) return fail(error, "pattern-errors needs samples like 5,6,700");
    // Replaces the earlier set, unlike "samples", which extends it.
    f.pattern_errors = samples;
  } else if (name == "stuck-count") {
    if (!parse_int(arg, 0, 65535, &v)) return fail(error, "stuck-count needs 0..65535");
    f.stuck_detect_count = v;
  } else if (name == "reset-limit") {
    if (!parse_int(arg, 0, 1 << 20, &v)) return fail(error, "reset-limit needs a count");
    f.reset_limit = v;
  } else if (name == "temperature-byte") {
    if (!parse_int(arg, 0, 255, &v)) return fail(error, "temperature-byte needs 0..255");
    f.temperature_byte = v;
  } else if (name == "saturated-test") {
    if (!parse_int(arg, 0, 1 << 20, &v)) return fail(error, "saturated-test needs a count");
    f.saturated_test_pixels = v;
  } else if (name == "interrupt") {
    if (arg == "silent") {
      f.interrupt = Interrupt::silent;
    } else if (arg == "stuck") {
      f.interrupt = Interrupt::stuck;
    } else if (arg == "normal") {
      f.interrupt = Interrupt::normal;
    } else {
      return fail(error, "interrupt needs silent, stuck or normal");
    }
  } else {
    return fail(error, "unknown fault: " + name);
  }
  sim.set_faults(f);
  return true;
}

// "10 s", or "2.5 s", for the lines that say how long was waited.
std::string seconds(int ms) {
  char text[32];
  snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

int ms_left(Clock::time_point deadline) {
  // poll takes a negative time-out as "wait for ever", so a deadline already past must come out as
  // 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A connection to the control socket, or -1 with errno set. A listener
// whose backlog is full (a stopped fpsim's) keeps a connect waiting: until
// the deadline at most, after which errno is ETIMEDOUT.
int connect_by(Clock::time_point deadline) {
  const int fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A zero time-out would be none at all.
  const int left = std::max(ms_left(deadline), 1);
  // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}.
  const timeval wait{left / 1000, (left % 1000) * 1000};
  // On Linux the send time-out also bounds connect. It stays on the socket, so it limits the
  // sending of the command as well.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (socket_local_client_connect(fd, kControlSocket, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM) < 0) {
    // A connect that ran out of time reports EAGAIN or EINPROGRESS; control() needs ETIMEDOUT to
    // tell this from a refusal. The value is kept aside because close may change errno.
    const int err = errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The command on fd and its answer, which must come by the deadline. True
// for "OK", as control() says.
bool exchange(int fd, const std::string& line, Clock::time_point deadline, int within_ms,
              std::vector<std::string>* lines, std::string* error) {
  if (!send_all(fd, line + "\n")) return fail(error, "cannot send to fpsim");
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t nl;
    // One read may bring several lines or a part of one: whole lines are taken out and the rest
    // waits for the next read.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string l = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (l == "OK") return true;
      // Lines that came before the error stay in *lines. "ERROR empty command" gives the reason
      // "empty command".
      if (l.compare(0, 6, "ERROR ") == 0) return fail(error, l.substr(6));
      if (lines) lines->push_back(l);
    }
    // Whole lines have left the buffer by now, so what is measured is one line still without its
    // end, 16 MiB at most before giving up.
    if (buffer.size() > kMaxReply) return fail(error, "an answer from fpsim longer than any it gives");
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew each round, so the pieces of an answer share one deadline.
    // Once it has passed, poll looks without waiting, and bytes already there are still read.
    const int ready = poll(&p, 1, ms_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return fail(error, "no answer within " + seconds(within_ms));
    // A failed poll becomes -1 with its errno intact, so the checks below serve both calls.
    // MSG_DONTWAIT keeps recv from blocking past the deadline if the data poll saw is gone; EAGAIN
    // then leads back to poll.
    const ssize_t n = ready < 0 ? -1 : recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // An end of stream is a failure even after some lines, since only "OK" marks an answer as
    // complete.
    if (n == 0) return fail(error, "fpsim closed the connection without answering");
    if (n < 0) return fail(error, std::string("cannot read fpsim's answer: ") + strerror(errno));
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

// Rows and columns are set only on success, but *pixels may hold part of an image when a bad
// sample ends the read.
bool read_pgm(const std::string& path, int* rows, int* cols, std::vector<uint8_t>* pixels, std::string* error) {
  // The simulator serves every client from one loop: a FIFO would hold it
  // until someone writes into it.
  struct stat st;
  // stat follows symbolic links, so a link to a FIFO is caught too. When stat itself fails, the
  // reader below gives the reason.
  if (::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    return fail(error, path + ": not a file the simulator reads without waiting (a FIFO or a socket)");
  }
  std::string bytes, why;
  if (!platform::read_input_file(path, platform::InputFormat{"PGM image", kMaxPgmBytes}, &bytes, &why)) {
    return fail(error, why);
  }
  std::istringstream in(bytes);
  std::string magic;
  long width = 0, height = 0, maxval = 0;
  in >> magic;
  // Header fields may be separated by comments.
  auto field = [&](long* out) {
    // Loops because several comment lines may follow each other. At the end of the data peek is
    // not '#', the loop ends and the extraction fails.
    for (;;) {
      in >> std::ws;
      if (in.peek() != '#') break;
      std::string comment;
      std::getline(in, comment);
    }
    return static_cast<bool>(in >> *out);
  };
  if (magic != "P5" || !field(&width) || !field(&height) || !field(&maxval)) {
    return fail(error, path + ": not a binary PGM image");
  }
  // Also keeps the scaling below from dividing by zero.
  if (maxval < 1 || maxval > kMaxPgmValue) {
    return fail(error, path + ": PGM's maximum value " + std::to_string(maxval) + " is not 1 to 65535");
  }
  // Must precede the size calculation: it holds width x height to 16777216.
  if (width < 1 || height < 1 || width > kMaxPgmSide || height > kMaxPgmSide) {
    return fail(error, path + ": only images up to 4096 x 4096");
  }
  // Exactly one byte: skipping all white space would swallow first pixels whose value happens to
  // be 10 or 32.
  in.get();  // the single whitespace before the pixels
  // The sensor's pixels are 8 bits: other maximum values, which other
  // programs write, are scaled to 255, rounded to the nearest.
  const size_t sample_bytes = maxval > 255 ? 2 : 1;
  std::string samples(static_cast<size_t>(width * height) * sample_bytes, '\0');
  in.read(samples.data(), static_cast<std::streamsize>(samples.size()));
  // Bytes beyond the last sample are ignored.
  if (in.gcount() != static_cast<std::streamsize>(samples.size())) return fail(error, path + ": image data cut short");
  pixels->assign(static_cast<size_t>(width * height), 0);
  // With a maximum of 100, a sample of 50 becomes (50 x 255 + 50) / 100 = 128; with 255 samples
  // come out unchanged.
  for (size_t i = 0; i < pixels->size(); ++i) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(samples.data()) + i * sample_bytes;
    // Two-byte samples have the high byte first: 1, 2 is 258.
    const long v = sample_bytes == 2 ? (at[0] << 8 | at[1]) : at[0];
    // Such a sample would scale past 255 and wrap in the 8-bit cast: 200 of 100 gives 510, stored
    // as 254.
    if (v > maxval) {
      return fail(error, path + ": PGM sample " + std::to_string(v) + " above its maximum value " +
                             std::to_string(maxval));
    }
    (*pixels)[i] = static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
  }
  *rows = static_cast<int>(height);
  *cols = static_cast<int>(width);
  return true;
}

// Finds the branch by the first word. Arguments are checked before a setter is called, so a
// malformed line changes nothing in the simulator.
bool run_command(SensorSim& sim, const std::string& line, std::vector<std::string>* lines, std::string* error) {
  std::vector<std::string> w;
  if (!split(line, &w, error)) return false;
  if (w.empty()) return fail(error, "empty command");
  const std::string& cmd = w[0];
  int v = 0;
  // Demands exactly one argument, so a missing or surplus one gets the same answer as a number out
  // of range; the value lands in v.
  auto one_int = [&](int low, int high) { return w.size() == 2 && parse_int(w[1], low, high, &v); };

  if (cmd == "help") {
    std::istringstream in(kHelp);
    std::string l;
    while (std::getline(in, l)) {
      if (lines) lines->push_back(l);
    }
    return true;
  }
  if (cmd == "model") {
    Model m;
    if (w.size() != 2 || !parse_model(w[1], &m)) return fail(error, "model needs brine, wisp, sorrel, tansy or quill");
    sim.set_model(m);
    return true;
  }
  if (cmd == "place") {
    if (w.size() < 2 || w.size() > 3) return fail(error, "place needs IMAGE.pgm [MASK.pgm]");
    // A quoted "" is a word, but names no file: reading it would fail as a
    // blank name.
    if (w[1].empty()) return fail(error, "place: \"\" is an empty name, no IMAGE.pgm");
    if (w.size() == 3 && w[2].empty()) return fail(error, "place: \"\" is an empty name, no MASK.pgm");
    int rows = 0, cols = 0;
    std::vector<uint8_t> image;
    if (!read_pgm(w[1], &rows, &cols, &image, error)) return false;
    // Without a MASK every pixel counts as 255; a mask file replaces this buffer.
    std::vector<uint8_t> mask(image.size(), 255);
    if (w.size() == 3) {
      int mrows = 0, mcols = 0;
      if (!read_pgm(w[2], &mrows, &mcols, &mask, error)) return false;
      // Comparing the number of samples would not do: 64 x 32 and 32 x 64 have equally many.
      if (mrows != rows || mcols != cols) return fail(error, "image and mask differ in size");
    }
    if (!sim.place_finger(image, mask)) return fail(error, "image does not fit the pixel array");
    return true;
  }
  if (cmd == "finger" || cmd == "swipe") {
    const bool swipe = cmd == "swipe";
    uint64_t finger = 0, impression = 0, reads = 0;
    double dx = 0.0, dy = 0.0;
    // The word count is tested first, which makes w[1] and w[2] valid to read.
    bool ok = w.size() >= 3 && parse_count(w[1], &finger) && parse_count(w[2], &impression);
    if (swipe) {
      // READS left out stays 0. Its limit of 1000000 also makes the later cast to int lossless.
      ok = ok && (w.size() == 5 || w.size() == 6) && parse_step(w[3], &dx) && parse_step(w[4], &dy) &&
           (w.size() == 5 || (parse_count(w[5], &reads) && reads <= 1000000));
    } else {
      ok = ok && (w.size() == 3 || (w.size() == 4 && w[3] == "full"));
    }
    if (!ok) return fail(error, swipe ? "swipe needs F I DX DY [READS]" : "finger needs F I [full]");
    // The grid is that of the model set now, so "model" has to be sent before the finger it is
    // meant for.
    const fpsynth::Grid& grid = synthetic_grid(sim.model());
    auto master = std::make_shared<fpsynth::Master>(
        fpsynth::cached_master(finger, fpsynth::class_of_finger(finger), fpsynth::default_cache_dir()));
    // The seed comes from the finger and impression numbers alone, so repeating a pair repeats its
    // seed.
    fpsynth::ImpressionParams touch = fpsynth::draw_impression(fpsynth::impression_seed(finger, impression), grid);
    if (swipe) {
      sim.start_swipe(master, touch, dx, dy, static_cast<int>(reads));
      return true;
    }
    // A fourth word can only be "full" here, as checked above.
    touch.full_contact = w.size() == 4;
    if (!sim.place_impression(fpsynth::render_impression(*master, touch, grid))) {
      return fail(error, "the touch does not fit the pixel array");
    }
    return true;
  }
  if (cmd == "lift" && w.size() == 1) {
    sim.lift_finger();
    return true;
  }
  if (cmd == "temperature") {
    if (!one_int(30, 200)) return fail(error, "temperature needs 30..200");
    sim.set_temperature(v);
    return true;
  }
  if (cmd == "noise") {
    if (!one_int(0, 50)) return fail(error, "noise needs 0..50");
    // Changes a copy of the present parameters, so that all but the noise keep their values.
    AnalogParams a = sim.analog();
    a.noise = v;
    sim.set_analog(a);
    return true;
  }
  if (cmd == "ready-after") {
    if (!one_int(0, 1000000)) return fail(error, "ready-after needs a count");
    sim.set_ready_after(v);
    return true;
  }
  if (cmd == "detect-count") {
    if (!one_int(0, 4095)) return fail(error, "detect-count needs 0..4095");
    sim.set_detect_count(v);
    return true;
  }
  if (cmd == "variant") {
    if (!one_int(0, 255)) return fail(error, "variant needs 0..255");
    sim.set_variant(static_cast<uint8_t>(v));
    return true;
  }
  if (cmd == "fault") return run_fault(sim, w, error);
  if (cmd == "trace") {
    if (w.size() == 2 && w[1] == "clear") {
      sim.clear_trace();
      return true;
    }
    if (w.size() != 1) return fail(error, "trace takes nothing or clear");
    std::vector<SpiEvent> t = sim.trace();
    for (size_t i = 0; i < t.size(); ++i) {
      if (lines) lines->push_back(std::to_string(i) + " " + t[i].text());
    }
    return true;
  }
  if (cmd == "report") {
    if (!one_int(0, 255) || (v != 1 && v != 3 && v != 5 && v != 7)) return fail(error, "report needs 1, 3, 5 or 7");
    std::vector<uint8_t> r = sim.last_report(static_cast<uint32_t>(v));
    // No report yet is a failure, not an empty line, so a client can tell the two apart.
    if (r.empty()) return fail(error, "no report " + std::to_string(v) + " yet");
    std::string hex;
    char b[4];
    for (uint8_t byte : r) {
      // Two digits for every byte, 10 as "0a", so the line can be cut back into bytes by position.
      snprintf(b, sizeof(b), "%02x", byte);
      hex += b;
    }
    if (lines) lines->push_back(hex);
    return true;
  }
  return fail(error, "unknown command: " + cmd);
}

bool send_all(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // into an error return; otherwise SIGPIPE could end the process.
    ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool control(const std::string& line, std::vector<std::string>* lines, std::string* error, int wait_ms,
             int answer_within_ms) {
  // Counts only the pauses, not the time the attempts take. A wait_ms of 0 makes one attempt;
  // 10000 allows 201, at 0, 50 and so on up to 10000.
  for (int waited = 0;; waited += kRetryMs) {
    // Set anew for each attempt, so time spent waiting for fpsim to start is not taken from its
    // time to answer. Connecting and answering share it.
    const Clock::time_point answer_by = Clock::now() + std::chrono::milliseconds(answer_within_ms);
    const int fd = connect_by(answer_by);
    if (fd >= 0) {
      // Once connected there is no second try, whatever the outcome: the command may already have
      // been carried out.
      const bool ok = exchange(fd, line, answer_by, answer_within_ms, lines, error);
      close(fd);
      return ok;
    }
    // A time-out means that something listens but does not accept, so asking again is not worth
    // it.
    if (errno == ETIMEDOUT) return fail(error, "fpsim took no connection within " + seconds(answer_within_ms));
    // A refusal means that nothing listens on the name yet, the one case where waiting for a start
    // can help.
    if (errno != ECONNREFUSED || waited >= wait_ms) return fail(error, "cannot reach fpsim");
    usleep(kRetryMs * 1000);
  }
}

}  // namespace fpsim
