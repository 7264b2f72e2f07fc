// smart_amp_paramgen: writes parameter files from the project's presets, and
// prints one back.
//   smart_amp_paramgen --channels 1|2 --mode NAME=PRESET ... [--set [MODE.]FIELD[INDEX]=VALUE]... -o FILE
//   smart_amp_paramgen --dump FILE
// FILE is a phone path (under DEVICE_ROOT when set) or a host path. A file
// is written only when the library would load it: every value fits its
// field and every block keeps the library's ranges.
// Exit status: 0 done, 1 the output cannot be written, 2 a bad argument or
// input file (one line on standard error says which and why).
#include <stdint.h>
#include <stdio.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/device_root.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "smart_amp/src/algorithm/param_check.h"
#include "smart_amp/params/param_block.h"
#include "smart_amp/params/presets.h"

namespace {

using platform::kExitBadInput;
using platform::quoted;
using platform::tool_failure;
using smart_amp_test::ParamBlock;
using smart_amp_test::ParamFile;

std::string usage() {
  std::string text =
      "usage: smart_amp_paramgen --channels 1|2 --mode NAME=PRESET ... [--set [MODE.]FIELD[INDEX]=VALUE]... -o FILE\n"
      "       smart_amp_paramgen --dump FILE\n"
      "presets:";
  for (const std::string& p : smart_amp_test::preset_names()) text += " " + p;
  return text + "\n";
}

struct Setting {
  std::string text;  // as given, for messages
  std::string mode;  // empty: every mode
  std::string field;
  int index = 0;
  int64_t value = 0;
};

// The values the field's type holds.
void field_range(const smart_amp_test::Field& f, int64_t* lo, int64_t* hi) {
  *lo = INT32_MIN, *hi = INT32_MAX;
  if (f.type == smart_amp_test::FieldType::kI16) *lo = INT16_MIN, *hi = INT16_MAX;
  if (f.type == smart_amp_test::FieldType::kU16) *lo = 0, *hi = UINT16_MAX;
}

// [MODE.]FIELD[INDEX]=VALUE: "" or why it cannot be used.
std::string parse_setting(const std::string& text, Setting* s) {
  s->text = text;
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return "--set " + quoted(text) + " is not FIELD=VALUE";
  std::string lhs = text.substr(0, eq), index_text;
  const size_t dot = lhs.find('.');
  if (dot != std::string::npos) {
    s->mode = lhs.substr(0, dot);
    lhs = lhs.substr(dot + 1);
  }
  const size_t bracket = lhs.find('[');
  const bool indexed = bracket != std::string::npos;
  if (indexed) {
    if (lhs.back() != ']') return "--set " + text + ": the index is not FIELD[N]";
    index_text = lhs.substr(bracket + 1, lhs.size() - bracket - 2);
    lhs = lhs.substr(0, bracket);
  }
  s->field = lhs;
  const smart_amp_test::Field* f = smart_amp_test::find_field(s->field);
  if (!f) return "--set " + text + ": no field " + quoted(s->field);
  std::string why;
  if (indexed &&
      !platform::parse_number<int>("--set " + s->field + " index", index_text, 0, f->count - 1, &s->index, &why))
    return why;
  int64_t lo = 0, hi = 0;
  field_range(*f, &lo, &hi);
  return platform::parse_number<int64_t>("--set " + s->field, text.substr(eq + 1), lo, hi, &s->value, &why) ? "" : why;
}

bool names_a_mode(const ParamFile& file, const std::string& name) {
  for (const smart_amp_test::ParamMode& m : file.modes) {
    if (m.name == name) return true;
  }
  return false;
}

// NAME=PRESET added to the file: "" or why it cannot be.
std::string add_mode(const std::string& text, ParamFile* file) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return "--mode " + quoted(text) + " is not NAME=PRESET";
  const std::string name = text.substr(0, eq), preset = text.substr(eq + 1);
  const std::string what = "--mode " + text + ": ";
  if (name.empty()) return what + "the mode has no name";
  if (name.size() > ISC_MODE_NAME_SIZE) {
    return what + "a mode's name holds at most " + std::to_string(ISC_MODE_NAME_SIZE) + " characters, " +
           quoted(name) + " has " + std::to_string(name.size());
  }
  if (names_a_mode(*file, name)) return what + "the mode " + quoted(name) + " is named twice";
  if (file->modes.size() == ISC_MAX_MODES) return what + "a file holds at most 3 modes";
  try {
    file->modes.push_back({name, {smart_amp_test::preset(preset)}});
  } catch (const std::invalid_argument&) {
    std::string names;
    for (const std::string& p : smart_amp_test::preset_names()) names += " " + p;
    return what + "no preset " + quoted(preset) + " (presets:" + names + ")";
  }
  return "";
}

struct Request {
  int channels = 1;
  std::vector<std::string> modes, settings;
  std::string out, dump;
  bool dumps = false;
};

// 0, or the status after the failure line.
int parse_request(int argc, char** argv, Request* r) {
  platform::CommandLine line;
  line.number("--channels", 1, 2, &r->channels)
      .texts("--mode", &r->modes)
      .texts("--set", &r->settings)
      .text("-o", &r->out)
      .text("--dump", &r->dump);
  if (int status = line.parse(argc, argv)) return status;
  if (int status = line.refuse_more_than(0)) return status;
  r->dumps = line.given("--dump");
  const bool generates = line.given("--channels") || line.given("--mode") || line.given("--set") || line.given("-o");
  if (r->dumps && generates) return tool_failure(kExitBadInput, "--dump takes one FILE and no other option");
  if (!r->dumps && r->out.empty()) return tool_failure(kExitBadInput, "-o FILE is needed");
  return 0;
}

// The file the request describes, with the settings applied; "" or why it
// cannot be made (a block the library would refuse included).
std::string build(const Request& r, ParamFile* file) {
  file->channels = r.channels;
  for (const std::string& m : r.modes) {
    const std::string why = add_mode(m, file);
    if (!why.empty()) return why;
  }
  std::vector<Setting> settings(r.settings.size());
  for (size_t i = 0; i < settings.size(); ++i) {
    const std::string why = parse_setting(r.settings[i], &settings[i]);
    if (!why.empty()) return why;
    if (!settings[i].mode.empty() && !names_a_mode(*file, settings[i].mode))
      return "--set " + settings[i].text + ": no mode " + quoted(settings[i].mode);
  }
  for (smart_amp_test::ParamMode& m : file->modes) {
    m.channels.resize(file->channels, m.channels[0]);
    for (const Setting& s : settings)
      if (s.mode.empty() || s.mode == m.name)
        for (ParamBlock& b : m.channels) b.set(s.field, s.value, s.index);
    if (const char* why = smart_amp::block_refusal(m.channels[0].raw()))
      return "mode " + quoted(m.name) + ": the library would refuse its block: " + why;
  }
  return "";
}

int generate(const Request& r) {
  ParamFile file;
  const std::string why = build(r, &file);
  if (!why.empty()) return tool_failure(kExitBadInput, why);
  // The messages name the host file, which the user can look for.
  return platform::write_tool_output(platform::device_path(r.out).str(), file.bytes());
}

void dump_block(const ParamBlock& b) {
  for (const smart_amp_test::Field& f : smart_amp_test::param_fields()) {
    printf("    %s =", f.name);
    for (int i = 0; i < f.count; ++i) printf(" %lld", static_cast<long long>(b.get(f.name, i)));
    printf("\n");
  }
}

int dump(const std::string& path) {
  const std::string host = platform::device_path(path).str();
  std::string bytes;
  if (int status = platform::read_tool_input(host, ParamFile::kInputFormat, &bytes)) return status;
  ParamFile file;
  if (!ParamFile::parse(bytes, &file)) {
    return tool_failure(kExitBadInput,
                        host + ": not a whole parameter file (" + std::to_string(bytes.size()) + " bytes)");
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

int run_tool(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, usage(), &status)) return status;
  Request r;
  if (int bad = parse_request(argc, argv, &r)) return bad;
  return r.dumps ? dump(r.dump) : generate(r);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("smart_amp_paramgen");
  return platform::finish_stdout("smart_amp_paramgen", run_tool(argc, argv));
}
