// fa_model: writes and checks alignment model files.
//   fa_model placeholder --out FILE [--points 7]
//   fa_model check FILE [--points 7]
// Exit 0; 1 when check finds the file wrong or the output cannot be
// written; 2 for a wrong command line or a file that cannot be read.
#include <string>
#include <vector>

#include "libfacealign/models/model_tools.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

const char kUsage[] = "usage: fa_model placeholder --out FILE [--points 7] | check FILE [--points 7]\n";

int placeholder(const std::string& out, int points) {
  if (out.empty()) return tool_failure(kExitBadInput, "placeholder takes --out FILE");
  const std::vector<uint8_t> file = fa_model::placeholder(points);
  return platform::write_tool_output(out, file.data(), file.size());
}

// An empty or short file is the parser's to judge: the build relies on its
// naming the first wrong field.
int check(const std::string& path, int points) {
  std::vector<uint8_t> data;
  if (const int bad = platform::read_tool_input(path, &data, platform::EmptyInput::kAllowed)) return bad;
  const std::string problem = fa_model::check(data.data(), data.size(), points);
  return problem.empty() ? 0 : tool_failure(kExitFailed, path + ": " + problem);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fa_model");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  std::string points = "28", out;
  platform::CommandLine options;
  options.choice("--points", {"7", "28"}, &points).text("--out", &out);
  if (const int bad = options.parse(argc, argv)) return bad;
  const std::vector<std::string>& args = options.positional();
  if (args.empty()) return tool_failure(kExitBadInput, "a command is needed");
  const int count = points == "7" ? 7 : 28;
  if (args[0] == "placeholder") {
    if (args.size() != 1) return tool_failure(kExitBadInput, "placeholder takes --out FILE, not " + args[1]);
    return placeholder(out, count);
  }
  if (args[0] == "check") {
    if (args.size() != 2 || options.given("--out")) return tool_failure(kExitBadInput, "check takes one FILE");
    return check(args[1], count);
  }
  return tool_failure(kExitBadInput, "unknown command " + args[0]);
}
