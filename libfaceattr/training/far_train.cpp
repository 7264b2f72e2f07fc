// far_train: the project's trainer of the attribute models, run by a
// developer, never by CI.
//   far_train shapes [--faces N] [--seed S]
// learns the frontal, left and right half-profile mean shapes from N frontal
// and N half-profile training renders and prints each as its name and 14
// integers (Q10). Exits 2 for bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "libfaceattr/training/mean_shapes.h"

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr, "far_train: %s\nusage: far_train shapes [--faces N] [--seed S]\n", why.c_str());
  return 2;
}

bool parseCount(const char* s, unsigned long long max, unsigned long long* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

void print(const char* name, const std::array<int32_t, 14>& shape) {
  std::printf("%s", name);
  for (int32_t v : shape) std::printf(" %d", v);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "shapes") return usage("a command is needed");
  unsigned long long faces = 400, seed = 1;
  for (int i = 2; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage("missing value of " + a);
    if (a == "--faces") {
      if (!parseCount(argv[i + 1], 100000, &faces) || faces == 0) return usage("--faces takes 1 to 100000");
    } else if (a == "--seed") {
      if (!parseCount(argv[i + 1], 0xFFFFFFFFull, &seed)) return usage("--seed takes 0 to 4294967295");
    } else {
      return usage("unknown option " + a);
    }
  }
  try {
    const far_train::MeanShapes m =
        far_train::train_mean_shapes(far_train::render_shapes(1, static_cast<int>(faces), seed));
    print("frontal", m.frontal);
    print("left", m.left);
    print("right", m.right);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "far_train: %s\n", e.what());
    return 1;
  }
  return 0;
}
