// fv_model_gen params FILE          the face network's parameter stream
// fv_model_gen weights --seed N FILE the generated, calibrated weight stream
// Exit 0, 1 when the generator refuses its result or a file cannot be
// written, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libfaceverify/models/face_net.h"
#include "libfaceverify/models/weight_gen.h"

namespace {

int write_file(const char* path, const std::string& bytes) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", path);
    if (f != nullptr) std::fclose(f);
    return 1;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr, "usage: fv_model_gen params FILE | fv_model_gen weights --seed N FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "params") == 0) return write_file(argv[2], fvmodel::face_net_params());
  if (argc == 5 && std::strcmp(argv[1], "weights") == 0 && std::strcmp(argv[2], "--seed") == 0) {
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0') return usage();
    std::string log;
    const std::string stream = fvmodel::generate_weights(seed, &log);
    std::fputs(log.c_str(), stdout);
    if (stream.empty()) return 1;
    return write_file(argv[4], stream);
  }
  return usage();
}
