// Loads one shared library and unloads it, calling nothing in it: what a
// process that only loads the library sees. Exit status 0 when both steps
// worked; otherwise the loader's reason on standard error and status 1.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fv_load_library LIBRARY\n");
    return 1;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  if (dlclose(handle) != 0) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  return 0;
}
