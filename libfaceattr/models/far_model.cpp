// far_model check FILE: runs the models file through the parser the build
// uses; names the first bad field and exits 1.
// far_model placeholder --out FILE [--seed S]: writes the stand-in file.
// Exit 2 for a wrong command line or a FILE that cannot be read, 1 when an
// output cannot be written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libfaceattr/models/model_file.h"
#include "platform/output_file.h"

namespace {

const char kUsage[] = "usage: far_model check FILE\n       far_model placeholder --out FILE [--seed S]\n";

// A wrong command line: one line saying what is wrong.
int usage(const std::string& why) {
  std::fprintf(stderr, "far_model: %s\n", why.c_str());
  return 2;
}

}  // namespace

static int run_tool(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  if (command == "check") {
    if (argc != 3) return usage("check takes one FILE");
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "far_model: %s: %s\n", argv[2], std::strerror(errno));
      return 2;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string problem = far_model::check(data.data(), data.size());
    if (!problem.empty()) {
      std::fprintf(stderr, "far_model: %s: %s\n", argv[2], problem.c_str());
      return 1;
    }
    std::printf("%s: %zu bytes, %d models, 3 mean shapes\n", argv[2], data.size(), far_model::kModels);
    return 0;
  }
  if (command == "placeholder") {
    const char* out = nullptr;
    unsigned long seed = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--out") == 0) {
        out = argv[i + 1];
      } else if (std::strcmp(argv[i], "--seed") == 0) {
        char* end = nullptr;
        errno = 0;
        seed = std::strtoul(argv[i + 1], &end, 10);
        if (errno != 0 || end == argv[i + 1] || *end != '\0' || seed > 0xFFFFFFFFul) {
          return usage(std::string("--seed takes 0 to 4294967295: ") + argv[i + 1]);
        }
      } else {
        return usage(std::string("placeholder: unknown option ") + argv[i]);
      }
    }
    if (argc % 2 != 0) return usage(std::string(argv[argc - 1]) + ": a value is needed");
    if (out == nullptr) return usage("placeholder takes --out FILE");
    const std::vector<uint8_t> data = far_model::placeholder(static_cast<uint32_t>(seed));
    if (platform::write_output_file(out, data.data(), data.size()) != 0) {
      std::fprintf(stderr, "far_model: cannot write %s: %s\n", out, std::strerror(errno));
      return 1;
    }
    return 0;
  }
  return usage("unknown command " + command);
}

int main(int argc, char** argv) { return platform::finish_stdout("far_model", run_tool(argc, argv)); }
