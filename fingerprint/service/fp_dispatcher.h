// The command dispatcher: decodes a request of the IPC port and answers it
// in place.
#pragma once

#include <stdint.h>

// command: word 0 of the request; payload: the request's bytes 4 to 1023,
// read and rewritten in place. The result is not used by the loop.
int dispatch(uint32_t command, uint8_t* payload);
