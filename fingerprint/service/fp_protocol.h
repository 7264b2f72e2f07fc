// The command protocol of the fingerprint service: the message layout, the
// configuration record that the client sends with commands 201, 202 and 241,
// and the checks a configuration must pass before the service uses it.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t PROTOCOL_MESSAGE_SIZE = 1024;
constexpr size_t PROTOCOL_PAYLOAD_SIZE = 1020;  // bytes 4 to 1023
constexpr size_t PROTOCOL_WORDS = PROTOCOL_PAYLOAD_SIZE / 4;

// The client's configuration record, at payload byte 0 of commands 201, 202
// and 241; little-endian, 32-bit signed ints.
struct protocol_config {
  uint8_t reserved_0[12];
  int32_t check_duplicate;      // enrol refuses a finger that matches an enrolled template
  uint8_t reserved_16[16];
  int32_t cover_type;           // passed to the chip library's create
  int32_t threshold;            // minimum rise of the background score in command 211
  uint8_t reserved_40[20];
  char template_dir[128];       // directory of the template files, NUL-terminated
  int32_t group_id;             // current group of templates
  uint8_t reserved_192[64];
  int32_t bkg_saved;            // written by the driver's create
  int32_t interrupt_threshold;  // read by the chip libraries
  int32_t ck_period;            // read by the chip libraries
  uint8_t reserved_268[16];
  int32_t crop_enable;
  int32_t crop_width;
  int32_t crop_height;
  int32_t crop_x;               // -1: centred (the driver stores the centred value)
  int32_t crop_y;               // -1: centred
  int32_t recalibrate;          // set by create when the calibration no longer fits; cleared by 221
  int32_t quality_check;        // texture and image-difference tracking
  int32_t debug_image;          // at create: the driver keeps the debug image
  uint8_t detect_level;         // the Quill chip's finger-detect level
  uint8_t reserved_317[3];
  int32_t enroll_merge_param;   // merge threshold of enrolment
  int32_t texture_threshold;    // enrolment refuses a texture score below it
};
static_assert(sizeof(protocol_config) == 328, "configuration record");
static_assert(offsetof(protocol_config, check_duplicate) == 12, "check_duplicate");
static_assert(offsetof(protocol_config, cover_type) == 32, "cover_type");
static_assert(offsetof(protocol_config, template_dir) == 60, "template_dir");
static_assert(offsetof(protocol_config, group_id) == 188, "group_id");
static_assert(offsetof(protocol_config, bkg_saved) == 256, "bkg_saved");
static_assert(offsetof(protocol_config, ck_period) == 264, "ck_period");
static_assert(offsetof(protocol_config, crop_enable) == 284, "crop_enable");
static_assert(offsetof(protocol_config, recalibrate) == 304, "recalibrate");
static_assert(offsetof(protocol_config, detect_level) == 316, "detect_level");
static_assert(offsetof(protocol_config, texture_threshold) == 324, "texture_threshold");

// Reply words after the record: word 82, word 83 (the status of 201, 202 and
// 241), and the build identifier of 201 at payload bytes 336 to 376.
constexpr size_t PROTOCOL_WORD_82 = 82;
constexpr size_t PROTOCOL_WORD_STATUS = 83;
constexpr size_t PROTOCOL_BUILD_ID_OFFSET = 336;
constexpr size_t PROTOCOL_BUILD_ID_LENGTH = 40;

// Commands that reach beyond the message hand their output out in chunks:
// request word 2 is the chunk index, the chunk sits at payload bytes 8 to
// 1015 and the output's whole length in word 254.
constexpr size_t PROTOCOL_CHUNK_WORD = 2;
constexpr size_t PROTOCOL_CHUNK_OFFSET = 8;
constexpr size_t PROTOCOL_CHUNK_SIZE = 1008;
constexpr size_t PROTOCOL_LENGTH_WORD = 254;

// The sensor's processed image, which a crop window must fit.
struct sensor_geometry {
  int width;
  int height;
};
// The geometry of a chip type, or {0, 0} for an unknown product id.
sensor_geometry protocol_sensor_geometry(int product_id);

// The checks every configuration passes before the service keeps it:
// template_dir NUL-terminated, absolute, of plain components ("." and ".."
// and empty ones refused) and characters (letters, digits, '/', '.', '_',
// '-'), with a slot-4 template path of at most 127 characters for group_id;
// with crop_enable, a window of at least 1 x 1 at x, y of -1 (centred) or
// more that fits the sensor; ck_period in -5..8. 0, or -1.
int protocol_config_check(const protocol_config* config, sensor_geometry sensor);
