// Every code of the tables through ffmpeg: streams whose MBs use every
// coefficient code (last 0 and 1), every escape form, every MB pattern code
// and every vector difference decode in strict mode to the encoder's own
// reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "mpeg4_encoder/src/coding/vlc_tables.h"
#include "mpeg4_encoder/tests/ffmpeg_check.h"
#include "mpeg4_encoder/tests/support/clips.h"
#include "mpeg4_encoder/tests/support/stream_assembler.h"

namespace {

using enc_support::MbSpec;

struct Event {
  int run;
  int level;
};

// Small deterministic generator.
struct Random {
  uint32_t s = 12345;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  int32_t sign() { return next() & 1 ? -1 : 1; }
};

using Lookup = const Mp4EncVlcCode* (*)(int32_t, int32_t, int32_t);

// Every table event of one last value, then events that take the escapes:
// levels beyond LMAX (escape 1 where the reduced level has a code), runs
// beyond RMAX (escape 2), and large levels (escape 3, or the H.263 escape).
std::deque<Event> events_of(Lookup lookup, int last, int max_level, Random* rnd) {
  std::deque<Event> out;
  for (int run = 0; run < 64; ++run) {
    int lmax = 0;
    for (int level = 1; level <= 60; ++level) {
      if (lookup(last, run, level)) {
        out.push_back({run, static_cast<int>(rnd->sign()) * level});
        lmax = level;
      }
    }
    if (lmax && run % 3 == 0) out.push_back({run, static_cast<int>(rnd->sign()) * std::min(max_level, 2 * lmax)});
  }
  for (int run : {0, 5, 21, 30, 41, 50}) out.push_back({run, static_cast<int>(rnd->sign()) * 1});
  for (int level : {max_level, 45, 33}) out.push_back({static_cast<int>(rnd->next() % 30), static_cast<int>(rnd->sign()) * level});
  return out;
}

// Blocks of events: each ends with one last event and holds up to three
// not-last events that fit the scan from position first, at most one of them
// with a level above 10: blocks whose pixels lie far outside 0..255 leave the
// range where inverse transforms of decoders hold (ffmpeg's wraps).
std::vector<std::vector<Event>> pack(std::deque<Event> not_last, std::deque<Event> last, int first) {
  std::vector<std::vector<Event>> blocks;
  const int positions = 64 - first;
  while (!not_last.empty() || !last.empty()) {
    Event closing = {0, 1};
    if (!last.empty()) {
      closing = last.front();
      last.pop_front();
    }
    int left = positions - (closing.run + 1);
    std::vector<Event> b;
    bool large = std::abs(closing.level) > 10;
    while (!not_last.empty() && not_last.front().run + 1 <= left && b.size() < 3 &&
           !(large && std::abs(not_last.front().level) > 10)) {
      large = large || std::abs(not_last.front().level) > 10;
      b.push_back(not_last.front());
      left -= not_last.front().run + 1;
      not_last.pop_front();
    }
    b.push_back(closing);
    blocks.push_back(b);
  }
  return blocks;
}

void place(const std::vector<Event>& events, int first, int32_t* levels) {
  int pos = first;
  for (const Event& e : events) {
    pos += e.run;
    levels[g_standard_zigzag[pos]] = e.level;
    ++pos;
  }
}

class EncSweep : public ::testing::Test {
 protected:
  void SetUp() override { enc_check::require_ffmpeg(); }

  // Decodes the stream and compares each VOP with its reconstruction.
  void check(bool h263, const std::vector<uint8_t>& stream, const std::vector<std::vector<uint8_t>>& recons,
             const std::vector<int>& tolerance) {
    const std::string path = dir_ / "sweep.bits";
    ASSERT_TRUE(enc_support::write_file(path, stream));
    std::vector<std::vector<uint8_t>> decoded;
    ASSERT_TRUE(enc_check::decodes_strictly_to(path, h263, size_, dir_ / "sweep.yuv", &decoded));
    ASSERT_EQ(decoded.size(), recons.size());
    for (size_t k = 0; k < recons.size(); ++k) {
      int worst = 0;
      size_t at = 0;
      for (size_t i = 0; i < recons[k].size(); ++i) {
        const int d = std::abs(decoded[k][i] - recons[k][i]);
        if (d > worst) {
          worst = d;
          at = i;
        }
      }
      EXPECT_LE(worst, tolerance[k]) << "VOP " << k << " at sample " << at;
    }
  }

  testing_support::TempDir dir_;
  enc_support::FrameSize size_{352, 288};
};

// Coded blocks from the packed list (then filler blocks), patterns cycling
// through all 64, DC levels within the range of the quantiser.
MbSpec intra_mb(int index, std::vector<std::vector<Event>>* blocks, int first, Random* rnd, int dc_luma_max,
                int dc_chroma_max, int dc_min) {
  const int dc_chroma_min = dc_min + (dc_chroma_max - dc_luma_max);
  MbSpec s;
  s.intra = true;
  s.cbp = static_cast<uint8_t>(index % 64);
  for (int b = 0; b < 6; ++b) {
    const int lo = b < 4 ? dc_min : dc_chroma_min, hi = b < 4 ? dc_luma_max : dc_chroma_max;
    s.levels[b][0] = lo + static_cast<int32_t>(rnd->next() % static_cast<uint32_t>(hi - lo + 1));
    if (!(s.cbp & (1 << (5 - b)))) continue;
    if (!blocks->empty()) {
      place(blocks->back(), first, s.levels[b]);
      blocks->pop_back();
    } else {
      place({{static_cast<int>(rnd->next() % 5), rnd->sign() * 2}, {3, 1}}, first, s.levels[b]);
    }
  }
  return s;
}

// Flat blocks: DC only, levels from the whole range so that DC differences
// of every size up to 8 occur, repeated levels giving size 0.
MbSpec flat_mb(Random* rnd, int dc_max, int dc_min) {
  MbSpec s;
  int last = dc_min;
  for (int b = 0; b < 6; ++b) {
    last = rnd->next() % 3 == 0 ? last : dc_min + static_cast<int32_t>(rnd->next() % static_cast<uint32_t>(dc_max - dc_min + 1));
    s.levels[b][0] = last;
  }
  return s;
}

// Inter MBs: every vector difference in [-32, 31] for both components where
// the vector keeps the prediction inside the picture, patterns and coded
// blocks as for intra; every eighth MB intra with each CBPC.
struct InterPlan {
  int next_dx = -32, next_dy = 31;
  int vectors = 0;  // differences coded so far
  int intra_count = 0;
};

// The prediction, and the chroma prediction of the halved vector, stay
// inside the picture, with the extra sample a half-pel phase reads.
bool vector_fits(int row, int col, int mx, int my, const enc_support::FrameSize& size) {
  const int x = 32 * col + mx, y = 32 * row + my;  // half-pel
  return x >= 0 && y >= 0 && x + 36 <= 2 * size.width && y + 36 <= 2 * size.height;
}

int wrap(int v) { return v < -32 ? v + 64 : v > 31 ? v - 64 : v; }

void sweep(bool h263, std::vector<uint8_t>* stream, std::vector<std::vector<uint8_t>>* recons,
           const enc_support::FrameSize& size) {
  enc_support::StreamAssembler a;
  ASSERT_TRUE(a.init(h263, size.width, size.height));
  *stream = a.header();
  Random rnd;
  const int qp = 16;
  Lookup intra_lookup = h263 ? Mp4Enc_InterTcoefCode : Mp4Enc_IntraTcoefCode;
  const int max_level = h263 ? 127 : 60;
  // Intra: ACs from scan position 1.
  auto intra_blocks = pack(events_of(intra_lookup, 0, std::min(60, max_level), &rnd),
                           events_of(intra_lookup, 1, std::min(60, max_level), &rnd), 1);
  std::reverse(intra_blocks.begin(), intra_blocks.end());
  int index = 0;
  // DC levels of the coefficient VOP near mid-grey (QP 16: dc_scaler 24
  // luma, 14 chroma); the flat VOP covers the whole DC range.
  const int dc_min = h263 ? 1 : 0;
  auto bytes = a.vop(false, qp, 0, [&](int, int) {
    return intra_mb(index++, &intra_blocks, 1, &rnd, h263 ? 160 : 50, h263 ? 160 : 85, h263 ? 100 : 35);
  });
  EXPECT_TRUE(intra_blocks.empty()) << "every intra event placed";
  stream->insert(stream->end(), bytes.begin(), bytes.end());
  recons->push_back(a.recon());

  // A flat I-VOP at QP 4 (dc_scaler 8), where DC levels reach 255.
  bytes = a.vop(false, 4, 1, [&](int, int) { return flat_mb(&rnd, h263 ? 254 : 255, dc_min); });
  stream->insert(stream->end(), bytes.begin(), bytes.end());
  recons->push_back(a.recon());

  auto inter_blocks = pack(events_of(Mp4Enc_InterTcoefCode, 0, std::min(60, max_level), &rnd),
                           events_of(Mp4Enc_InterTcoefCode, 1, std::min(60, max_level), &rnd), 0);
  std::reverse(inter_blocks.begin(), inter_blocks.end());
  InterPlan plan;
  index = 0;
  bytes = a.vop(true, qp, 2, [&](int row, int col) {
    const int k = index++;
    if (k % 8 == 7) {
      // Intra MBs with each CBPC and small ACs.
      MbSpec s;
      const int n = plan.intra_count++;
      s.cbp = static_cast<uint8_t>((n % 4) | ((n * 5) % 16) << 2);
      for (int b = 0; b < 6; ++b) {
        s.levels[b][0] = dc_min + static_cast<int32_t>(rnd.next() % 80);
        if (s.cbp & (1 << (5 - b))) s.levels[b][g_standard_zigzag[1 + b]] = rnd.sign() * (1 + b);
      }
      return s;
    }
    MbSpec s;
    s.intra = false;
    s.cbp = static_cast<uint8_t>((k * 7) % 64);
    const Mp4EncMotionVector p = a.predictor(row, col);
    int mx = wrap(p.x + plan.next_dx), my = wrap(p.y + plan.next_dy);
    if (vector_fits(row, col, mx, my, size)) {
      ++plan.vectors;
      plan.next_dx = plan.next_dx == 31 ? -32 : plan.next_dx + 1;
      plan.next_dy = plan.next_dy == -32 ? 31 : plan.next_dy - 1;
    } else {
      mx = 0;
      my = 0;
      if (k % 5 == 0) s.cbp = 0;  // not coded
    }
    s.mv = {static_cast<int16_t>(mx), static_cast<int16_t>(my)};
    for (int b = 0; b < 6; ++b) {
      if (!(s.cbp & (1 << (5 - b)))) continue;
      if (!inter_blocks.empty()) {
        place(inter_blocks.back(), 0, s.levels[b]);
        inter_blocks.pop_back();
      } else {
        place({{static_cast<int>(rnd.next() % 5), rnd.sign() * 2}}, 0, s.levels[b]);
      }
    }
    return s;
  });
  EXPECT_TRUE(inter_blocks.empty()) << "every inter event placed";
  EXPECT_GE(plan.intra_count, 4) << "intra MBs with every CBPC";
  EXPECT_GE(plan.vectors, 64) << "every vector difference";
  stream->insert(stream->end(), bytes.begin(), bytes.end());
  recons->push_back(a.recon());
}

TEST_F(EncSweep, Mpeg4EveryCodeDecodes) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> recons;
  sweep(false, &stream, &recons, size_);
  check(false, stream, recons, {3, 0, 3});
}

TEST_F(EncSweep, H263EveryCodeDecodes) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> recons;
  sweep(true, &stream, &recons, size_);
  check(true, stream, recons, {3, 0, 3});
}

}  // namespace
