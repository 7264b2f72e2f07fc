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
// may never come. Such a name is passed over and left as it is, said once
// on one line of standard error, "TOOL: SETTING DIR: PATH: not a regular
// file; going on without that entry"; the cache serves its other entries.
bool read_cache_entry(const std::string& setting, const std::string& dir, const std::string& path,
                      const InputFormat& format, std::string* bytes);

// Whether the entry path may be written into the cache in dir now: the
// cache was not given up, cache_folder_ready holds (otherwise the cache is
// given up here, with its line), and no other thing than a regular file is
// at the name (otherwise the entry is passed over, as read_cache_entry
// does).
bool cache_writable(const std::string& setting, const std::string& dir, const std::string& path);

// After writing the entry path failed with errno: the entry is passed over
// when something other than a regular file came to its name meanwhile,
// else the cache is given up, "cannot write PATH: REASON".
void cache_write_failed(const std::string& setting, const std::string& dir, const std::string& path);

}  // namespace platform
