// Loads one shared library and unloads it, calling nothing in it: what a
// process that only loads the library sees. Exit status 0 when both steps
// worked; 1 with the loader's reason when one did not; 2 for a wrong command
// line or a library path that names a folder, nothing or no regular file.
#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "platform/command_line.h"
#include "platform/input_file.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

// A path (not a bare name the loader looks up in its folders) must name a
// file the loader can read; a folder would only get the loader's puzzling
// reason, and the loader opens the name again itself: on a FIFO it would
// wait for a writer, on a device read what it gives.
int check_path(const std::string& library) {
  if (library.find('/') == std::string::npos) return 0;
  // Looked at before it is opened: opening a FIFO waits too.
  struct stat st;
  if (stat(library.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
    return tool_failure(kExitBadInput, library + ": not a regular file, which a library is");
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
