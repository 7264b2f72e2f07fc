// The engine's loaders say why they refuse a stream on standard error, a line
// or more each. A tool that owes its user one line catches them and names
// them in its own.
#pragma once

#include <functional>
#include <string>

namespace fvtest {

// Runs call with standard error caught; *said receives what was written to
// it, its lines joined by "; " (empty when nothing was). Returns call's answer.
int with_messages_caught(const std::function<int()>& call, std::string* said);

}  // namespace fvtest
