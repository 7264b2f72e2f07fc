/*
 * Steers the quantiser so that the stream's size follows the target bit rate. Creation seeds the
 * model and must come first; then, around each coded VOP, the before step publishes the quantiser
 * and the after step feeds back the byte count. The state lives in the instance's own records, and
 * the lock covers only the copy into the globals.
 */
#include "mpeg4_encoder/src/rate_control.h"

#include <string.h>

#include <mutex>

#include "mpeg4_encoder/src/bitstream.h"

extern "C" {
Mp4EncRateCtrl s_rc_ptr;
Mp4EncRateCtrlData s_rc_data_ptr;
}

namespace {

constexpr int32_t kMinQuantiser = 2;
constexpr int32_t kMaxQuantiser = 31;
constexpr int32_t kFirstQuantiser = 8;
constexpr int32_t kDefaultBytesPerSecond = 112500;
constexpr double kMinBase = 0.06452;  // 2 / kMinBase is just below 31
constexpr double kMaxBase = 2.0;

std::mutex g_mirror_lock;

double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// The deviation's conversion to 32 bits is only defined inside the range.
int32_t to_int32(double v) {
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// At most three steps from the stored quantiser p.
int32_t limit_step(int32_t q, int32_t p) {
  // Changes of one pass unaltered; 2 or 3 become 1, 4 or 5 become 2, larger ones 3. With p = 8, q
  // = 10 gives 9 and q = 18 gives 11.
  if (q > p + 1) return q <= p + 3 ? p + 1 : q <= p + 5 ? p + 2 : p + 3;
  if (q < p - 1) return q >= p - 3 ? p - 1 : q >= p - 5 ? p - 2 : p - 3;
  return q;
}

}  // namespace

int32_t rc_single_create(Mp4EncVopMode* vop) {
  Mp4EncRateCtrl* rc = vop->rc_ptr;
  Mp4EncRateCtrlData* data = vop->rc_data_ptr;
  memset(rc, 0, sizeof(*rc));
  memset(data, 0, sizeof(*data));
  rc->size_period = 16;
  rc->quality_period = 128;
  rc->buffer = 128;
  const uint32_t rate = static_cast<uint32_t>(vop->targetBitRate);
  rc->bytes_per_second = rate == 0 ? kDefaultBytesPerSecond : static_cast<int32_t>(rate >> 3);
  rc->target_frame_size = static_cast<double>(rc->bytes_per_second) / vop->FrameRate;
  rc->time = 0;
  rc->total_bytes = 0;
  rc->quantiser = kFirstQuantiser;
  // Equals 2 / kFirstQuantiser, so model and first quantiser agree.
  rc->quality = 0.25;
  rc->average_size = rc->target_frame_size;
  data->frame_rate = vop->FrameRate;
  data->limits[0] = kMinQuantiser;
  data->limits[1] = kMinQuantiser;
  data->limits[2] = kMinQuantiser;
  data->limits[3] = kMaxQuantiser;
  data->max_quantiser = kMaxQuantiser;
  data->max_quantiser2 = kMaxQuantiser;
  return 0;
}

int32_t rc_single_before(Mp4EncVopMode* vop) {
  const Mp4EncRateCtrl* rc = vop->rc_ptr;
  // Only the local copy is clamped; the stored quantiser keeps its value for the next step limit.
  const int32_t q = rc->quantiser < kMinQuantiser ? kMinQuantiser
                    : rc->quantiser > kMaxQuantiser ? kMaxQuantiser
                                                    : rc->quantiser;
  vop->step_size = static_cast<uint8_t>(q);
  vop->rc_data_ptr->last_quantiser = q;
  return 0;
}

int32_t rc_single_after(Mp4EncVopMode* vop) {
  Mp4EncRateCtrl* rc = vop->rc_ptr;
  Mp4EncRateCtrlData* data = vop->rc_data_ptr;
  const bool p_vop = vop->vop_coding_type != 0;
  const int32_t q = vop->step_size;
  const int32_t n = vop->bitstrm_ptr->bytes_out;
  const double target = rc->target_frame_size;

  rc->time += 1.0 / vop->FrameRate;
  rc->total_bytes += n;
  // Positive when more bytes were spent than the elapsed time allows.
  const int32_t deviation =
      to_int32(static_cast<double>(rc->total_bytes) - rc->time * rc->bytes_per_second);
  rc->quality = clamp(2.0 / q / rc->quality_period + (rc->quality - rc->quality / rc->quality_period), 0.1, 1.0);
  // I-VOP sizes stay out of the average but still count in total_bytes, and so in the deviation.
  if (p_vop) {
    rc->average_size =
        static_cast<double>(n) / rc->size_period + (rc->average_size - rc->average_size / rc->size_period);
  }
  // The squared ratio of target to average size: P-VOPs averaging twice the target give 0.25. With
  // quality 0.25 the base falls to about 0.111, a quantiser near 18. Both branches below meet at
  // scale 1, where base equals quality.
  const double scale = target * (target / rc->average_size) / rc->average_size;
  double base = scale >= 1 ? 1 - (1 - rc->quality) / scale : (rc->quality - kMinBase) * scale + kMinBase;
  // Bounding this to one target frame keeps overflow / target within [-1, 1], so overspending can
  // pull base down to kMinBase at most.
  double overflow = -static_cast<double>(deviation) / rc->buffer;
  if (overflow > target) {
    overflow = target;
  } else if (-overflow > target) {
    overflow = -target;
  }
  base = clamp(base + (base - kMinBase) * overflow / target, kMinBase, kMaxBase);
  const double r = 2 / base;
  int32_t next = static_cast<int32_t>(r);
  // Truncation loses the fraction, so each quantiser accumulates its own: 18.04 adds 0.04 to entry
  // 17, and a sum reaching 1 yields 19 once. This carry is also how 31 can be reached.
  if (next >= 1 && next <= 30) {
    double& error = rc->quant_error[next - 1];
    error += r - next;
    if (error >= 1.0) {
      // The carry moves the stored quantiser too, so the step limit below
      // is applied around the grown value.
      error -= 1.0;
      ++next;
      ++rc->quantiser;
    }
  }
  rc->quantiser = limit_step(next, rc->quantiser);

  data->last_type_plus1 = p_vop ? 2 : 1;
  data->last_quantiser = q;
  data->last_bytes = n;
  std::lock_guard<std::mutex> lock(g_mirror_lock);
  s_rc_ptr = *rc;
  s_rc_data_ptr = *data;
  return 0;
}
