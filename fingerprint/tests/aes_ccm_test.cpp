// AES and CCM against published vectors and against BoringSSL.
#include <gtest/gtest.h>
#include <openssl/aead.h>
#include <openssl/aes.h>
#include <string.h>
#include <tee/heap.h>
#include <tee/reset.h>

#include <random>
#include <string>
#include <vector>

#include "fingerprint/service/fp_aes_ccm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the AES block cipher, its CBC, CBC-MAC and counter modes, and CCM, first against fixed
// vectors and then against BoringSSL on random input. The cipher tests expand a key with
// aes_set_key and pass the schedule with the same bit size to the calls that follow, while the CCM
// functions take the raw key. Where a call must fail, outputs are filled with a marker first, so
// the test can tell untouched memory from memory that was cleared.
Bytes from_hex(const std::string& h) {
  Bytes b;
  // Stopping at i + 1 < size means that an odd last digit is dropped: "abc" gives the single byte
  // ab. A pair that does not start with a hex digit makes std::stoi throw.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// The values wrap at 256. The vectors below are built from such runs: counting(0x40, 16) is 40 to
// 4f in hex.
Bytes counting(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The service key schedule and the heap's failure plan live outside the fixture object, so they
// are reset both before and after a test and one test cannot hand them to the next.
class AesCcmTest : public ::testing::Test {
 protected:
  void SetUp() override { teeos::reset_all(); }
  void TearDown() override { teeos::reset_all(); }
  // The fixed seed gives the same keys and messages in every run, so a failing round can be
  // repeated. GoogleTest builds a new fixture for each test, which restarts the sequence whatever
  // ran before.
  std::mt19937 rng_{20240611};

  Bytes random_bytes(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
};

// One plaintext is encrypted under the keys 00 01 02 and so on, of 16, 24 and 32 bytes. Decryption
// then uses the same schedule, so one aes_set_key call has to serve both directions.
TEST_F(AesCcmTest, BlockCipherVectors) {
  const struct {
    int bits;
    const char* cipher;
  } cases[] = {
      {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {256, "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    Bytes key = counting(0, static_cast<size_t>(c.bits / 8));
    uint32_t schedule[AES_SCHEDULE_WORDS];
    aes_set_key(key.data(), schedule, c.bits);
    uint8_t out[16];
    aes_encrypt_block(plain.data(), out, schedule, c.bits);
    EXPECT_EQ(Bytes(out, out + 16), from_hex(c.cipher));
    uint8_t back[16];
    aes_decrypt_block(out, back, schedule, c.bits);
    EXPECT_EQ(Bytes(back, back + 16), plain);
  }
}

// The key set-up and block functions report nothing, so the only sign of a refused bit size is
// memory that keeps its marker. The chaining functions return 0 instead.
TEST_F(AesCcmTest, BadKeySizeTouchesNothing) {
  Bytes key = counting(0, 32);
  uint32_t schedule[AES_SCHEDULE_WORDS];
  memset(schedule, 0xAB, sizeof(schedule));
  aes_set_key(key.data(), schedule, 64);
  for (uint32_t w : schedule) ASSERT_EQ(w, 0xABABABABu);
  uint8_t in[16] = {}, out[16];
  memset(out, 0x77, sizeof(out));
  aes_encrypt_block(in, out, schedule, 512);
  aes_decrypt_block(in, out, schedule, 100);
  EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0x77));
  uint8_t iv[16] = {};
  // Sixteen bytes are a valid length, so this 0 can only come from the key size.
  EXPECT_EQ(aes_cbc_encrypt(in, 16, out, schedule, 64, iv), 0);
  EXPECT_EQ(aes_cbc_mac(in, 16, out, schedule, 64, iv), 0);
}

TEST_F(AesCcmTest, BlocksAgreeWithBoringSsl) {
  for (int bits : {128, 192, 256}) {
    for (int round = 0; round < 50; ++round) {
      Bytes key = random_bytes(static_cast<size_t>(bits / 8));
      Bytes block = random_bytes(16);
      uint32_t schedule[AES_SCHEDULE_WORDS];
      aes_set_key(key.data(), schedule, bits);
      uint8_t ours[16], theirs[16], back[16];
      aes_encrypt_block(block.data(), ours, schedule, bits);
      // BoringSSL needs a separate schedule for each direction, unlike the functions under test.
      AES_KEY ek, dk;
      ASSERT_EQ(AES_set_encrypt_key(key.data(), static_cast<unsigned>(bits), &ek), 0);
      ASSERT_EQ(AES_set_decrypt_key(key.data(), static_cast<unsigned>(bits), &dk), 0);
      AES_encrypt(block.data(), theirs, &ek);
      ASSERT_EQ(Bytes(ours, ours + 16), Bytes(theirs, theirs + 16)) << bits << " round " << round;
      // The random block is treated as ciphertext, so decryption is compared on its own and not
      // merely as the inverse of our encryption.
      aes_decrypt_block(block.data(), ours, schedule, bits);
      AES_decrypt(block.data(), back, &dk);
      ASSERT_EQ(Bytes(ours, ours + 16), Bytes(back, back + 16)) << bits << " round " << round;
    }
  }
}

TEST_F(AesCcmTest, ChainingModesAgreeWithBoringSsl) {
  for (int bits : {128, 192, 256}) {
    SCOPED_TRACE(bits);
    Bytes key = random_bytes(static_cast<size_t>(bits / 8));
    Bytes iv = random_bytes(16);
    Bytes data = random_bytes(80);
    uint32_t schedule[AES_SCHEDULE_WORDS];
    aes_set_key(key.data(), schedule, bits);
    AES_KEY ek, dk;
    AES_set_encrypt_key(key.data(), static_cast<unsigned>(bits), &ek);
    AES_set_decrypt_key(key.data(), static_cast<unsigned>(bits), &dk);

    Bytes ours(80), theirs(80);
    ASSERT_EQ(aes_cbc_encrypt(data.data(), 80, ours.data(), schedule, bits, iv.data()), 1);
    // AES_cbc_encrypt overwrites its IV with the last ciphertext block, so it gets a copy and iv
    // stays usable below. The copy is made after our own call, so if aes_cbc_encrypt altered iv
    // the two results would differ.
    Bytes chain = iv;
    AES_cbc_encrypt(data.data(), theirs.data(), 80, &ek, chain.data(), AES_ENCRYPT);
    EXPECT_EQ(ours, theirs);
    uint8_t mac[16];
    ASSERT_EQ(aes_cbc_mac(data.data(), 80, mac, schedule, bits, iv.data()), 1);
    // A CBC-MAC is the last block of the CBC encryption, here bytes 64 to 79 of 80.
    EXPECT_EQ(Bytes(mac, mac + 16), Bytes(theirs.end() - 16, theirs.end()));
    Bytes back = ours;  // in place
    // In place, the plaintext overwrites the ciphertext block that the next block is chained with,
    // so the function has to keep that block aside.
    ASSERT_EQ(aes_cbc_decrypt(back.data(), 80, back.data(), schedule, bits, iv.data()), 1);
    EXPECT_EQ(back, data);
    // Only whole blocks of 16 bytes are accepted; 79, 17 and 8 each leave a partial one.
    EXPECT_EQ(aes_cbc_encrypt(data.data(), 79, ours.data(), schedule, bits, iv.data()), 0);
    EXPECT_EQ(aes_cbc_decrypt(data.data(), 17, ours.data(), schedule, bits, iv.data()), 0);
    EXPECT_EQ(aes_cbc_mac(data.data(), 8, mac, schedule, bits, iv.data()), 0);

    // Counter mode over a carry out of the low bytes, in place.
    Bytes counter = from_hex("000102030405060708090a0bfffffffe");
    Bytes ctr_ours = data;
    Bytes c1 = counter;
    // The 75 bytes use five counter blocks, four full and one of 11 bytes. The low four bytes run
    // fffffffe, ffffffff, 00000000, and at the third block the carry turns the 0b before them into
    // 0c.
    aes_ctr_crypt(ctr_ours.data(), 75, ctr_ours.data(), schedule, bits, c1.data());
    Bytes ctr_theirs(75);
    Bytes c2 = counter;
    uint8_t ecount[16];
    // Zero tells AES_ctr128_encrypt that no keystream is left over in ecount, so it starts with a
    // fresh block.
    unsigned int num = 0;
    AES_ctr128_encrypt(data.data(), ctr_theirs.data(), 75, &ek, c2.data(), ecount, &num);
    EXPECT_EQ(Bytes(ctr_ours.begin(), ctr_ours.begin() + 75), ctr_theirs);
    // The last five bytes lie past the given length and must still be plaintext, so the final
    // partial block may not be written out as a full 16 bytes.
    EXPECT_EQ(Bytes(ctr_ours.begin() + 75, ctr_ours.end()), Bytes(data.begin() + 75, data.end()));
    EXPECT_EQ(c1, c2);  // left at the next unused counter
  }
}

// The output is the ciphertext followed directly by the tag, so it has message_length + tag_length
// bytes: 4 + 4 in the first vector, which makes 16 hex digits.
struct CcmVector {
  size_t nonce_length;
  size_t aad_length;
  size_t message_length;
  uint32_t tag_length;
  const char* output;
};

// CCM stores the message length in 15 minus nonce length bytes, so nonces of 7, 8 and 12 bytes
// cover length fields of 8, 7 and 3 bytes.
TEST_F(AesCcmTest, CcmVectors) {
  // Key 40..4f, nonce 10.., associated data 00.., plaintext 20..
  const CcmVector vectors[] = {
      {7, 8, 4, 4, "7162015b4dac255d"},
      {8, 16, 16, 6, "d2a1f0e051ea5f62081a7792073d593d1fc64fbfaccd"},
      {12, 20, 24, 8, "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5484392fbc1b09951"},
  };
  const Bytes key = counting(0x40, 16);
  for (const CcmVector& v : vectors) {
    SCOPED_TRACE(v.output);
    Bytes nonce = counting(0x10, v.nonce_length);
    Bytes aad = counting(0x00, v.aad_length);
    Bytes plain = counting(0x20, v.message_length);
    // Sixteen spare bytes hold the longest CCM tag; out_length then tells how much of the buffer
    // counts.
    Bytes out(v.message_length + 16);
    uint32_t out_length = 0;
    ASSERT_EQ(ccm_encrypt(plain.data(), static_cast<uint32_t>(plain.size()), aad.data(),
                          static_cast<uint32_t>(aad.size()), nonce.data(), static_cast<uint16_t>(nonce.size()),
                          out.data(), &out_length, v.tag_length, key.data(), 128),
              1);
    ASSERT_EQ(out_length, v.message_length + v.tag_length);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + out_length), from_hex(v.output));

    Bytes back(v.message_length);
    uint32_t back_length = 0;
    int verified = -1;
    ASSERT_EQ(ccm_decrypt(out.data(), out_length, aad.data(), static_cast<uint32_t>(aad.size()), nonce.data(),
                          static_cast<uint16_t>(nonce.size()), back.data(), &back_length, v.tag_length, &verified,
                          key.data(), 128),
              1);
    EXPECT_EQ(verified, 1);
    EXPECT_EQ(back_length, v.message_length);
    EXPECT_EQ(back, plain);
  }
}

TEST_F(AesCcmTest, AnyChangedTagByteIsRefusedWithZeroedOutput) {
  const Bytes key = counting(0x40, 16), nonce = counting(0x10, 7), aad = counting(0, 8);
  const Bytes sealed = from_hex("7162015b4dac255d");
  // Bytes 0 to 3 are the ciphertext and 4 to 7 the tag, so the loop flips one bit in each tag byte
  // in turn.
  for (size_t i = 4; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    Bytes out(4, 0xEE);
    uint32_t out_length = 99;
    int verified = -1;
    EXPECT_EQ(ccm_decrypt(bad.data(), 8, aad.data(), 8, nonce.data(), 7, out.data(), &out_length, 4, &verified,
                          key.data(), 128),
              0)
        << i;
    // A wrong tag is reported differently from a wrong parameter: verified becomes 0, the
    // plaintext is zeroed and the length is set to 0, whereas a refused parameter leaves all three
    // as they were.
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(out, Bytes(4, 0));
    EXPECT_EQ(out_length, 0u);
  }
}

TEST_F(AesCcmTest, InvalidParametersGiveNoOutput) {
  const Bytes key = counting(0x40, 32), nonce = counting(0x10, 16), aad(32769, 0), message(65536, 1);
  struct Case {
    const char* name;
    uint32_t length;
    uint32_t aad_length;
    uint16_t nonce_length;
    uint32_t tag_length;
    int key_bits;
    bool null_verified;
  };
  // Each row breaks one rule and keeps the rest valid. Tags must be even and from 4 to 16 bytes,
  // nonces from 7 to 13 bytes. A 13-byte nonce leaves two bytes for the message length, whose
  // largest value is 65,535, so a message of 65,536 bytes cannot be described.
  const Case cases[] = {
      {"tag 0", 4, 0, 7, 0, 128, false},
      {"tag 3", 4, 0, 7, 3, 128, false},
      {"tag 5", 4, 0, 7, 5, 128, false},
      {"tag 18", 4, 0, 7, 18, 128, false},
      {"nonce 6", 4, 0, 6, 4, 128, false},
      {"nonce 14", 4, 0, 14, 4, 128, false},
      {"associated data of 32,769 bytes", 4, 32769, 13, 4, 128, false},
      {"key of 64 bits", 4, 0, 13, 4, 64, false},
      {"key of 160 bits", 4, 0, 13, 4, 160, false},
      {"message of 65,536 bytes", 65536, 0, 13, 4, 256, false},
      {"null verified", 4, 0, 13, 4, 128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(65536 + 16, 0xEE);
    uint32_t out_length = 7;
    // Encryption has no verified argument, so the last row is a valid call here and must succeed;
    // only the decryption below refuses it.
    EXPECT_EQ(ccm_encrypt(message.data(), c.length, aad.data(), c.aad_length, nonce.data(), c.nonce_length,
                          out.data(), &out_length, c.tag_length, key.data(), c.key_bits),
              c.null_verified ? 1 : 0);
    if (!c.null_verified) {
      EXPECT_EQ(out_length, 7u);
      EXPECT_EQ(out, Bytes(65536 + 16, 0xEE));
    }
    Bytes plain(65536 + 16, 0xEE);
    uint32_t plain_length = 7;
    int verified = -1;
    EXPECT_EQ(ccm_decrypt(message.data(), c.length + c.tag_length, aad.data(), c.aad_length, nonce.data(),
                          c.nonce_length, plain.data(), &plain_length, c.tag_length,
                          c.null_verified ? nullptr : &verified, key.data(), c.key_bits),
              0);
    EXPECT_EQ(plain_length, 7u);
    // The marker -1 survives because the call is refused before any tag is judged.
    EXPECT_EQ(verified, -1);
    EXPECT_EQ(plain, Bytes(65536 + 16, 0xEE));
  }
  // An input no longer than its tag.
  Bytes plain(16, 0xEE);
  uint32_t plain_length = 7;
  int verified = -1;
  // Eight bytes of input with an eight-byte tag leave no ciphertext, which already counts as
  // refused.
  EXPECT_EQ(ccm_decrypt(message.data(), 8, nullptr, 0, nonce.data(), 13, plain.data(), &plain_length, 8, &verified,
                        key.data(), 128),
            0);
  EXPECT_EQ(plain, Bytes(16, 0xEE));
}

TEST_F(AesCcmTest, FailedAllocationGivesNoOutput) {
  const Bytes key = counting(0x40, 16), nonce = counting(0x10, 7), aad = counting(0, 8), plain = counting(0x20, 4);
  Bytes out(8, 0xEE);
  uint32_t out_length = 3;
  // Makes the next allocation fail, which is the call's single work buffer.
  teeos::heap_fail_nth(1);
  EXPECT_EQ(ccm_encrypt(plain.data(), 4, aad.data(), 8, nonce.data(), 7, out.data(), &out_length, 4, key.data(), 128),
            0);
  EXPECT_EQ(out, Bytes(8, 0xEE));
  EXPECT_EQ(out_length, 3u);
  // A successful call takes one work buffer and gives it back.
  teeos::reset_all();
  ASSERT_EQ(ccm_encrypt(plain.data(), 4, aad.data(), 8, nonce.data(), 7, out.data(), &out_length, 4, key.data(), 128),
            1);
  teeos::HeapStats st = teeos::heap_stats();
  EXPECT_EQ(st.allocations, 1u);
  EXPECT_EQ(st.frees, 1u);
  // By now out holds a properly sealed message, so the failed allocation is the only possible
  // cause of the refusal below.
  teeos::heap_fail_nth(1);
  Bytes back(4, 0xEE);
  int verified = -1;
  EXPECT_EQ(ccm_decrypt(out.data(), 8, aad.data(), 8, nonce.data(), 7, back.data(), &out_length, 4, &verified,
                        key.data(), 128),
            0);
  EXPECT_EQ(back, Bytes(4, 0xEE));
}

TEST_F(AesCcmTest, RandomMessagesAgreeWithBoringSslCcm) {
  // These two BoringSSL ciphers fix the nonce at 13 bytes and the tag at 4 or 8 bytes, so only the
  // message and the associated data vary in length.
  const struct {
    const EVP_AEAD* aead;
    uint32_t tag;
  } aeads[] = {{EVP_aead_aes_128_ccm_bluetooth(), 4}, {EVP_aead_aes_128_ccm_bluetooth_8(), 8}};
  for (const auto& a : aeads) {
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE("tag " + std::to_string(a.tag) + " round " + std::to_string(round));
      Bytes key = random_bytes(16), nonce = random_bytes(13);
      // Round 0 forces an empty message, and every third round, starting with round 0, forces
      // empty associated data. The other rounds draw up to 299 and 99 bytes.
      Bytes message = random_bytes(round == 0 ? 0 : rng_() % 300);
      Bytes aad = random_bytes(round % 3 == 0 ? 0 : rng_() % 100);

      Bytes ours(message.size() + a.tag);
      uint32_t ours_length = 0;
      ASSERT_EQ(ccm_encrypt(message.data(), static_cast<uint32_t>(message.size()), aad.data(),
                            static_cast<uint32_t>(aad.size()), nonce.data(), 13, ours.data(), &ours_length, a.tag,
                            key.data(), 128),
                1);

      EVP_AEAD_CTX ctx;
      ASSERT_EQ(EVP_AEAD_CTX_init(&ctx, a.aead, key.data(), key.size(), a.tag, nullptr), 1);
      Bytes theirs(message.size() + a.tag);
      size_t theirs_length = 0;
      ASSERT_EQ(EVP_AEAD_CTX_seal(&ctx, theirs.data(), &theirs_length, theirs.size(), nonce.data(), nonce.size(),
                                  message.data(), message.size(), aad.data(), aad.size()),
                1);
      EVP_AEAD_CTX_cleanup(&ctx);
      // EVP_AEAD_CTX_seal also puts the tag right behind the ciphertext, so the two outputs can be
      // compared byte for byte.
      ASSERT_EQ(Bytes(ours.begin(), ours.begin() + ours_length), Bytes(theirs.begin(), theirs.begin() + theirs_length));

      if (message.empty()) continue;  // an input no longer than the tag is refused
      Bytes back(message.size());
      uint32_t back_length = 0;
      int verified = 0;
      // The input is BoringSSL's output, so decryption is tested without relying on our own
      // encryption.
      ASSERT_EQ(ccm_decrypt(theirs.data(), static_cast<uint32_t>(theirs_length), aad.data(),
                            static_cast<uint32_t>(aad.size()), nonce.data(), 13, back.data(), &back_length, a.tag,
                            &verified, key.data(), 128),
                1);
      EXPECT_EQ(back, message);
    }
  }
}

// Taking characters 0, 2, 4 and so on drops the dots: "t.e.s." gives "tes". The 32 characters that
// remain are used directly as the bytes of a 256-bit key.
TEST_F(AesCcmTest, ServiceKeyIsFormedFromTheEvenCharactersOfTheText) {
  EXPECT_EQ(service_key_schedule(), nullptr);  // absent until formed
  service_key_init();
  const uint32_t* schedule = service_key_schedule();
  ASSERT_NE(schedule, nullptr);
  // The tests' key text interleaves "tests-own-service-key-0123456789" with dots.
  const char* expected_key = "tests-own-service-key-0123456789";
  uint32_t expected[AES_SCHEDULE_WORDS];
  aes_set_key(reinterpret_cast<const uint8_t*>(expected_key), expected, 256);
  // Comparing the whole schedule, not only its first words, also confirms that the key was
  // expanded for 256 bits.
  EXPECT_EQ(memcmp(schedule, expected, sizeof(expected)), 0);
  teeos::reset_all();
  EXPECT_EQ(service_key_schedule(), nullptr);
}

}  // namespace
