// The log writer on every kind of file that standard error, or a log named
// for one of the process's own descriptors, can be: no write waits, no line
// is written over or out of order, and a line that cannot be taken now is
// dropped, the loss said once.
#include "platform/log_output.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"
#include "platform/testing/unread_terminal.h"

namespace {

using testing_support::TempDir;

// Longer than the room a full pipe, terminal or socket has left.
constexpr size_t kEntrySize = 5000;
constexpr int kEntries = 300;
// No write may come near forever, the wrong value: one that waits for a
// reader that never reads. A write that does not wait takes microseconds;
// this leaves room for a machine at a load of 40.
constexpr std::chrono::milliseconds kWriteBound{2000};

std::string entry(int i) {
  std::string line = "E " + std::to_string(i) + " ";
  line.resize(kEntrySize - 1, 'x');
  return line + "\n";
}

// How the test reads what the output took, after the burst.
enum class Reading { kFile, kStream, kDatagrams, kNothing };

// The output of a case, made in the child: the descriptor the log writes,
// and the test's own end of it (or a file to read).
struct Output {
  int fd = -1;
  int reader = -1;
  std::string file;
  testing_support::UnreadTerminal* terminal = nullptr;
};

// A terminal whose reader does not read (a stopped `script`), or one whose
// output is stopped (^S) until the test has written.
enum class Terminal { kNone, kUnread, kStopped };

struct Kind {
  const char* what;
  std::function<bool(const TempDir&, Output*)> make;  // unless a terminal
  Terminal terminal;
  Reading reading;
  bool shared_writes;  // the shell's (or the program's) own writes go between the log's lines
  bool as_named;       // also run as a log named /dev/fd/N
  // What is said once of each of its losses, in order, LINES standing for
  // what is dropped; none: nothing is lost.
  std::vector<std::string> losses;
  // Done after the first line (a reader that comes).
  std::function<void(Output*)> after_first = nullptr;
};

bool file_output(const TempDir& dir, int flags, Output* out) {
  out->file = dir / "log";
  out->fd = open(out->file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | flags, 0600);
  return out->fd >= 0;
}

bool socket_output(int type, Output* out) {
  int sv[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) return false;
  out->fd = sv[1];
  out->reader = sv[0];
  return fcntl(out->reader, F_SETFL, O_NONBLOCK) == 0;
}

bool path_only(Output* out) {
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  out->fd = open(("/proc/self/fd/" + std::to_string(sock)).c_str(), O_PATH | O_CLOEXEC);
  close(sock);
  return out->fd >= 0;
}

// What the reader of the output holds now.
std::string take(const Output& out, Reading reading) {
  std::string text;
  if (reading == Reading::kFile) return testing_support::read_file(out.file);
  if (out.terminal != nullptr) return out.terminal->drain();
  if (reading == Reading::kNothing || out.reader < 0) return text;
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = read(out.reader, buf.data(), buf.size())) > 0;) {
    text.append(buf.data(), static_cast<size_t>(n));
    // A datagram is one line: a line feed lost with its end would show.
    if (reading == Reading::kDatagrams && text.back() != '\n') text += "<datagram without its line feed>\n";
  }
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  if (at < text.size()) lines.push_back(text.substr(at) + "<no line feed>");
  return lines;
}

// Whether got is written, in order, out of what was written: each line
// whole, or (one that was cut short where the output was full) a start of
// one that is then ended. When all, every line must be there.
std::string in_order(const std::vector<std::string>& written, const std::vector<std::string>& got, bool all) {
  size_t next = 0;
  for (const std::string& line : got) {
    size_t i = next;
    while (i < written.size() && written[i] != line &&
           !(!line.empty() && line.size() < written[i].size() && written[i].compare(0, line.size(), line) == 0)) {
      ++i;
    }
    if (i == written.size()) return "out of order or written over: \"" + line.substr(0, 40) + "\"";
    if (all && i != next) return "missing: \"" + written[next].substr(0, 40) + "\"";
    if (all && line != written[i]) return "cut short: \"" + line.substr(0, 40) + "\"";
    next = i + 1;
  }
  if (all && next != written.size()) return "missing: \"" + written[next].substr(0, 40) + "\"";
  return "whole lines in order";
}

// Writes the burst into the output as standard error, or as a log named
// for its descriptor; what held, as lines.
std::vector<std::string> burst(const Kind& k, bool named) {
  return testing_support::in_child([&] {
    signal(SIGPIPE, SIG_IGN);  // as every server has it
    TempDir dir;
    Output out;
    testing_support::UnreadTerminal terminal;
    if (k.terminal != Terminal::kNone) {
      if (!terminal.ok()) return std::vector<std::string>{"no terminal"};
      out.terminal = &terminal;
      out.fd = open(terminal.path().c_str(), O_WRONLY | O_NOCTTY);
    } else if (!k.make(dir, &out)) {
      return std::vector<std::string>{"no output"};
    }
    // Named, the log is descriptor 7 and standard error a file that says
    // its losses.
    const int target = named ? 7 : STDERR_FILENO;
    const std::string err = dir / "err";
    if (named) {
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(e, STDERR_FILENO);
      close(e);
    }
    if (out.fd != target) {
      dup2(out.fd, target);
      close(out.fd);
    }
    platform::LogOutput log;
    if (named && log.open("/dev/fd/7", "LOG") != 0) return std::vector<std::string>{"not opened"};
    if (k.terminal == Terminal::kStopped && tcflow(target, TCOOFF) != 0) return std::vector<std::string>{"not stopped"};
    std::vector<std::string> written;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < kEntries; ++i) {
      if (k.shared_writes && i % 3 == 0) {
        const std::string other = "other " + std::to_string(i) + "\n";
        if (write(target, other.data(), other.size()) == static_cast<ssize_t>(other.size())) {
          written.push_back(other.substr(0, other.size() - 1));
        }
      }
      const auto start = std::chrono::steady_clock::now();
      log.write(entry(i));
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      written.push_back(entry(i).substr(0, kEntrySize - 1));
      if (i == 0 && k.after_first) k.after_first(&out);
    }
    if (k.terminal == Terminal::kStopped) tcflow(target, TCOON);
    // A file holds it all at the end.
    std::string text = k.reading == Reading::kFile ? "" : take(out, k.reading);
    log.write("last\n");
    text += take(out, k.reading);
    const long slowest_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count());
    std::vector<std::string> seen = {slowest < kWriteBound ? "no write waited"
                                                           : "a write waited " + std::to_string(slowest_ms) + " ms"};
    // Standard error says its own loss; a named log's is said there.
    std::vector<std::string> got = lines_of(text);
    const std::vector<std::string> notes = named ? lines_of(testing_support::read_file(err)) : got;
    const std::string prefix = std::string(program_invocation_short_name) + (named ? ": LOG: " : ": standard error: ");
    for (const std::string& line : notes) {
      if (line.compare(0, prefix.size(), prefix) == 0) seen.push_back("said: " + line.substr(prefix.size()));
    }
    if (k.reading == Reading::kNothing) return seen;
    if (!named) {
      got.erase(std::remove_if(got.begin(), got.end(),
                               [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; }),
                got.end());
    }
    const bool last = !got.empty() && got.back() == "last";
    if (last) got.pop_back();
    seen.push_back(last ? "the last line taken" : "the last line lost");
    seen.push_back(in_order(written, got, k.losses.empty()));
    return seen;
  });
}

TEST(LogOutput, NoWriteWaitsOnAnyKindOfStandardErrorOrNamedDescriptor) {
  const std::vector<std::string> slow = {"its reader does not keep up; LINES it cannot take are dropped"};
  const Kind kinds[] = {
      {"a file opened without append (2>file)",
       [](const TempDir& dir, Output* out) { return file_output(dir, 0, out); }, Terminal::kNone, Reading::kFile, true,
       true, {}},
      {"a file opened for appending (2>>file)",
       [](const TempDir& dir, Output* out) { return file_output(dir, O_APPEND, out); }, Terminal::kNone, Reading::kFile,
       true, true, {}},
      {"a pipe that is not read",
       [](const TempDir&, Output* out) {
         int ends[2];
         if (pipe(ends) != 0) return false;
         out->reader = ends[0];
         out->fd = ends[1];
         return fcntl(out->reader, F_SETFL, O_NONBLOCK) == 0;
       },
       Terminal::kNone, Reading::kStream, false, true, slow},
      {"a FIFO that is not read",
       [](const TempDir& dir, Output* out) {
         const std::string fifo = dir / "fifo";
         if (mkfifo(fifo.c_str(), 0600) != 0) return false;
         out->reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         out->fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
         return out->reader >= 0 && out->fd >= 0;
       },
       Terminal::kNone, Reading::kStream, false, true, slow},
      {"a FIFO whose reader left before the first line, then another that does not read",
       [](const TempDir& dir, Output* out) {
         out->file = dir / "fifo";
         if (mkfifo(out->file.c_str(), 0600) != 0) return false;
         const int gone = open(out->file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         out->fd = open(out->file.c_str(), O_WRONLY | O_CLOEXEC);
         close(gone);
         return gone >= 0 && out->fd >= 0;
       },
       Terminal::kNone, Reading::kStream, false, true,
       {"its reader left; LINES are dropped", "its reader does not keep up; LINES it cannot take are dropped"},
       [](Output* out) { out->reader = open(out->file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }},
      {"a terminal that is not read", nullptr, Terminal::kUnread, Reading::kStream, false, true, slow},
      {"a terminal stopped with ^S", nullptr, Terminal::kStopped, Reading::kStream, false, true, slow},
      {"a stream socket that is not read", [](const TempDir&, Output* out) { return socket_output(SOCK_STREAM, out); },
       Terminal::kNone, Reading::kStream, false, true, slow},
      {"a datagram socket that is not read", [](const TempDir&, Output* out) { return socket_output(SOCK_DGRAM, out); },
       Terminal::kNone, Reading::kDatagrams, false, true, slow},
      {"the null device",
       [](const TempDir&, Output* out) { return (out->fd = open("/dev/null", O_WRONLY | O_CLOEXEC)) >= 0; },
       Terminal::kNone, Reading::kNothing, false, true, {}},
      {"a descriptor a path-only open holds (one the program was started without)",
       [](const TempDir&, Output* out) { return path_only(out); }, Terminal::kNone, Reading::kNothing, false, true,
       {"cannot write the log: it is closed; LINES are dropped"}},
      {"a closed descriptor",
       [](const TempDir&, Output* out) {
         out->fd = STDERR_FILENO;
         return close(STDERR_FILENO) == 0;
       },
       Terminal::kNone, Reading::kNothing, false, false, {}},
  };
  for (const Kind& k : kinds) {
    for (const bool named : {false, true}) {
      if (named && !k.as_named) continue;
      SCOPED_TRACE(std::string(k.what) + (named ? ", named /dev/fd/7" : ", as standard error"));
      std::vector<std::string> expected = {"no write waited"};
      // Standard error cannot say what it cannot write at all.
      if (named || k.reading != Reading::kNothing) {
        for (std::string why : k.losses) {
          why.replace(why.find("LINES"), 5, named ? "log lines" : "lines");
          expected.push_back("said: " + why);
        }
      }
      if (k.reading != Reading::kNothing)
        expected.insert(expected.end(), {"the last line taken", "whole lines in order"});
      EXPECT_EQ(burst(k, named), expected);
    }
  }
}

}  // namespace
