// fd_model: writes, checks and shows view model files.
//   fd_model placeholder --out FILE
//   fd_model marker --out FILE
//   fd_model check FILE
//   fd_model dump FILE
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libfacedetect/models/model_file.h"
#include "platform/output_file.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "fd_model: %s\n"
               "usage: fd_model placeholder --out FILE | marker --out FILE | check FILE | dump FILE\n",
               why);
  return 2;
}

bool readFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A failed write leaves no half model, and a device or a link named as the
// output stays what it is.
bool writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  return platform::write_output_file(path, data.data(), data.size()) == 0;
}

}  // namespace

static int run_tool(int argc, char** argv) {
  if (argc < 2) return usage("a command is needed");
  const std::string cmd = argv[1];
  if (cmd == "placeholder" || cmd == "marker") {
    if (argc != 4 || std::string(argv[2]) != "--out") return usage(("usage of " + cmd).c_str());
    const std::vector<uint8_t> data = cmd == "marker" ? fd_model::marker() : fd_model::placeholder();
    if (!writeFile(argv[3], data)) {
      std::fprintf(stderr, "fd_model: cannot write %s: %s\n", argv[3], std::strerror(errno));
      return 1;
    }
    return 0;
  }
  if (cmd == "check" || cmd == "dump") {
    if (argc != 3) return usage(("usage of " + cmd).c_str());
    std::vector<uint8_t> data;
    if (!readFile(argv[2], &data)) {
      std::fprintf(stderr, "fd_model: cannot read %s: %s\n", argv[2], std::strerror(errno));
      return 1;
    }
    const std::string problem = fd_model::check(data.data(), data.size());
    if (!problem.empty()) {
      std::fprintf(stderr, "fd_model: %s: %s\n", argv[2], problem.c_str());
      return 1;
    }
    if (cmd == "dump") std::fputs(fd_model::dump(data.data()).c_str(), stdout);
    return 0;
  }
  return usage(("unknown command " + cmd).c_str());
}

int main(int argc, char** argv) { return platform::finish_stdout("fd_model", run_tool(argc, argv)); }
