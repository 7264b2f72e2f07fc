// The TEE console: standard error, as on the TEE.
#pragma once

#include <stddef.h>

namespace teeos {

// Writes the bytes as they are, in one piece.
void console_write(const char* data, size_t len);
// Formats into at most 1023 characters and writes them.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test seam: while set, the console's bytes go to sink instead.
using ConsoleSink = void (*)(const char* data, size_t len, void* ctx);
void set_console_sink(ConsoleSink sink, void* ctx);

}  // namespace teeos
