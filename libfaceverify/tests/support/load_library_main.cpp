// Loads one shared library and unloads it, calling nothing in it: what a
// process that only loads the library sees. Exit status 0 when both steps
// worked; 1 with the loader's reason when one did not; 2 for a wrong command
// line or a library path that names a folder or nothing.
#include <dlfcn.h>
#include <stdio.h>

#include <string>

#include "platform/command_line.h"
#include "platform/input_file.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

// A path (not a bare name the loader looks up in its folders) must name a
// file the loader can read; a folder would only get the loader's puzzling
// reason.
int check_path(const std::string& library) {
  if (library.find('/') == std::string::npos) return 0;
  std::string why;
  FILE* f = platform::open_input_file(library, &why);
  if (f == nullptr) return tool_failure(kExitBadInput, why);
  fclose(f);
  return 0;
}

int load_and_unload(const std::string& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return tool_failure(kExitFailed, dlerror());
  if (dlclose(handle) != 0) return tool_failure(kExitFailed, dlerror());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fv_load_library");
  int status = 0;
  if (platform::usage_asked(argc, argv, "usage: fv_load_library LIBRARY\n", &status)) return status;
  platform::CommandLine cl;
  if (const int r = cl.parse(argc, argv)) return r;
  if (cl.positional().size() != 1) return tool_failure(kExitBadInput, "takes one argument, the LIBRARY");
  if (const int r = check_path(cl.positional()[0])) return r;
  return load_and_unload(cl.positional()[0]);
}
