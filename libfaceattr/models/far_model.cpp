// far_model check FILE: runs the models file through the parser the build
// uses; names the first bad field and exits 1.
// far_model placeholder --out FILE [--seed S]: writes the stand-in file.
// Exit 2 for a wrong command line or a FILE that cannot be read or is longer
// than the fixed layout, 1 when an output cannot be written.
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "libfaceattr/models/model_file.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

const char kUsage[] = "usage: far_model check FILE\n       far_model placeholder --out FILE [--seed S]\n";

// An empty or short file is the parser's to judge: the build relies on its
// naming the first wrong field. A longer file than the fixed layout's is
// refused by the reader, which never reads past that size.
int check(const std::string& path) {
  std::vector<uint8_t> data;
  const platform::InputFormat format{far_model::kKind, far_model::kFileSize, platform::EmptyInput::kAllowed};
  if (const int bad = platform::read_tool_input(path, format, &data)) return bad;
  const std::string problem = far_model::check(data.data(), data.size());
  if (!problem.empty()) return tool_failure(kExitFailed, path + ": " + problem);
  std::printf("%s: %zu bytes, %d models, 3 mean shapes\n", path.c_str(), data.size(), far_model::kModels);
  return 0;
}

int placeholder(const std::string& out, uint32_t seed) {
  if (out.empty()) return tool_failure(kExitBadInput, "placeholder takes --out FILE");
  const std::vector<uint8_t> data = far_model::placeholder(seed);
  return platform::write_tool_output(out, data.data(), data.size());
}

int run(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  std::string out;
  uint32_t seed = 1;
  platform::CommandLine options;
  options.text("--out", &out).number<uint32_t>("--seed", 0, std::numeric_limits<uint32_t>::max(), &seed);
  if (const int bad = options.parse(argc, argv)) return bad;
  const std::vector<std::string>& args = options.positional();
  if (args.empty()) return tool_failure(kExitBadInput, "a command is needed");
  if (args[0] == "placeholder") {
    if (args.size() != 1) return tool_failure(kExitBadInput, "placeholder takes --out FILE, not " + args[1]);
    return placeholder(out, seed);
  }
  if (args[0] == "check") {
    if (args.size() != 2 || options.given("--out") || options.given("--seed")) {
      return tool_failure(kExitBadInput, "check takes one FILE");
    }
    return check(args[1]);
  }
  return tool_failure(kExitBadInput, "unknown command " + args[0]);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("far_model");
  return platform::finish_stdout("far_model", run(argc, argv));
}
