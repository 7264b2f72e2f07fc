// fv_model_gen params FILE          the face network's parameter stream
// fv_model_gen weights --seed N FILE the generated, calibrated weight stream
// Exit 0; 1 when the generator refuses its result or FILE cannot be
// written; 2 for a wrong command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libfaceverify/models/face_net.h"
#include "libfaceverify/models/weight_gen.h"
#include "platform/output_file.h"

namespace {

const char kUsage[] = "usage: fv_model_gen params FILE | fv_model_gen weights --seed N FILE\n";

int say(int status, const std::string& what) {
  std::fprintf(stderr, "fv_model_gen: %s\n", what.c_str());
  return status;
}

int write_file(const char* path, const std::string& bytes) {
  if (platform::write_output_file(path, bytes.data(), bytes.size()) == 0) return 0;
  return say(1, std::string(path) + ": cannot write: " + std::strerror(errno));
}

int weights(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[2], "--seed") != 0) return say(2, "weights takes --seed N FILE");
  char* end = nullptr;
  errno = 0;
  const unsigned long long seed = std::strtoull(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0' || errno != 0 || argv[3][0] == '-')
    return say(2, std::string("--seed: \"") + argv[3] + "\" is not a whole number");
  std::string log;
  const std::string stream = fvmodel::generate_weights(seed, &log);
  std::fputs(log.c_str(), stdout);
  if (stream.empty()) return say(1, "the generator refused its weights (see above)");
  return write_file(argv[4], stream);
}

int run_tool(int argc, char** argv) {
  if (argc == 1) return std::fputs(kUsage, stderr), 2;
  const std::string command = argv[1];
  if (command == "--help") return std::fputs(kUsage, stdout), 0;
  if (command == "params") {
    if (argc != 3) return say(2, "params takes one FILE");
    return write_file(argv[2], fvmodel::face_net_params());
  }
  if (command == "weights") return weights(argc, argv);
  return say(2, "unknown command " + command + " (params or weights)");
}

}  // namespace

int main(int argc, char** argv) { return platform::finish_stdout("fv_model_gen", run_tool(argc, argv)); }
