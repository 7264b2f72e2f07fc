// The ranges a parameter block must keep so that configuration and
// processing never index outside their arrays or divide by a zero they do
// not expect.
#pragma once

#include "smart_amp/include/smart_amp.h"

namespace smart_amp {

// True when every checked field of the block is inside its range.
bool block_is_usable(const ISC_PARA_BLOCK& b);

// Null for a usable block, else the first range it leaves, in words that
// name the fields (for a tool that writes parameter files to say).
const char* block_refusal(const ISC_PARA_BLOCK& b);

}  // namespace smart_amp
