// What fa_train and fa_eval answer alike on their command lines.
#pragma once

#include "platform/command_line.h"

namespace fa_training {

// Every argument of these programs is an option's: 0, or kExitBadInput after
// the line naming the first that is not.
inline int refuseArguments(const platform::CommandLine& options) {
  if (options.positional().empty()) return 0;
  return platform::tool_failure(platform::kExitBadInput, "unexpected argument " + options.positional()[0]);
}

}  // namespace fa_training
