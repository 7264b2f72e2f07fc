// fa_model: writes and checks alignment model files.
//   fa_model placeholder --out FILE [--points 7]
//   fa_model check FILE [--points 7]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libfacealign/models/model_tools.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "fa_model: %s\n"
               "usage: fa_model placeholder --out FILE [--points 7] | check FILE [--points 7]\n",
               why);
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
    if (args.size() != 3 || args[1] != "--out") return usage("usage of placeholder");
    if (!fa_model::writeFileAtomically(args[2], fa_model::placeholder(points))) {
      std::fprintf(stderr, "fa_model: cannot write %s: %s\n", args[2].c_str(), std::strerror(errno));
      return 1;
    }
    return 0;
  }
  if (args[0] == "check") {
    if (args.size() != 2) return usage("usage of check");
    std::vector<uint8_t> data;
    if (!readFile(args[1], &data)) {
      std::fprintf(stderr, "fa_model: cannot read %s: %s\n", args[1].c_str(), std::strerror(errno));
      return 1;
    }
    const std::string problem = fa_model::check(data.data(), data.size(), points);
    if (!problem.empty()) {
      std::fprintf(stderr, "fa_model: %s: %s\n", args[1].c_str(), problem.c_str());
      return 1;
    }
    return 0;
  }
  return usage(("unknown command " + args[0]).c_str());
}
