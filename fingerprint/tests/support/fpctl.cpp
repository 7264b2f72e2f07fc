// fpctl: a normal-world client of the fingerprint application, for shells
// and tests.
//
//   fpctl send CODE [--len N] [--fill BYTE] [--word N=V]... [--out FILE]
//
// sends one request of N bytes (default 1024): BYTE everywhere (default 0),
// CODE in bytes 0 to 3, each V in payload word N (request bytes 4 + 4N to
// 7 + 4N), all little-endian. The reply is printed as hexadecimal, 16 bytes a
// line with offsets, and written raw to FILE. Numbers are decimal, or
// hexadecimal after "0x"; V may be negative.
//
// Exit status: 0 for a 1024-byte reply, 1 for any other reply or none, 2 when
// the port cannot be reached, 64 for a usage error.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fp_client.h"

namespace {

constexpr int kExitUsage = 64;
constexpr size_t kMaxRequest = 65536;

struct Usage {
  std::string message;
};

bool parse_number(const std::string& text, long long min, long long max, long long* out) {
  const char* s = text.c_str();
  bool neg = *s == '-';
  if (neg) ++s;
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (!*s) return false;
  for (const char* p = s; *p; ++p) {
    if (base == 16 ? !isxdigit(static_cast<unsigned char>(*p)) : !isdigit(static_cast<unsigned char>(*p))) return false;
  }
  errno = 0;
  unsigned long long v = strtoull(s, nullptr, base);
  if (errno || v > (1ULL << 40)) return false;
  long long sv = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  if (sv < min || sv > max) return false;
  *out = sv;
  return true;
}

long long number(const std::string& what, const std::string& text, long long min, long long max) {
  long long v;
  if (!parse_number(text, min, max, &v)) throw Usage{"bad " + what + ": " + text};
  return v;
}

bool write_out(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// Sends request and reports the reply as the tool's exit status.
int send_and_print(const std::vector<uint8_t>& request, const std::string& out_path) {
  int fd = fp_client::connect_port();
  if (fd < 0) {
    fprintf(stderr, "fpctl: cannot connect to %s: %s\n", fp_client::kPort, strerror(errno));
    return 2;
  }
  std::vector<uint8_t> reply;
  int n = fp_client::exchange(fd, request, &reply);
  close(fd);
  if (n < 0) {
    fprintf(stderr, "fpctl: no reply\n");
    return 1;
  }
  fputs(fp_client::hex_lines(reply).c_str(), stdout);
  if (!out_path.empty() && !write_out(out_path, reply)) {
    fprintf(stderr, "fpctl: cannot write %s\n", out_path.c_str());
    return 1;
  }
  if (reply.size() != fp_client::kRequestSize) {
    fprintf(stderr, "fpctl: reply of %zu bytes\n", reply.size());
    return 1;
  }
  return 0;
}

int cmd_send(const std::vector<std::string>& args) {
  if (args.empty()) throw Usage{"send needs a command code"};
  uint32_t code = static_cast<uint32_t>(number("code", args[0], 0, 0xFFFFFFFFLL));
  size_t len = fp_client::kRequestSize;
  uint8_t fill = 0;
  std::vector<std::pair<size_t, uint32_t>> words;
  std::string out;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) throw Usage{"missing value after " + a};
    const std::string& v = args[++i];
    if (a == "--len") {
      len = static_cast<size_t>(number("length", v, 0, kMaxRequest));
    } else if (a == "--fill") {
      fill = static_cast<uint8_t>(number("fill byte", v, 0, 255));
    } else if (a == "--word") {
      size_t eq = v.find('=');
      if (eq == std::string::npos) throw Usage{"--word takes N=V"};
      size_t n = static_cast<size_t>(number("word index", v.substr(0, eq), 0, kMaxRequest / 4));
      uint32_t value = static_cast<uint32_t>(number("word value", v.substr(eq + 1), INT32_MIN, 0xFFFFFFFFLL));
      words.emplace_back(n, value);
    } else if (a == "--out") {
      out = v;
    } else {
      throw Usage{"unknown option " + a};
    }
  }
  std::vector<uint8_t> request = fp_client::make_request(code, len, fill);
  for (const auto& w : words) {
    if (!fp_client::set_word(&request, w.first, w.second)) {
      throw Usage{"word " + std::to_string(w.first) + " does not fit a request of " + std::to_string(len) + " bytes"};
    }
  }
  return send_and_print(request, out);
}

struct Command {
  const char* name;
  std::function<int(const std::vector<std::string>&)> run;
  const char* usage;
};

const Command kCommands[] = {
    {"send", cmd_send, "send CODE [--len N] [--fill BYTE] [--word N=V]... [--out FILE]"},
};

void print_usage() {
  fprintf(stderr, "usage:\n");
  for (const Command& c : kCommands) fprintf(stderr, "  fpctl %s\n", c.usage);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    print_usage();
    return kExitUsage;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (c.name != std::string(argv[1])) continue;
    try {
      return c.run(args);
    } catch (const Usage& u) {
      fprintf(stderr, "fpctl: %s\n", u.message.c_str());
      print_usage();
      return kExitUsage;
    }
  }
  fprintf(stderr, "fpctl: unknown command %s\n", argv[1]);
  print_usage();
  return kExitUsage;
}
