// System properties over the host property file (DEVICE_PROPERTIES, default
// $DEVICE_ROOT/properties): "name=value" lines, "#" comments. Every get reads
// the file afresh; a set rewrites it atomically under a lock. A store that
// cannot be read whole (larger than 1 MiB, endless, a folder) holds no
// property and is never rewritten, nor is one that is no regular file; the
// Android log says so once.
#pragma once

#include <stdint.h>

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value (or the default, or "") into value; returns its length.
int property_get(const char* key, char* value, const char* default_value);
// 0 on success, -1 when the value is too long or the store cannot be written.
int property_set(const char* key, const char* value);
int32_t property_get_int32(const char* key, int32_t default_value);
int8_t property_get_bool(const char* key, int8_t default_value);

#ifdef __cplusplus
}
#endif
