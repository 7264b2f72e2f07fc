// Authentication tokens, challenges and the authenticator id. The service
// proves a match to the normal world with a token signed under the
// keymaster's authentication-token key, and starts an enrolment only with a
// password token signed the same way for the last challenge it issued. The
// authenticator id names the current set of enrolled fingers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Token layout, 69 bytes packed: version (0), challenge (u64 LE), user id
// (u64 LE), authenticator id (u64 LE), authenticator type (u32 BE),
// timestamp in milliseconds since boot (u64 BE), HMAC-SHA256 of bytes 0 to 36.
constexpr size_t AUTH_TOKEN_SIZE = 69;
constexpr size_t AUTH_TOKEN_CHALLENGE = 1;
constexpr size_t AUTH_TOKEN_USER_ID = 9;
constexpr size_t AUTH_TOKEN_AUTHENTICATOR_ID = 17;
constexpr size_t AUTH_TOKEN_TYPE = 25;
constexpr size_t AUTH_TOKEN_TIMESTAMP = 29;
constexpr size_t AUTH_TOKEN_MAC = 37;
constexpr size_t AUTH_TOKEN_MAC_SIZE = 32;
constexpr uint32_t AUTH_TYPE_PASSWORD = 1;
constexpr uint32_t AUTH_TYPE_FINGERPRINT = 2;

// The secure-storage file of the authenticator id: the path itself, outside
// the fingerprint data directory. 8 bytes, little-endian.
constexpr char AUTHENTICATOR_ID_PATH[] = "soter.random.authenticator.id";

// A new challenge: a random word with a high half of 0. It replaces the last.
uint64_t auth_new_challenge();

// The enrolment token check: 0 with *user_id set when the key is present,
// the MAC matches, the type is password and the challenge is the last one
// issued; else -1.
int auth_check_enroll_token(const uint8_t* token, uint64_t* user_id);

// Builds a fingerprint token into out (AUTH_TOKEN_SIZE bytes): 0, or a
// negative code with out untouched when no MAC can be computed.
int auth_make_token(uint8_t* out, uint64_t challenge, uint64_t user_id, uint64_t authenticator_id);

// Reads the authenticator id file into *id, and renews the id when it reads
// as 0 (no file, an empty one, or 0). A 4-byte file is the low half.
void authenticator_id_load(uint64_t* id);
// Draws a new id different from *id and not 0, keeps it in *id and writes the
// file. The storage code: a failed write is logged, and the id stays in use.
int authenticator_id_renew(uint64_t* id);
