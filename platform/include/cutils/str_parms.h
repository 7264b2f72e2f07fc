// Key-value parameter strings, "key=value;key=value", as the audio HAL
// passes them.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct str_parms;

// NULL when the text is NULL or memory runs out. Pairs without '=' keep an
// empty value; a later pair of the same key replaces the earlier.
struct str_parms* str_parms_create_str(const char* text);
void str_parms_destroy(struct str_parms* parms);
// Copies the value (cut to len - 1 bytes, terminated) and returns its length,
// or -2 (-ENOENT) for a missing key.
int str_parms_get_str(struct str_parms* parms, const char* key, char* out, int len);

#ifdef __cplusplus
}
#endif
