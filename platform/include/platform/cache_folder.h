// A folder in which a program keeps what it can always make again, to save
// time on the next run (the synthetic generators' caches, each named by a
// setting such as FP_SYNTH_CACHE). One that cannot serve costs only time,
// so the run goes on without it; but it is said, once: a run meant to fill
// the cache would otherwise leave it empty without a word.
#pragma once

#include <string>

namespace platform {

// Makes the cache folder dir when it is not there (in a folder that is:
// a mistyped parent is not made). True when dir is a folder then, else
// false with *why set: "not a folder", "cannot make it: REASON".
bool cache_folder_ready(const std::string& dir, std::string* why);

// Gives up the cache in dir for the rest of the process, saying so on one
// line of standard error the first time: "TOOL: SETTING DIR: WHY; going on
// without the cache". Safe from any thread.
void give_up_cache(const std::string& setting, const std::string& dir, const std::string& why);
// Whether the cache in dir was given up.
bool cache_given_up(const std::string& dir);

}  // namespace platform
