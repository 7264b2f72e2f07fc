/*
 * Implements AES for 128, 192 and 256-bit keys, the CBC, CBC-MAC and CTR modes on top of it, and
 * CCM, which joins CBC-MAC and CTR into authenticated encryption. aes_set_key expands a key into a
 * schedule, and the block and mode functions take that schedule with the same bit count. The CCM
 * functions do their own expansion and wipe the schedule and work buffer before they return. The
 * state that lasts between calls is the service key's schedule, filled by service_key_init, lent
 * out by service_key_schedule and wiped on reset.
 */
#include "fingerprint/service/fp_aes_ccm.h"

#include <openssl/mem.h>
#include <string.h>

#include <tee/heap.h>
#include <tee/reset.h>

namespace {

// ---------------------------------------------------------------- tables
// The S-box, its inverse and the MixColumns products, computed at compile
// time from the field GF(2^8) with the polynomial x^8 + x^4 + x^3 + x + 1.

constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Multiplies by shift and add without carries: for each set bit of b, the matching doubling of a
// is XORed in. For 3 times 7 the terms are 3, 6 and 12, which XOR to 9.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b = static_cast<uint8_t>(b >> 1);
  }
  return p;
}

// a^254, the multiplicative inverse (0 for 0).
constexpr uint8_t gf_inverse(uint8_t a) {
  uint8_t r = 1;
  uint8_t base = a;
  // Square and multiply: 254 has every bit set but the lowest, so r collects a^2, a^4 and so on up
  // to a^128. Since a^255 is 1 for a nonzero a, a^254 is its inverse.
  for (int e = 254; e; e >>= 1) {
    if (e & 1) r = gf_mul(r, base);
    base = gf_mul(base, base);
  }
  return a ? r : 0;
}

constexpr uint8_t rotl8(uint8_t x, int s) { return static_cast<uint8_t>((x << s) | (x >> (8 - s))); }

// Lookup tables indexed by a state byte. Encryption uses sbox, mul2 and mul3; decryption uses
// inv_sbox and the products by 9, 11, 13 and 14.
struct Tables {
  uint8_t sbox[256];
  uint8_t inv_sbox[256];
  uint8_t mul2[256];
  uint8_t mul3[256];
  uint8_t mul9[256];
  uint8_t mul11[256];
  uint8_t mul13[256];
  uint8_t mul14[256];
};

constexpr Tables make_tables() {
  Tables t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t v = static_cast<uint8_t>(i);
    uint8_t b = gf_inverse(v);
    // The inverse is XORed with its rotations by 1 to 4 and the constant 0x63. For 0x53 the
    // inverse is 0xCA and the result 0xED, as asserted below.
    uint8_t s = static_cast<uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
    t.sbox[i] = s;
    // The S-box is a permutation, so writing at index s fills every entry of the inverse exactly
    // once.
    t.inv_sbox[s] = v;
    t.mul2[i] = gf_mul(v, 2);
    t.mul3[i] = gf_mul(v, 3);
    t.mul9[i] = gf_mul(v, 9);
    t.mul11[i] = gf_mul(v, 11);
    t.mul13[i] = gf_mul(v, 13);
    t.mul14[i] = gf_mul(v, 14);
  }
  return t;
}

constexpr Tables kT = make_tables();
static_assert(kT.sbox[0x00] == 0x63 && kT.sbox[0x53] == 0xED && kT.sbox[0xFF] == 0x16, "S-box");
static_assert(kT.inv_sbox[0x63] == 0x00 && kT.inv_sbox[0xED] == 0x53, "inverse S-box");

// Each entry is the previous one doubled in the field, which is why 0x80 is followed by 0x1B. A
// 128-bit key goes furthest: word 40 uses entry 9, 0x36.
constexpr uint8_t kRcon[15] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80,
                               0x1B, 0x36, 0x6C, 0xD8, 0xAB, 0x4D, 0x9A};

// The 0 for an unsupported key size doubles as the validity test in the functions below.
int rounds_for(int bits) {
  switch (bits) {
    case 128:
      return 10;
    case 192:
      return 12;
    case 256:
      return 14;
    default:
      return 0;
  }
}

uint32_t sub_word(uint32_t w) {
  return uint32_t(kT.sbox[w >> 24]) << 24 | uint32_t(kT.sbox[(w >> 16) & 0xFF]) << 16 |
         uint32_t(kT.sbox[(w >> 8) & 0xFF]) << 8 | uint32_t(kT.sbox[w & 0xFF]);
}

// ---------------------------------------------------------------- rounds
// The state is 16 bytes in column order: byte r + 4c is row r of column c.

void add_round_key(uint8_t* s, const uint32_t* w) {
  // Schedule words hold their first byte at the top, so the high byte goes to row 0 of the column.
  for (int c = 0; c < 4; ++c) {
    s[4 * c + 0] ^= static_cast<uint8_t>(w[c] >> 24);
    s[4 * c + 1] ^= static_cast<uint8_t>(w[c] >> 16);
    s[4 * c + 2] ^= static_cast<uint8_t>(w[c] >> 8);
    s[4 * c + 3] ^= static_cast<uint8_t>(w[c]);
  }
}

void sub_bytes(uint8_t* s, const uint8_t* box) {
  for (int i = 0; i < 16; ++i) s[i] = box[s[i]];
}

// Row r moves r columns to the left (to the right when inverse).
void shift_rows(uint8_t* s, bool inverse) {
  // A separate copy is needed because a row moved in place would overwrite bytes still to be read.
  uint8_t t[16];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      // Adding 4 keeps the remainder from going negative: inverse row 3, column 0 reads from (0 -
      // 3 + 4) % 4 = 1.
      int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      t[r + 4 * c] = s[r + 4 * from];
    }
  }
  memcpy(s, t, 16);
}

void mix_columns(uint8_t* s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* a = s + 4 * c;
    // Each new byte depends on all four old ones, so they are saved before the first is
    // overwritten.
    uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    a[0] = static_cast<uint8_t>(kT.mul2[a0] ^ kT.mul3[a1] ^ a2 ^ a3);
    a[1] = static_cast<uint8_t>(a0 ^ kT.mul2[a1] ^ kT.mul3[a2] ^ a3);
    a[2] = static_cast<uint8_t>(a0 ^ a1 ^ kT.mul2[a2] ^ kT.mul3[a3]);
    a[3] = static_cast<uint8_t>(kT.mul3[a0] ^ a1 ^ a2 ^ kT.mul2[a3]);
  }
}

void inv_mix_columns(uint8_t* s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* a = s + 4 * c;
    uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    a[0] = static_cast<uint8_t>(kT.mul14[a0] ^ kT.mul11[a1] ^ kT.mul13[a2] ^ kT.mul9[a3]);
    a[1] = static_cast<uint8_t>(kT.mul9[a0] ^ kT.mul14[a1] ^ kT.mul11[a2] ^ kT.mul13[a3]);
    a[2] = static_cast<uint8_t>(kT.mul13[a0] ^ kT.mul9[a1] ^ kT.mul14[a2] ^ kT.mul11[a3]);
    a[3] = static_cast<uint8_t>(kT.mul11[a0] ^ kT.mul13[a1] ^ kT.mul9[a2] ^ kT.mul14[a3]);
  }
}

void xor_block(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = a[i] ^ b[i];
}

void increment_counter(uint8_t counter[16]) {
  // Counts from the last byte and carries on only when a byte wraps to 0: an ending of 00 FF
  // becomes 01 00.
  for (int i = 15; i >= 0; --i) {
    if (++counter[i] != 0) break;
  }
}

// ---------------------------------------------------------------- CCM

constexpr uint32_t kMaxAad = 32768;
constexpr uint32_t kMaxMessage = 65535;  // the length field of B0 has two bytes
// The worst case is 16 bytes of B0, 2 of length and 15 of padding for each part, which makes 48.
constexpr uint32_t kWorkExtra = 48;      // B0, the AAD length and the padding of both parts

bool ccm_params_ok(uint32_t tag_length, uint16_t nonce_length, uint32_t aad_length, int key_bits) {
  // The nonce range keeps L, which is 15 minus the nonce length, between 2 and 8, so the two-byte
  // length and counter fields never run into the nonce.
  bool tag_ok = tag_length >= 4 && tag_length <= 16 && tag_length % 2 == 0;
  return tag_ok && nonce_length >= 7 && nonce_length <= 13 && aad_length <= kMaxAad && rounds_for(key_bits) != 0;
}

// Counter block i: flags L - 1, the nonce, i in the last L bytes.
void counter_block(uint8_t block[16], const uint8_t* nonce, uint16_t nonce_length, uint32_t i) {
  memset(block, 0, 16);
  block[0] = static_cast<uint8_t>(15 - nonce_length - 1);
  memcpy(block + 1, nonce, nonce_length);
  // Two bytes are enough: the longest message, 65535 bytes, has 4096 blocks. For a larger L the
  // bytes in between stay zero.
  block[14] = static_cast<uint8_t>(i >> 8);
  block[15] = static_cast<uint8_t>(i);
}

// The unencrypted MAC over B0, the associated data and the message, all
// formatted into work (length + aad_length + 48 bytes).
void ccm_mac(uint8_t mac[16], uint8_t* work, const uint32_t* schedule, int bits, const uint8_t* nonce,
             uint16_t nonce_length, const uint8_t* aad, uint32_t aad_length, const uint8_t* message,
             uint32_t length, uint32_t tag_length) {
  int L = 15 - nonce_length;
  uint32_t pos = 0;
  memset(work, 0, 16);
  // The flags say whether there is associated data and give the tag length and L. With such data,
  // a 16-byte tag and a 13-byte nonce they are 0x40 + 7 * 8 + 1 = 0x79.
  work[0] = static_cast<uint8_t>((aad_length ? 0x40 : 0) + ((tag_length - 2) / 2) * 8 + (L - 1));
  memcpy(work + 1, nonce, nonce_length);
  work[14] = static_cast<uint8_t>(length >> 8);
  work[15] = static_cast<uint8_t>(length);
  pos = 16;
  if (aad_length) {
    // The two-byte form of this length is the standard's for less than 0xFF00 bytes, and kMaxAad
    // stays below that.
    work[pos++] = static_cast<uint8_t>(aad_length >> 8);
    work[pos++] = static_cast<uint8_t>(aad_length);
    memcpy(work + pos, aad, aad_length);
    pos += aad_length;
    while (pos % 16) work[pos++] = 0;
  }
  if (length) memcpy(work + pos, message, length);
  pos += length;
  while (pos % 16) work[pos++] = 0;
  // With a zero IV the first XOR leaves B0 as it is. The padding has made pos a multiple of 16, as
  // aes_cbc_mac requires.
  static const uint8_t kZeroIv[16] = {};
  aes_cbc_mac(work, pos, mac, schedule, bits, kZeroIv);
}

// ---------------------------------------------------------------- service key

struct ServiceKey {
  // While this is false, service_key_schedule returns null and does not hand out an unfilled
  // schedule.
  bool present = false;
  uint32_t schedule[AES_SCHEDULE_WORDS] = {};
};
ServiceKey g_service_key;

#ifdef FP_SERVICE_KEY_TEXT
constexpr char kServiceKeyText[] = FP_SERVICE_KEY_TEXT;
// The size of 65 includes the terminating zero.
static_assert(sizeof(kServiceKeyText) == 65, "the service key text has 64 characters");
#endif

void reset_service_key() {
  // OPENSSL_cleanse is used because a plain memset may be optimised away when the memory is not
  // read again.
  OPENSSL_cleanse(g_service_key.schedule, sizeof(g_service_key.schedule));
  g_service_key.present = false;
}

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_service_key);

}  // namespace

void aes_set_key(const uint8_t* key, uint32_t* schedule, int bits) {
  int nr = rounds_for(bits);
  // There is no result to test: bad arguments leave the schedule as it was, so callers check the
  // key size themselves.
  if (!nr || !key || !schedule) return;
  int nk = bits / 32;
  // One round key of four words comes before the first round and one after each: 44 words for 128
  // bits, 60 for 256. The caller's array must hold that many.
  int total = 4 * (nr + 1);
  for (int i = 0; i < nk; ++i) {
    schedule[i] = uint32_t(key[4 * i]) << 24 | uint32_t(key[4 * i + 1]) << 16 | uint32_t(key[4 * i + 2]) << 8 |
                  uint32_t(key[4 * i + 3]);
  }
  for (int i = nk; i < total; ++i) {
    uint32_t t = schedule[i - 1];
    // The first word of each key-sized group is rotated, substituted and given a round constant. A
    // 256-bit key, where nk is 8, also substitutes the word halfway through the group.
    if (i % nk == 0) {
      t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t(kRcon[i / nk - 1]) << 24);
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    schedule[i] = schedule[i - nk] ^ t;
  }
}

void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const uint32_t* schedule, int bits) {
  int nr = rounds_for(bits);
  if (!nr || !in || !out || !schedule) return;
  uint8_t s[16];
  // Working on a copy lets in and out be the same block.
  memcpy(s, in, 16);
  add_round_key(s, schedule);
  for (int round = 1; round < nr; ++round) {
    sub_bytes(s, kT.sbox);
    shift_rows(s, false);
    mix_columns(s);
    add_round_key(s, schedule + 4 * round);
  }
  // The last round has no mix_columns, so it stands outside the loop.
  sub_bytes(s, kT.sbox);
  shift_rows(s, false);
  add_round_key(s, schedule + 4 * nr);
  memcpy(out, s, 16);
}

void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const uint32_t* schedule, int bits) {
  int nr = rounds_for(bits);
  if (!nr || !in || !out || !schedule) return;
  uint8_t s[16];
  memcpy(s, in, 16);
  add_round_key(s, schedule + 4 * nr);
  for (int round = nr - 1; round > 0; --round) {
    shift_rows(s, true);
    sub_bytes(s, kT.inv_sbox);
    // The round key is added before the columns are unmixed, the exact reverse of encryption. That
    // is why decryption can use the encryption schedule unchanged, only from its end to its start.
    add_round_key(s, schedule + 4 * round);
    inv_mix_columns(s);
  }
  shift_rows(s, true);
  sub_bytes(s, kT.inv_sbox);
  add_round_key(s, schedule);
  memcpy(out, s, 16);
}

int aes_cbc_encrypt(const uint8_t* in, uint32_t length, uint8_t* out, const uint32_t* schedule, int bits,
                    const uint8_t iv[16]) {
  // Nothing is padded here, so a length that is not a multiple of 16 is refused. Length 0 succeeds
  // and writes nothing.
  if (length % 16 || !rounds_for(bits) || (length && (!in || !out)) || !iv) return 0;
  uint8_t chain[16];
  memcpy(chain, iv, 16);
  for (uint32_t off = 0; off < length; off += 16) {
    uint8_t block[16];
    xor_block(block, in + off, chain, 16);
    aes_encrypt_block(block, chain, schedule, bits);
    memcpy(out + off, chain, 16);
  }
  return 1;
}

int aes_cbc_decrypt(const uint8_t* in, uint32_t length, uint8_t* out, const uint32_t* schedule, int bits,
                    const uint8_t iv[16]) {
  if (length % 16 || !rounds_for(bits) || (length && (!in || !out)) || !iv) return 0;
  uint8_t chain[16];
  memcpy(chain, iv, 16);
  for (uint32_t off = 0; off < length; off += 16) {
    uint8_t cipher[16];
    uint8_t plain[16];
    memcpy(cipher, in + off, 16);  // in and out may be one buffer
    aes_decrypt_block(cipher, plain, schedule, bits);
    xor_block(out + off, plain, chain, 16);
    memcpy(chain, cipher, 16);
  }
  return 1;
}

int aes_cbc_mac(const uint8_t* in, uint32_t length, uint8_t mac[16], const uint32_t* schedule, int bits,
                const uint8_t iv[16]) {
  // Unlike aes_cbc_encrypt it keeps only the last chain value. For length 0 that value is the IV
  // itself.
  if (length % 16 || !rounds_for(bits) || (length && !in) || !mac || !iv) return 0;
  uint8_t chain[16];
  memcpy(chain, iv, 16);
  for (uint32_t off = 0; off < length; off += 16) {
    uint8_t block[16];
    xor_block(block, in + off, chain, 16);
    aes_encrypt_block(block, chain, schedule, bits);
  }
  memcpy(mac, chain, 16);
  return 1;
}

// Encrypts and decrypts alike, since both XOR the same key stream. The caller's counter moves on
// by one per block, a partial one included: 20 bytes advance it by 2. The rest of a partial
// block's stream is not kept, so a message handled in several calls needs multiples of 16 in all
// but the last.
void aes_ctr_crypt(const uint8_t* in, uint32_t length, uint8_t* out, const uint32_t* schedule, int bits,
                   uint8_t counter[16]) {
  if (!rounds_for(bits) || (length && (!in || !out)) || !counter) return;
  for (uint32_t off = 0; off < length; off += 16) {
    uint8_t stream[16];
    aes_encrypt_block(counter, stream, schedule, bits);
    uint32_t n = length - off < 16 ? length - off : 16;
    xor_block(out + off, in + off, stream, n);
    increment_counter(counter);
  }
}

int ccm_encrypt(const uint8_t* message, uint32_t length, const uint8_t* aad, uint32_t aad_length,
                const uint8_t* nonce, uint16_t nonce_length, uint8_t* out, uint32_t* out_length,
                uint32_t tag_length, const uint8_t* key, int key_bits) {
  if (!ccm_params_ok(tag_length, nonce_length, aad_length, key_bits)) return 0;
  if (length > kMaxMessage || (length && !message) || (aad_length && !aad) || !nonce || !out || !out_length ||
      !key) {
    return 0;
  }
  uint8_t* work = static_cast<uint8_t*>(teeos::heap_alloc(size_t(length) + aad_length + kWorkExtra));
  if (!work) return 0;
  uint32_t schedule[AES_SCHEDULE_WORDS];
  aes_set_key(key, schedule, key_bits);
  uint8_t mac[16];
  // Must come before the message is encrypted: the MAC covers the plaintext, and out may be the
  // message's own buffer.
  ccm_mac(mac, work, schedule, key_bits, nonce, nonce_length, aad, aad_length, message, length, tag_length);
  uint8_t ctr[16];
  uint8_t s0[16];
  counter_block(ctr, nonce, nonce_length, 0);
  aes_encrypt_block(ctr, s0, schedule, key_bits);
  counter_block(ctr, nonce, nonce_length, 1);
  aes_ctr_crypt(message, length, out, schedule, key_bits, ctr);
  // The tag is the MAC, cut to tag_length, under the stream of counter 0; the message starts at
  // counter 1, so the two never share a stream block. out must have room for length + tag_length
  // bytes.
  xor_block(out + length, mac, s0, tag_length);
  *out_length = length + tag_length;
  OPENSSL_cleanse(work, size_t(length) + aad_length + kWorkExtra);
  teeos::heap_free(work);
  OPENSSL_cleanse(schedule, sizeof(schedule));
  return 1;
}

int ccm_decrypt(const uint8_t* input, uint32_t input_length, const uint8_t* aad, uint32_t aad_length,
                const uint8_t* nonce, uint16_t nonce_length, uint8_t* out, uint32_t* out_length,
                uint32_t tag_length, int* verified, const uint8_t* key, int key_bits) {
  if (!ccm_params_ok(tag_length, nonce_length, aad_length, key_bits)) return 0;
  // Input must be longer than the tag. These early returns leave *verified and *out_length
  // unwritten, so a caller has to look at the result first.
  if (!verified || tag_length >= input_length || !input || (aad_length && !aad) || !nonce || !out ||
      !out_length || !key) {
    return 0;
  }
  uint32_t length = input_length - tag_length;
  if (length > kMaxMessage) return 0;
  uint8_t* work = static_cast<uint8_t*>(teeos::heap_alloc(size_t(length) + aad_length + kWorkExtra));
  if (!work) return 0;
  uint8_t received[16];
  memcpy(received, input + length, tag_length);  // before out, which may be input, is written
  uint32_t schedule[AES_SCHEDULE_WORDS];
  aes_set_key(key, schedule, key_bits);
  uint8_t ctr[16];
  uint8_t s0[16];
  counter_block(ctr, nonce, nonce_length, 0);
  aes_encrypt_block(ctr, s0, schedule, key_bits);
  counter_block(ctr, nonce, nonce_length, 1);
  // Decryption comes first because the MAC is over the plaintext. Until the comparison below, out
  // holds data that has not been verified.
  aes_ctr_crypt(input, length, out, schedule, key_bits, ctr);
  uint8_t mac[16];
  ccm_mac(mac, work, schedule, key_bits, nonce, nonce_length, aad, aad_length, out, length, tag_length);
  uint8_t expected[16];
  xor_block(expected, mac, s0, tag_length);
  bool match = CRYPTO_memcmp(expected, received, tag_length) == 0;
  OPENSSL_cleanse(work, size_t(length) + aad_length + kWorkExtra);
  teeos::heap_free(work);
  OPENSSL_cleanse(schedule, sizeof(schedule));
  *verified = match ? 1 : 0;
  // On a mismatch the plaintext is wiped and the length set to 0, so a caller that misses the
  // error finds no forged data.
  if (!match) {
    OPENSSL_cleanse(out, length);
    *out_length = 0;
    return 0;
  }
  *out_length = length;
  return 1;
}

void service_key_init() {
#ifdef FP_SERVICE_KEY_TEXT
  uint8_t key[32];
  // Takes every second character, positions 1, 3 and so on to 63, and uses its character code
  // directly as a key byte.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(kServiceKeyText[2 * i + 1]);
  aes_set_key(key, g_service_key.schedule, 256);
  OPENSSL_cleanse(key, sizeof(key));
  g_service_key.present = true;
#else
  // Without a key text the state is cleared, and service_key_schedule then returns null.
  reset_service_key();
#endif
}

// The pointer leads to the live schedule, which a reset wipes, so it should be fetched again after
// one. It belongs to a 256-bit key and must be used with that bit count.
const uint32_t* service_key_schedule() { return g_service_key.present ? g_service_key.schedule : nullptr; }
