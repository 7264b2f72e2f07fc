#include "mpeg4_encoder/src/bitstream.h"

#include <string.h>

const uint32_t g_msk[33] = {
    0x00000000, 0x00000001, 0x00000003, 0x00000007, 0x0000000f, 0x0000001f, 0x0000003f,
    0x0000007f, 0x000000ff, 0x000001ff, 0x000003ff, 0x000007ff, 0x00000fff, 0x00001fff,
    0x00003fff, 0x00007fff, 0x0000ffff, 0x0001ffff, 0x0003ffff, 0x0007ffff, 0x000fffff,
    0x001fffff, 0x003fffff, 0x007fffff, 0x00ffffff, 0x01ffffff, 0x03ffffff, 0x07ffffff,
    0x0fffffff, 0x1fffffff, 0x3fffffff, 0x7fffffff, 0xffffffff};

namespace {

constexpr uint32_t kStagingBytes = kMp4EncStagingWords * 4;

uint32_t to_big_endian(uint32_t w) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(w);
#else
  return w;
#endif
}

// Copies bytes of the staging area to the output when they fit behind what
// it holds; once a copy did not fit, nothing more is copied, so the output
// never holds bytes out of order.
void copy_out(Mp4EncBitstream* bs, uint32_t bytes) {
  const uint32_t at = static_cast<uint32_t>(bs->bytes_out);
  if (bs->overflow || bytes > bs->output_size || at > bs->output_size - bytes) {
    bs->overflow = 1;
    return;
  }
  memcpy(bs->output + at, bs->words, bytes);
  bs->bytes_out += static_cast<int32_t>(bytes);
}

}  // namespace

void Mp4Enc_InitBitstrm(Mp4EncVopMode* vop) {
  Mp4EncBitstream* bs = vop->bitstrm_ptr;
  bs->bits_written = 0;
  bs->free_bits = 32;
  bs->cur_word = bs->words;
  memset(bs->words, 0, sizeof(bs->words));
  bs->bytes_out = 0;
  bs->output = vop->one_frm_bitstrm_ptr;
  bs->output_size = vop->one_frm_bitstrm_size;
  bs->overflow = 0;
}

void Mp4Enc_OutputBits(Mp4EncBitstream* bs, uint32_t value, uint32_t n) { Mp4Enc_PutBits(bs, value, n); }

void OutputMuchBits(Mp4EncBitstream* bs, uint32_t value, uint32_t n) {
  // 0 <= rest < 32: the current word has at least one free bit.
  const int32_t rest = static_cast<int32_t>(n) - bs->free_bits;
  bs->bits_written += n;
  *bs->cur_word = to_big_endian(*bs->cur_word | (value >> rest));
  ++bs->cur_word;
  *bs->cur_word = rest ? (value & g_msk[rest]) << (32 - rest) : 0;
  bs->free_bits = 32 - rest;
  if (bs->cur_word == &bs->words[kMp4EncStagingWords]) {
    copy_out(bs, kStagingBytes);
    bs->words[0] = bs->words[kMp4EncStagingWords];
    bs->cur_word = bs->words;
  }
}

int32_t Mp4Enc_OutputLeftBits(Mp4EncBitstream* bs) {
  *bs->cur_word = to_big_endian(*bs->cur_word);
  const uint32_t whole_words = static_cast<uint32_t>(bs->cur_word - bs->words);
  copy_out(bs, whole_words * 4 + static_cast<uint32_t>(32 - bs->free_bits) / 8);
  bs->cur_word = bs->words;
  // Ending on a word boundary, the writer can go on: its next word starts
  // empty rather than holding the first word already copied out.
  if (bs->free_bits == 32) bs->words[0] = 0;
  return bs->bytes_out;
}

void Mp4Enc_ByteAlign(Mp4EncBitstream* bs) {
  const uint32_t b = static_cast<uint32_t>(bs->free_bits) % 8;
  if (b > 0) {
    Mp4Enc_PutBits(bs, g_msk[b - 1], b);
  } else {
    Mp4Enc_PutBits(bs, 0x7F, 8);
  }
}

void Mp4Enc_ByteAlign_H263(Mp4EncBitstream* bs) {
  const uint32_t b = static_cast<uint32_t>(bs->free_bits) % 8;
  if (b > 0) Mp4Enc_PutBits(bs, 0, b);
}
