// File-system figures through one place. With DEVICE_STATVFS set, the file it
// names holds "path capacity free" lines (bytes); a line covers that phone path
// and everything below it, the longest match wins (of two lines of one path,
// the last, as for properties), and the file is read again on every call, so
// a test can fill or empty a medium while a program runs.
// A table that cannot be read whole (larger than 64 KiB, endless, a folder)
// overrides nothing, and the Android log says so once.
#pragma once

#include <sys/statvfs.h>

namespace platform {

// statvfs() of a phone path: from the override file when a line covers the
// path (block size 1, blocks = capacity, free and available blocks = free),
// otherwise from the file system under the device root.
int statvfs(const char* phone_path, struct ::statvfs* out);

}  // namespace platform
