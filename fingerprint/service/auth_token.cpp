#include "fingerprint/service/fp_auth.h"

#include <openssl/mem.h>
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/service/fp_porting.h"

namespace {

struct challenge_state {
  bool issued;
  uint64_t last;
};

challenge_state g_challenge;

void reset_challenge() { g_challenge = challenge_state{}; }

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_challenge);

uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void put_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

}  // namespace

uint64_t auth_new_challenge() {
  g_challenge.last = tee_get_random();
  g_challenge.issued = true;
  return g_challenge.last;
}

int auth_check_enroll_token(const uint8_t* token, uint64_t* user_id) {
  if (!token) return -1;
  uint8_t mac[AUTH_TOKEN_MAC_SIZE] = {};
  // No key means no MAC at all, never a zero MAC that a forged token could match.
  bool ok = tee_hmac_sha256(mac, sizeof(mac), token, AUTH_TOKEN_MAC) == 0 &&
            CRYPTO_memcmp(mac, token + AUTH_TOKEN_MAC, sizeof(mac)) == 0;
  OPENSSL_cleanse(mac, sizeof(mac));
  // Only a password token enrols: a fingerprint token of this service must not.
  ok = ok && get_be32(token + AUTH_TOKEN_TYPE) == AUTH_TYPE_PASSWORD;
  ok = ok && g_challenge.issued && get_le64(token + AUTH_TOKEN_CHALLENGE) == g_challenge.last;
  if (!ok) return -1;
  if (user_id) *user_id = get_le64(token + AUTH_TOKEN_USER_ID);
  return 0;
}

int auth_make_token(uint8_t* out, uint64_t challenge, uint64_t user_id, uint64_t authenticator_id) {
  if (!out) return -1;
  uint8_t token[AUTH_TOKEN_SIZE] = {};
  put_le64(token + AUTH_TOKEN_CHALLENGE, challenge);
  put_le64(token + AUTH_TOKEN_USER_ID, user_id);
  put_le64(token + AUTH_TOKEN_AUTHENTICATOR_ID, authenticator_id);
  put_be(token + AUTH_TOKEN_TYPE, AUTH_TYPE_FINGERPRINT, 4);
  put_be(token + AUTH_TOKEN_TIMESTAMP, tee_get_time_ms(), 8);
  int rc = tee_hmac_sha256(token + AUTH_TOKEN_MAC, AUTH_TOKEN_MAC_SIZE, token, AUTH_TOKEN_MAC);
  if (rc != 0) return rc < 0 ? rc : -1;
  memcpy(out, token, sizeof(token));
  return 0;
}

void authenticator_id_load(uint64_t* id) {
  uint8_t bytes[8] = {};
  // A missing file, or the 4-byte file of an older build, reads short: what
  // was read is the id.
  (void)tee_storage_read(AUTHENTICATOR_ID_PATH, bytes, sizeof(bytes));
  *id = get_le64(bytes);
  if (*id == 0) authenticator_id_renew(id);
}

int authenticator_id_renew(uint64_t* id) {
  uint64_t a = tee_get_random();
  uint64_t b = tee_get_random();
  // b counts as signed: a negative b lowers the high half by one.
  uint64_t next = (a << 32) + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(b))));
  if (next == *id) next += 1;
  if (next == 0) next = 1;
  *id = next;
  uint8_t bytes[8];
  put_le64(bytes, next);
  int rc = tee_storage_write(AUTHENTICATOR_ID_PATH, bytes, sizeof(bytes));
  if (rc != 0) tee_log(0, "[GLENVARROW][%s][%d]authenticator id write fail. rc=%d\n", __func__, __LINE__, rc);
  return rc;
}
