// The state that a command leaves for the model drivers and that they leave
// for a command: the staged outputs of the commands whose output does not fit
// the message, and the extraction parameter of the last enrol or
// authenticate request. It sits below the drivers so that they reach it
// without going through the dispatcher.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The commands whose whole output is written into the staging buffer and
// collected by the client in chunks.
constexpr uint32_t STAGED_OUTPUT_COMMANDS[] = {236, 237, 240, 244, 245};
constexpr size_t PROTOCOL_STAGING_SIZE = 68192;

// Each driver states at fill the length of each output it writes (by command
// code); an output not stated is empty. 0, or -1 for a command without a
// staged output or a length above the staging buffer.
int protocol_set_output_length(uint32_t command, uint32_t length);

// The extraction parameter of the last enrol (207) or authenticate (213)
// request, which the drivers divide by 3600 for feature extraction.
int protocol_extract_param();
void protocol_set_extract_param(int param);

// The staged output of the last staged command run with chunk index 0.
struct staged_output {
  uint32_t command;
  int32_t result;
  uint32_t length;  // the length stated for command when it ran
  uint8_t bytes[PROTOCOL_STAGING_SIZE];
};

// Zeroes the staging buffer for command, a staged command, and returns it for
// the operation to write into.
uint8_t* output_stage_open(uint32_t command);
// Records the operation's result: the output of the command opened last is
// staged, with the length stated for it.
void output_stage_close(int32_t result);
// The staged output of command; null when the output staged last is another
// command's, or none is.
const staged_output* output_stage_of(uint32_t command);
