// fa_model: writes and checks alignment model files.
//   fa_model placeholder --out FILE [--points 7]
//   fa_model check FILE [--points 7]
// Exit 0; 1 when check finds the file wrong or the output cannot be
// written; 2 for a wrong command line or a file that cannot be read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libfacealign/models/model_tools.h"

namespace {

const char kUsage[] = "usage: fa_model placeholder --out FILE [--points 7] | check FILE [--points 7]\n";

// A wrong command line: one line saying what is wrong.
int usage(const std::string& why) {
  std::fprintf(stderr, "fa_model: %s\n", why.c_str());
  return 2;
}

bool readFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int points = 28;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--points") continue;
    if (i + 1 >= args.size() || (args[i + 1] != "7" && args[i + 1] != "28")) return usage("--points is 7 or 28");
    points = std::stoi(args[i + 1]);
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    break;
  }
  if (args.empty()) return usage("a command is needed");
  if (args[0] == "placeholder") {
    if (args.size() != 3 || args[1] != "--out") return usage("placeholder takes --out FILE");
    if (!fa_model::writeFileAtomically(args[2], fa_model::placeholder(points))) {
      std::fprintf(stderr, "fa_model: cannot write %s: %s\n", args[2].c_str(), std::strerror(errno));
      return 1;
    }
    return 0;
  }
  if (args[0] == "check") {
    if (args.size() != 2) return usage("check takes one FILE");
    std::vector<uint8_t> data;
    if (!readFile(args[1], &data)) {
      std::fprintf(stderr, "fa_model: %s: %s\n", args[1].c_str(), std::strerror(errno));
      return 2;
    }
    const std::string problem = fa_model::check(data.data(), data.size(), points);
    if (!problem.empty()) {
      std::fprintf(stderr, "fa_model: %s: %s\n", args[1].c_str(), problem.c_str());
      return 1;
    }
    return 0;
  }
  return usage("unknown command " + args[0]);
}
