#include "mpeg4_encoder/src/vop_loops.h"

#include <pthread.h>
#include <string.h>

#include <atomic>

#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/coding/inter_mb.h"
#include "mpeg4_encoder/src/coding/intra_mb.h"
#include "mpeg4_encoder/src/headers.h"
#include "mpeg4_encoder/src/kernels/pixel_kernels.h"
#include "mpeg4_encoder/src/motion/motion_est.h"
#include "mpeg4_encoder/src/osal_log.h"

namespace {

constexpr int32_t kYuvFormatVFirst = 3;

// The MB's places in the source and the reconstructed frame.
struct MbPlaces {
  const uint8_t* src_y;
  const uint8_t* src_uv;
  uint8_t* rec_y;
  uint8_t* rec_u;
  uint8_t* rec_v;
};

MbPlaces places_of(const Mp4EncVopMode* vop, int32_t row, int32_t col) {
  // The two frames differ in layout: the source has no borders and interleaved chroma, so a
  // macroblock is 16 bytes wide in both its planes, while the reconstruction has borders and
  // separate chroma planes of half the stride.
  const int32_t w = vop->coded_width, pw = vop->padded_width;
  const Mp4EncFrame* src = vop->src_frm_ptr;
  const Mp4EncFrame* rec = vop->rec_frm_ptr;
  // For a width of 176, row 1 and column 2 give 840 + 8 x 104 + 16 = 1688 here; luma lands at 3344
  // + 16 x 208 + 32 = 6704.
  const int32_t chroma = vop->chroma_origin + row * 8 * (pw / 2) + col * 8;
  return {src->imgYUV[0] + row * 16 * w + col * 16, src->imgYUV[1] + row * 8 * w + col * 16,
          rec->imgYUV[0] + vop->luma_origin + row * 16 * pw + col * 16, rec->imgYUV[1] + chroma,
          rec->imgYUV[2] + chroma};
}

void start_intra_mb(Mp4EncMbMode* mb, int32_t row, int32_t col) {
  mb->mb_x = static_cast<uint8_t>(col);
  mb->mb_y = static_cast<uint8_t>(row);
  mb->mb_kind = 0;
  mb->intra = 1;
  mb->cbp = 0;
  // The serial loops treat the picture as a single range, so only its top row is marked.
  mb->first_row_of_range = row == 0;
}

void swap_dc_rows(Mp4EncVopMode* vop) {
  // The row just coded becomes the row above for the next one without copying. Nothing is cleared:
  // the new current row keeps its older values until they are overwritten.
  int16_t* t = vop->GobDCAbv;
  vop->GobDCAbv = vop->GobDCCur;
  vop->GobDCCur = t;
}

}  // namespace

int32_t ReadSrcMB_wraper(const Mp4EncVopMode* vop, const uint8_t* luma, const uint8_t* chroma,
                         Mp4EncMbCache* cache, int32_t stride) {
  arm_ReadSrcMB_neon(luma, chroma, cache, stride);
  // The pointer named U always designates the Cb samples: with V stored
  // first, the even bytes just read are Cr.
  if (vop->yuv_format == kYuvFormatVFirst) {
    // The swap is not undone, so the two pointers change places at each macroblock. That is
    // harmless to the next read, which fills both areas through the pointers as they stand, but a
    // copy of either pointer must not be kept across calls.
    uint8_t* t = cache->mb_pixel.pMBBfrU;
    cache->mb_pixel.pMBBfrU = cache->mb_pixel.pMBBfrV;
    cache->mb_pixel.pMBBfrV = t;
  }
  return 0;
}

int32_t Mp4Enc_IVOP(Mp4EncContext* ctx, int32_t timestamp) {
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  Mp4EncMbCache* cache = vop->mb_cache_ptr;
  Mp4Enc_EncVopHeader(ctx, timestamp);
  for (int32_t row = 0; row < vop->mb_num_y; ++row) {
    for (int32_t col = 0; col < vop->mb_num_x; ++col) {
      Mp4EncMbMode* mb = vop->pMbMode + row * vop->mb_num_x + col;
      start_intra_mb(mb, row, col);
      const MbPlaces at = places_of(vop, row, col);
      ReadSrcMB_wraper(vop, at.src_y, at.src_uv, cache, vop->coded_width);
      // Quantisation comes before the header because the header signals which blocks have
      // coefficients, and the header comes before the coefficient codes because that is their
      // order in the stream.
      Mp4Enc_DctQuantIntraMB(vop, mb, cache);
      Mp4Enc_EncMBHeadOfIVOP(vop, mb);
      Mp4Enc_VlcAndRecIntraMB(vop, mb, cache, at.rec_y, at.rec_u, at.rec_v);
    }
    swap_dc_rows(vop);
  }
  return 1;
}

int32_t Mp4Enc_IVOP_H263(Mp4EncContext* ctx) {
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  Mp4EncMbCache* cache = vop->mb_cache_ptr;
  Mp4Enc_EncH263PicHeader(vop);
  for (int32_t row = 0; row < vop->mb_num_y; ++row) {
    // Each macroblock row is one GOB. Row 0 gets no GOB header, as the picture header already
    // opens it.
    vop->gob_num = static_cast<uint8_t>(row);
    if (row > 0 && vop->gob_header_enable) Mp4Enc_EncGobHeader(vop);
    for (int32_t col = 0; col < vop->mb_num_x; ++col) {
      vop->mb_x = static_cast<uint8_t>(col);
      Mp4EncMbMode* mb = vop->pMbMode + row * vop->mb_num_x + col;
      start_intra_mb(mb, row, col);
      const MbPlaces at = places_of(vop, row, col);
      ReadSrcMB_wraper(vop, at.src_y, at.src_uv, cache, vop->coded_width);
      Mp4Enc_DctQuantIntraMB_H263(vop, mb, cache);
      Mp4Enc_EncMBHeadOfIVOP_H263(vop, mb);
      Mp4Enc_VlcAndRecIntraMB_H263(vop, mb, cache, at.rec_y, at.rec_u, at.rec_v);
    }
    swap_dc_rows(vop);
  }
  return 1;
}

namespace {

// Null selects pthread_create when Mp4Enc_PVOP loads it.
std::atomic<Mp4EncThreadStart> g_thread_start{nullptr};

void start_inter_mb(Mp4EncMbMode* mb, int32_t row, int32_t col, bool first_row) {
  mb->mb_x = static_cast<uint8_t>(col);
  mb->mb_y = static_cast<uint8_t>(row);
  mb->mb_kind = 2;
  // Records persist from picture to picture, so an earlier intra decision has to be erased; motion
  // estimation may set it again.
  mb->intra = 0;
  mb->cbp = 0;
  mb->first_row_of_range = first_row;
}

}  // namespace

void Mp4Enc_SetThreadStartForTest(Mp4EncThreadStart start) { g_thread_start.store(start); }

void* thread_worker(void* arg) {
  Mp4EncThreadArg* t = static_cast<Mp4EncThreadArg*>(arg);
  Mp4EncVopMode* vop = t->vop_mode_ptr;
  // Each worker reads and predicts in its own cache, so no two of them write the same one.
  Mp4EncMbCache* cache = &t->mb_cache;
  for (int32_t row = t->first_mb_row; row < t->end_mb_row; ++row) {
    for (int32_t col = 0; col < vop->mb_num_x; ++col) {
      Mp4EncMbMode* mb = vop->pMbMode + row * vop->mb_num_x + col;
      // The row above a range's first row belongs to another worker, which may still be analysing
      // it, so that first row is marked.
      start_inter_mb(mb, row, col, row == t->first_mb_row);
      const MbPlaces at = places_of(vop, row, col);
      ReadSrcMB_wraper(vop, at.src_y, at.src_uv, cache, vop->coded_width);
      Mp4Enc_MotionEstimation(vop, mb, cache);
      if (mb->intra) {
        Mp4Enc_DctQuantIntraMB(vop, mb, cache);
        Mp4Enc_RecIntraMB(vop, mb, cache, at.rec_y, at.rec_u, at.rec_v);
      } else {
        Mp4Enc_DctQuantInterMB(vop, mb, cache);
        // A skipped macroblock carries neither coefficients nor a vector. With cbp 0 but a vector
        // of (1, 0) it must still be coded, or the vector would be lost.
        mb->not_coded = mb->cbp == 0 && mb->mv.x == 0 && mb->mv.y == 0;
        Mp4Enc_RecInterMB(vop, mb, cache, at.rec_y, at.rec_u, at.rec_v);
      }
    }
  }
  return reinterpret_cast<void*>(1);
}

int32_t Mp4Enc_PVOP(Mp4EncContext* ctx, int32_t timestamp) {
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  Mp4Enc_EncVopHeader(ctx, timestamp);
  const int32_t n = ctx->thread_num;
  const int32_t rows = vop->mb_num_y;
  // A single worker runs on the calling thread, with the same function and argument record as a
  // thread would use.
  if (n < 2) {
    Mp4EncThreadArg* a = &ctx->thread_args[0];
    a->vop_mode_ptr = vop;
    a->first_mb_row = 0;
    a->end_mb_row = rows;
    thread_worker(a);
  } else {
    // The last range takes the remainder: 30 rows over 4 workers give q = 7 and ranges of 7, 7, 7
    // and 9 rows. With fewer rows than workers q is 0, the earlier ranges are empty and the last
    // one covers the picture.
    const int32_t q = rows / n;
    Mp4EncThreadStart start = g_thread_start.load();
    if (!start) start = pthread_create;
    // Holds at most 8 workers, so thread_num must not exceed that.
    bool started[8] = {};
    for (int32_t k = 0; k < n; ++k) {
      Mp4EncThreadArg* a = &ctx->thread_args[k];
      a->vop_mode_ptr = vop;
      a->first_mb_row = k * q;
      a->end_mb_row = k + 1 == n ? rows : (k + 1) * q;
      started[k] = start(&ctx->thread_handles[k], nullptr, thread_worker, a) == 0;
      if (!started[k]) OSAL_Log(MP4ENC_LOG_ERROR, "%s,%d,init thread fail\n", "Mp4Enc_PVOP", 243);
    }
    // A range whose worker could not start is analysed here; ranges share
    // no written data, so the result is that of a full set of workers.
    for (int32_t k = 0; k < n; ++k) {
      if (!started[k]) thread_worker(&ctx->thread_args[k]);
    }
    // The join must finish before the pass below, which reads the records the workers fill. Only
    // handles of threads that did start may be joined.
    for (int32_t k = 0; k < n; ++k) {
      if (started[k]) pthread_join(ctx->thread_handles[k], nullptr);
    }
  }
  for (int32_t row = 0; row < rows; ++row) {
    for (int32_t col = 0; col < vop->mb_num_x; ++col) {
      Mp4EncMbMode* mb = vop->pMbMode + row * vop->mb_num_x + col;
      // Ranges matter to the analysis alone. The mark is cleared in every record, row 0 included,
      // so the writing functions see no range borders.
      mb->first_row_of_range = 0;
      const uint32_t bits_before = vop->bitstrm_ptr->bits_written;
      Mp4Enc_EncMBHeadOfPVOP(vop, mb);
      // Intra is tested first because thread_worker sets not_coded for inter macroblocks only; on
      // an intra one it may be left from an earlier picture.
      if (mb->intra) {
        Mp4Enc_VlcIntraMB(vop, mb);
      } else if (!mb->not_coded) {
        Mp4Enc_VlcInterMB(vop, mb);
      }
      mb->bits = static_cast<uint16_t>(vop->bitstrm_ptr->bits_written - bits_before);
    }
    // The DC rows are swapped in this serial pass, not by the workers, because the whole instance
    // has just one pair.
    swap_dc_rows(vop);
  }
  return 1;
}

int32_t Mp4Enc_PVOP_H263(Mp4EncContext* ctx) {
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  Mp4EncMbCache* cache = vop->mb_cache_ptr;
  Mp4Enc_EncH263PicHeader(vop);
  for (int32_t row = 0; row < vop->mb_num_y; ++row) {
    vop->gob_num = static_cast<uint8_t>(row);
    if (row > 0 && vop->gob_header_enable) Mp4Enc_EncGobHeader(vop);
    for (int32_t col = 0; col < vop->mb_num_x; ++col) {
      vop->mb_x = static_cast<uint8_t>(col);
      Mp4EncMbMode* mb = vop->pMbMode + row * vop->mb_num_x + col;
      start_inter_mb(mb, row, col, row == 0);
      mb->sad = 0;
      const MbPlaces at = places_of(vop, row, col);
      ReadSrcMB_wraper(vop, at.src_y, at.src_uv, cache, vop->coded_width);
      Mp4Enc_MotionEstimation_H263(vop, mb, cache);
      // Taken after any GOB header was written, so mb->bits counts the macroblock's own header and
      // codes only.
      const uint32_t bits_before = vop->bitstrm_ptr->bits_written;
      if (mb->intra) {
        Mp4Enc_DctQuantIntraMB_H263(vop, mb, cache);
        Mp4Enc_EncMBHeadOfPVOP_H263(vop, mb);
        Mp4Enc_VlcAndRecIntraMB_H263(vop, mb, cache, at.rec_y, at.rec_u, at.rec_v);
      } else {
        Mp4Enc_DctQuantInterMB_H263(vop, mb, cache);
        Mp4Enc_EncMBHeadOfPVOP_H263(vop, mb);
        Mp4Enc_VlcAndRecInterMB_H263(vop, mb, cache, at.rec_y, at.rec_u, at.rec_v);
      }
      mb->bits = static_cast<uint16_t>(vop->bitstrm_ptr->bits_written - bits_before);
    }
    swap_dc_rows(vop);
  }
  return 1;
}

void Mp4Enc_UpdateRefFrm(Mp4EncVopMode* vop) {
  // Only pointers move. The old reference becomes the target that the next picture overwrites.
  Mp4EncFrame* t = vop->rec_frm_ptr;
  vop->rec_frm_ptr = vop->ref_frm_ptr;
  vop->ref_frm_ptr = t;
}

namespace {

// Side borders of every picture row, then whole padded rows above and below
// (which carries the corner samples into the corners).
void extend_plane(uint8_t* origin, int32_t stride, int32_t w, int32_t h, int32_t border) {
  // The side borders come first because the row copies below take w + 2 * border bytes, which
  // include them.
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = origin + y * stride;
    memset(row - border, row[0], border);
    memset(row + w, row[w - 1], border);
  }
  uint8_t* first = origin - border;
  uint8_t* last = origin + (h - 1) * stride - border;
  for (int32_t i = 1; i <= border; ++i) {
    // For luma of 176 x 144 the last copy upwards starts at 3344 - 16 - 16 x 208 = 0, exactly the
    // start of the plane, so a border wider than the carved one would write outside it.
    memcpy(first - i * stride, first, w + 2 * border);
    memcpy(last + i * stride, last, w + 2 * border);
  }
}

}  // namespace

void Mp4Enc_ExtendFrame(Mp4EncVopMode* vop) {
  Mp4EncFrame* ref = vop->ref_frm_ptr;
  // The coded size is used, not the picture size, so the borders start where the last whole
  // macroblock ends.
  const int32_t w = vop->coded_width, h = vop->coded_height, pw = vop->padded_width;
  extend_plane(ref->imgYUV[0] + vop->luma_origin, pw, w, h, 16);
  extend_plane(ref->imgYUV[1] + vop->chroma_origin, pw / 2, w / 2, h / 2, 8);
  extend_plane(ref->imgYUV[2] + vop->chroma_origin, pw / 2, w / 2, h / 2, 8);
}
