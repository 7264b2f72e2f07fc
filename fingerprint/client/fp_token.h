// Authentication tokens as the normal world sees them: the 69-byte layout,
// and signing and checking under the keymaster's authentication-token key
// (the file named by DEVICE_KEYMASTER_KEY). fpctl plays the password service
// with it, and tests check the service's tokens against it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fp_token {

constexpr size_t kSize = 69;
constexpr size_t kMacOffset = 37;
constexpr uint32_t kTypePassword = 1;
constexpr uint32_t kTypeFingerprint = 2;

struct Fields {
  uint8_t version = 0;
  uint64_t challenge = 0;         // little-endian at 1
  uint64_t user_id = 0;           // little-endian at 9
  uint64_t authenticator_id = 0;  // little-endian at 17
  uint32_t type = kTypePassword;  // big-endian at 25
  uint64_t timestamp = 0;         // big-endian at 29, milliseconds since boot
};

// 69 bytes with a zero MAC.
std::vector<uint8_t> encode(const Fields& f);
// The fields of the first 37 bytes of token.
Fields decode(const uint8_t* token);

// Word 2 of the reply to 206 (start of an enrolment) when the password token
// did not pass.
constexpr int32_t kEnrolRefused = -1;

// The most bytes a keymaster key file may hold: what the keymaster itself
// reads at most (platform/tee), far more than any HMAC key.
constexpr size_t kMaxKeyBytes = 4096;

// The file DEVICE_KEYMASTER_KEY names, or "" when it is not set.
std::string key_path();

// The key bytes of the file named by DEVICE_KEYMASTER_KEY; false when the
// setting is unset, names a folder, or the file is unreadable, empty or
// larger than kMaxKeyBytes, *why then saying which (for a message:
// "DEVICE_KEYMASTER_KEY is not set", "DEVICE_KEYMASTER_KEY: PATH: is a
// folder, not a file", ...).
bool read_key(std::string* key, std::string* why = nullptr);
// Writes the HMAC-SHA256 of bytes 0 to 36 at byte 37.
void sign(const std::string& key, uint8_t* token);
// True when the 32 MAC bytes are those of the key.
bool verify(const std::string& key, const uint8_t* token);

}  // namespace fp_token
