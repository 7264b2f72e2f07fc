#include "mpeg4_encoder/src/motion/motion_est.h"

#include <stdint.h>

#include <initializer_list>

#include "mpeg4_encoder/src/kernels/pixel_kernels.h"
#include "mpeg4_encoder/src/motion/mv_pred.h"

const int8_t g_pcms_position[4][2] = {{0, -1}, {-1, 0}, {0, 1}, {1, 0}};

// Exported for callers of the library; the encoder does not use them.
extern "C" __attribute__((visibility("default"))) int32_t GetMinOfThree(int32_t a, int32_t b, int32_t c) {
  if (a < b && a < c) return a;
  if (b < a && b < c) return b;
  return c;
}

extern "C" __attribute__((visibility("default"))) int32_t GetMaxofThree(int32_t a, int32_t b, int32_t c) {
  if (!(a < b) && !(a < c)) return a;
  if (b < a || b < c) return c;
  return b;
}

namespace {

constexpr int32_t kMinThresh = 1280;
constexpr int32_t kNoSad = INT32_MAX;
constexpr int32_t kUntested = 65535;
// MPEG-4 runs at most two diamond rounds. H.263 keeps going while a round
// improves, up to this many: its predictor is the left vector alone and
// candidates that leave the picture are moved inside it, so its search often
// starts several pels from the motion, which two one-pel rounds cannot cross.
constexpr int32_t kDiamondRounds = 2;
constexpr int32_t kDiamondRoundsH263 = 8;

enum Candidate { kPredictor, kZero, kPrevious, kNeighbour, kDiamond };

struct Neighbours {
  const Mp4EncMbMode* left;
  const Mp4EncMbMode* top;
  const Mp4EncMbMode* top_left;
};

Neighbours neighbours_of(const Mp4EncVopMode* vop, const Mp4EncMbMode* mb) {
  const int32_t nx = vop->mb_num_x;
  const Mp4EncMbMode* here = vop->pMbMode + mb->mb_y * nx + mb->mb_x;
  const bool has_top = mb->mb_y > 0 && !mb->first_row_of_range;
  const bool has_left = mb->mb_x > 0;
  return {has_left ? here - 1 : nullptr, has_top ? here - nx : nullptr,
          has_top && has_left ? here - nx - 1 : nullptr};
}

// The search of one MB: its places in the reference, the candidates seen and
// the best so far.
class Search {
 public:
  Search(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache, int32_t* blk_sad, bool h263)
      : vop_(vop), mb_(mb), cache_(cache), blk_sad_(blk_sad), h263_(h263) {
    pw_ = vop->padded_width;
    ref_y_ = vop->ref_frm_ptr->imgYUV[0] + vop->luma_origin + mb->mb_y * 16 * pw_ + mb->mb_x * 16;
    src_ = cache->mb_pixel.pMBBfrY;
  }

  // Decide the MB; pred is the candidate vector from the neighbours.
  void run(Mp4EncMotionVector pred) {
    mb_->mb_kind = 2;
    mb_->intra = 0;
    cache_->pred_mb_pixel.pMBBfrY = cache_->ref_mb_bfr[0];
    int32_t intra_sad = 0;
    const bool any_intra = IsIntraNeighborMB(vop_, mb_, &intra_sad) != 0;
    if (any_intra && activity() < intra_sad) return make_intra(MP4ENC_MB_INTRA_NEIGHBOUR);
    const int32_t thresh = GetSadThresh(vop_, mb_);
    const bool decided = h263_ ? h263_candidates(pred, thresh) : mpeg4_candidates(pred, thresh);
    if (!decided) search_from_best(thresh);
  }

 private:
  // The predictor, the zero vector and the previous vector in turn, each
  // ending the search once the best SAD is at most thresh. True when decided.
  bool mpeg4_candidates(Mp4EncMotionVector pred, int32_t thresh) {
    // 1. The predictor.
    if (pred.x != 0 || pred.y != 0) {
      interpolate(pred, cache_->ref_mb_bfr[0]);
      best_ = arm_GetSad16x16_RefMB_neon(src_, cache_->ref_mb_bfr[0], blk_sad_, kNoSad);
      cand_ = kPredictor;
      cand_mv_ = pred;
      remember(pred.x >> 1, pred.y >> 1);
      if (best_ <= thresh) return finish_candidate();
    }
    // 2. The zero vector, favoured by 127.
    int32_t s0 = arm_GetSad16x16_neon(src_, ref_y_, pw_, blk_sad_, best_);
    if (s0 > 127) s0 -= 127;
    remember(0, 0);
    if (s0 < best_) {
      best_ = s0;
      cand_ = kZero;
      cand_mv_ = {0, 0};
    }
    if (best_ <= thresh) return finish_candidate();
    // 3. The vector of this MB in the previous P-VOP.
    const Mp4EncMotionVector prev = vop_->coMV[mb_->mb_y * vop_->mb_num_x + mb_->mb_x];
    if ((prev.x != 0 || prev.y != 0) && (prev.x != pred.x || prev.y != pred.y)) {
      interpolate(prev, cache_->ref_mb_bfr[1]);
      const int32_t s = arm_GetSad16x16_RefMB_neon(src_, cache_->ref_mb_bfr[1], blk_sad_, best_);
      remember(prev.x >> 1, prev.y >> 1);
      if (s < best_) {
        best_ = s;
        cand_ = kPrevious;
        cand_mv_ = prev;
        cache_->pred_mb_pixel.pMBBfrY = cache_->ref_mb_bfr[1];
      }
      if (best_ <= thresh) return finish_candidate();
    }
    return false;
  }

  // H.263 predicts a vector from the left one alone, so a row starts from the
  // zero vector and passes on whatever its MBs settle on. A stop after each
  // candidate would let a zero or left vector under the threshold (which the
  // neighbours' poor SADs raise) end the search before the motion is looked
  // at, and a whole row keep a wrong vector. So every candidate is measured
  // before the one early stop: the predictor, the vectors of the MB above
  // and the one above right (what the MPEG-4 median reads), the zero vector,
  // this MB's vector in the previous P-picture, and those of the MBs to its
  // right and below there (not yet decided in this picture). True when
  // decided.
  bool h263_candidates(Mp4EncMotionVector pred, int32_t thresh) {
    const int32_t nx = vop_->mb_num_x, at = mb_->mb_y * nx + mb_->mb_x;
    const Neighbours n = neighbours_of(vop_, mb_);
    const bool has_right = mb_->mb_x + 1 < nx;
    if (pred.x != 0 || pred.y != 0) consider(pred, kPredictor);
    if (n.top) consider(n.top->mv, kNeighbour);
    if (n.top && has_right) consider(n.top[1].mv, kNeighbour);
    consider({0, 0}, kZero);
    consider(vop_->coMV[at], kPrevious);
    if (has_right) consider(vop_->coMV[at + 1], kNeighbour);
    if (mb_->mb_y + 1 < vop_->mb_num_y) consider(vop_->coMV[at + nx], kNeighbour);
    return best_ <= thresh && finish_candidate();
  }

  // One H.263 candidate, moved inside the picture, measured once. The zero
  // vector is favoured by 127 as in every search, whichever neighbour brings
  // it. The block SADs are kept only from a candidate that becomes the best.
  void consider(Mp4EncMotionVector v, Candidate kind) {
    v = clip_inside(v);
    if (v.x == 0 && v.y == 0) kind = kZero;
    for (int32_t i = 0; i < tried_; ++i) {
      if (tried_mv_[i].x == v.x && tried_mv_[i].y == v.y) return;
    }
    tried_mv_[tried_++] = v;
    const bool full = ((v.x | v.y) & 1) == 0;
    int32_t blk[4];
    int32_t s;
    if (full) {
      s = arm_GetSad16x16_neon(src_, ref_y_ + (v.y >> 1) * pw_ + (v.x >> 1), pw_, blk, best_);
      remember(v.x >> 1, v.y >> 1);
    } else {
      interpolate(v, cache_->ref_mb_bfr[2]);
      s = arm_GetSad16x16_RefMB_neon(src_, cache_->ref_mb_bfr[2], blk, best_);
    }
    if (kind == kZero && s > 127) s -= 127;
    if (s >= best_) return;
    best_ = s;
    cand_ = kind;
    cand_mv_ = v;
    for (int32_t b = 0; b < 4; ++b) blk_sad_[b] = blk[b];
  }

  // Where the diamond stands: the best full-pel position, the centre of the
  // last round that improved on its centre, and whether a round after the
  // first improved.
  struct Walk {
    int32_t bx, by, px, py;
    bool later_improved;
  };

  // The search after the candidates, from the best one: no diamond at the
  // range's edge, the diamond, the intra check, and the H.263 half-pel
  // refinement.
  void search_from_best(int32_t thresh) {
    Walk w = {cand_mv_.x >> 1, cand_mv_.y >> 1, 0, 0, false};
    if (IsPredAtBoundary(w.bx, w.by)) {
      if (activity() < best_) return make_intra(MP4ENC_MB_INTRA_RANGE_EDGE);
      finish_candidate();
      return;
    }
    w.px = w.bx;
    w.py = w.by;
    if (diamond(thresh, &w)) return;
    if (best_ > kMinThresh && activity() < best_) return make_intra(MP4ENC_MB_INTRA_POOR_MATCH);
    if (h263_ && !w.later_improved) return refine_half(w.bx, w.by, w.px, w.py);
    finish_full(w.bx, w.by);
  }

  // Diamond rounds while they improve. True when a position reached thresh
  // and decided the MB.
  bool diamond(int32_t thresh, Walk* w) {
    const int32_t rounds = h263_ ? kDiamondRoundsH263 : kDiamondRounds;
    for (int32_t round = 0; round < rounds; ++round) {
      const int32_t cx = w->bx, cy = w->by;
      bool improved = false;
      for (int32_t i = 3; i >= 0; --i) {
        const int32_t x = cx + g_pcms_position[i][0], y = cy + g_pcms_position[i][1];
        if (seen(x, y) || SearchRangeJudge(x, y) || !inside_full(x, y)) continue;
        const int32_t s = arm_GetSad16x16_neon(src_, ref_y_ + y * pw_ + x, pw_, blk_sad_, best_);
        remember(x, y);
        if (s >= best_) continue;
        best_ = s;
        w->bx = x;
        w->by = y;
        improved = true;
        cand_ = kDiamond;
        if (s <= thresh) {
          finish_full(x, y);
          return true;
        }
      }
      if (improved) {
        w->px = cx;
        w->py = cy;
        if (round > 0) w->later_improved = true;
      }
      if (!(improved && round + 1 < rounds && !IsPredAtBoundary(w->bx, w->by))) break;
    }
    return false;
  }

  int32_t activity() {
    if (activity_ < 0) activity_ = arm_GetMBA_neon(src_);
    return activity_;
  }

  void remember(int32_t x, int32_t y) {
    if (listed_ < kListSize) {
      list_[listed_][0] = x;
      list_[listed_][1] = y;
      ++listed_;
    }
  }

  bool seen(int32_t x, int32_t y) const {
    for (int32_t i = 0; i < listed_; ++i) {
      if (list_[i][0] == x && list_[i][1] == y) return true;
    }
    return false;
  }

  // MPEG-4 vectors may point outside the picture (the borders are extended);
  // baseline H.263 vectors must not, so its search skips such positions.
  bool inside_half(int32_t vx, int32_t vy) {
    if (!h263_) return true;
    const int32_t x0 = mb_->mb_x * 16 + (vx >> 1), y0 = mb_->mb_y * 16 + (vy >> 1);
    const bool inside = x0 >= 0 && y0 >= 0 && x0 + 16 + (vx & 1) <= vop_->coded_width &&
                        y0 + 16 + (vy & 1) <= vop_->coded_height;
    if (!inside) limited_ = MP4ENC_MB_LIMITED;
    return inside;
  }
  bool inside_full(int32_t x, int32_t y) { return inside_half(2 * x, 2 * y); }

  // H.263: a candidate vector whose prediction would leave the picture moves
  // to the nearest vector whose prediction lies inside, so that an MB at an
  // edge the content crosses starts from the inside part of the motion, not
  // from the zero vector alone. Moving towards the MB keeps it in range.
  Mp4EncMotionVector clip_inside(Mp4EncMotionVector v) {
    if (!h263_) return v;
    const auto clip = [this](int32_t c, int32_t lo, int32_t hi) {
      if (c < lo || c > hi) limited_ = MP4ENC_MB_LIMITED;
      return static_cast<int16_t>(c < lo ? lo : c > hi ? hi : c);
    };
    const int32_t x = mb_->mb_x * 16, y = mb_->mb_y * 16;
    return {clip(v.x, -2 * x, 2 * (vop_->coded_width - 16 - x)), clip(v.y, -2 * y, 2 * (vop_->coded_height - 16 - y))};
  }

  void interpolate(Mp4EncMotionVector v, uint8_t* dst) const {
    vop_->mc16x16[2 * (v.x & 1) + (v.y & 1)](ref_y_ + (v.y >> 1) * pw_ + (v.x >> 1), dst, pw_);
  }

  void make_intra(Mp4EncMbDecision why) {
    mb_->decision = static_cast<uint8_t>(why | limited_);
    mb_->intra = 1;
    mb_->mb_kind = 0;
    mb_->sad = activity();
    mb_->mv = {0, 0};
    vop_->coMV[mb_->mb_y * vop_->mb_num_x + mb_->mb_x] = {0, 0};
  }

  // Inter with the best candidate; true, for the callers that end there.
  // H.263 candidates were measured without keeping their prediction, so it
  // is built again.
  bool finish_candidate() {
    if (cand_ == kZero) {
      finish_full(0, 0);
    } else if (h263_) {
      finish_half(cand_mv_);
    } else {
      finish(cand_mv_);
    }
    return true;
  }

  void finish_full(int32_t x, int32_t y) {
    arm_mc16x16_xyfull_neon(ref_y_ + y * pw_ + x, cache_->ref_mb_bfr[0], pw_);
    cache_->pred_mb_pixel.pMBBfrY = cache_->ref_mb_bfr[0];
    finish({static_cast<int16_t>(2 * x), static_cast<int16_t>(2 * y)});
  }

  // The half-pel positions next to (bx, by), directed by the last diamond step.
  void refine_half(int32_t bx, int32_t by, int32_t px, int32_t py) {
    int32_t tested = 0;
    const auto sad_at = [&](int32_t dx, int32_t dy, Mp4EncMotionVector* v) {
      *v = {static_cast<int16_t>(2 * bx + dx), static_cast<int16_t>(2 * by + dy)};
      if (!inside_half(v->x, v->y)) return kUntested;
      uint8_t* buf = cache_->ref_mb_bfr[tested++];
      interpolate(*v, buf);
      const int32_t s = arm_GetSad16x16_RefMB_neon(src_, buf, blk_sad_, best_);
      return s == kMp4EncSadLimitHit ? kUntested : s;
    };
    const bool horizontal = ((px + bx) & 1) != 0;
    // In the axis of the last step: a, then the two diagonals d1, d2 beyond it;
    // across it: e1, e2.
    Mp4EncMotionVector va, vd1, vd2, ve1, ve2;
    int32_t side;
    if (!horizontal) {
      side = py < by ? -1 : 1;
      const int32_t a = sad_at(0, side, &va);
      if (a <= best_) {
        const int32_t d1 = sad_at(-1, side, &vd1), d2 = sad_at(1, side, &vd2);
        return finish_half(pick(a, va, d1, vd1, d2, vd2));
      }
      const int32_t e_right = sad_at(1, 0, &ve1), e_left = sad_at(-1, 0, &ve2);
      if (e_right > best_ && e_left > best_) return finish_full(bx, by);
      return finish_half(e_left < e_right ? ve2 : ve1);
    }
    side = px < bx ? -1 : 1;
    const int32_t a = sad_at(side, 0, &va);
    if (a <= best_) {
      const int32_t d1 = sad_at(side, -1, &vd1), d2 = sad_at(side, 1, &vd2);
      return finish_half(pick(a, va, d1, vd1, d2, vd2));
    }
    const int32_t e_down = sad_at(0, 1, &ve1), e_up = sad_at(0, -1, &ve2);
    if (e_down > best_ && e_up > best_) return finish_full(bx, by);
    return finish_half(e_down <= e_up ? ve1 : ve2);
  }

  static Mp4EncMotionVector pick(int32_t a, Mp4EncMotionVector va, int32_t d1, Mp4EncMotionVector vd1, int32_t d2,
                                 Mp4EncMotionVector vd2) {
    if (a < d1 && a < d2) return va;
    return d1 < d2 ? vd1 : vd2;
  }

  // The prediction of a chosen half-pel position is rebuilt, since the
  // buffer that held it may have been reused by a later test.
  void finish_half(Mp4EncMotionVector v) {
    interpolate(v, cache_->ref_mb_bfr[0]);
    cache_->pred_mb_pixel.pMBBfrY = cache_->ref_mb_bfr[0];
    finish(v);
  }

  void finish(Mp4EncMotionVector v) {
    const uint8_t how = cand_ == kDiamond ? MP4ENC_MB_INTER_DIAMOND : MP4ENC_MB_INTER_CANDIDATE;
    mb_->decision = static_cast<uint8_t>(how | limited_);
    mb_->sad = best_;
    mb_->mv = v;
    vop_->coMV[mb_->mb_y * vop_->mb_num_x + mb_->mb_x] = v;
    predict_chroma(v);
  }

  void predict_chroma(Mp4EncMotionVector v) const {
    static const int32_t kRound[4] = {0, 1, 0, 0};
    const int32_t cx = (v.x >> 1) + kRound[v.x & 3], cy = (v.y >> 1) + kRound[v.y & 3];
    const int32_t cs = pw_ / 2;
    const int32_t at = vop_->chroma_origin + (8 * mb_->mb_y + (cy >> 1)) * cs + 8 * mb_->mb_x + (cx >> 1);
    const Mp4EncInterpolator mc = vop_->mc8x8[2 * (cx & 1) + (cy & 1)];
    mc(vop_->ref_frm_ptr->imgYUV[1] + at, cache_->pred_mb_pixel.pMBBfrU, cs);
    mc(vop_->ref_frm_ptr->imgYUV[2] + at, cache_->pred_mb_pixel.pMBBfrV, cs);
  }

  // The candidates and at most four positions per diamond round.
  static constexpr int32_t kCandidates = 7;
  static constexpr int32_t kListSize = kCandidates + 4 * kDiamondRoundsH263;

  Mp4EncVopMode* vop_;
  Mp4EncMbMode* mb_;
  Mp4EncMbCache* cache_;
  int32_t* blk_sad_;
  bool h263_;
  int32_t pw_ = 0;
  const uint8_t* ref_y_ = nullptr;
  const uint8_t* src_ = nullptr;
  int32_t best_ = kNoSad;
  Candidate cand_ = kZero;
  Mp4EncMotionVector cand_mv_ = {0, 0};
  int32_t activity_ = -1;
  int32_t list_[kListSize][2] = {};
  int32_t listed_ = 0;
  Mp4EncMotionVector tried_mv_[kCandidates] = {};  // H.263 candidates measured
  int32_t tried_ = 0;
  uint8_t limited_ = 0;  // MP4ENC_MB_LIMITED once the picture's edge set a position aside
};

}  // namespace

int32_t SearchRangeJudge(int32_t x, int32_t y) { return x < -15 || x > 15 || y < -15 || y > 15; }

int32_t IsPredAtBoundary(int32_t x, int32_t y) { return x < -14 || x > 14 || y < -14 || y > 14; }

int32_t GetSadThresh(const Mp4EncVopMode* vop, const Mp4EncMbMode* mb) {
  const Neighbours n = neighbours_of(vop, mb);
  if (!n.left || !n.top || !n.top_left) return kMinThresh;
  const int32_t l = n.left->sad, t = n.top->sad, d = n.top_left->sad;
  int32_t m;
  if (l < t && l < d) {
    m = l;
  } else if (t < l && t < d) {
    m = t;
  } else {
    m = d;
  }
  return m > kMinThresh ? m : kMinThresh;
}

namespace {

// An H.263 MB that went intra after the inside-picture limit set positions
// aside lies where content crosses the picture's edge, and one that went
// intra by this very test copied a neighbour's verdict: neither says that the
// reference lacks what this MB shows, and letting them count spreads intra
// from the edges over the picture. MPEG-4 counts every intra neighbour.
bool counts_as_intra_neighbour(uint8_t decision, bool h263) {
  if (decision & MP4ENC_MB_LIMITED) return false;
  return !h263 || (decision & MP4ENC_MB_DECISION_MASK) != MP4ENC_MB_INTRA_NEIGHBOUR;
}

}  // namespace

int32_t IsIntraNeighborMB(const Mp4EncVopMode* vop, const Mp4EncMbMode* mb, int32_t* out) {
  const Neighbours n = neighbours_of(vop, mb);
  int32_t any = 0;
  *out = 0;
  const bool h263 = vop->short_video_header != 0;
  for (const Mp4EncMbMode* m : {n.left, n.top, n.top_left}) {
    if (m && m->intra && counts_as_intra_neighbour(m->decision, h263)) {
      if (!any || m->sad > *out) *out = m->sad;
      any = 1;
    }
  }
  return any;
}

void Mp4Enc_Get16x16MVPred_H263(const Mp4EncVopMode* vop, const Mp4EncMbMode* mb, Mp4EncMotionVector* out) {
  if (mb->mb_x == 0) {
    *out = {0, 0};
    return;
  }
  *out = vop->pMbMode[mb->mb_y * vop->mb_num_x + mb->mb_x - 1].mv;
}

void Mp4Enc_MotionEstimation(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache) {
  Mp4EncMotionVector pred;
  Mp4Enc_Get16x16MVPred(vop, mb, &pred);
  Search(vop, mb, cache, mb->blk_sad, false).run(pred);
}

void Mp4Enc_MotionEstimation_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache) {
  Mp4Enc_Get16x16MVPred_H263(vop, mb, &mb->pred_mv);
  Search(vop, mb, cache, vop->blk_sad, true).run(mb->pred_mv);
}
