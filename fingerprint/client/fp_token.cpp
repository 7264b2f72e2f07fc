/*
 * Builds, reads, signs and checks 69-byte authentication tokens. encode leaves the MAC zero, sign
 * fills bytes 37 to 68 from the 37 before them, and verify computes them again, so a field changed
 * after signing needs a new sign. The key for both comes from read_key. decode reads the fields
 * without checking the MAC.
 */
#include "fingerprint/client/fp_token.h"

#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <stdlib.h>
#include <string.h>

#include "platform/input_file.h"

namespace fp_token {

namespace {

void put_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

uint64_t get_be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

bool mac(const std::string& key, const uint8_t* token, uint8_t* out) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), key.size(), token, kMacOffset, out, &len) != nullptr && len == 32;
}

}  // namespace

std::vector<uint8_t> encode(const Fields& f) {
  std::vector<uint8_t> t(kSize, 0);
  t[0] = f.version;
  put_le(&t[1], f.challenge);
  put_le(&t[9], f.user_id);
  put_le(&t[17], f.authenticator_id);
  // The byte order changes here: type 1 is stored as 00 00 00 01, while a challenge of 1 starts
  // with 01.
  put_be(&t[25], f.type, 4);
  put_be(&t[29], f.timestamp, 8);
  return t;
}

Fields decode(const uint8_t* token) {
  Fields f;
  f.version = token[0];
  f.challenge = get_le(token + 1);
  f.user_id = get_le(token + 9);
  f.authenticator_id = get_le(token + 17);
  f.type = static_cast<uint32_t>(get_be(token + 25, 4));
  f.timestamp = get_be(token + 29, 8);
  return f;
}

std::string key_path() {
  const char* path = getenv("DEVICE_KEYMASTER_KEY");
  return path ? path : "";
}

bool read_key(std::string* key, std::string* why) {
  std::string ignored;
  // Gives the error paths a place to write, so they need no null test.
  if (!why) why = &ignored;
  const std::string path = key_path();
  if (path.empty()) {
    *why = "DEVICE_KEYMASTER_KEY is not set: it names the keymaster's key file";
    return false;
  }
  // An empty file is refused in the words of a key, not of a file.
  const platform::InputFormat format{"keymaster key", kMaxKeyBytes, platform::EmptyInput::kAllowed};
  std::string reason;
  if (!platform::read_input_file(path, format, key, &reason)) {
    *why = "DEVICE_KEYMASTER_KEY: " + reason;
    return false;
  }
  if (key->empty()) *why = "DEVICE_KEYMASTER_KEY: " + path + ": an empty file is no key";
  return !key->empty();
}

void sign(const std::string& key, uint8_t* token) {
  uint8_t out[32];
  // If the HMAC fails, the token keeps its old MAC bytes.
  if (mac(key, token, out)) memcpy(token + kMacOffset, out, sizeof(out));
}

bool verify(const std::string& key, const uint8_t* token) {
  uint8_t out[32];
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a MAC matched.
  return mac(key, token, out) && CRYPTO_memcmp(out, token + kMacOffset, sizeof(out)) == 0;
}

}  // namespace fp_token
