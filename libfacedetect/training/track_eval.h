// How well movie mode keeps faces, on held-out rendered sequences, next to
// still mode on the same frames.
#pragma once

#include <cstdint>
#include <string>

namespace fd_eval {

// Movie mode's options that the report may change from the defaults; a
// negative value keeps the default.
struct TrackSettings {
  int detectInterval = -1;
  int lostHoldCount = -1;
  int lostRetryCount = -1;
};

// The report of `sequences` sequences of `frames` grey VGA frames drawn from
// `seed`: the same text for the same arguments. With `account`, each face
// of each sequence gets a line telling the frames where still mode found it
// and movie mode did not, by where movie mode lost it.
std::string trackReport(int sequences, int frames, uint64_t seed);
std::string trackReport(int sequences, int frames, uint64_t seed, const TrackSettings& settings, bool account);

}  // namespace fd_eval
