// The porting layer: the only place where the fingerprint service and the
// sensor chip layer touch the TEE (SPI and result reports on the fingerprint
// device, clock and sleep, random words, the keymaster's HMAC key, secure
// storage, the console). Each function is a thin wrapper that opens what it
// needs and closes it before returning.
#pragma once

#include <stdint.h>

#include <tee/fingerprint_device.h>

struct protocol_config;

// Records of the fingerprint device's result reports.
using match_result_record = teeos::fp_match_result;    // request 5
using template_id_list = teeos::fp_template_ids;       // request 3
using auth_result_record = teeos::fp_auth_result;      // request 1

// Every transfer runs at this speed, whatever tee_spi_set_speed stored.
constexpr uint32_t TEE_SPI_SPEED_HZ = 4000000;
constexpr char FP_DATA_DIR[] = "/data/system/qo_fingerprint";
constexpr char FP_MATCH_VERSION[] = "version1.2";
constexpr char FP_FIRM_NAME[] = "glenvarrow";

// Stores the value; transfers do not read it.
void tee_spi_set_speed(int value);
// One full-duplex transfer of length bytes: rx receives as many bytes as tx
// sends. The device call's result: 0, or negative with rx zero-filled.
int tee_spi_transfer(const uint8_t* tx, uint32_t length, uint8_t* rx);

// "glenvarrow: " and the message cut to 1020 characters, then "\n", on the
// TEE console. The level is ignored.
void tee_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void tee_sleep_ms(uint32_t milliseconds);
// Milliseconds since boot; 0 when the clock cannot be read.
uint64_t tee_get_time_ms();
// The first 4 bytes (little-endian) of 32 random bytes.
uint32_t tee_get_random();
// HMAC-SHA256 of data under the keymaster's authentication-token key, 32
// bytes to out. 0, or a negative code with out untouched: keymaster
// unreachable, no key, or out_length below 32.
int tee_hmac_sha256(uint8_t* out, uint32_t out_length, const uint8_t* data, uint32_t data_length);

// Result reports to the fingerprint device; the device's answer is not looked at.
int tee_report_match(const match_result_record* record);
int tee_report_template_ids(const template_id_list* record);
int tee_report_auth_result(const auth_result_record* record);
int tee_device_control();

int tee_noop(uint32_t value);
int tee_init_hook(const protocol_config* config);

// The storage file name of path: the path without any '/', '.' or '_', at
// most 127 characters, in a static buffer that the next call overwrites.
const char* tee_storage_name(const char* path);
// 0 when length bytes were read (written and committed), else a negative
// code. A read stores what it got into buffer, and creates a missing file
// empty; a write never shortens the file.
int tee_storage_read(const char* path, uint8_t* buffer, uint32_t length);
int tee_storage_write(const char* path, const uint8_t* buffer, uint32_t length);
// The same for name in the fingerprint data directory.
int secure_file_read(const char* name, uint8_t* buffer, uint32_t length);
int secure_file_write(const char* name, const uint8_t* buffer, uint32_t length);
