// What the face tools' command lines need beyond platform/command_line.h:
// options that take two values, as face_cli's --ext MINSIZE DIRECTIONS and
// fd_model's --view N FILE, taken out of the arguments first so that the
// option table reads the rest.
#pragma once

#include <string>
#include <vector>

namespace facetool {

struct Pair {
  std::string first, second;
};

// Takes every "NAME A B" before a "--" out of args, in order, into *pairs.
// Returns 0, or platform::kExitBadInput after the line "NAME needs VALUES"
// (as in "--ext needs MINSIZE and DIRECTIONS") when args end before both.
int take_pairs(std::vector<std::string>* args, const std::string& name, const std::string& values,
               std::vector<Pair>* pairs);

}  // namespace facetool
