// A folder in which a program keeps what it can always make again, to save
// time on the next run (the synthetic generators' caches, each named by a
// setting such as FP_SYNTH_CACHE). One that cannot serve costs only time,
// so the run goes on without it; but it is said, once: a run meant to fill
// the cache would otherwise leave it empty without a word.
#pragma once

#include <string>

#include "platform/input_file.h"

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

// Reads the entry path of the cache in dir whole, at most format's largest
// size: true with *bytes, false when there is none to use (not there,
// unreadable, too large: the caller makes it again). What is at the name,
// through a link too, is opened only when it is a regular file, and then
// without waiting: a FIFO, a device, a socket or a folder there is no
// entry the cache wrote, and opening a FIFO would wait for a writer that
// may never come. Such a name gives the cache up (give_up_cache, "PATH: not
// a regular file") and is left as it is.
bool read_cache_entry(const std::string& setting, const std::string& dir, const std::string& path,
                      const InputFormat& format, std::string* bytes);

// Whether an entry may be written into the cache in dir now: it was not
// given up, and cache_folder_ready holds (otherwise the cache is given up
// here, with its line).
bool cache_writable(const std::string& setting, const std::string& dir);

}  // namespace platform
