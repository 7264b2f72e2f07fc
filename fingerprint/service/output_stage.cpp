/*
 * Keeps one shared stage for command output and a table of output lengths per command. A command
 * opens the stage, fills the returned bytes and closes it with a result; closing looks up the
 * length set earlier for that command. The stage can then be fetched under the same command number
 * until the next open or a reset.
 */
#include "fingerprint/service/fp_output_stage.h"

#include <string.h>

#include <tee/reset.h>

namespace {

struct output_length {
  uint32_t command;
  uint32_t length;
};

constexpr size_t kStagedCommands = sizeof(STAGED_OUTPUT_COMMANDS) / sizeof(STAGED_OUTPUT_COMMANDS[0]);

output_length g_lengths[kStagedCommands];
staged_output g_stage;
bool g_staged = false;
int g_extract_param = 0;

void reset_output_stage() {
  for (size_t i = 0; i < kStagedCommands; ++i) g_lengths[i] = {STAGED_OUTPUT_COMMANDS[i], 0};
  g_stage.command = 0;
  g_stage.result = 0;
  g_stage.length = 0;
  g_staged = false;
  g_extract_param = 0;
}

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_output_stage);
// Fills the table at start-up too; until then its rows hold command 0, so length_of could not find
// the listed commands.
[[maybe_unused]] const bool g_initialised = (reset_output_stage(), true);

output_length* length_of(uint32_t command) {
  for (output_length& l : g_lengths) {
    if (l.command == command) return &l;
  }
  return nullptr;
}

}  // namespace

int protocol_set_output_length(uint32_t command, uint32_t length) {
  output_length* l = length_of(command);
  if (!l || length > PROTOCOL_STAGING_SIZE) return -1;
  l->length = length;
  return 0;
}

int protocol_extract_param() { return g_extract_param; }

void protocol_set_extract_param(int param) { g_extract_param = param; }

uint8_t* output_stage_open(uint32_t command) {
  memset(g_stage.bytes, 0, sizeof(g_stage.bytes));
  g_stage.command = command;
  g_staged = false;
  return g_stage.bytes;
}

void output_stage_close(int32_t result) {
  const output_length* l = length_of(g_stage.command);
  g_stage.result = result;
  // A command outside the table still closes as staged, with length 0.
  g_stage.length = l ? l->length : 0;
  g_staged = true;
}

const staged_output* output_stage_of(uint32_t command) {
  return g_staged && g_stage.command == command ? &g_stage : nullptr;
}
