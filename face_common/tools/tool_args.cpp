/*
 * Copies unmatched arguments to a second list and swaps it in only on success, so a failure leaves
 * args whole, though pairs may already have grown.
 */
#include "face_common/tools/tool_args.h"

#include "platform/command_line.h"

namespace facetool {

int take_pairs(std::vector<std::string>* args, const std::string& name, const std::string& values,
               std::vector<Pair>* pairs) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    if (a == "--") {
      // The "--" itself stays, so the later parser still sees it.
      rest.insert(rest.end(), args->begin() + static_cast<std::ptrdiff_t>(i), args->end());
      break;
    }
    if (a != name) {
      rest.push_back(a);
      continue;
    }
    if (i + 2 >= args->size()) return platform::tool_failure(platform::kExitBadInput, name + " needs " + values);
    pairs->push_back({(*args)[i + 1], (*args)[i + 2]});
    i += 2;
  }
  args->swap(rest);
  return 0;
}

}  // namespace facetool
