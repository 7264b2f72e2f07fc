// The EXIF record (`sensor_exif_info`, 2,032 bytes): the fields the library
// touches with their offsets and widths, their accessors, the two sets of
// defaults (the context's and the plug-in helpers'), and the setter's table
// that says which fields and flag bit each setting type writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera_sensor/include/camera_sensor/sensor_plugin.h"

namespace camera_sensor {

// Words at fixed offsets, in the host's order (little-endian); the names say
// what the setter puts there (a field set by one type is named after it).
// Offsets and widths are in one table, behind exif_field.
enum class ExifField {
  kFlags,  // one bit per type set
  kFlags2,  // bits of types 33, 35, 36 and 37
  kExposureNumerator,  // exposure time in seconds
  kExposureDenominator,
  kFNumberNumerator,
  kFNumberDenominator,
  kHalf24,
  kType4WordC,
  kType4Value,
  kType4WordA,
  kType4WordB,
  kType7Numerator,  // tenths
  kType7Denominator,
  kType8LightA,  // light codes
  kType8LightB,
  kType10Numerator,  // tenths
  kType10Denominator,
  kType13Code,
  kType14Value,
  kRational876Numerator,
  kRational876Denominator,
  kByte1462,
  kWord1734,
  kType30Flag,
  kType33Code,
  kType35Light,  // light codes
  kType36Light,
  kType37Light,
  kCount
};

struct ExifFieldInfo {
  const char* name;
  uint16_t offset;
  uint8_t width;  // bytes: 1, 2 or 4
};
const ExifFieldInfo& exif_field(ExifField field);

// The field's value; a write keeps the low bytes of `value` that fit.
uint32_t exif_get(const sensor_exif_info* exif, ExifField field);
void exif_put(sensor_exif_info* exif, ExifField field, uint32_t value);
void exif_set_bit(sensor_exif_info* exif, ExifField flags, unsigned bit, bool on);

// Clears the record and writes one set of defaults.
enum class ExifDefaults { kContext, kPlugin };
void exif_fill_defaults(sensor_exif_info* exif, ExifDefaults which);

// The setter's types: 40 (exposure in ns) and the field types of the table;
// other types change nothing. Type 0 (exposure in lines) is the caller's,
// which knows the line time, and arrives here as type 40.
enum : uint32_t { kExifExposureLines = 0, kExifExposureNs = 40 };
void exif_set(sensor_exif_info* exif, uint32_t type, uint64_t value);

}  // namespace camera_sensor
