// The TEE's secure random numbers.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace teeos {

// Fills buf with len random bytes; 0, or a negative code.
int random_bytes(void* buf, size_t len);

// Test seam: each queued entry answers one random_bytes call, in order: its
// bytes first, zeros for the rest of the request. With the queue empty the
// real source answers.
void queue_random(const uint8_t* bytes, size_t len);

}  // namespace teeos
