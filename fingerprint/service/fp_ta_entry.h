// The trusted application's entry: one IPC port for normal-world clients,
// whose requests are answered by the dispatcher, one at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr char FP_TA_PORT[] = "com.android.trusty.qofp";
constexpr size_t FP_REQUEST_SIZE = 1024;

// The application's manifest. The host does not use it.
struct ta_manifest {
  uint8_t uuid[16];
  uint32_t min_heap;
  uint32_t min_stack;
};
extern const ta_manifest fp_ta_manifest;

// Creates the port and serves it. Returns the application's exit status: 0
// when the wait fails, 1 when the port cannot be created or reports an error.
int fp_ta_main();
