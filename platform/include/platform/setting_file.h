// The files that the host layer's own settings name: the property store
// (DEVICE_PROPERTIES) and the table of file-system figures (DEVICE_STATVFS),
// and kernel files that a daemon looks at again and again (the mount table).
// A daemon reads them on every call, so one that cannot serve (endless,
// larger than its format can be, a folder, a FIFO that nobody writes) must
// cost next to nothing and be told once, not once a call. A FIFO that a
// writer holds open is read while it writes, within a bounded wait, and a
// writer that holds it and writes nothing costs that wait once.
#pragma once

#include <stddef.h>

#include <string>

#include "platform/bounded_read.h"

namespace platform {

struct SettingFile {
  const char* setting;   // the variable that names it, as the log line says it
  const char* format;    // "... larger than any FORMAT can be"
  size_t max_bytes;      // the largest file of the format
  const char* fallback;  // what the caller does instead, as the log line says it
};

// Reads path whole, never more than file.max_bytes + 1 bytes. A FIFO is
// read as read_bounded_file does: at once empty-handed when no writer holds
// it open, else up to its writer's close within kFifoWaitMs. Once such a
// wait came to nothing, the process keeps the FIFO's read end open and later
// reads of the same FIFO wait only when bytes or the writer's close are
// there, failing at once otherwise; calls for one path, from any thread,
// take turns. kRead with *bytes; kTooLarge, or kFailed with errno saying
// why, and *bytes empty. A missing file is no failure to tell (the caller
// knows what that means); every other failure is logged once per process for
// each setting, path and reason: "SETTING PATH: more than N bytes, larger
// than any FORMAT can be; FALLBACK", "SETTING PATH: a FIFO that no writer
// holds open, so nothing was read; FALLBACK", "SETTING PATH: a FIFO whose
// writer did not write it whole and close it within 1000 ms; FALLBACK",
// "SETTING PATH: a FIFO whose writer closed it before this reader got a
// byte (another reader took them, or it wrote none); FALLBACK" (kFailed,
// ENODATA: an empty table only seems one), or "SETTING PATH: cannot read:
// REASON; FALLBACK".
BoundedRead read_setting_file(const SettingFile& file, const std::string& path, std::string* bytes);

// Logs line to the Android log (an error of the tag "platform") unless this
// process has logged the same line before.
void log_setting_once(const std::string& line);

}  // namespace platform
