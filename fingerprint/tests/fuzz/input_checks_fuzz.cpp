// The checks that the service applies to what a client hands in: an
// enrolment token (69 bytes, after a challenge was issued), a client
// configuration record for every chip type's geometry, and AES-CCM
// decryption with parameters from the input (nonce and tag lengths,
// associated data). The first byte chooses the check.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <tee/reset.h>

#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_aes_ccm.h"
#include "fingerprint/service/fp_auth.h"
#include "fingerprint/service/fp_protocol.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/test_support.h"

namespace {

const testing_support::TempDir* g_root;

void check_token(const uint8_t* data, size_t size) {
  uint8_t token[AUTH_TOKEN_SIZE] = {};
  memcpy(token, data, size < sizeof token ? size : sizeof token);
  auth_new_challenge();
  uint64_t user = 0;
  // A token the input made up carries no valid MAC.
  if (auth_check_enroll_token(token, &user) == 0) abort();
}

void check_config(const uint8_t* data, size_t size) {
  protocol_config c{};
  memcpy(&c, data, size < sizeof c ? size : sizeof c);
  for (int product : {0, FP_PRODUCT_ID_BRINE, FP_PRODUCT_ID_WISP, FP_PRODUCT_ID_QUILL, FP_PRODUCT_ID_SORREL}) {
    if (protocol_config_check(&c, protocol_sensor_geometry(product)) != 0) continue;
    // What passes is a terminated, absolute directory.
    if (!memchr(c.template_dir, 0, sizeof c.template_dir) || c.template_dir[0] != '/') abort();
  }
}

void check_ccm(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const uint16_t nonce_len = data[0] % 16;
  const uint32_t tag_len = data[1] % 20;
  const uint32_t aad_len = data[2] % 64;
  data += 4;
  size -= 4;
  static const uint8_t key[32] = {1, 2, 3};
  uint8_t nonce[16] = {};
  memcpy(nonce, data, size < nonce_len ? size : nonce_len);
  std::vector<uint8_t> aad(data, data + (size < aad_len ? size : aad_len));
  std::vector<uint8_t> out(size + 16);
  uint32_t out_len = 0;
  int verified = -1;
  if (ccm_decrypt(data, static_cast<uint32_t>(size), aad.data(), static_cast<uint32_t>(aad.size()), nonce, nonce_len,
                  out.data(), &out_len, tag_len, &verified, key, 256) == 1 &&
      verified != 1)
    abort();
  // Encrypting the input and decrypting it gives it back (an empty message
  // is sealed, but a sealed text no longer than its tag is refused).
  std::vector<uint8_t> sealed(size + 16);
  uint32_t sealed_len = 0;
  if (size > 0 && size < 65536 && ccm_encrypt(data, static_cast<uint32_t>(size), aad.data(), static_cast<uint32_t>(aad.size()),
                                  nonce, nonce_len, sealed.data(), &sealed_len, tag_len, key, 256) == 1) {
    if (ccm_decrypt(sealed.data(), sealed_len, aad.data(), static_cast<uint32_t>(aad.size()), nonce, nonce_len,
                    out.data(), &out_len, tag_len, &verified, key, 256) != 1 ||
        verified != 1 || out_len != size || (size && memcmp(out.data(), data, size)))
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = &testing_support::process_dir("vsw-fuzz-fp_input_checks");
  setenv("DEVICE_ROOT", g_root->path().c_str(), 1);
  setenv("DEVICE_KEYMASTER_KEY", (*g_root / "key").c_str(), 1);
  testing_support::write_file(*g_root / "key", "the keymaster's token key");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  tee_testing::ConsoleCapture console;
  teeos::reset_all();
  switch (data[0] % 3) {
    case 0:
      check_token(data + 1, size - 1);
      break;
    case 1:
      check_config(data + 1, size - 1);
      break;
    default:
      check_ccm(data + 1, size - 1);
      break;
  }
  teeos::reset_all();
  return 0;
}
