// smart_amp_paramgen: writes parameter files from the project's presets, and
// prints one back.
//   smart_amp_paramgen --channels 1|2 --mode NAME=PRESET ... [--set [MODE.]FIELD[INDEX]=VALUE]... -o FILE
//   smart_amp_paramgen --dump FILE
// FILE is a phone path (under DEVICE_ROOT when set) or a host path. A file
// is written only when the library would load it: every value fits its
// field and every block keeps the library's ranges.
// Exit status: 0 done, 1 the output cannot be written, 2 a bad argument or
// input file (one line on standard error says which and why).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/device_root.h"
#include "platform/output_file.h"
#include "smart_amp/src/algorithm/param_check.h"
#include "smart_amp/tests/support/param_block.h"
#include "smart_amp/tests/support/presets.h"

namespace {

using smart_amp_test::ParamBlock;
using smart_amp_test::ParamFile;

constexpr int kExitWriteFailed = 1;
constexpr int kExitBadInput = 2;

// A command line or an input file that cannot be used; its text says why.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void usage(FILE* to) {
  fprintf(to,
          "usage: smart_amp_paramgen --channels 1|2 --mode NAME=PRESET ... "
          "[--set [MODE.]FIELD[INDEX]=VALUE]... -o FILE\n"
          "       smart_amp_paramgen --dump FILE\n"
          "presets:");
  for (const std::string& p : smart_amp_test::preset_names()) fprintf(to, " %s", p.c_str());
  fprintf(to, "\n");
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The whole text as a number (decimal, or 0x hexadecimal), else BadInput.
int64_t number(const std::string& text, const std::string& what) {
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end || errno == ERANGE) throw BadInput(what + ": " + quoted(text) + " is not a number");
  return v;
}

struct Setting {
  std::string text;  // as given, for messages
  std::string mode;  // empty: every mode
  std::string field;
  int index = 0;
  int64_t value = 0;
};

void check_fits(const Setting& s) {
  const smart_amp_test::Field* f = smart_amp_test::find_field(s.field);
  if (!f) throw BadInput("--set " + s.text + ": no field " + quoted(s.field));
  if (s.index < 0 || s.index >= f->count) {
    throw BadInput("--set " + s.text + ": " + s.field + " has elements 0 to " + std::to_string(f->count - 1));
  }
  int64_t lo = INT32_MIN, hi = INT32_MAX;
  if (f->type == smart_amp_test::FieldType::kI16) lo = INT16_MIN, hi = INT16_MAX;
  if (f->type == smart_amp_test::FieldType::kU16) lo = 0, hi = UINT16_MAX;
  if (s.value < lo || s.value > hi) {
    throw BadInput("--set " + s.text + ": " + s.field + " holds " + std::to_string(lo) + " to " + std::to_string(hi));
  }
}

Setting parse_setting(const std::string& text) {
  Setting s;
  s.text = text;
  const size_t eq = text.find('=');
  if (eq == std::string::npos) throw BadInput("--set " + quoted(text) + " is not FIELD=VALUE");
  std::string lhs = text.substr(0, eq);
  s.value = number(text.substr(eq + 1), "--set " + text);
  const size_t dot = lhs.find('.');
  if (dot != std::string::npos) {
    s.mode = lhs.substr(0, dot);
    lhs = lhs.substr(dot + 1);
  }
  const size_t bracket = lhs.find('[');
  if (bracket != std::string::npos) {
    if (lhs.back() != ']') throw BadInput("--set " + text + ": the index is not FIELD[N]");
    s.index = static_cast<int>(number(lhs.substr(bracket + 1, lhs.size() - bracket - 2), "--set " + text));
    lhs = lhs.substr(0, bracket);
  }
  s.field = lhs;
  check_fits(s);
  return s;
}

smart_amp_test::ParamMode parse_mode(const std::string& text, const ParamFile& file) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) throw BadInput("--mode " + quoted(text) + " is not NAME=PRESET");
  const std::string name = text.substr(0, eq), preset = text.substr(eq + 1);
  if (name.empty()) throw BadInput("--mode " + text + ": the mode has no name");
  if (name.size() > ISC_MODE_NAME_SIZE) {
    throw BadInput("--mode " + text + ": a mode's name holds at most " + std::to_string(ISC_MODE_NAME_SIZE) +
                   " characters, " + quoted(name) + " has " + std::to_string(name.size()));
  }
  for (const smart_amp_test::ParamMode& m : file.modes) {
    if (m.name == name) throw BadInput("--mode " + text + ": the mode " + quoted(name) + " is named twice");
  }
  if (file.modes.size() == ISC_MAX_MODES) throw BadInput("--mode " + text + ": a file holds at most 3 modes");
  try {
    return {name, {smart_amp_test::preset(preset)}};
  } catch (const std::invalid_argument&) {
    std::string names;
    for (const std::string& p : smart_amp_test::preset_names()) names += " " + p;
    throw BadInput("--mode " + text + ": no preset " + quoted(preset) + " (presets:" + names + ")");
  }
}

struct Request {
  ParamFile file;
  std::vector<Setting> settings;
  std::string out;
};

Request parse_request(int argc, char** argv) {
  Request r;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg != "--channels" && arg != "--mode" && arg != "--set" && arg != "-o") {
      throw BadInput("unknown option " + quoted(arg));
    }
    if (i + 1 >= argc) throw BadInput(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--channels") {
      if (value != "1" && value != "2") throw BadInput("--channels: " + quoted(value) + " is not 1 or 2");
      r.file.channels = value[0] - '0';
    } else if (arg == "--mode") {
      r.file.modes.push_back(parse_mode(value, r.file));
    } else if (arg == "--set") {
      r.settings.push_back(parse_setting(value));
    } else {
      r.out = value;
    }
  }
  if (r.out.empty()) throw BadInput("-o FILE is needed");
  return r;
}

bool names_a_mode(const ParamFile& file, const std::string& name) {
  for (const smart_amp_test::ParamMode& m : file.modes) {
    if (m.name == name) return true;
  }
  return false;
}

// Applies the settings; a block the library would refuse is refused here.
void apply(Request* r) {
  for (const Setting& s : r->settings) {
    if (!s.mode.empty() && !names_a_mode(r->file, s.mode)) {
      throw BadInput("--set " + s.text + ": no mode " + quoted(s.mode));
    }
  }
  for (smart_amp_test::ParamMode& m : r->file.modes) {
    m.channels.resize(r->file.channels, m.channels[0]);
    for (const Setting& s : r->settings)
      if (s.mode.empty() || s.mode == m.name)
        for (ParamBlock& b : m.channels) b.set(s.field, s.value, s.index);
    if (const char* why = smart_amp::block_refusal(m.channels[0].raw())) {
      throw BadInput("mode " + quoted(m.name) + ": the library would refuse its block: " + why);
    }
  }
}

int generate(int argc, char** argv) {
  Request r = parse_request(argc, argv);
  apply(&r);
  const std::string bytes = r.file.bytes();
  if (platform::write_output_file(platform::device_path(r.out).str(), bytes.data(), bytes.size()) != 0) {
    fprintf(stderr, "smart_amp_paramgen: cannot write %s: %s\n", r.out.c_str(), strerror(errno));
    return kExitWriteFailed;
  }
  return 0;
}

void dump_block(const ParamBlock& b) {
  for (const smart_amp_test::Field& f : smart_amp_test::param_fields()) {
    printf("    %s =", f.name);
    for (int i = 0; i < f.count; ++i) printf(" %lld", static_cast<long long>(b.get(f.name, i)));
    printf("\n");
  }
}

int dump(const std::string& path) {
  std::ifstream in(platform::device_path(path).str(), std::ios::binary);
  if (!in) throw BadInput(path + ": cannot read: " + strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ParamFile file;
  if (!ParamFile::parse(bytes, &file)) {
    throw BadInput(path + ": not a whole parameter file (" + std::to_string(bytes.size()) + " bytes)");
  }
  printf("header_value = %d\nchannel_count = %d\nmode_count = %zu\nblock_size = %d\n", file.header_value,
         file.channels, file.modes.size(), ISC_PARA_BLOCK_SIZE);
  for (const smart_amp_test::ParamMode& m : file.modes) {
    for (size_t c = 0; c < m.channels.size(); ++c) {
      printf("mode \"%s\" channel %zu:\n", m.name.c_str(), c);
      dump_block(m.channels[c]);
    }
  }
  return 0;
}

}  // namespace

static int run_tool(int argc, char** argv) {
  if (argc < 2) return usage(stderr), kExitBadInput;
  const std::string first = argv[1];
  if (first == "--help") return usage(stdout), 0;
  try {
    if (first != "--dump") return generate(argc, argv);
    if (argc != 3) throw BadInput("--dump takes one FILE");
    return dump(argv[2]);
  } catch (const BadInput& e) {
    fprintf(stderr, "smart_amp_paramgen: %s\n", e.what());
    return kExitBadInput;
  }
}

int main(int argc, char** argv) { return platform::finish_stdout("smart_amp_paramgen", run_tool(argc, argv)); }
