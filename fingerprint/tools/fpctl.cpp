// fpctl: a normal-world client of the fingerprint application, for shells
// and tests.
//
//   fpctl send CODE [--len N] [--fill BYTE] [--word N=V]... [--out FILE]
//
// sends one request of N bytes (0 to 65536, default 1024; the service answers
// one shorter than the command word too): BYTE everywhere (default 0),
// CODE in bytes 0 to 3, each V in payload word N (request bytes 4 + 4N to
// 7 + 4N), all little-endian. The reply is printed as hexadecimal, 16 bytes a
// line with offsets, and written raw to FILE. Numbers are decimal, or
// hexadecimal after "0x"; V may be negative.
//
// Exit status: 0 for a 1024-byte reply, 1 for any other reply or none or an
// output that cannot be written, 2 when the port cannot be reached (within
// 5 s: a service still starting is waited for), 64 for a usage error, an
// input file that is missing, a folder, larger than its format or not what
// the command takes, or two files of a command that are one (an output over
// the keymaster's key, the output of fetch named as one of its bitmaps).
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
// hexadecimal and writes it raw to FILE. No request is sent. FILE is not the
// key file.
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
// the 69 bytes, or a whole 1024-byte reply of 213 (token at byte 20); a
// larger file is refused unread past its 1025th byte. Prints
// its fields; exits 0 when the MAC is right and 1 when it is not.
//
//   fpctl fetch CODE [--out FILE] [--bmp DIR]
//
// collects an output that the service hands out in chunks (request word 2 the
// chunk index, chunk bytes at request bytes 12 to 1019, the whole length in
// word 254) and writes it to FILE. With --bmp, every grey bitmap file found
// in the output (the factory and debug images) is also written to DIR (which
// must be there) as CODE-N.bmp, N counting from 0; FILE is none of them.
// DIR then holds this fetch's bitmaps of CODE alone: those an earlier fetch
// of CODE recorded writing there (DIR/.written-by-fpctl-fetch-CODE) and this
// one does not write go; other files stay. A link, a FIFO or a folder at any
// name CODE-N.bmp in DIR is refused before the service is asked.
// The files are written all or none: each goes to a temporary beside it,
// renamed once every one is written. Standard viewers show
// these images upside down: the sensor's first row is the file's first row,
// which bitmap readers take for the bottom one. Prints words 0 and 1, the
// length and each bitmap written; exits 1 when the service refuses the
// command or a chunk, or when an output cannot be written.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_protocol.h"
#include "fingerprint/client/fp_client.h"
#include "fingerprint/client/fp_token.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

using platform::kExitFailed;
using platform::tool_failure;
using Args = std::vector<std::string>;

constexpr int kExitUsage = 64;
constexpr int kExitUnreachable = 2;
constexpr int kConnectWaitMs = 5000;
constexpr size_t kMaxRequest = 65536;
// Payload word N is request bytes 4 + 4N to 7 + 4N.
constexpr size_t kMaxWord = (kMaxRequest - 4) / 4 - 1;
// A token file of check-token holds a token or a whole reply of 213.
constexpr size_t kMaxTokenFile = std::max(fp_token::kSize, fp_client::kRequestSize);

// Reads a command's options; fpctl's table gives a wrong command line 64
// where the shared parser says 2.
int parse_line(platform::CommandLine& cl, const Args& args) { return cl.parse(args) == 0 ? 0 : kExitUsage; }

// The arguments besides the options: exactly count of them (what, as the
// line names them), or the status of the usage error.
int arguments(const platform::CommandLine& cl, const std::string& command, size_t count, const std::string& what) {
  const Args& given = cl.positional();
  if (given.size() < count) return tool_failure(kExitUsage, command + " needs " + what);
  if (given.size() > count) {
    return tool_failure(kExitUsage, command + ": unexpected argument " + platform::quoted(given[count]));
  }
  return 0;
}

// The status of a check of a run's files (platform::RunFiles): two of them
// that are one file are a usage error in fpctl's table.
int usage_status(int status) { return status == platform::kExitBadInput ? kExitUsage : status; }

// A command code typed by the user.
int parse_code(const std::string& text, uint32_t* code) {
  std::string why;
  return platform::parse_number<uint32_t>("CODE", text, 0, UINT32_MAX, code, &why) ? 0 : tool_failure(kExitUsage, why);
}

// Writes an output the user named; the exit status.
int write_out(const std::string& path, const std::vector<uint8_t>& bytes) {
  return platform::write_tool_output(path, bytes.data(), bytes.size());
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
  const int fd = fp_client::connect_port(kConnectWaitMs);
  if (fd < 0) {
    tool_failure(kExitUnreachable, std::string("cannot connect to ") + fp_client::kPort + ": " + strerror(errno));
  }
  return fd;
}

// One exchange on a fresh connection; the exit status when it brought no
// reply. A reply of any length is kept.
int exchange_any(const std::vector<uint8_t>& request, std::vector<uint8_t>* reply) {
  const int fd = connect_or_say();
  if (fd < 0) return kExitUnreachable;
  const int n = fp_client::exchange(fd, request, reply);
  close(fd);
  return n < 0 ? tool_failure(kExitFailed, fp_client::no_reply(n, command_name(request))) : 0;
}

// One exchange on a fresh connection; the exit status unless a whole reply
// came.
int exchange_once(const std::vector<uint8_t>& request, std::vector<uint8_t>* reply) {
  const int status = exchange_any(request, reply);
  if (status != 0 || reply->size() == fp_client::kRequestSize) return status;
  return tool_failure(kExitFailed,
                      "a reply of " + std::to_string(reply->size()) + " bytes to " + command_name(request));
}

// A word of the reply as a line to lines: standard output, or standard
// error when the command's output is standard output (platform::tool_lines).
void print_word(FILE* lines, const char* name, const std::vector<uint8_t>& reply, size_t word) {
  fprintf(lines, "%s=%d\n", name, static_cast<int32_t>(fp_client::word(reply, word)));
}

// ---------------------------------------------------------------- send

// "N=V" of --word into *words; the reason when it is not that.
std::string parse_word(const std::string& text, std::vector<std::pair<size_t, uint32_t>>* words) {
  const size_t eq = text.find('=');
  size_t n = 0;
  long long v = 0;
  std::string ignored;
  if (eq == std::string::npos || !platform::parse_number<size_t>("", text.substr(0, eq), 0, kMaxWord, &n, &ignored) ||
      !platform::parse_number<long long>("", text.substr(eq + 1), INT32_MIN, UINT32_MAX, &v, &ignored)) {
    return "is not N=V with N 0 to " + std::to_string(kMaxWord) + " and V " + std::to_string(INT32_MIN) + " to " +
           std::to_string(UINT32_MAX);
  }
  words->emplace_back(n, static_cast<uint32_t>(v));
  return "";
}

int cmd_send(const Args& args) {
  size_t len = fp_client::kRequestSize;
  int fill = 0;
  std::vector<std::pair<size_t, uint32_t>> words;
  std::string out;
  platform::CommandLine cl;
  cl.number<size_t>("--len", 0, kMaxRequest, &len)
      .number<int>("--fill", 0, 255, &fill)
      .custom("--word", [&words](const std::string& v) { return parse_word(v, &words); })
      .text("--out", &out);
  uint32_t code = 0;
  int status = parse_line(cl, args);
  if (status == 0) status = arguments(cl, "send", 1, "a command code");
  if (status == 0) status = parse_code(cl.positional()[0], &code);
  if (status != 0) return status;
  std::vector<uint8_t> request = fp_client::make_request(code, len, static_cast<uint8_t>(fill));
  for (const auto& [n, value] : words) {
    if (!fp_client::set_word(&request, n, value)) {
      return tool_failure(kExitUsage, "--word: word " + std::to_string(n) + " does not fit a request of " +
                                          std::to_string(len) + " bytes");
    }
  }
  std::vector<uint8_t> reply;
  status = exchange_any(request, &reply);
  if (status != 0) return status;
  fputs(fp_client::hex_lines(reply).c_str(), platform::tool_lines({out}));
  if (!out.empty() && (status = write_out(out, reply)) != 0) return status;
  if (reply.size() == fp_client::kRequestSize) return 0;
  return tool_failure(kExitFailed, "reply of " + std::to_string(reply.size()) + " bytes");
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

// The record as the user named it: each field takes what it holds, so that
// the service's own checks can be tried.
struct Config {
  std::string template_dir = kDefaultTemplateDir;
  std::string out;
  std::map<std::string, long long> fields;  // by option, those given
};

// A record's option given twice: which of the two was meant is not known.
// args holds options and their values only.
int given_twice(const Args& args) {
  std::set<std::string> seen;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (!seen.insert(args[i]).second) return tool_failure(kExitUsage, args[i] + " given twice");
  }
  return 0;
}

int parse_config(const std::string& command, const Args& args, Config* c) {
  platform::CommandLine cl;
  cl.text("--template-dir", &c->template_dir).text("--out", &c->out);
  std::map<std::string, long long> values;
  for (const ConfigField& f : kConfigFields) {
    cl.number<long long>(std::string("--") + f.option, f.byte ? 0 : INT32_MIN, f.byte ? 255 : INT32_MAX,
                         &values[f.option]);
  }
  int status = parse_line(cl, args);
  if (status == 0) status = arguments(cl, command, 0, "");
  if (status == 0) status = given_twice(args);
  for (const auto& [option, value] : values) {
    if (cl.given("--" + option)) c->fields[option] = value;
  }
  return status;
}

std::vector<uint8_t> config_request(uint32_t code, const Config& c) {
  std::vector<uint8_t> request = fp_client::make_request(code);
  uint8_t* record = request.data() + 4;
  // The record's field is 128 bytes; a longer text goes out without its NUL.
  memcpy(record + offsetof(protocol_config, template_dir), c.template_dir.data(),
         std::min(c.template_dir.size(), sizeof(protocol_config::template_dir)));
  fp_client::set_word(&request, offsetof(protocol_config, cover_type) / 4, 2);
  for (const ConfigField& f : kConfigFields) {
    const auto given = c.fields.find(f.option);
    if (given == c.fields.end()) continue;
    if (f.byte) {
      record[f.offset] = static_cast<uint8_t>(given->second);
    } else {
      fp_client::set_word(&request, f.offset / 4, static_cast<uint32_t>(given->second));
    }
  }
  return request;
}

void print_config_reply(FILE* lines, uint32_t code, const std::vector<uint8_t>& reply) {
  print_word(lines, "word83", reply, PROTOCOL_WORD_STATUS);
  if (code == 241) print_word(lines, "word82", reply, PROTOCOL_WORD_82);
  const uint8_t* echoed = reply.data() + 4;
  if (code == 201 && fp_client::word(reply, PROTOCOL_WORD_STATUS) == 0) {
    const char* id = reinterpret_cast<const char*>(echoed + PROTOCOL_BUILD_ID_OFFSET);
    fprintf(lines, "build_id=%.*s\n", static_cast<int>(strnlen(id, PROTOCOL_BUILD_ID_LENGTH + 1)), id);
  }
  const char* echoed_dir = reinterpret_cast<const char*>(echoed + offsetof(protocol_config, template_dir));
  fprintf(lines, "template_dir=%.*s\n", static_cast<int>(strnlen(echoed_dir, sizeof(protocol_config::template_dir))),
          echoed_dir);
  for (const ConfigField& f : kConfigFields) {
    int v = f.byte ? echoed[f.offset] : get_i32(reply, 4 + f.offset);
    fprintf(lines, "%s=%d\n", f.name, v);
  }
}

int cmd_configure(uint32_t code, const std::string& command, const Args& args) {
  Config c;
  int status = parse_config(command, args, &c);
  if (status != 0) return status;
  std::vector<uint8_t> reply;
  status = exchange_once(config_request(code, c), &reply);
  if (status == 0 && !c.out.empty()) status = write_out(c.out, reply);
  if (status != 0) return status;
  print_config_reply(platform::tool_lines({c.out}), code, reply);
  const int32_t answer = static_cast<int32_t>(fp_client::word(reply, PROTOCOL_WORD_STATUS));
  if (answer == 0) return 0;
  return tool_failure(
      kExitFailed,
      "the service answered " + std::to_string(code) + " with status " + std::to_string(answer) +
          (answer == FP_ERR_NOT_READY ? ": no sensor recognised (does fpsim serve the fingerprint device?)" : ""));
}

// ---------------------------------------------------------------- tokens

int cmd_challenge(const Args& args) {
  platform::CommandLine cl;
  int status = parse_line(cl, args);
  if (status == 0) status = arguments(cl, "challenge", 0, "");
  std::vector<uint8_t> reply;
  if (status == 0) status = exchange_once(fp_client::make_request(205), &reply);
  if (status != 0) return status;
  uint64_t challenge = uint64_t(fp_client::word(reply, 1)) << 32 | fp_client::word(reply, 0);
  printf("challenge=%llu\n", static_cast<unsigned long long>(challenge));
  print_word(stdout, "word0", reply, 0);
  print_word(stdout, "word1", reply, 1);
  return 0;
}

// The options of a token that fpctl signs as the password service would.
struct TokenOptions {
  uint64_t challenge = 0;
  uint64_t user_id = 0;
};

void token_options(platform::CommandLine* cl, TokenOptions* t) {
  cl->number<uint64_t>("--challenge", 0, UINT64_MAX, &t->challenge)
      .number<uint64_t>("--user-id", 0, UINT64_MAX, &t->user_id);
}

// The keymaster's key; the exit status when there is none.
int keymaster_key(std::string* key) {
  std::string why;
  return fp_token::read_key(key, &why) ? 0 : tool_failure(kExitFailed, "no keymaster key: " + why);
}

// 0 when the options of a token to sign were given, or the status of the
// usage error.
int token_options_given(const platform::CommandLine& cl) {
  if (cl.given("--challenge") && cl.given("--user-id")) return 0;
  return tool_failure(kExitUsage, "a token needs --challenge and --user-id");
}

// A signed password token; the exit status when it cannot be made.
int signed_token(const platform::CommandLine& cl, const TokenOptions& t, std::vector<uint8_t>* token) {
  if (const int status = token_options_given(cl)) return status;
  fp_token::Fields f;
  f.challenge = t.challenge;
  f.user_id = t.user_id;
  f.type = fp_token::kTypePassword;
  int64_t now = platform::boottime_ms();
  f.timestamp = now > 0 ? static_cast<uint64_t>(now) : 0;
  std::string key;
  const int status = keymaster_key(&key);
  if (status != 0) return status;
  *token = fp_token::encode(f);
  fp_token::sign(key, token->data());
  return 0;
}

int cmd_token(const Args& args) {
  TokenOptions t;
  std::string out;
  platform::CommandLine cl;
  token_options(&cl, &t);
  cl.text("--out", &out);
  std::vector<uint8_t> token;
  platform::RunFiles run;
  int status = parse_line(cl, args);
  if (status == 0) status = arguments(cl, "token", 0, "");
  if (status == 0) status = token_options_given(cl);
  if (status == 0 && !out.empty()) {
    // A token written over the key would lose the key.
    run.input(fp_token::key_path(), "keymaster key");
    run.output(out, "token");
    status = usage_status(run.check());
  }
  if (status == 0) status = signed_token(cl, t, &token);
  if (status != 0) return status;
  FILE* lines = run.lines();
  for (uint8_t b : token) fprintf(lines, "%02x", b);
  fprintf(lines, "\n");
  if (out.empty()) return 0;
  status = run.write(0, token.data(), token.size());
  return status != 0 ? status : run.finish();
}

// The whole of an input file of at most max_bytes, what (as the refusal of a
// larger one names it); the status of a usage error when it cannot be read.
// An empty file is read, for the caller to say what it lacks.
int read_input(const std::string& path, const char* what, size_t max_bytes, std::vector<uint8_t>* bytes) {
  std::string why;
  const platform::InputFormat format{what, max_bytes, platform::EmptyInput::kAllowed};
  if (platform::read_input_file(path, format, bytes, &why)) return 0;
  return tool_failure(kExitUsage, why);
}

// The token of --token FILE, or one signed for --challenge and --user-id.
int enrolment_token(const platform::CommandLine& cl, const std::string& path, const TokenOptions& t,
                    std::vector<uint8_t>* token) {
  if (!cl.given("--token")) return signed_token(cl, t, token);
  if (cl.given("--challenge") || cl.given("--user-id")) {
    return tool_failure(kExitUsage, "--token or --challenge and --user-id");
  }
  const int status = read_input(path, "token", fp_token::kSize, token);
  if (status != 0 || token->size() == fp_token::kSize) return status;
  return tool_failure(kExitUsage, path + ": " + std::to_string(token->size()) + " bytes, not a " +
                                      std::to_string(fp_token::kSize) + "-byte token");
}

int cmd_enroll_start(const Args& args) {
  TokenOptions t;
  std::string path;
  platform::CommandLine cl;
  token_options(&cl, &t);
  cl.text("--token", &path);
  std::vector<uint8_t> token, reply;
  int status = parse_line(cl, args);
  if (status == 0) status = arguments(cl, "enroll-start", 0, "");
  if (status == 0) status = enrolment_token(cl, path, t, &token);
  if (status != 0) return status;
  std::vector<uint8_t> request = fp_client::make_request(206);
  std::copy(token.begin(), token.end(), request.begin() + 4);
  status = exchange_once(request, &reply);
  if (status != 0) return status;
  print_word(stdout, "word0", reply, 0);
  print_word(stdout, "word1", reply, 1);
  print_word(stdout, "word2", reply, 2);
  const int32_t refused = static_cast<int32_t>(fp_client::word(reply, 2));
  if (refused == 0) return 0;
  return tool_failure(kExitFailed,
                      "the service refused the enrolment (word2=" + std::to_string(refused) + ")" +
                          (refused == fp_token::kEnrolRefused
                               ? ": the token did not pass (the last challenge? the key fingerprint_ta was "
                                 "started with?)"
                               : ""));
}

int cmd_check_token(const Args& args) {
  platform::CommandLine cl;
  std::vector<uint8_t> bytes;
  int status = parse_line(cl, args);
  if (status == 0) status = arguments(cl, "check-token", 1, "a token file");
  if (status == 0) status = read_input(cl.positional()[0], "token file", kMaxTokenFile, &bytes);
  if (status != 0) return status;
  // The token of a 213 reply follows three reply words and a zero word.
  size_t at;
  if (bytes.size() == fp_token::kSize) {
    at = 0;
  } else if (bytes.size() == fp_client::kRequestSize) {
    at = 4 + 16;
  } else {
    return tool_failure(kExitUsage, cl.positional()[0] + ": " + std::to_string(bytes.size()) +
                                        " bytes: neither a token (" + std::to_string(fp_token::kSize) +
                                        ") nor a reply (" + std::to_string(fp_client::kRequestSize) + ")");
  }
  const uint8_t* token = bytes.data() + at;
  fp_token::Fields f = fp_token::decode(token);
  printf("version=%u\nchallenge=%llu\nuser_id=%llu\nauthenticator_id=%llu\ntype=%u\ntimestamp=%llu\n", f.version,
         static_cast<unsigned long long>(f.challenge), static_cast<unsigned long long>(f.user_id),
         static_cast<unsigned long long>(f.authenticator_id), f.type, static_cast<unsigned long long>(f.timestamp));
  std::string key;
  status = keymaster_key(&key);
  if (status != 0) return status;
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

// Collects the output of code chunk by chunk, the first reply's words as
// lines to lines; the exit status.
int collect(FILE* lines, uint32_t code, std::vector<uint8_t>* output) {
  const int fd = connect_or_say();
  if (fd < 0) return kExitUnreachable;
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
      const std::string what = "chunk " + std::to_string(k);
      status = tool_failure(kExitFailed, fp_client::no_reply(n < 0 ? n : fp_client::kNoReply, what));
      break;
    }
    const int32_t length = static_cast<int32_t>(fp_client::word(reply, PROTOCOL_LENGTH_WORD));
    if (k == 0) {
      print_word(lines, "word0", reply, 0);
      print_word(lines, "word1", reply, 1);
      total = length;
      if (total < 0) status = tool_failure(kExitFailed, "command " + std::to_string(code) + " hands out no output");
    } else if (length != total) {
      status = tool_failure(kExitFailed,
                            "chunk " + std::to_string(k) + " refused (length " + std::to_string(length) + ")");
    }
    if (status != 0) break;
    const size_t want = std::min(PROTOCOL_CHUNK_SIZE, static_cast<size_t>(total) - output->size());
    const uint8_t* chunk = reply.data() + 4 + PROTOCOL_CHUNK_OFFSET;
    output->insert(output->end(), chunk, chunk + want);
    if (output->size() >= static_cast<size_t>(total)) break;
  }
  close(fd);
  return status;
}

// Whether name is one that fetch gives a bitmap of code: CODE-N.bmp.
bool bitmap_name(const std::string& name, uint32_t code) {
  const std::string prefix = std::to_string(code) + "-", suffix = ".bmp";
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string n = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  size_t v = 0;
  std::string ignored;
  return platform::parse_number<size_t>("", n, 0, SIZE_MAX, &v, &ignored) && std::to_string(v) == n;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the file out names would be one of the bitmaps of code in dir: by
// the name its links end at (there or not yet), or as another name of a
// bitmap there already. Asked before the service is, as the bitmaps are only
// known after it.
bool out_is_a_bitmap(const std::string& out, const std::string& dir, uint32_t code) {
  std::string target = out;
  char link[PATH_MAX];
  for (int hops = 0; hops < 40; ++hops) {
    const ssize_t n = readlink(target.c_str(), link, sizeof link - 1);
    if (n < 0) break;
    const std::string to(link, static_cast<size_t>(n));
    target = to[0] == '/' ? to : folder_of(target) + "/" + to;
  }
  char real_folder[PATH_MAX], real_dir[PATH_MAX];
  if (realpath(folder_of(target).c_str(), real_folder) && realpath(dir.c_str(), real_dir) &&
      strcmp(real_folder, real_dir) == 0 && bitmap_name(target.substr(target.find_last_of('/') + 1), code)) {
    return true;
  }
  struct stat o;
  if (stat(out.c_str(), &o) != 0 || !S_ISREG(o.st_mode)) return false;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool same = false;
  while (const dirent* e = readdir(d)) {
    struct stat b;
    if (bitmap_name(e->d_name, code) && stat((dir + "/" + e->d_name).c_str(), &b) == 0 && b.st_dev == o.st_dev &&
        b.st_ino == o.st_ino) {
      same = true;
      break;
    }
  }
  closedir(d);
  return same;
}

// Whether every name CODE-N.bmp in dir is free for a bitmap (nothing or a
// regular file there), asked before the service hands out how many there
// are: 0, or kExitFailed after the line naming the first that is not.
int bitmap_names_free(const std::string& dir, uint32_t code) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int status = 0;
  while (const dirent* e = readdir(d)) {
    if (bitmap_name(e->d_name, code) && (status = platform::RunFiles::member_name_free(dir + "/" + e->d_name)) != 0) {
      break;
    }
  }
  closedir(d);
  return status;
}

int cmd_fetch(const Args& args) {
  std::string out, bmp;
  platform::CommandLine cl;
  cl.text("--out", &out).text("--bmp", &bmp);
  uint32_t code = 0;
  int status = parse_line(cl, args);
  if (status == 0) status = arguments(cl, "fetch", 1, "a command code");
  if (status == 0) status = parse_code(cl.positional()[0], &code);
  if (status != 0) return status;
  if (!cl.given("--out") && !cl.given("--bmp")) return tool_failure(kExitUsage, "fetch needs --out FILE or --bmp DIR");
  // Before the service is asked: a folder that is not there, or an output
  // that one of the bitmaps would replace, would lose what it hands out.
  std::string why;
  if (cl.given("--bmp") && (status = platform::refuse_empty_folder("--bmp", bmp, kExitUsage)) != 0) return status;
  if (cl.given("--bmp") && !platform::output_folder(bmp, &why)) return tool_failure(kExitFailed, "--bmp: " + why);
  if (cl.given("--out") && cl.given("--bmp") && out_is_a_bitmap(out, bmp, code)) {
    return tool_failure(kExitUsage, out + ": one file cannot be both the fetched output and a bitmap of --bmp " + bmp);
  }
  platform::RunFiles run;
  const size_t whole = cl.given("--out") ? run.output(out, "fetched output") : 0;
  if (cl.given("--bmp")) {
    run.folder(bmp, "fpctl fetch " + std::to_string(code), false);
    if ((status = bitmap_names_free(bmp, code)) != 0) return status;
  }
  if ((status = usage_status(run.start())) != 0) return status;
  std::vector<uint8_t> output;
  FILE* lines = run.lines();
  status = collect(lines, code, &output);
  if (status != 0) return status;
  fprintf(lines, "length=%zu\n", output.size());
  if (cl.given("--out") && (status = usage_status(run.write(whole, output.data(), output.size()))) != 0) {
    return status;
  }
  std::string written;
  if (cl.given("--bmp")) {
    int n = 0;
    for (const auto& [at, size] : find_bitmaps(output)) {
      const std::string path = bmp + "/" + std::to_string(code) + "-" + std::to_string(n++) + ".bmp";
      if ((status = usage_status(run.write(run.member(path, "bitmap"), output.data() + at, size))) != 0) {
        return status;
      }
      written += "bmp=" + path + " offset=" + std::to_string(at) + " bytes=" + std::to_string(size) + "\n";
    }
  }
  // Every line before the bitmaps go in: one the reader never got fails
  // the fetch with its set as it was.
  fputs(written.c_str(), lines);
  return run.finish();
}

struct Command {
  const char* name;
  std::function<int(const Args&)> run;
  const char* usage;
};

const Command kCommands[] = {
    {"send", cmd_send, "send CODE [--len N] [--fill BYTE] [--word N=V]... [--out FILE]"},
    {"init", [](const Args& a) { return cmd_configure(201, "init", a); },
     "init [--template-dir DIR] [--group N] [--FIELD V]... [--out FILE]"},
    {"group", [](const Args& a) { return cmd_configure(202, "group", a); },
     "group [--template-dir DIR] [--group N] [--FIELD V]... [--out FILE]"},
    {"config", [](const Args& a) { return cmd_configure(241, "config", a); },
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
     "      --bmp: each grey bitmap in the output as DIR/CODE-N.bmp (DIR must be there); those\n"
     "             an earlier fetch of CODE wrote there beyond them go; viewers show them upside\n"
     "             down (the sensor's first row is stored first, which bitmaps keep for the bottom)"},
};

std::string usage_text() {
  std::string text = "usage:\n";
  for (const Command& c : kCommands) text += std::string("  fpctl ") + c.usage + "\n";
  return text;
}

int run_tool(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, usage_text(), &status)) {
    return status == platform::kExitBadInput ? kExitUsage : status;
  }
  const Args args(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (c.name == std::string(argv[1])) return c.run(args);
  }
  return tool_failure(kExitUsage, std::string("unknown command ") + argv[1] + " (fpctl alone lists them)");
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fpctl");
  return platform::finish_stdout("fpctl", run_tool(argc, argv));
}
