// Instance set-up, configuration, refusals and logging through the public
// calls.
#include <android/log.h>
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "mpeg4_encoder/src/kernels/pixel_kernels.h"
#include "mpeg4_encoder/src/setup.h"
#include "mpeg4_encoder/tests/encoder_fixture.h"
#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

// The records that cross the interface bind by field order and type.
static_assert(offsetof(MP4Handle, context) == 0, "handle");
// The offsets hold for 8-byte pointers: addr takes 0 to 7, dev_addr 8 to 15, and size sits at 16.
// The struct then pads to 24, so a caller with the same layout can pass it directly.
static_assert(sizeof(Mp4EncBuffer) == 24 && offsetof(Mp4EncBuffer, addr) == 0 &&
                  offsetof(Mp4EncBuffer, dev_addr) == 8 && offsetof(Mp4EncBuffer, size) == 16,
              "buffer");
// Five 4-byte fields make the 20 bytes. Brace initialisers below, such as {0, 176, 144, 30, 0},
// rely on this order: the H.263 flag, width, height, time scale, plane format.
static_assert(sizeof(Mp4EncVideoFormat) == 20 && offsetof(Mp4EncVideoFormat, frame_width) == 4 &&
                  offsetof(Mp4EncVideoFormat, time_scale) == 12 && offsetof(Mp4EncVideoFormat, yuv_format) == 16,
              "video format");
// Nine 4-byte fields. good_conf() and the other initialisers fill them by position, so swapping
// two of them would still compile and configure the wrong thing.
static_assert(sizeof(Mp4EncConfig) == 36 && offsetof(Mp4EncConfig, PbetweenI) == 12 &&
                  offsetof(Mp4EncConfig, QP_IVOP) == 20 && offsetof(Mp4EncConfig, profileAndLevel) == 32,
              "configuration");
static_assert(sizeof(Mp4EncFrameIn) == 48 && offsetof(Mp4EncFrameIn, p_src_uv) == 8 &&
                  offsetof(Mp4EncFrameIn, p_src_v) == 16 && offsetof(Mp4EncFrameIn, unused) == 24 &&
                  offsetof(Mp4EncFrameIn, force_intra) == 36 && offsetof(Mp4EncFrameIn, time_stamp) == 40,
              "frame in");
static_assert(sizeof(Mp4EncStreamOut) == 16 && offsetof(Mp4EncStreamOut, strm_size) == 8 &&
                  offsetof(Mp4EncStreamOut, vop_type) == 12,
              "stream out");

namespace {

using enc_test::Instance;

// The handle may be null, since the answer does not depend on an instance; only a missing output
// array is refused.
TEST(EncSetup, CodecCapability) {
  MP4Handle zeros = {};
  int32_t out[2] = {0, 0};
  EXPECT_EQ(MP4EncGetCodecCapability(&zeros, out), 0);
  EXPECT_EQ(out[0], 1280);
  EXPECT_EQ(out[1], 720);
  EXPECT_EQ(MP4EncGetCodecCapability(nullptr, out), 0);
  EXPECT_EQ(MP4EncGetCodecCapability(&zeros, nullptr), -2);
}

TEST(EncSetup, WorkerCountFollowsTheWidth) {
  // The widths sit on both sides of each step: 352 still gets one worker and 353 gets four, 640
  // still gets four and 641 gets five.
  const std::pair<int32_t, int32_t> cases[] = {{16, 1}, {352, 1}, {353, 4}, {640, 4}, {641, 5}, {1280, 5}};
  for (const auto& c : cases) {
    std::vector<uint8_t> internal(enc_test::kInternalBytes);
    Mp4EncBuffer buf = {internal.data(), 0, static_cast<uint32_t>(internal.size())};
    MP4Handle h = {};
    ASSERT_EQ(MP4EncPreInit(&h, &buf), 0);
    // The capture starts after MP4EncPreInit, so the exact count of one entry below covers the
    // size query alone.
    platform::LogCapture log;
    // The query has a side effect: besides returning a size it stores the worker count in the
    // context, which is why it needs a handle that went through MP4EncPreInit.
    EXPECT_GT(MP4Enc_ExtraMemSize(&h, c.first, 144), 0);
    EXPECT_EQ(static_cast<Mp4EncContext*>(h.context)->thread_num, c.second) << c.first;
    const std::string line = "MP4Enc_ExtraMemSize,426,thread number " + std::to_string(c.second);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].msg, line + "\n");
    EXPECT_EQ(log.entries()[0].prio, ANDROID_LOG_INFO);
    EXPECT_EQ(log.entries()[0].tag, "VSP");
  }
}

TEST(EncSetup, PreInitPlacesTheContextAndAdvancesTheBuffer) {
  // The 8 spare bytes keep the shifted start plus kInternalBytes inside the vector. The 0xEE fill
  // makes the zero check at the end meaningful, as a fresh vector would already be zero.
  std::vector<uint8_t> internal(enc_test::kInternalBytes + 8, 0xEE);
  uint8_t* odd = internal.data() + 3;  // not aligned for the context
  // The 7 is only a marker: PreInit advances addr and shrinks size but must leave dev_addr as it
  // was.
  Mp4EncBuffer buf = {odd, 7, enc_test::kInternalBytes};
  MP4Handle h = {};
  ASSERT_EQ(MP4EncPreInit(&h, &buf), 0);
  auto* ctx = static_cast<Mp4EncContext*>(h.context);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx) % alignof(Mp4EncContext), 0u);
  EXPECT_GE(reinterpret_cast<uint8_t*>(ctx), odd);
  EXPECT_EQ(ctx->handle, &h);
  const uint8_t* after = reinterpret_cast<uint8_t*>(ctx) + sizeof(Mp4EncContext);
  EXPECT_EQ(buf.addr, after);
  // The size drops by the context and by the padding in front of it. If the vector starts on a
  // multiple of 8 and the context needs 8-byte alignment, odd is at 3, the context at 8, and 5
  // bytes go to padding.
  EXPECT_EQ(buf.size, enc_test::kInternalBytes - static_cast<uint32_t>(after - odd));
  EXPECT_EQ(buf.dev_addr, 7u);
  // The internal pool begins where the context ends and spans the rest of the buffer, so buf and
  // the pool must agree on both base and size.
  EXPECT_EQ(ctx->internal_pool.base, after);
  EXPECT_EQ(ctx->internal_pool.total, buf.size);
  EXPECT_EQ(ctx->internal_pool.used, 0u);
  EXPECT_TRUE(std::all_of(after, after + buf.size, [](uint8_t b) { return b == 0; }));
}

TEST(EncSetup, QcifGeometry) {
  Instance inst;
  ASSERT_EQ(inst.init({176, 144}), 0);
  const Mp4EncVopMode* v = inst.vop();
  EXPECT_EQ(v->mb_num_x, 11);
  EXPECT_EQ(v->mb_num_y, 9);
  EXPECT_EQ(v->mb_count, 99);
  EXPECT_EQ(v->coded_width, 176);
  EXPECT_EQ(v->coded_height, 144);
  // The padded frame has a 16-pixel border on each side: 176 + 32 = 208 and 144 + 32 = 176.
  EXPECT_EQ(v->padded_width, 208);
  EXPECT_EQ(v->padded_height, 176);
  // Offset of the first picture pixel past the border: 16 rows of 208 plus 16 is 3344. Chroma has
  // half the stride and half the border, so 8 rows of 104 plus 8 is 840.
  EXPECT_EQ(v->luma_origin, 3344);
  EXPECT_EQ(v->chroma_origin, 840);
  EXPECT_EQ(v->one_frm_bitstrm_size, 176u * 144 * 3 / 2);
  EXPECT_EQ(v->vop_fcode_forward, 1);
  EXPECT_EQ(inst.vol()->PbetweenI, 7);
  EXPECT_EQ(inst.vol()->vop_time_increment_resolution, 30);
  // The index of the motion compensation tables holds two flags: bit 0 is the vertical half-pixel
  // step, bit 1 the horizontal one, so 3 is both. Swapping entries 1 and 2 would still run but
  // predict from the wrong position.
  EXPECT_EQ(v->mc16x16[1], arm_mc16x16_xfull_yhalf_neon);  // vertical half
  EXPECT_EQ(v->mc8x8[2], arm_mc8x8_xhalf_yfull_neon);      // horizontal half
  EXPECT_EQ(v->mc8x8[3], arm_mc8x8_xyhalf_neon);
}

// Every carved pixel and coefficient area: where it is, how big, how aligned.
struct Area {
  const void* p;
  size_t size;
  size_t align;
};

// Lists the pixel areas of one macroblock cache: 16 x 16 luma blocks of 256 bytes on 16-byte
// boundaries, and 8 x 8 chroma blocks of 64 bytes on 8-byte boundaries.
void add_cache(std::vector<Area>* a, const Mp4EncMbCache& c) {
  a->push_back({c.mb_pixel.pMBBfrY, 256, 16});
  for (const uint8_t* p : {c.mb_pixel.pMBBfrU, c.mb_pixel.pMBBfrV, c.pred_mb_pixel.pMBBfrU,
                           c.pred_mb_pixel.pMBBfrV}) {
    a->push_back({p, 64, 8});
  }
  for (const uint8_t* p : c.ref_mb_bfr) a->push_back({p, 256, 16});
}

// Needs an instance whose init succeeded, since it follows the record pointers. List each area
// once: expect_sound_carving would report a second entry for the same address as an overlap. An
// area newly carved from the extra pool goes here too, or it stays unchecked.
std::vector<Area> carved_areas(Instance& inst) {
  Mp4EncContext* ctx = inst.ctx();
  const Mp4EncVopMode* v = inst.vop();
  std::vector<Area> a;
  add_cache(&a, *v->mb_cache_ptr);
  // Each pointer leads to 64 coefficients of 4 bytes, hence 256.
  for (const int32_t* p : v->pCoeff) a.push_back({p, 256, 16});
  // Size of a luma plane with its border. For 176 x 144 it is 208 * 176 = 36608 bytes, and each
  // chroma plane is a quarter of that, 9152.
  const size_t luma = size_t{v->padded_width} * v->padded_height;
  for (const Mp4EncFrame* f : {v->rec_frm_ptr, v->ref_frm_ptr}) {
    a.push_back({f->imgYUV[0], luma, 16});
    a.push_back({f->imgYUV[1], luma / 4, 8});
    a.push_back({f->imgYUV[2], luma / 4, 8});
  }
  const size_t coded = size_t{v->coded_width} * v->coded_height;
  // The height alone decides whether the source copy is listed: 176 x 120 adds these two areas,
  // 168 x 128 does not.
  if (v->height % 16) {
    a.push_back({v->src_frm_ptr->imgYUV[0], coded, 16});
    // U and V are listed as one area of half the luma size, because imgYUV[2] points into the
    // middle of it and is not a separate allocation.
    a.push_back({v->src_frm_ptr->imgYUV[1], coded / 2, 8});
  }
  // 12 bytes per macroblock column, so 132 for a width of 176.
  a.push_back({v->GobDCAbv, 12u * v->mb_num_x, 8});
  a.push_back({v->GobDCCur, 12u * v->mb_num_x, 8});
  a.push_back({v->coMV, 4u * v->mb_count, 8});
  a.push_back({v->one_frm_bitstrm_ptr, coded * 3 / 2, 8});
  a.push_back({v->pMbMode, sizeof(Mp4EncMbMode) * v->mb_count, 8});
  for (int i = 0; i < v->mb_count; ++i) {
    for (const int32_t* p : v->pMbMode[i].coeff) a.push_back({p, 256, 16});
  }
  // Only the first thread_num entries belong to running workers, so the loop stops there.
  for (int i = 0; i < ctx->thread_num; ++i) add_cache(&a, ctx->thread_args[i].mb_cache);
  return a;
}

// Areas lie inside the extra buffer, apart from each other, and aligned.
void expect_sound_carving(Instance& inst) {
  auto areas = carved_areas(inst);
  const Mp4EncMemPool& pool = inst.ctx()->extra_pool;
  const auto lo = reinterpret_cast<uintptr_t>(pool.base);
  // With the areas in address order, one pass that compares each start with the previous end finds
  // every overlap.
  std::sort(areas.begin(), areas.end(), [](const Area& x, const Area& y) { return x.p < y.p; });
  uintptr_t end = lo;
  for (const Area& a : areas) {
    const auto p = reinterpret_cast<uintptr_t>(a.p);
    // A null pointer sorts to the front and stops the check here. The ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_NE(a.p, nullptr);
    EXPECT_EQ(p % a.align, 0u) << "area of " << a.size << " bytes";
    EXPECT_GE(p, end) << "overlap";
    end = p + a.size;
  }
  // The last area must also end within what the pool has counted as used, so bytes handed out but
  // not counted show up here.
  EXPECT_LE(end, lo + pool.used);
}

TEST(EncSetup, SizesFitTheReturnedExtraMemory) {
  const std::pair<int32_t, int32_t> sizes[] = {{128, 96},  {176, 144}, {176, 120},  {168, 128},
                                               {352, 288}, {640, 480}, {1280, 720}, {1920, 1088}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.first) + "x" + std::to_string(s.second));
    Instance inst;
    ASSERT_EQ(inst.init({s.first, s.second}), 0);
    expect_sound_carving(inst);
    // Internal memory used from the start of the buffer: the distance to the pool base covers
    // alignment padding and context, and used adds what init took after that.
    const uint32_t pool0 = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(inst.ctx()->internal_pool.base) -
                                                 inst.internal().data()) +
                           inst.ctx()->internal_pool.used;
    EXPECT_LT(pool0, enc_test::kInternalBytes);
    // The caller's buffer may start anywhere: the alignment padding fits too.
    Instance odd_start;
    EXPECT_EQ(odd_start.init({s.first, s.second}, 0, 1), 0);

    // Rounds up to whole macroblocks: 120 becomes 135 / 16 * 16 = 128, and 128 stays 128.
    const int64_t w = (s.first + 15) / 16 * 16, h = (s.second + 15) / 16 * 16;
    Instance short_by_a_frame;
    platform::LogCapture log;
    // The second argument of init is added to the size of the extra buffer. The amount taken away
    // is one padded 4:2:0 frame: for 176 x 144, (528 + 96) * 176 / 2 = 54912 bytes.
    EXPECT_EQ(short_by_a_frame.init({s.first, s.second}, -((3 * w + 96) * (h + 32) / 2)), -3);
    // One failure line only: carving must stop at the first area that does not fit and not go on
    // to smaller ones.
    EXPECT_EQ(log.count("failed, total_size:"), 1u);
    const auto entries = log.entries();
    ASSERT_GE(entries.size(), 2u);
    // A failed carve logs two lines, first the pool's with its type, then the caller's with the
    // name of the pointer. Type 1 is the extra memory.
    EXPECT_NE(entries[entries.size() - 2].msg.find("type: 1"), std::string::npos);
    const std::string& last = entries.back().msg;
    // The suffix is 9 characters long, counting the leading space and the newline.
    EXPECT_EQ(last.substr(last.size() - 9), " is NULL\n");
    EXPECT_EQ(entries.back().prio, ANDROID_LOG_ERROR);
  }
}

TEST(EncSetup, ExhaustedPoolNamesTheFirstAreaThatDidNotFit) {
  Instance inst;
  platform::LogCapture log;
  // 100 bytes in pool 1: the instance cache record comes from pool 0, its
  // first 256-byte area from pool 1.
  ASSERT_EQ(inst.init({176, 144}, 100 - int64_t{Mp4Enc_ExtraMemBytes(176, 144, 1)}), -3);
  const auto entries = log.entries();
  ASSERT_GE(entries.size(), 2u);
  // The refused request takes nothing: used_size is still 0 although 100 bytes were free, because
  // 256 were needed.
  EXPECT_EQ(entries[entries.size() - 2].msg, "failed, total_size:100, used_size: 0, need_size:256, type: 1\n");
  EXPECT_EQ(entries.back().msg, "vop_mode_ptr->mb_cache_ptr->mb_pixel.pMBBfrY is NULL\n");
}

TEST(EncSetup, FiveWorkersLeavePoolZeroRoom) {
  Instance inst;
  ASSERT_EQ(inst.init({1280, 720}), 0);
  ASSERT_EQ(inst.ctx()->thread_num, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(inst.ctx()->thread_args[i].vop_mode_ptr, inst.vop());
  // The full alignment is added as an upper bound for the padding before the context, so the
  // result does not depend on where the vector happens to start.
  const size_t context_bytes = sizeof(Mp4EncContext) + alignof(Mp4EncContext);
  EXPECT_LT(context_bytes + inst.ctx()->internal_pool.used, enc_test::kInternalBytes);
}

// The fill starts below the picture's last chroma row, which an odd height
// has for its last luma row alone.
TEST(EncSetup, ShortPictureGetsAPaddedSourceCopy) {
  struct {
    // Chroma rows round up: 120 rows give 60, while 33 give 17.
    int32_t width, height, chroma_rows;
  } const cases[] = {{176, 120, 60}, {64, 33, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Instance inst;
    ASSERT_EQ(inst.init({c.width, c.height}), 0);
    // The coded size is the rounded one. For 64 x 33 it is 64 x 48, so luma has 2112 picture bytes
    // followed by 960 bytes of fill.
    const size_t w = inst.vop()->coded_width, h = inst.vop()->coded_height;
    const Mp4EncFrame* src = inst.vop()->src_frm_ptr;
    const uint8_t* y = src->imgYUV[0];
    const uint8_t* uv = src->imgYUV[1];
    EXPECT_EQ(src->imgYUV[2], uv + w * h / 4);
    EXPECT_TRUE(std::all_of(y, y + w * c.height, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(y + w * c.height, y + w * h, [](uint8_t b) { return b == 16; }));
    // One chroma row takes w bytes, U and V together. For 64 x 33 the 17 rows cover 1088 bytes,
    // and the fill of 128 runs from there to 1536.
    EXPECT_TRUE(std::all_of(uv, uv + w * c.chroma_rows, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(uv + w * c.chroma_rows, uv + w * h / 2, [](uint8_t b) { return b == 128; }));
  }

  Instance full;
  ASSERT_EQ(full.init({176, 144}), 0);
  EXPECT_EQ(full.vop()->src_frm_ptr->imgYUV[0], nullptr);  // the caller's planes are used
}

TEST(EncSetup, ExtraMemorySizeFormula) {
  // 176 x 144, one worker: the output buffer, two padded frames, the per-MB
  // and per-worker terms. With a 1628-byte MB term this is the 315,420 bytes
  // of a build with 4-byte pointers.
  const uint32_t per_mb = ((sizeof(Mp4EncMbMode) + 7) & ~size_t{7}) + 1540;
  // 38016 is 176 * 144 * 3 / 2 and 54912 is one padded frame. The grid is 11 columns by 9 rows,
  // and the 24 bytes per column match the two 12-byte areas that carved_areas lists for GobDCAbv
  // and GobDCCur.
  EXPECT_EQ(Mp4Enc_ExtraMemBytes(176, 144, 1), 38016u + 2 * 54912u + (per_mb * 9 + 24) * 11 + 1280 + 4864);
  // Checks the arithmetic of the constants alone and calls no encoder function.
  EXPECT_EQ(38016u + 2 * 54912u + (1628 * 9 + 24) * 11 + 1280 + 4864, 315420u);
  // A height off the grid adds the source copy's frame.
  EXPECT_EQ(Mp4Enc_ExtraMemBytes(176, 120, 1) - Mp4Enc_ExtraMemBytes(176, 128, 1), (3u * 176 + 96) * 160 / 2);
}

// Refusals -----------------------------------------------------------------

TEST(EncRefusals, PreInit) {
  std::vector<uint8_t> internal(enc_test::kInternalBytes);
  MP4Handle h = {};
  struct {
    const char* name;
    bool null_buffer;
    uint8_t* addr;
    uint32_t size;
    const char* line;
  } const cases[] = {
      {"no buffer", true, nullptr, 0, "pInterMemBfr is NULL\n"},
      {"no address", false, nullptr, 16384, "internal memory is NULL\n"},
      {"16 bytes", false, internal.data(), 16, "cannot hold the context"},
  };
  for (const auto& c : cases) {
    platform::LogCapture log;
    Mp4EncBuffer buf = {c.addr, 0, c.size};
    EXPECT_EQ(MP4EncPreInit(&h, c.null_buffer ? nullptr : &buf), -3) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
    // The handle is shared by all cases, so a refusal that left a context behind would also fail
    // the cases after it.
    EXPECT_EQ(h.context, nullptr);
    EXPECT_EQ(buf.addr, c.addr);
  }
  Mp4EncBuffer buf = {internal.data(), 0, 16384};
  // A missing handle is a bad argument, -2; missing or too small memory is -3.
  EXPECT_EQ(MP4EncPreInit(nullptr, &buf), -2);
}

TEST(EncRefusals, InitChecksTheFormatBeforeTouchingTheBuffers) {
  struct {
    const char* name;
    // Each format breaks one rule. The 0x101 flag still counts as H.263, for 640 x 480 is accepted
    // as MPEG-4 in SizesFitTheReturnedExtraMemory and refused here.
    Mp4EncVideoFormat format;
  } const cases[] = {
      {"H.263 176x120", {1, 176, 120, 30, 0}},  {"H.263 160x128", {1, 160, 128, 30, 0}},
      {"H.263 640x480", {0x101, 640, 480, 30, 0}}, {"time resolution 0", {0, 176, 144, 0, 0}},
      {"time resolution 65536", {0, 176, 144, 65536, 0}}, {"width 0", {0, 0, 144, 30, 0}},
      {"width 1921", {0, 1921, 144, 30, 0}},    {"height 1921", {0, 176, 1921, 30, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> internal(enc_test::kInternalBytes);
    Mp4EncBuffer ibuf = {internal.data(), 0, static_cast<uint32_t>(internal.size())};
    MP4Handle h = {};
    ASSERT_EQ(MP4EncPreInit(&h, &ibuf), 0);
    // The non-zero fill reveals even a buffer that was only cleared before the refusal.
    std::vector<uint8_t> extra(1 << 20, 0xEE);
    Mp4EncBuffer ebuf = {extra.data(), 0, static_cast<uint32_t>(extra.size())};
    Mp4EncVideoFormat f = c.format;
    EXPECT_EQ(MP4EncInit(&h, &ebuf, nullptr, &f), -2) << c.name;
    EXPECT_TRUE(std::all_of(extra.begin(), extra.end(), [](uint8_t b) { return b == 0xEE; })) << c.name;
    // No record may have been placed yet, as later calls tell an instance that was never set up by
    // its missing records.
    EXPECT_EQ(static_cast<Mp4EncContext*>(h.context)->vol_mode_ptr, nullptr) << c.name;
  }
}

Mp4EncConfig good_conf() { return Mp4EncConfig{1, 384000, 30, 7, 0, 10, 12, 0, 0x08}; }

TEST(EncRefusals, SetConfKeepsThePreviousConfiguration) {
  struct {
    const char* name;
    // Applied to a copy of a valid configuration, so the spoiled field is the only reason for the
    // refusal.
    void (*spoil)(Mp4EncConfig*);
  } const cases[] = {
      {"I quantiser 0", [](Mp4EncConfig* c) { c->QP_IVOP = 0; }},
      {"I quantiser 32", [](Mp4EncConfig* c) { c->QP_IVOP = 32; }},
      {"P quantiser 0", [](Mp4EncConfig* c) { c->QP_PVOP = 0; }},
      {"P quantiser 32", [](Mp4EncConfig* c) { c->QP_PVOP = 32; }},
      {"frame rate 0 with rate control", [](Mp4EncConfig* c) { c->FrameRate = 0; }},
      {"negative frame rate with rate control", [](Mp4EncConfig* c) { c->FrameRate = -30; }},
      {"H.263 flag on an MPEG-4 format", [](Mp4EncConfig* c) { c->h263En = 1; }},
  };
  Instance inst;
  ASSERT_EQ(inst.init({176, 144}), 0);
  Mp4EncConfig conf = good_conf();
  ASSERT_EQ(MP4EncSetConf(inst.handle(), &conf), 0);
  for (const auto& c : cases) {
    Mp4EncConfig bad = good_conf();
    // These two values are valid but differ from the accepted ones. A call that stored fields
    // while still checking would leave 3 or 1 behind.
    bad.PbetweenI = 3;
    bad.targetBitRate = 1;
    c.spoil(&bad);
    EXPECT_EQ(MP4EncSetConf(inst.handle(), &bad), -2) << c.name;
    Mp4EncConfig now = {};
    ASSERT_EQ(MP4EncGetConf(inst.handle(), &now), 0);
    EXPECT_EQ(now.targetBitRate, 384000) << c.name;
    EXPECT_EQ(now.QP_IVOP, 10) << c.name;
    EXPECT_EQ(now.QP_PVOP, 12) << c.name;
    EXPECT_EQ(now.FrameRate, 30) << c.name;
    EXPECT_EQ(now.h263En, 0) << c.name;
    // Read from the record itself, because MP4EncGetConf does not report PbetweenI.
    EXPECT_EQ(inst.vol()->PbetweenI, 7) << c.name;
  }
  // Without rate control the frame rate is not used, and any value is kept.
  Mp4EncConfig no_rc = good_conf();
  no_rc.RateCtrlEnable = 0x100;  // low byte 0
  no_rc.FrameRate = 0;
  EXPECT_EQ(MP4EncSetConf(inst.handle(), &no_rc), 0);

  // The flag has to match the format in both directions: here an H.263 instance refuses an MPEG-4
  // configuration and accepts the same one once h263En is 1.
  Instance h263;
  ASSERT_EQ(h263.init({176, 144, 30, 1}), 0);
  Mp4EncConfig mpeg4_flag = good_conf();
  EXPECT_EQ(MP4EncSetConf(h263.handle(), &mpeg4_flag), -2);
  mpeg4_flag.h263En = 1;
  EXPECT_EQ(MP4EncSetConf(h263.handle(), &mpeg4_flag), 0);
}

TEST(EncRefusals, CallsWithoutAnInstanceOrRecord) {
  Instance inst;
  ASSERT_EQ(inst.init({176, 144}), 0);
  MP4Handle empty = {};
  // 64 KiB is too little for 176 x 144, but the size never matters: these calls are refused for a
  // missing handle, context or format first.
  std::vector<uint8_t> extra(1 << 16);
  Mp4EncBuffer ebuf = {extra.data(), 0, static_cast<uint32_t>(extra.size())};
  Mp4EncVideoFormat format = {0, 176, 144, 30, 0};
  Mp4EncConfig conf = good_conf();
  Mp4EncStreamOut out = {};
  // Two ways to have no instance: no handle at all, and a handle whose context is null. Both must
  // give the same code.
  for (MP4Handle* h : {static_cast<MP4Handle*>(nullptr), &empty}) {
    EXPECT_EQ(MP4Enc_ExtraMemSize(h, 176, 144), -2);
    EXPECT_EQ(MP4EncInit(h, &ebuf, nullptr, &format), -2);
    EXPECT_EQ(MP4EncSetConf(h, &conf), -2);
    EXPECT_EQ(MP4EncGetConf(h, &conf), -2);
    EXPECT_EQ(MP4EncGenHeader(h, &out), -2);
    EXPECT_EQ(MP4EncRelease(h), -2);
  }
  EXPECT_EQ(MP4EncInit(inst.handle(), &ebuf, nullptr, nullptr), -2);
  EXPECT_EQ(MP4EncSetConf(inst.handle(), nullptr), -2);
  EXPECT_EQ(MP4EncGetConf(inst.handle(), nullptr), -2);
  EXPECT_EQ(MP4EncGenHeader(inst.handle(), nullptr), -2);
  EXPECT_EQ(MP4Enc_ExtraMemSize(inst.handle(), 0, 144), -2);
  EXPECT_EQ(MP4Enc_ExtraMemSize(inst.handle(), 176, 1921), -2);

  // An instance whose set-up has not run yet has no records.
  std::vector<uint8_t> internal(enc_test::kInternalBytes);
  Mp4EncBuffer ibuf = {internal.data(), 0, static_cast<uint32_t>(internal.size())};
  MP4Handle fresh = {};
  ASSERT_EQ(MP4EncPreInit(&fresh, &ibuf), 0);
  EXPECT_EQ(MP4EncSetConf(&fresh, &conf), -2);
  EXPECT_EQ(MP4EncGetConf(&fresh, &conf), -2);
  EXPECT_EQ(MP4EncGenHeader(&fresh, &out), -2);
  // With a context and a valid format in place, the missing extra buffer is what remains, and it
  // counts as a memory error, -3.
  EXPECT_EQ(MP4EncInit(&fresh, nullptr, nullptr, &format), -3);
}

// Configuration and log lines ------------------------------------------------

TEST(EncConfig, SetThenGet) {
  Instance inst;
  ASSERT_EQ(inst.init({176, 144}), 0);
  platform::LogCapture log;
  // The bits above the low byte are set on purpose: 0x201 must read back as 1 and 0x308 as 0x08.
  Mp4EncConfig conf = {0x201, 512000, 30, 7, 0, 6, 9, 0, 0x308};
  ASSERT_EQ(MP4EncSetConf(inst.handle(), &conf), 0);
  Mp4EncConfig out;
  // A recognisable fill shows which fields MP4EncGetConf leaves alone: PbetweenI and reserved keep
  // 0x5A5A5A5A, so callers must not read them as answers.
  memset(&out, 0x5A, sizeof(out));
  ASSERT_EQ(MP4EncGetConf(inst.handle(), &out), 0);
  EXPECT_EQ(out.RateCtrlEnable, 1);  // the low byte
  EXPECT_EQ(out.targetBitRate, 512000);
  EXPECT_EQ(out.FrameRate, 30);
  EXPECT_EQ(out.QP_IVOP, 6);
  EXPECT_EQ(out.QP_PVOP, 9);
  EXPECT_EQ(out.h263En, 0);
  EXPECT_EQ(out.profileAndLevel, 0x08);
  EXPECT_EQ(out.PbetweenI, 0x5A5A5A5A);
  EXPECT_EQ(out.reserved, 0x5A5A5A5A);
  EXPECT_TRUE(log.contains("MP4EncSetConf, 238, vol_mode_ptr->PbetweenI: 7, vop_mode_ptr->FrameRate: 30,"));
  EXPECT_TRUE(log.contains("vop_mode_ptr->targetBitRate: 512000, vop_mode_ptr->RateCtrlEnable: 1,video std:MPEG4\n"));
  EXPECT_EQ(inst.vop()->step_i, 6);
  EXPECT_EQ(inst.vol()->profile_and_level_indication, 0x08);

  ASSERT_EQ(MP4EncRelease(inst.handle()), 0);
  EXPECT_TRUE(log.contains("MP4EncRelease,279\n"));
  EXPECT_EQ(log.entries().back().prio, ANDROID_LOG_INFO);
}

TEST(EncConfig, H263ConfigurationIsLogged) {
  Instance inst;
  ASSERT_EQ(inst.init({352, 288, 30, 1}), 0);
  platform::LogCapture log;
  // Rate control is off here, and h263En must be 1 because the instance was set up for H.263.
  Mp4EncConfig conf = {0, 0, 15, 0, 0, 8, 8, 1, 0};
  ASSERT_EQ(MP4EncSetConf(inst.handle(), &conf), 0);
  EXPECT_TRUE(log.contains("vol_mode_ptr->PbetweenI: 0, vop_mode_ptr->FrameRate: 15,"));
  EXPECT_TRUE(log.contains(",video std:H263\n"));
}

TEST(EncConfig, ConstantAnswers) {
  // The null handle shows that these answers need no instance.
  EXPECT_EQ(MP4Enc_Get_Codec_Counter(nullptr), 1);
  EXPECT_EQ(MP4Enc_get_iova(nullptr), 0);
  EXPECT_EQ(MP4Enc_free_iova(nullptr), 0);
  EXPECT_EQ(MP4Enc_get_IOMMU_status(nullptr), 0);
  EXPECT_EQ(MP4Enc_NeedAlign(nullptr), 0);
}

TEST(EncLog, LevelsAndTheDebugVariable) {
  testing_support::TempDir dir;
  const std::string path = dir / "log";
  testing_support::ScopedEnv log_file("DEVICE_LOG", path);
  {
    // Without the variable, levels 1 to 4 are written and 5 is dropped.
    testing_support::ScopedEnv unset("TULK_DEBUG", nullptr);
    for (int level = 1; level <= 5; ++level) OSAL_Log(level, "level %d\n", level);
  }
  EXPECT_EQ(testing_support::read_file(path),
            "E VSP level 1\nW VSP level 2\nI VSP level 3\nD VSP level 4\n");

  // A second file keeps this half's lines apart from the first, so each can be compared in full.
  const std::string path2 = dir / "log2";
  testing_support::ScopedEnv log_file2("DEVICE_LOG", path2);
  {
    testing_support::ScopedEnv one("TULK_DEBUG", "1");
    for (int level = 1; level <= 5; ++level) OSAL_Log(level, "level %d\n", level);
    // A message is written when its level is not above the variable's number: at 1 only level 1
    // passed, and at 3 the level 3 line below does.
    setenv("TULK_DEBUG", "3", 1);  // read again at the next call
    OSAL_Log(3, "now info\n");
    setenv("TULK_DEBUG", "verbose", 1);  // not a number: nothing is written
    OSAL_Log(1, "dropped\n");
  }
  EXPECT_EQ(testing_support::read_file(path2), "E VSP level 1\nI VSP now info\n");
}

}  // namespace
