// fv_model_gen params FILE          the face network's parameter stream
// fv_model_gen weights --seed N FILE the generated, calibrated weight stream
// Exit 0; 1 when the generator refuses its result or FILE cannot be
// written; 2 for a wrong command line.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "libfaceverify/models/face_net.h"
#include "libfaceverify/models/weight_gen.h"
#include "platform/command_line.h"
#include "platform/output_file.h"

namespace {

const char kUsage[] = "usage: fv_model_gen params FILE | fv_model_gen weights --seed N FILE\n";

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

int params(int argc, char** argv) {
  platform::CommandLine cl;
  if (const int r = cl.parse(argc, argv, 2)) return r;
  if (cl.positional().size() != 1) return tool_failure(kExitBadInput, "params takes one FILE");
  return platform::write_tool_output(cl.positional()[0], fvmodel::face_net_params());
}

// Any 64-bit seed gives a stream; the committed one is seed 1.
int weights(int argc, char** argv) {
  uint64_t seed = 0;
  platform::CommandLine cl;
  cl.number<uint64_t>("--seed", 0, std::numeric_limits<uint64_t>::max(), &seed);
  if (const int r = cl.parse(argc, argv, 2)) return r;
  if (!cl.given("--seed") || cl.positional().size() != 1)
    return tool_failure(kExitBadInput, "weights takes --seed N FILE");
  std::string log;
  const std::string stream = fvmodel::generate_weights(seed, &log);
  std::fputs(log.c_str(), platform::tool_lines({cl.positional()[0]}));
  if (stream.empty()) return tool_failure(kExitFailed, "the generator refused its weights (see above)");
  return platform::write_tool_output(cl.positional()[0], stream);
}

int run_tool(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  const std::string command = argv[1];
  if (command == "params") return params(argc, argv);
  if (command == "weights") return weights(argc, argv);
  return tool_failure(kExitBadInput, "unknown command " + command + " (params or weights)");
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fv_model_gen");
  return platform::finish_stdout("fv_model_gen", run_tool(argc, argv));
}
