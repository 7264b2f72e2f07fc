// halsim serve [--log FILE]
// halsim OBJECT COMMAND ARGS...   (the commands of each side: halsim --help)
#include "hal_interfaces/sim/halsim.h"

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

#include "platform/command_line.h"
#include "platform/hidl/testing/test_server_main.h"
#include "platform/output_file.h"
#include "platform/server_signals.h"

// Runs the halsim command line: main answers a request for the usage or passes the arguments to
// dispatch, which either serves the registered sides or finds the side that owns the named object
// and runs one of its commands. Sides enter one shared registry from static objects before main
// starts, and the rest of the code reads it. Steps report by exit status and give the reason for a
// failure through platform::tool_failure. Events is shared by the threads that deliver events and
// the one that waits for their count, so its methods work under one mutex.
extern char** environ;

namespace halsim {

namespace {

constexpr auto kManagerWait = std::chrono::seconds(5);
// The longest a listener may be asked to wait, in seconds: a day.
constexpr double kMaxTimeout = 86400;

// The list is built on first use, so a Registration in another file can add to it during static
// initialisation, whichever file is initialised first. A plain global might not exist yet at that
// point.
std::vector<std::unique_ptr<Side>>& registry() {
  static std::vector<std::unique_ptr<Side>> all;
  return all;
}

std::string usageText() {
  std::string text = "usage: halsim serve [--log FILE]\n";
  for (const auto& side : registry()) {
    for (const std::string& object : side->objects()) {
      for (const Command& c : side->commands(object)) {
        // The space before the synopsis is added only when there is one. A line reads "halsim
        // hostapd bool IFACE CMD" after the indent.
        text += "       halsim " + object + " " + c.name + (*c.synopsis ? " " : "") + c.synopsis + "\n";
      }
    }
  }
  return text;
}

int serve(const std::vector<std::string>& args) {
  std::string log;
  platform::CommandLine line;
  line.text("--log", &log);
  if (line.parse(args) != 0) return kUsage;
  if (!line.positional().empty()) return platform::tool_failure(kUsage, "serve takes [--log FILE]");
  if (line.given("--log") && !openLog(log)) return platform::tool_failure(kFailed, log + ": " + strerror(errno));
  // Writing to a pipe whose reader has left would otherwise end the process by signal, and the log
  // may be such a pipe.
  platform::ignore_sigpipe();  // the server, unlike the client commands
  // A second server on the prefix would take over every name of the first.
  if (int rc = hidl_testing::claimServerName("halsim", "another halsim serve")) return rc;
  if (!managerAnswers()) return kFailed;
  // The pool runs before the sides register, so a call can be served as soon as its name is known.
  // joinThreadPool then makes this thread a serving one too.
  android::hardware::ProcessState::self()->startThreadPool();
  for (const auto& side : registry()) {
    // One side that cannot register ends the whole command, and the servers of earlier sides go
    // with the process.
    if (!side->serve()) return kFailed;
  }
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
  if (args.empty()) return platform::tool_failure(kUsage, object + " needs a command: " + commandNames(commands));
  auto c = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return args[0] == c.name; });
  if (c == commands.end()) {
    return platform::tool_failure(kUsage, object + ": unknown command " + platform::quoted(args[0]) + " (" +
                                              commandNames(commands) + ")");
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Sides rely on this check and index their arguments without testing the size: "bool" of hostapd
  // takes exactly 2, so args[1] exists there.
  if (rest.size() < c->minArgs || rest.size() > c->maxArgs) {
    return platform::tool_failure(kUsage,
                                  object + " " + c->name + " takes " + (*c->synopsis ? c->synopsis : "no argument"));
  }
  // Each call of the command waits kCallWait at most for its answer; the
  // events a listener waits for come to its serving threads, which keep no
  // deadline.
  android::hardware::CallDeadline calls(kCallWait);
  return side->run(object, c->name, rest);
}

int dispatch(const std::vector<std::string>& args) {
  // Needs at least one argument. "serve" is tested before the sides, so no object can use that
  // name.
  if (args[0] == "serve") return serve({args.begin() + 1, args.end()});
  std::string objects;
  for (const auto& side : registry()) {
    for (const std::string& object : side->objects()) {
      if (object == args[0]) return runCommand(side.get(), object, {args.begin() + 1, args.end()});
      // Collects the names passed over so far. The list is used only when none matched, and is
      // complete by then: "(serve, hostapd)" with that side alone.
      objects += ", " + object;
    }
  }
  // A lone "-" is reported as an unknown object, not as an option.
  if (args[0].size() > 1 && args[0][0] == '-') return platform::tool_failure(kUsage, "unknown option " + args[0]);
  return platform::tool_failure(kUsage, "unknown object " + platform::quoted(args[0]) + " (serve" + objects + ")");
}

// The time-out as given ("0.2", "10").
std::string seconds(std::chrono::milliseconds t) {
  char text[32];
  // %g prints at most six significant digits and drops trailing zeros, so 5000 ms gives "5" and
  // the buffer is large enough.
  snprintf(text, sizeof text, "%g", t.count() / 1000.0);
  return text;
}

// Runs the command to its end; kDone when it exited 0.
int runToEnd(const std::string& where, const std::vector<std::string>& command) {
  std::vector<char*> argv;
  // The pointers lead into the strings of command, which must stay unchanged until the spawn. The
  // cast only fits the C signature, as posix_spawnp does not write to them.
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child writes to the same standard output, so text still in this buffer would otherwise
  // come out after the child's.
  fflush(stdout);
  pid_t pid = 0;
  // Returns the error number itself instead of setting errno, which is why err goes to strerror.
  int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (err != 0) return platform::tool_failure(kUsage, where + ": cannot run " + command[0] + ": " + strerror(err));
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so it is started again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kDone;
  std::string how = WIFEXITED(status) ? "ended with status " + std::to_string(WEXITSTATUS(status))
                                      : "ended by signal " + std::to_string(WTERMSIG(status));
  return platform::tool_failure(kFailed, where + ": " + command[0] + " " + how);
}

}  // namespace

Registration::Registration(std::unique_ptr<Side> side) { registry().push_back(std::move(side)); }

const std::vector<std::unique_ptr<Side>>& sides() { return registry(); }

std::string quote(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up compare as large values and print as two digits. The
  // bytes C3 A9 become \xC3\xA9, and a newline becomes \x0A.
  for (unsigned char c : text) {
    // Escaping the backslash itself keeps a real newline apart from the four typed characters
    // \x0A.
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

void printStatus(uint32_t code, const std::string& message) {
  printf("status %u %s\n", code, quote(message).c_str());
  // Flushed at once, so that a reader on a pipe sees the status now and a command run later cannot
  // write ahead of it.
  fflush(stdout);
}

std::string failure(const android::hardware::return_status& ret) {
  // The message names kCallWait, so it is true only for calls made under a deadline of that
  // length, as runCommand sets.
  if (ret.getStatus().transactionError() == android::TIMED_OUT) {
    return "the service did not answer within " + seconds(kCallWait) + " s";
  }
  // The runtime's words for it, "Status(-129, -32): ''", would leave the
  // user to look the numbers up.
  if (ret.isDeadObject()) return "the service ended before it answered";
  return "the call failed: " + ret.description();
}

int callFailed(const android::hardware::return_status& ret) { return platform::tool_failure(kFailed, failure(ret)); }

int noService(const char* descriptor, bool unanswered) {
  if (unanswered) {
    return platform::tool_failure(kFailed, std::string("the service manager did not answer within ") +
                                               seconds(kCallWait) + " s when asked for " + descriptor + "/default");
  }
  return platform::tool_failure(kFailed, std::string("no service ") + descriptor + "/default");
}

bool registered(android::status_t rc, const char* descriptor) {
  if (rc == android::OK) return true;
  platform::tool_failure(kFailed, std::string("cannot register ") + descriptor + "/default: " +
                                      android::hardware::registrationError(rc));
  return false;
}

bool managerAnswers() {
  // One that is there but stuck does not answer a later ping either.
  android::hardware::CallDeadline ping(kCallWait);
  if (android::hardware::waitForServiceManager(kManagerWait) != nullptr) return true;
  platform::tool_failure(kFailed, android::hardware::registrationError(android::NO_INIT) + " within " +
                                      seconds(kManagerWait) + " s");
  return false;
}

int parseListen(const std::string& where, const std::vector<std::string>& args, Listen* out) {
  // Splits at the first "--" and takes the rest word for word, so options of the command are not
  // read as options of listen. "2 --timeout 0.5 -- ls -l" gives count 2, 500 ms and the command
  // "ls -l".
  auto dash = std::find(args.begin(), args.end(), std::string("--"));
  if (dash != args.end()) {
    out->command.assign(dash + 1, args.end());
    if (out->command.empty()) return platform::tool_failure(kUsage, where + ": -- needs a COMMAND");
  }
  // Starts from the default, so without --timeout the 10000 ms become 10.0 and then 10000 again.
  double seconds = out->timeout.count() / 1000.0;
  platform::CommandLine line;
  line.number("--timeout", 0.0, kMaxTimeout, &seconds, &out->timeoutText);
  if (line.parse(std::vector<std::string>(args.begin(), dash)) != 0) return kUsage;
  // Fractions of a millisecond are cut off. The range given to line.number keeps the product small
  // enough for the cast.
  out->timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  if (line.positional().size() != 1) return platform::tool_failure(kUsage, where + " takes " + kListen.synopsis);
  std::string why;
  // Listening for no event would listen to nothing.
  if (!platform::parse_number<size_t>("N", line.positional()[0], 1, SIZE_MAX, &out->count, &why)) {
    return platform::tool_failure(kUsage, where + ": " + why);
  }
  return kDone;
}

int awaitEvents(const std::string& where, Events* events, const Listen& listen) {
  if (!listen.command.empty()) {
    // Events may arrive on serving threads while the command runs, so holding must begin before it
    // starts.
    events->hold();
    int rc = runToEnd(where, listen.command);
    // Released before rc is looked at, so events that came are printed even when the command
    // failed.
    events->release();
    if (rc != kDone) return rc;
  }
  // The time-out starts only after the command has ended. Events that came meanwhile already
  // count, so this may return at once.
  size_t got = events->wait(listen.count, listen.timeout);
  if (got >= listen.count) return kDone;
  return platform::tool_failure(kFailed, where + ": " + std::to_string(got) + " of " + std::to_string(listen.count) +
                                             " events within " + listen.timeoutText + " s");
}

void Events::received(const std::string& text) {
  std::lock_guard<std::mutex> l(mLock);
  std::string line = "event " + quote(text) + "\n";
  // Tested and printed under the same lock that release() takes, so a new event cannot overtake
  // the held ones.
  if (mHeld) {
    mLines.push_back(line);
  } else {
    fputs(line.c_str(), stdout);
    fflush(stdout);
  }
  // Held events count on arrival too, not on printing.
  ++mCount;
  mCond.notify_all();
}

void Events::hold() {
  std::lock_guard<std::mutex> l(mLock);
  mHeld = true;
}

void Events::release() {
  std::lock_guard<std::mutex> l(mLock);
  for (const std::string& line : mLines) fputs(line.c_str(), stdout);
  fflush(stdout);
  mLines.clear();
  mHeld = false;
}

size_t Events::wait(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mLock);
  // Tests the count before sleeping, so earlier events are not missed. The result may be above n,
  // or below it after a time-out.
  mCond.wait_for(l, timeout, [&] { return mCount >= n; });
  return mCount;
}

}  // namespace halsim

int main(int argc, char** argv) {
  platform::set_tool_name("halsim");
  int status = halsim::kDone;
  // The usage text is built on each run, even for serve, so objects() and commands() of a side
  // must work before anything is served or looked up.
  if (platform::usage_asked(argc, argv, halsim::usageText(), &status)) return status;
  std::vector<std::string> args(argv + 1, argv + argc);
  return platform::finish_stdout("halsim", halsim::dispatch(args), halsim::kFailed);
}
