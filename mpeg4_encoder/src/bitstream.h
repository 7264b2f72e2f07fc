// The bit writer: codes are packed most significant bit first into 32-bit
// words, finished words are stored big-endian in a 512-byte staging area
// inside the record, and the staging area is copied to the frame's output
// buffer 512 bytes at a time and at the flush. The writer never writes past
// the output buffer: a copy that would pass its end copies nothing and sets
// the overflow mark, while the bits keep being counted.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

constexpr int kMp4EncStagingWords = 128;

struct Mp4EncBitstream {
  uint32_t bits_written;  // since the last initialisation
  int32_t free_bits;      // free in the current word, 32 when it is empty
  uint32_t* cur_word;
  // Staging words 0-127 in output byte order, then the spill word that takes
  // the bits overflowing the last staging word.
  uint32_t words[kMp4EncStagingWords + 1];
  int32_t bytes_out;  // bytes copied to the output buffer
  uint8_t* output;
  uint32_t output_size;
  int32_t overflow;  // set when a copy would have passed the output's end
};

// g_msk[k] = 2^k - 1 for k = 0..32.
extern const uint32_t g_msk[33];

// Starts the writer of the VOP record on its output buffer.
void Mp4Enc_InitBitstrm(Mp4EncVopMode* vop);

// Appends the n low bits of value (1 <= n <= 32; value holds no higher bits).
void Mp4Enc_OutputBits(Mp4EncBitstream* bs, uint32_t value, uint32_t n);
// The same when n >= free bits: completes the current word.
void OutputMuchBits(Mp4EncBitstream* bs, uint32_t value, uint32_t n);

// The MB coders' form: a code that fits the current word is ORed in place.
inline void Mp4Enc_PutBits(Mp4EncBitstream* bs, uint32_t value, uint32_t n) {
  if (static_cast<int32_t>(n) < bs->free_bits) {
    *bs->cur_word |= value << (bs->free_bits - static_cast<int32_t>(n));
    bs->free_bits -= static_cast<int32_t>(n);
    bs->bits_written += n;
  } else {
    OutputMuchBits(bs, value, n);
  }
}

// Copies the staged whole bytes to the output (called at a byte boundary);
// returns the bytes-out count.
int32_t Mp4Enc_OutputLeftBits(Mp4EncBitstream* bs);

// MPEG-4 stuffing: a zero and ones up to the next byte boundary, or 0x7F
// when already aligned.
void Mp4Enc_ByteAlign(Mp4EncBitstream* bs);
// H.263 stuffing: zero bits up to the next byte boundary.
void Mp4Enc_ByteAlign_H263(Mp4EncBitstream* bs);
