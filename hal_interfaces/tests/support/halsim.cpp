// halsim serve [--log FILE]
// halsim OBJECT COMMAND ARGS...   (the commands of each side: halsim --help)
#include "hal_interfaces/tests/support/halsim.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <hwbinder/ProcessState.h>

namespace halsim {

namespace {

std::vector<std::unique_ptr<Side>>& registry() {
  static std::vector<std::unique_ptr<Side>> all;
  return all;
}

std::mutex gLogLock;
FILE* gLog = nullptr;  // guarded by gLogLock; standard error when null

int usage() {
  std::string text = "usage: halsim serve [--log FILE]\n";
  for (const auto& side : registry()) text += side->usage();
  fputs(text.c_str(), stderr);
  return kUsage;
}

int serve(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "--log") {
    if (!openLog(args[1])) {
      fprintf(stderr, "halsim: cannot open %s: %s\n", args[1].c_str(), strerror(errno));
      return 1;
    }
  } else if (!args.empty()) {
    return usage();
  }
  android::hardware::ProcessState::self()->startThreadPool();
  for (const auto& side : registry()) {
    if (!side->serve()) return 1;
  }
  android::hardware::ProcessState::self()->joinThreadPool();
  return 0;
}

}  // namespace

Registration::Registration(std::unique_ptr<Side> side) { registry().push_back(std::move(side)); }

const std::vector<std::unique_ptr<Side>>& sides() { return registry(); }

bool openLog(const std::string& path) {
  FILE* f = fopen(path.c_str(), "ae");
  if (f == nullptr) return false;
  std::lock_guard<std::mutex> l(gLogLock);
  if (gLog != nullptr) fclose(gLog);
  gLog = f;
  return true;
}

void logCall(const char* iface, const char* method, const std::vector<std::string>& args) {
  std::string line = std::string(iface) + "." + method;
  for (const std::string& a : args) line += " " + a;
  line += "\n";
  std::lock_guard<std::mutex> l(gLogLock);
  FILE* out = gLog != nullptr ? gLog : stderr;
  fputs(line.c_str(), out);
  fflush(out);
}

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

void printStatus(uint32_t code, const std::string& message) {
  printf("status %u %s\n", code, quote(message).c_str());
  fflush(stdout);
}

int callFailed(const android::hardware::return_status& ret) {
  fprintf(stderr, "halsim: the call failed: %s\n", ret.description().c_str());
  return kCallFailed;
}

int noService(const char* descriptor) {
  fprintf(stderr, "halsim: no service %s/default\n", descriptor);
  return kNoService;
}

bool parseSeconds(const std::string& text, std::chrono::milliseconds* out) {
  char* end = nullptr;
  double seconds = strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400) return false;
  *out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  return true;
}

bool parseListen(const std::vector<std::string>& args, size_t* count,
                 std::chrono::milliseconds* timeout) {
  if (args.size() != 2 && args.size() != 4) return false;
  if (args.size() == 4 && (args[2] != "--timeout" || !parseSeconds(args[3], timeout))) return false;
  char* end = nullptr;
  unsigned long n = strtoul(args[1].c_str(), &end, 10);
  if (args[1].empty() || *end != '\0' || args[1][0] == '-') return false;
  *count = n;
  return true;
}

void Events::received(const std::string& text) {
  std::lock_guard<std::mutex> l(mLock);
  printf("event %s\n", quote(text).c_str());
  fflush(stdout);
  ++mCount;
  mCond.notify_all();
}

bool Events::wait(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mLock);
  return mCond.wait_for(l, timeout, [&] { return mCount >= n; });
}

}  // namespace halsim

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return halsim::usage();
  if (args[0] == "serve") return halsim::serve({args.begin() + 1, args.end()});
  for (const auto& side : halsim::sides()) {
    for (const std::string& object : side->objects()) {
      if (object != args[0]) continue;
      int rc = side->run(object, {args.begin() + 1, args.end()});
      fflush(stdout);
      return rc == halsim::kUsage ? halsim::usage() : rc;
    }
  }
  return halsim::usage();
}
