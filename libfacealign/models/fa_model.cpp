// fa_model: writes and checks alignment model files.
//   fa_model placeholder --out FILE [--points 7]
//   fa_model check FILE [--points 7]
// Exit 0; 1 when check finds the file wrong or the output cannot be
// written; 2 for a wrong command line, or a file that cannot be read or is
// longer than the build's fixed layout.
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
// naming the first wrong field. A longer file than the layout's is refused
// by the reader, which never reads past that size.
int check(const std::string& path, int points) {
  std::vector<uint8_t> data;
  const std::string kind = fa_model::kind(points);
  const platform::InputFormat format{kind.c_str(), fa_model::fileSize(points), platform::EmptyInput::kAllowed};
  if (const int bad = platform::read_tool_input(path, format, &data)) return bad;
  const std::string problem = fa_model::check(data.data(), data.size(), points);
  return problem.empty() ? 0 : tool_failure(kExitFailed, path + ": " + problem);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fa_model");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  int count = 28;
  std::string out;
  platform::CommandLine options;
  // A number like any other, which only two builds give.
  options
      .custom("--points",
              [&count](const std::string& text) {
                std::string why;
                int n = 0;
                if (!platform::parse_number("--points", text, 7, 28, &n, &why) || (n != 7 && n != 28)) {
                  return std::string("is not 7 or 28");
                }
                count = n;
                return std::string();
              })
      .text("--out", &out);
  if (const int bad = options.parse(argc, argv)) return bad;
  const std::vector<std::string>& args = options.positional();
  if (args.empty()) return tool_failure(kExitBadInput, "a command is needed");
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
