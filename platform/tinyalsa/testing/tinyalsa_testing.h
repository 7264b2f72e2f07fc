// Test-only view of a simulated mixer: how often it was asked for a control
// and how often a value was set, so tests can tell a cached control from a
// fresh lookup.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct mixer;

int tinyalsa_testing_lookups(const struct mixer* mixer);
int tinyalsa_testing_sets(const struct mixer* mixer);

#ifdef __cplusplus
}
#endif
