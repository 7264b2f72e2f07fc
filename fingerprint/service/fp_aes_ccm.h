// The fingerprint library's own block cipher: AES with 128-, 192- and 256-bit
// keys, CBC, CBC-MAC and counter mode, CCM authenticated encryption built from
// them, and the service's AES-256 key. Key sizes are given in bits.
#pragma once

#include <stdint.h>

// Words of the largest key schedule (AES-256).
constexpr int AES_SCHEDULE_WORDS = 60;

// Key expansion; a size other than 128, 192 or 256 leaves the schedule untouched.
void aes_set_key(const uint8_t* key, uint32_t* schedule, int bits);
// One block; a bad key size leaves out untouched.
void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const uint32_t* schedule, int bits);
void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const uint32_t* schedule, int bits);
// 1, or 0 when length is not a multiple of 16 (or the key size is bad).
int aes_cbc_encrypt(const uint8_t* in, uint32_t length, uint8_t* out, const uint32_t* schedule, int bits,
                    const uint8_t iv[16]);
int aes_cbc_decrypt(const uint8_t* in, uint32_t length, uint8_t* out, const uint32_t* schedule, int bits,
                    const uint8_t iv[16]);
// 1 with the last CBC block in mac; 0 as for CBC.
int aes_cbc_mac(const uint8_t* in, uint32_t length, uint8_t mac[16], const uint32_t* schedule, int bits,
                const uint8_t iv[16]);
// Counter mode; in and out may be the same buffer. The counter block is a
// big-endian number and is left at the next unused value.
void aes_ctr_crypt(const uint8_t* in, uint32_t length, uint8_t* out, const uint32_t* schedule, int bits,
                   uint8_t counter[16]);

// CCM: out receives the ciphertext and then the tag (out_length = length +
// tag_length). 1, or 0 with no output for a tag length outside 4, 6, ..., 16,
// a nonce length outside 7 to 13, more than 32,768 bytes of associated data,
// a message of 65,536 bytes or more, a bad key size or a failed allocation.
int ccm_encrypt(const uint8_t* message, uint32_t length, const uint8_t* aad, uint32_t aad_length,
                const uint8_t* nonce, uint16_t nonce_length, uint8_t* out, uint32_t* out_length,
                uint32_t tag_length, const uint8_t* key, int key_bits);
// 1 with the message in out and *verified = 1 when the tag matches. 0 on a
// mismatch, with *verified = 0, the output zeroed and out_length 0; 0 with no
// output for the parameters refused by ccm_encrypt, an input not longer than
// the tag, or a null verified.
int ccm_decrypt(const uint8_t* input, uint32_t input_length, const uint8_t* aad, uint32_t aad_length,
                const uint8_t* nonce, uint16_t nonce_length, uint8_t* out, uint32_t* out_length,
                uint32_t tag_length, int* verified, const uint8_t* key, int key_bits);

// Forms the service key from the build's key text and expands it. Without a
// key text the schedule stays marked absent.
void service_key_init();
// The service key schedule (AES-256), or null while it is absent.
const uint32_t* service_key_schedule();
