/*
 * Gives the test tools one-line reasons for a stray argument, a failed write or an unusable
 * folder. The two functions returning bool leave *why untouched on success.
 */
#include "fingerprint/tests/support/fp_tool.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/output_file.h"

namespace fp_tool {

int no_arguments(const platform::CommandLine& cl) {
  if (cl.positional().empty()) return 0;
  return platform::tool_failure(platform::kExitBadInput,
                                "takes no argument, " + platform::quoted(cl.positional()[0]) + " given");
}

bool write_output(const std::string& path, const void* data, size_t size, std::string* why) {
  if (platform::write_output_file(path, data, size) == 0) return true;
  *why = "cannot write " + path + ": " + strerror(errno);
  return false;
}

bool output_folder(const std::string& option, const std::string& path, std::string* why) {
  struct stat st;
  std::string reason;
  // stat follows symbolic links, so a link to a folder passes. Only existence and type are tested
  // here; a folder without write permission fails later, in write_output.
  if (::stat(path.c_str(), &st) != 0) {
    reason = errno == ENOENT ? "no such folder" : strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    reason = "is not a folder";
  } else {
    return true;
  }
  *why = option + ": " + path + ": " + reason;
  return false;
}

}  // namespace fp_tool
