// The tracker of movie mode. Until it is built, creating one fails, so a
// detector cannot be made in movie mode.
#pragma once

namespace fd {

struct Detector;
struct Tracker;

// -1 "Movie mode is not available."
int Tracker_create(Tracker** out, Detector* detector);
void Tracker_release(Tracker* tracker);

}  // namespace fd
