// How well movie mode keeps faces, on held-out rendered sequences, next to
// still mode on the same frames.
#pragma once

#include <cstdint>
#include <string>

namespace fd_eval {

// The report of `sequences` sequences of `frames` grey VGA frames drawn from
// `seed`: the same text for the same arguments.
std::string trackReport(int sequences, int frames, uint64_t seed);

}  // namespace fd_eval
