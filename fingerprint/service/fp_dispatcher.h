// The command dispatcher: decodes a request of the IPC port and answers it
// in place, against the service state, the template store, the tokens and
// the model driver (through the sensor adapter).
#pragma once

#include <stddef.h>
#include <stdint.h>

// command: word 0 of the request; payload: the request's bytes 4 to 1023,
// read and rewritten in place. The result is not used by the loop.
int dispatch(uint32_t command, uint8_t* payload);

// Whether the factory and tool commands are served: the raw images (236,
// 237, 240, 244, 245, 252), raw SPI and register access (247, 248) and
// secure-storage file access (249, 250). Off, they answer -1 in words 0 and
// 1. The factory build of the application turns them on at start.
void dispatch_serve_factory_commands(bool on);

// The build identifier that 201 reports: 40 lower-case hexadecimal characters.
extern const char fp_build_id[];
