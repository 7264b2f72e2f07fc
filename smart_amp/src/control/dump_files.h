// The two process-wide PCM dump files, blocks before and after processing,
// shared by every control record: opened at the first block written, closed
// when any record is released (the next block opens them anew).
#pragma once

#include <stdint.h>

namespace smart_amp {

enum class DumpFile { kBefore, kAfter };

// The files' phone paths, before then after.
inline constexpr const char* kDumpPaths[2] = {"/data/vendor/local/media/dump_smart_amp_process_before.pcm",
                                              "/data/vendor/local/media/dump_smart_amp_process_after.pcm"};

// Appends one 80-byte block; a file that cannot be opened is tried again at
// the next block.
void dump_block(DumpFile which, const void* block);
void close_dump_files();

}  // namespace smart_amp
