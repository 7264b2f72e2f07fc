// halsim serve [--log FILE]
// halsim OBJECT COMMAND ARGS...   (the commands of each side: halsim --help)
#include "hal_interfaces/tests/support/halsim.h"

#include <ctype.h>
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <hidl/ServiceManagement.h>
#include <hwbinder/ProcessState.h>

#include "platform/output_file.h"

// Runs a HAL simulator as one binary with two roles: a server that registers simulated services
// and logs the calls they get, and a client that runs one command against an object. Both work
// from a shared registry of Side objects, which Registration fills and which supplies the usage
// text, the services to start and the commands to look up. main hands the arguments to dispatch,
// which either enters serve or finds the side owning the named object and runs its command there.
// Commands that listen go through parseListen and then awaitEvents, while incoming events reach a
// locked Events counter that prints them and wakes the waiter.
extern char** environ;

namespace halsim {

namespace {

constexpr auto kManagerWait = std::chrono::seconds(5);

std::vector<std::unique_ptr<Side>>& registry() {
  // A function-local static is built on first use, so a Registration constructed during static
  // initialization finds the vector ready whatever the order of the source files.
  static std::vector<std::unique_ptr<Side>> all;
  return all;
}

std::mutex gLogLock;
FILE* gLog = nullptr;  // guarded by gLogLock; standard error when null
std::string gLogPath;  // guarded by gLogLock

int usage(FILE* out, int status) {
  std::string text = "usage: halsim serve [--log FILE]\n";
  for (const auto& side : registry()) {
    for (const std::string& object : side->objects()) {
      for (const Command& c : side->commands(object)) {
        text += "       halsim " + object + " " + c.name + (*c.synopsis ? " " : "") + c.synopsis + "\n";
      }
    }
  }
  fputs(text.c_str(), out);
  return status;
}

int serve(const std::vector<std::string>& args) {
  // The name is checked before the count, so a stray first argument is quoted back; a lone --log
  // passes here and is stopped by the size check.
  if (!args.empty() && args[0] != "--log") return badUsage("serve: unknown argument \"" + args[0] + "\"");
  if (args.size() != 0 && args.size() != 2) return badUsage("serve takes [--log FILE]");
  if (args.size() == 2 && !openLog(args[1])) {
    // errno still holds the reason from fopen, because openLog returns at once when the open
    // fails.
    fprintf(stderr, "halsim: %s: %s\n", args[1].c_str(), strerror(errno));
    return kFailed;
  }
  if (!managerAnswers()) return kFailed;
  // The pool threads run before the first service is registered, so a call can be handled while
  // later sides are still being set up.
  android::hardware::ProcessState::self()->startThreadPool();
  for (const auto& side : registry()) {
    if (!side->serve()) return kFailed;
  }
  // The main thread becomes a pool thread here, which keeps the process alive to serve calls.
  android::hardware::ProcessState::self()->joinThreadPool();
  return kDone;
}

// The names of the commands, for a message: "set-param, listen".
std::string commandNames(const std::vector<Command>& commands) {
  std::string out;
  for (const Command& c : commands) out += (out.empty() ? "" : ", ") + std::string(c.name);
  return out;
}

int runCommand(Side* side, const std::string& object, const std::vector<std::string>& args) {
  const std::vector<Command> commands = side->commands(object);
  if (args.empty()) return badUsage(object + " needs a command: " + commandNames(commands));
  auto c = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return args[0] == c.name; });
  if (c == commands.end()) {
    return badUsage(object + ": unknown command \"" + args[0] + "\" (" + commandNames(commands) + ")");
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (rest.size() < c->minArgs || rest.size() > c->maxArgs) {
    return badUsage(object + " " + c->name + " takes " + (*c->synopsis ? c->synopsis : "no argument"));
  }
  return side->run(object, c->name, rest);
}

// Needs at least one argument; main answers an empty list itself. If two sides offer the same
// object name, the one registered first gets the command.
int dispatch(const std::vector<std::string>& args) {
  if (args[0] == "serve") return serve({args.begin() + 1, args.end()});
  std::string objects;
  for (const auto& side : registry()) {
    for (const std::string& object : side->objects()) {
      if (object == args[0]) return runCommand(side.get(), object, {args.begin() + 1, args.end()});
      // Each name brings its own leading comma because "serve" stands first in the message:
      // objects a and b give "(serve, a, b)".
      objects += ", " + object;
    }
  }
  return badUsage("unknown object \"" + args[0] + "\" (serve" + objects + ")");
}

// The time-out as given ("0.2", "10").
std::string seconds(std::chrono::milliseconds t) {
  char text[32];
  snprintf(text, sizeof text, "%g", t.count() / 1000.0);
  return text;
}

// Runs the command to its end; kDone when it exited 0.
int runToEnd(const std::string& where, const std::vector<std::string>& command) {
  std::vector<char*> argv;
  // The pointers borrow from command, which must stay unchanged until the spawn returns.
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Flushes what is buffered so that it appears ahead of the output of the child, which shares
  // this standard output.
  fflush(stdout);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number instead of setting errno, hence
  // strerror(err) below.
  int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (err != 0) return badUsage(where + ": cannot run " + command[0] + ": " + strerror(err));
  int status = 0;
  // A signal can interrupt the wait; it is retried so that the child is still reaped and its
  // status read.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kDone;
  std::string how = WIFEXITED(status) ? "ended with status " + std::to_string(WEXITSTATUS(status))
                                      : "ended by signal " + std::to_string(WTERMSIG(status));
  fprintf(stderr, "halsim: %s: %s %s\n", where.c_str(), command[0].c_str(), how.c_str());
  return kFailed;
}

// Writes a line of the serve log. A line the log cannot take ends the
// server: a log with a hole would mislead whoever reads it.
void writeLogLine(const std::string& line) {
  FILE* out = gLog != nullptr ? gLog : stderr;
  if (fputs(line.c_str(), out) >= 0 && fflush(out) == 0) return;
  fprintf(stderr, "halsim: %s: cannot write the log: %s\n", gLogPath.c_str(), strerror(errno));
  // _exit ends all threads at once without running exit handlers or static destructors, which
  // other threads could still depend on.
  _exit(kFailed);
}

}  // namespace

Registration::Registration(std::unique_ptr<Side> side) { registry().push_back(std::move(side)); }

const std::vector<std::unique_ptr<Side>>& sides() { return registry(); }

bool openLog(const std::string& path) {
  // Appends to an existing log rather than truncating it, and "e" closes the descriptor on exec.
  // The old log is closed only after the new one has opened, so a failure leaves logging as it
  // was.
  FILE* f = fopen(path.c_str(), "ae");
  if (f == nullptr) return false;
  std::lock_guard<std::mutex> l(gLogLock);
  if (gLog != nullptr) fclose(gLog);
  gLog = f;
  gLogPath = path;
  return true;
}

void logCall(const char* iface, const char* method, const std::vector<std::string>& args) {
  std::string line = std::string(iface) + "." + method;
  for (const std::string& a : args) line += " " + a;
  line += "\n";
  std::lock_guard<std::mutex> l(gLogLock);
  writeLogLine(line);
}

// Keeps any text on one line of printable ASCII: a newline becomes \x0A, and the UTF-8 bytes of an
// accented e become \xC3\xA9. The loop uses unsigned char so that bytes from 0x80 up do not turn
// negative in the comparisons.
std::string quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int badUsage(const std::string& why) {
  fprintf(stderr, "halsim: %s\n", why.c_str());
  return kUsage;
}

void printStatus(uint32_t code, const std::string& message) {
  printf("status %u %s\n", code, quote(message).c_str());
  fflush(stdout);
}

int callFailed(const android::hardware::return_status& ret) {
  fprintf(stderr, "halsim: the call failed: %s\n", ret.description().c_str());
  return kFailed;
}

int noService(const char* descriptor) {
  fprintf(stderr, "halsim: no service %s/default\n", descriptor);
  return kFailed;
}

bool managerAnswers() {
  if (android::hardware::waitForServiceManager(kManagerWait) != nullptr) return true;
  fprintf(stderr, "halsim: %s\n", android::hardware::registrationError(android::NO_INIT).c_str());
  return false;
}

// Accepts 0 to 86400 seconds, one day, and drops fractions of a millisecond: "0.2" gives 200 ms.
// On failure *out is left untouched.
bool parseSeconds(const std::string& text, std::chrono::milliseconds* out) {
  char* end = nullptr;
  double seconds = strtod(text.c_str(), &end);
  // Written as !(seconds >= 0) so that NaN, which fails every comparison, is refused along with
  // negative numbers.
  if (text.empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400) return false;
  *out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  return true;
}

// Splits the arguments at the first "--": "2 --timeout 0.5 -- cmd a" gives count 2, timeout 500 ms
// and command {cmd, a}. Without --timeout the value already in *out stands, and a repeated one
// overrides the earlier. On an error *out may be partly filled.
int parseListen(const std::string& where, const std::vector<std::string>& args, Listen* out) {
  auto dash = std::find(args.begin(), args.end(), std::string("--"));
  if (dash != args.end()) {
    out->command.assign(dash + 1, args.end());
    if (out->command.empty()) return badUsage(where + ": -- needs a COMMAND");
  }
  std::vector<std::string> own(args.begin(), dash);
  if (own.empty()) return badUsage(where + " takes " + kListen.synopsis);
  char* end = nullptr;
  unsigned long n = strtoul(own[0].c_str(), &end, 10);
  // strtoul itself would skip leading spaces and accept a sign, turning "-1" into a huge count, so
  // the first character must be a digit.
  if (own[0].empty() || *end != '\0' || !isdigit(static_cast<unsigned char>(own[0][0]))) {
    return badUsage(where + ": N: \"" + own[0] + "\" is not a count of events");
  }
  out->count = n;
  for (size_t i = 1; i < own.size(); i += 2) {
    if (own[i] != "--timeout") return badUsage(where + ": unknown argument \"" + own[i] + "\"");
    if (i + 1 == own.size()) return badUsage(where + ": --timeout needs a number of seconds");
    if (!parseSeconds(own[i + 1], &out->timeout)) {
      return badUsage(where + ": --timeout: \"" + own[i + 1] + "\" is not a number of seconds");
    }
  }
  return kDone;
}

int awaitEvents(const std::string& where, Events* events, const Listen& listen) {
  // Events that arrive while the command runs are held back, so their lines do not mix with its
  // output. They are released even when the command fails, before its status is returned.
  if (!listen.command.empty()) {
    events->hold();
    int rc = runToEnd(where, listen.command);
    events->release();
    if (rc != kDone) return rc;
  }
  // The time-out starts only after the command has ended, but events received during it already
  // count.
  size_t got = events->wait(listen.count, listen.timeout);
  if (got >= listen.count) return kDone;
  fprintf(stderr, "halsim: %s: %zu of %zu events within %s s\n", where.c_str(), got, listen.count,
          seconds(listen.timeout).c_str());
  return kFailed;
}

void Events::received(const std::string& text) {
  std::lock_guard<std::mutex> l(mLock);
  std::string line = "event " + quote(text) + "\n";
  if (mHeld) {
    mLines.push_back(line);
  } else {
    fputs(line.c_str(), stdout);
    fflush(stdout);
  }
  // Held events count too. The count rises under the same lock as the printing or queuing, so a
  // waiter that sees it knows the line has been dealt with.
  ++mCount;
  mCond.notify_all();
}

void Events::hold() {
  std::lock_guard<std::mutex> l(mLock);
  mHeld = true;
}

void Events::release() {
  std::lock_guard<std::mutex> l(mLock);
  // Printing the queue and clearing mHeld under one lock keeps arrival order: a new event cannot
  // print ahead of the held ones.
  for (const std::string& line : mLines) fputs(line.c_str(), stdout);
  fflush(stdout);
  mLines.clear();
  mHeld = false;
}

size_t Events::wait(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mLock);
  // The condition is tested before sleeping, so events that came earlier are not missed and n of 0
  // returns at once. mCount is a running total, so the result may exceed n, or fall short after a
  // time-out.
  mCond.wait_for(l, timeout, [&] { return mCount >= n; });
  return mCount;
}

}  // namespace halsim

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Running with no arguments is an error, so the usage goes to standard error; when asked for
  // with --help it goes to standard output and counts as success.
  if (args.empty()) return halsim::usage(stderr, halsim::kUsage);
  if (args[0] == "--help") return halsim::usage(stdout, halsim::kDone);
  return platform::finish_stdout("halsim", halsim::dispatch(args), halsim::kFailed);
}
