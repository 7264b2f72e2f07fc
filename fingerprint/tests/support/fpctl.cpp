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
// the port cannot be reached (within 5 s: a service still starting is waited
// for), 64 for a usage error or an input file that is missing or not what
// the command takes.
//
//   fpctl init|group|config [--template-dir DIR] [--group N] [--cover-type N] ...
//
// sends 201, 202 or 241 with a configuration record built from the named
// options (every field of the record has one; unnamed fields are 0, the
// directory /data/vendor_de/0/fpdata and the cover type 2) and prints word 83
// (the status), word 82 for config, the build identifier for init, and the
// echoed record, one "name=value" line each; exits 1 when the status is not
// 0 (the service refused the record, or has no sensor).
//
//   fpctl challenge                       205; prints the challenge
//   fpctl token --challenge C --user-id U [--out FILE]
//
// plays the password service: signs a 69-byte password token (type 1) for
// the challenge and user id with the key of DEVICE_KEYMASTER_KEY, prints it as
// hexadecimal and writes it raw to FILE. No request is sent.
//
//   fpctl enroll-start (--token FILE | --challenge C --user-id U)
//
// sends 206 with the token (read from FILE, or signed as token does) and
// prints words 0 (the new template id), 1 and 2 (0 when the token passed);
// exits 1 when word 2 is not 0.
//
//   fpctl check-token FILE
//
// checks the MAC of a token under the key of DEVICE_KEYMASTER_KEY: FILE holds
// the 69 bytes, or a whole 1024-byte reply of 213 (token at byte 20). Prints
// its fields; exits 0 when the MAC is right and 1 when it is not.
//
//   fpctl fetch CODE [--out FILE] [--bmp DIR]
//
// collects an output that the service hands out in chunks (request word 2 the
// chunk index, chunk bytes at request bytes 12 to 1019, the whole length in
// word 254) and writes it to FILE. With --bmp, every grey bitmap file found
// in the output (the factory and debug images) is also written to DIR (made
// first when missing) as CODE-N.bmp, N counting from 0. Standard viewers show
// these images upside down: the sensor's first row is the file's first row,
// which bitmap readers take for the bottom one. Prints words 0 and 1, the length and each bitmap
// written; exits 1 when the service refuses the command or a chunk.
#include <ctype.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_protocol.h"
#include "fingerprint/tests/support/fp_client.h"
#include "fingerprint/tests/support/fp_token.h"
#include "platform/clock.h"
#include "platform/output_file.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitUnreachable = 2;
constexpr int kConnectWaitMs = 5000;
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
  if (!parse_number(text, min, max, &v)) {
    throw Usage{"bad " + what + " \"" + text + "\": a number from " + std::to_string(min) + " to " + std::to_string(max)};
  }
  return v;
}

int32_t get_i32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<int32_t>(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                              uint32_t(b[at + 3]) << 24);
}

// "command CODE", from the request's first four bytes.
std::string command_name(const std::vector<uint8_t>& request) {
  if (request.size() < 4) return "the request";
  return "command " + std::to_string(static_cast<uint32_t>(get_i32(request, 0)));
}

// The port, waited for while the service starts; -1 with the message said.
int connect_or_say() {
  int fd = fp_client::connect_port(kConnectWaitMs);
  if (fd < 0) fprintf(stderr, "fpctl: cannot connect to %s: %s\n", fp_client::kPort, strerror(errno));
  return fd;
}

// The line for an exchange that brought no reply (n: its result).
void say_no_reply(int n, const std::string& what) {
  fprintf(stderr, "fpctl: %s\n", fp_client::no_reply(n, what).c_str());
}

bool write_out(const std::string& path, const std::vector<uint8_t>& bytes) {
  return platform::write_output_file(path, bytes.data(), bytes.size()) == 0;
}

// Sends request and reports the reply as the tool's exit status.
int send_and_print(const std::vector<uint8_t>& request, const std::string& out_path) {
  int fd = connect_or_say();
  if (fd < 0) return kExitUnreachable;
  std::vector<uint8_t> reply;
  int n = fp_client::exchange(fd, request, &reply);
  close(fd);
  if (n < 0) {
    say_no_reply(n, command_name(request));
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

// Options of the form --name VALUE, each at most once.
std::map<std::string, std::string> options(const std::vector<std::string>& args, size_t from,
                                           const std::vector<std::string>& known) {
  std::map<std::string, std::string> out;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool found = false;
    for (const std::string& k : known) found = found || a == "--" + k;
    if (!found) throw Usage{"unknown option " + a};
    if (i + 1 >= args.size()) throw Usage{"missing value after " + a};
    if (!out.emplace(a.substr(2), args[++i]).second) throw Usage{a + " given twice"};
  }
  return out;
}


// One exchange on a fresh connection; the exit status when it fails.
int exchange_once(const std::vector<uint8_t>& request, std::vector<uint8_t>* reply) {
  int fd = connect_or_say();
  if (fd < 0) return kExitUnreachable;
  int n = fp_client::exchange(fd, request, reply);
  close(fd);
  if (n < 0) {
    say_no_reply(n, command_name(request));
    return 1;
  }
  if (n != static_cast<int>(fp_client::kRequestSize)) {
    fprintf(stderr, "fpctl: a reply of %d bytes to %s\n", n, command_name(request).c_str());
    return 1;
  }
  return 0;
}

void print_word(const char* name, const std::vector<uint8_t>& reply, size_t word) {
  printf("%s=%d\n", name, static_cast<int32_t>(fp_client::word(reply, word)));
}

// ---------------------------------------------------------------- configuration

struct ConfigField {
  const char* option;
  const char* name;
  size_t offset;
  bool byte;  // a single byte, else a 32-bit int
};

const ConfigField kConfigFields[] = {
    {"check-duplicate", "check_duplicate", offsetof(protocol_config, check_duplicate), false},
    {"cover-type", "cover_type", offsetof(protocol_config, cover_type), false},
    {"threshold", "threshold", offsetof(protocol_config, threshold), false},
    {"group", "group_id", offsetof(protocol_config, group_id), false},
    {"bkg-saved", "bkg_saved", offsetof(protocol_config, bkg_saved), false},
    {"interrupt-threshold", "interrupt_threshold", offsetof(protocol_config, interrupt_threshold), false},
    {"ck-period", "ck_period", offsetof(protocol_config, ck_period), false},
    {"crop-enable", "crop_enable", offsetof(protocol_config, crop_enable), false},
    {"crop-width", "crop_width", offsetof(protocol_config, crop_width), false},
    {"crop-height", "crop_height", offsetof(protocol_config, crop_height), false},
    {"crop-x", "crop_x", offsetof(protocol_config, crop_x), false},
    {"crop-y", "crop_y", offsetof(protocol_config, crop_y), false},
    {"recalibrate", "recalibrate", offsetof(protocol_config, recalibrate), false},
    {"quality-check", "quality_check", offsetof(protocol_config, quality_check), false},
    {"debug-image", "debug_image", offsetof(protocol_config, debug_image), false},
    {"detect-level", "detect_level", offsetof(protocol_config, detect_level), true},
    {"enroll-merge", "enroll_merge_param", offsetof(protocol_config, enroll_merge_param), false},
    {"texture-threshold", "texture_threshold", offsetof(protocol_config, texture_threshold), false},
};
constexpr char kDefaultTemplateDir[] = "/data/vendor_de/0/fpdata";

int cmd_configure(uint32_t code, const std::vector<std::string>& args) {
  std::vector<std::string> known = {"template-dir", "out"};
  for (const ConfigField& f : kConfigFields) known.push_back(f.option);
  std::map<std::string, std::string> opt = options(args, 0, known);

  std::vector<uint8_t> request = fp_client::make_request(code);
  uint8_t* record = request.data() + 4;
  std::string dir = opt.count("template-dir") ? opt["template-dir"] : kDefaultTemplateDir;
  // The record's field is 128 bytes; a longer text goes out without its NUL.
  memcpy(record + offsetof(protocol_config, template_dir), dir.data(),
         std::min(dir.size(), sizeof(protocol_config::template_dir)));
  fp_client::set_word(&request, offsetof(protocol_config, cover_type) / 4, 2);
  for (const ConfigField& f : kConfigFields) {
    if (!opt.count(f.option)) continue;
    if (f.byte) {
      record[f.offset] = static_cast<uint8_t>(number(f.option, opt[f.option], 0, 255));
    } else {
      long long v = number(f.option, opt[f.option], INT32_MIN, INT32_MAX);
      fp_client::set_word(&request, f.offset / 4, static_cast<uint32_t>(v));
    }
  }

  std::vector<uint8_t> reply;
  int status = exchange_once(request, &reply);
  if (status != 0) return status;
  if (opt.count("out") && !write_out(opt["out"], reply)) {
    fprintf(stderr, "fpctl: cannot write %s\n", opt["out"].c_str());
    return 1;
  }
  print_word("word83", reply, PROTOCOL_WORD_STATUS);
  if (code == 241) print_word("word82", reply, PROTOCOL_WORD_82);
  const uint8_t* echoed = reply.data() + 4;
  if (code == 201 && fp_client::word(reply, PROTOCOL_WORD_STATUS) == 0) {
    const char* id = reinterpret_cast<const char*>(echoed + PROTOCOL_BUILD_ID_OFFSET);
    printf("build_id=%.*s\n", static_cast<int>(strnlen(id, PROTOCOL_BUILD_ID_LENGTH + 1)), id);
  }
  const char* echoed_dir = reinterpret_cast<const char*>(echoed + offsetof(protocol_config, template_dir));
  printf("template_dir=%.*s\n", static_cast<int>(strnlen(echoed_dir, sizeof(protocol_config::template_dir))),
         echoed_dir);
  for (const ConfigField& f : kConfigFields) {
    int v = f.byte ? echoed[f.offset] : get_i32(reply, 4 + f.offset);
    printf("%s=%d\n", f.name, v);
  }
  const int32_t answer = static_cast<int32_t>(fp_client::word(reply, PROTOCOL_WORD_STATUS));
  if (answer == 0) return 0;
  fprintf(stderr, "fpctl: the service answered %u with status %d%s\n", code, answer,
          answer == FP_ERR_NOT_READY ? ": no sensor recognised (does fpsim serve the fingerprint device?)" : "");
  return 1;
}

// ---------------------------------------------------------------- tokens

int cmd_challenge(const std::vector<std::string>& args) {
  options(args, 0, {});
  std::vector<uint8_t> reply;
  int status = exchange_once(fp_client::make_request(205), &reply);
  if (status != 0) return status;
  uint64_t challenge = uint64_t(fp_client::word(reply, 1)) << 32 | fp_client::word(reply, 0);
  printf("challenge=%llu\n", static_cast<unsigned long long>(challenge));
  print_word("word0", reply, 0);
  print_word("word1", reply, 1);
  return 0;
}

uint64_t number_u64(const std::string& what, const std::string& text) {
  const char* s = text.c_str();
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (!*s) throw Usage{"bad " + what + ": " + text};
  for (const char* p = s; *p; ++p) {
    if (base == 16 ? !isxdigit(static_cast<unsigned char>(*p)) : !isdigit(static_cast<unsigned char>(*p))) {
      throw Usage{"bad " + what + ": " + text};
    }
  }
  errno = 0;
  unsigned long long v = strtoull(s, nullptr, base);
  if (errno) throw Usage{"bad " + what + ": " + text};
  return v;
}

// A signed password token; the exit status when there is no key.
int signed_token(std::map<std::string, std::string>& opt, std::vector<uint8_t>* token) {
  if (!opt.count("challenge") || !opt.count("user-id")) throw Usage{"a token needs --challenge and --user-id"};
  fp_token::Fields f;
  f.challenge = number_u64("challenge", opt["challenge"]);
  f.user_id = number_u64("user id", opt["user-id"]);
  f.type = fp_token::kTypePassword;
  int64_t now = platform::boottime_ms();
  f.timestamp = now > 0 ? static_cast<uint64_t>(now) : 0;
  std::string key, why;
  if (!fp_token::read_key(&key, &why)) {
    fprintf(stderr, "fpctl: no keymaster key: %s\n", why.c_str());
    return 1;
  }
  *token = fp_token::encode(f);
  fp_token::sign(key, token->data());
  return 0;
}

int cmd_token(const std::vector<std::string>& args) {
  std::map<std::string, std::string> opt = options(args, 0, {"challenge", "user-id", "out"});
  std::vector<uint8_t> token;
  int status = signed_token(opt, &token);
  if (status != 0) return status;
  for (uint8_t b : token) printf("%02x", b);
  printf("\n");
  if (opt.count("out") && !write_out(opt["out"], token)) {
    fprintf(stderr, "fpctl: cannot write %s\n", opt["out"].c_str());
    return 1;
  }
  return 0;
}

// The whole of an input file; a usage error when it cannot be read.
std::vector<uint8_t> read_input(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) throw Usage{path + ": " + strerror(errno)};
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  const bool failed = ferror(f);
  const int e = errno;
  fclose(f);
  if (failed) throw Usage{path + ": " + strerror(e)};
  return out;
}

int cmd_enroll_start(const std::vector<std::string>& args) {
  std::map<std::string, std::string> opt = options(args, 0, {"token", "challenge", "user-id"});
  std::vector<uint8_t> token;
  if (opt.count("token")) {
    if (opt.count("challenge") || opt.count("user-id")) throw Usage{"--token or --challenge and --user-id"};
    token = read_input(opt["token"]);
    if (token.size() != fp_token::kSize) {
      throw Usage{opt["token"] + ": " + std::to_string(token.size()) + " bytes, not a " +
                  std::to_string(fp_token::kSize) + "-byte token"};
    }
  } else {
    int status = signed_token(opt, &token);
    if (status != 0) return status;
  }
  std::vector<uint8_t> request = fp_client::make_request(206);
  std::copy(token.begin(), token.end(), request.begin() + 4);
  std::vector<uint8_t> reply;
  int status = exchange_once(request, &reply);
  if (status != 0) return status;
  print_word("word0", reply, 0);
  print_word("word1", reply, 1);
  print_word("word2", reply, 2);
  const int32_t refused = static_cast<int32_t>(fp_client::word(reply, 2));
  if (refused == 0) return 0;
  fprintf(stderr, "fpctl: the service refused the enrolment (word2=%d)%s\n", refused,
          refused == fp_token::kEnrolRefused ? ": the token did not pass (the last challenge? the key fingerprint_ta was started with?)"
                        : "");
  return 1;
}

int cmd_check_token(const std::vector<std::string>& args) {
  if (args.size() != 1) throw Usage{"check-token takes one file"};
  std::vector<uint8_t> bytes = read_input(args[0]);
  // The token of a 213 reply follows three reply words and a zero word.
  size_t at;
  if (bytes.size() == fp_token::kSize) {
    at = 0;
  } else if (bytes.size() == fp_client::kRequestSize) {
    at = 4 + 16;
  } else {
    throw Usage{args[0] + ": " + std::to_string(bytes.size()) + " bytes: neither a token (" +
                std::to_string(fp_token::kSize) + ") nor a reply (" + std::to_string(fp_client::kRequestSize) + ")"};
  }
  const uint8_t* token = bytes.data() + at;
  fp_token::Fields f = fp_token::decode(token);
  printf("version=%u\nchallenge=%llu\nuser_id=%llu\nauthenticator_id=%llu\ntype=%u\ntimestamp=%llu\n", f.version,
         static_cast<unsigned long long>(f.challenge), static_cast<unsigned long long>(f.user_id),
         static_cast<unsigned long long>(f.authenticator_id), f.type, static_cast<unsigned long long>(f.timestamp));
  std::string key, why;
  if (!fp_token::read_key(&key, &why)) {
    fprintf(stderr, "fpctl: no keymaster key: %s\n", why.c_str());
    return 1;
  }
  bool ok = fp_token::verify(key, token);
  printf("mac=%s\n", ok ? "ok" : "bad");
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------- chunked outputs

// The bitmap files inside an output: where each begins and its length. A
// file is the signature, its own length, pixel data at 1078 behind a
// 40-byte information header, and it lies wholly inside the output.
std::vector<std::pair<size_t, size_t>> find_bitmaps(const std::vector<uint8_t>& bytes) {
  constexpr size_t kHeader = 1078;
  std::vector<std::pair<size_t, size_t>> found;
  for (size_t at = 0; at + kHeader <= bytes.size();) {
    if (bytes[at] == 'B' && bytes[at + 1] == 'M' && get_i32(bytes, at + 10) == static_cast<int32_t>(kHeader) &&
        get_i32(bytes, at + 14) == 40) {
      const int32_t size = get_i32(bytes, at + 2);
      if (size > static_cast<int32_t>(kHeader) && static_cast<size_t>(size) <= bytes.size() - at) {
        found.emplace_back(at, static_cast<size_t>(size));
        at += static_cast<size_t>(size);
        continue;
      }
    }
    ++at;
  }
  return found;
}

int cmd_fetch(const std::vector<std::string>& args) {
  if (args.empty()) throw Usage{"fetch needs a command code"};
  uint32_t code = static_cast<uint32_t>(number("code", args[0], 0, 0xFFFFFFFFLL));
  std::map<std::string, std::string> opt = options(args, 1, {"out", "bmp"});
  if (!opt.count("out") && !opt.count("bmp")) throw Usage{"fetch needs --out FILE or --bmp DIR"};
  // Before the service is asked: a folder that cannot be made would lose
  // what it hands out.
  if (opt.count("bmp") && platform::make_output_dir(opt["bmp"]) != 0) {
    fprintf(stderr, "fpctl: cannot make the folder %s: %s\n", opt["bmp"].c_str(), strerror(errno));
    return 1;
  }

  int fd = connect_or_say();
  if (fd < 0) return kExitUnreachable;
  std::vector<uint8_t> output;
  int32_t total = -1;
  int status = 0;
  for (uint32_t k = 0; status == 0; ++k) {
    std::vector<uint8_t> request = fp_client::make_request(code);
    fp_client::set_word(&request, PROTOCOL_CHUNK_WORD, k);
    // A service that does not hand out chunks leaves this word as it is.
    fp_client::set_word(&request, PROTOCOL_LENGTH_WORD, 0xFFFFFFFFu);
    std::vector<uint8_t> reply;
    const int n = fp_client::exchange(fd, request, &reply);
    if (n != static_cast<int>(fp_client::kRequestSize)) {
      say_no_reply(n < 0 ? n : fp_client::kNoReply, "chunk " + std::to_string(k));
      status = 1;
      break;
    }
    int32_t length = static_cast<int32_t>(fp_client::word(reply, PROTOCOL_LENGTH_WORD));
    if (k == 0) {
      print_word("word0", reply, 0);
      print_word("word1", reply, 1);
      total = length;
      if (total < 0) {
        fprintf(stderr, "fpctl: command %u hands out no output\n", code);
        status = 1;
        break;
      }
    } else if (length != total) {
      fprintf(stderr, "fpctl: chunk %u refused (length %d)\n", k, length);
      status = 1;
      break;
    }
    size_t want = std::min(PROTOCOL_CHUNK_SIZE, static_cast<size_t>(total) - output.size());
    const uint8_t* chunk = reply.data() + 4 + PROTOCOL_CHUNK_OFFSET;
    output.insert(output.end(), chunk, chunk + want);
    if (output.size() >= static_cast<size_t>(total)) break;
  }
  close(fd);
  if (status != 0) return status;
  printf("length=%d\n", total);
  if (opt.count("out") && !write_out(opt["out"], output)) {
    fprintf(stderr, "fpctl: cannot write %s\n", opt["out"].c_str());
    return 1;
  }
  if (opt.count("bmp")) {
    int n = 0;
    for (const auto& [at, size] : find_bitmaps(output)) {
      std::string path = opt["bmp"] + "/" + std::to_string(code) + "-" + std::to_string(n++) + ".bmp";
      const auto first = output.begin() + static_cast<std::ptrdiff_t>(at);
      if (!write_out(path, std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(size)))) {
        fprintf(stderr, "fpctl: cannot write %s\n", path.c_str());
        return 1;
      }
      printf("bmp=%s offset=%zu bytes=%zu\n", path.c_str(), at, size);
    }
  }
  return 0;
}

struct Command {
  const char* name;
  std::function<int(const std::vector<std::string>&)> run;
  const char* usage;
};

const Command kCommands[] = {
    {"send", cmd_send, "send CODE [--len N] [--fill BYTE] [--word N=V]... [--out FILE]"},
    {"init", [](const std::vector<std::string>& a) { return cmd_configure(201, a); },
     "init [--template-dir DIR] [--group N] [--FIELD V]... [--out FILE]"},
    {"group", [](const std::vector<std::string>& a) { return cmd_configure(202, a); },
     "group [--template-dir DIR] [--group N] [--FIELD V]... [--out FILE]"},
    {"config", [](const std::vector<std::string>& a) { return cmd_configure(241, a); },
     "config [--template-dir DIR] [--group N] [--FIELD V]... [--out FILE]\n"
     "      FIELD: check-duplicate cover-type threshold bkg-saved interrupt-threshold ck-period\n"
     "             crop-enable crop-width crop-height crop-x crop-y recalibrate quality-check\n"
     "             debug-image detect-level enroll-merge texture-threshold"},
    {"challenge", cmd_challenge, "challenge"},
    {"token", cmd_token, "token --challenge C --user-id U [--out FILE]"},
    {"enroll-start", cmd_enroll_start, "enroll-start (--token FILE | --challenge C --user-id U)"},
    {"check-token", cmd_check_token, "check-token FILE"},
    {"fetch", cmd_fetch,
     "fetch CODE [--out FILE] [--bmp DIR]\n"
     "      --bmp: each grey bitmap in the output as DIR/CODE-N.bmp; viewers show it upside\n"
     "             down (the sensor's first row is stored first, which bitmaps keep for the bottom)"},
};

void print_usage(FILE* out) {
  fprintf(out, "usage:\n");
  for (const Command& c : kCommands) fprintf(out, "  fpctl %s\n", c.usage);
}

}  // namespace

static int run_tool(int argc, char** argv) {
  if (argc < 2 || !strcmp(argv[1], "--help")) {
    print_usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : 0;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (c.name != std::string(argv[1])) continue;
    try {
      return c.run(args);
    } catch (const Usage& u) {
      fprintf(stderr, "fpctl: %s\n", u.message.c_str());
      return kExitUsage;
    }
  }
  fprintf(stderr, "fpctl: unknown command %s (fpctl alone lists them)\n", argv[1]);
  return kExitUsage;
}

int main(int argc, char** argv) { return platform::finish_stdout("fpctl", run_tool(argc, argv)); }
