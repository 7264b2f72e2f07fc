// smart_amp_paramgen: writes parameter files from the project's presets, and
// prints one back.
//   smart_amp_paramgen --channels 1|2 --mode NAME=PRESET ... [--set [MODE.]FIELD[INDEX]=VALUE]... -o FILE
//   smart_amp_paramgen --dump FILE
// FILE is a phone path (under DEVICE_ROOT when set) or a host path.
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
#include "smart_amp/tests/support/param_block.h"
#include "smart_amp/tests/support/presets.h"

namespace {

using smart_amp_test::ParamBlock;
using smart_amp_test::ParamFile;

int usage() {
  fprintf(stderr,
          "usage: smart_amp_paramgen --channels 1|2 --mode NAME=PRESET ... "
          "[--set [MODE.]FIELD[INDEX]=VALUE]... -o FILE\n"
          "       smart_amp_paramgen --dump FILE\n"
          "presets:");
  for (const std::string& p : smart_amp_test::preset_names()) fprintf(stderr, " %s", p.c_str());
  fprintf(stderr, "\n");
  return 2;
}

struct Setting {
  std::string mode;  // empty: every mode
  std::string field;
  int index = 0;
  int64_t value = 0;
};

Setting parse_setting(const std::string& text) {
  Setting s;
  size_t eq = text.find('=');
  if (eq == std::string::npos) throw std::invalid_argument("--set needs FIELD=VALUE: " + text);
  std::string lhs = text.substr(0, eq);
  s.value = std::stoll(text.substr(eq + 1), nullptr, 0);
  size_t dot = lhs.find('.');
  if (dot != std::string::npos) {
    s.mode = lhs.substr(0, dot);
    lhs = lhs.substr(dot + 1);
  }
  size_t bracket = lhs.find('[');
  if (bracket != std::string::npos) {
    s.index = std::stoi(lhs.substr(bracket + 1));
    lhs = lhs.substr(0, bracket);
  }
  s.field = lhs;
  return s;
}

bool write_bytes(const std::string& path, const std::string& bytes) {
  return platform::write_output_file(platform::device_path(path).str(), bytes.data(), bytes.size()) == 0;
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
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ParamFile file;
  if (!ParamFile::parse(bytes, &file)) {
    fprintf(stderr, "%s: not a whole parameter file (%zu bytes)\n", path.c_str(), bytes.size());
    return 1;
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

int generate(int argc, char** argv) {
  ParamFile file;
  std::vector<Setting> settings;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--channels") {
      file.channels = std::stoi(value);
    } else if (arg == "--mode") {
      size_t eq = value.find('=');
      if (eq == std::string::npos) return usage();
      file.modes.push_back({value.substr(0, eq), {smart_amp_test::preset(value.substr(eq + 1))}});
    } else if (arg == "--set") {
      settings.push_back(parse_setting(value));
    } else if (arg == "-o") {
      out = value;
    } else {
      return usage();
    }
  }
  if (out.empty() || file.channels < 1 || file.channels > 2 || file.modes.size() > 3) return usage();
  for (smart_amp_test::ParamMode& m : file.modes) {
    m.channels.resize(file.channels, m.channels[0]);
    for (const Setting& s : settings)
      if (s.mode.empty() || s.mode == m.name)
        for (ParamBlock& b : m.channels) b.set(s.field, s.value, s.index);
  }
  if (!write_bytes(out, file.bytes())) {
    fprintf(stderr, "smart_amp_paramgen: cannot write %s: %s\n", out.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

static int run_tool(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "--dump") return dump(argv[2]);
    if (argc < 2) return usage();
    return generate(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "smart_amp_paramgen: %s\n", e.what());
    return 2;
  }
}

int main(int argc, char** argv) { return platform::finish_stdout("smart_amp_paramgen", run_tool(argc, argv)); }
