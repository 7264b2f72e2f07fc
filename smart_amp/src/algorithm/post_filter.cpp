// The post filter: up to four biquads switched in and out with a cross-fade
// when the block's smoothed level crosses a threshold. It works in place on
// the block that leaves the chain (the oldest block of the signal history).
#include <string.h>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/kernels/fixed_point.h"

using namespace smart_amp;

extern "C" int postfilter_ISC(ISC_CHANNEL* ch) {
  if (!ch || !ch->state) return -1;
  isc_channel_state& s = *ch->state;
  PostFilterState& p = s.post;
  int32_t* block = s.sig.signal_history + s.sig.signal_read;
  int sections = p.sections < 0 ? 0 : p.sections > kMaxPostfilterSections ? kMaxPostfilterSections : p.sections;
  int32_t level = smulls(ARM_sumabs_ISC_asm(block, kBlock, 5), s.k.block_avg_factor, 17);
  p.prev_envelope = p.envelope;
  p.envelope = blend(p.envelope, level, p.smooth, 15);
  p.on = p.envelope > p.threshold ? 1 : 0;
  p.target = p.on ? kOne : 0;
  if (p.target == p.weight) {
    if (p.on) ARM_biquad_vec_64_ISC_asm(block, block, p.state, p.coefs, kBlock, sections, 22);
    else update_filter_state_ISC_C(block, p.state, kBlock, sections);
    return 0;
  }
  memcpy(p.work, block, sizeof(p.work));
  ARM_biquad_vec_64_ISC_asm(p.work, p.work, p.state, p.coefs, kBlock, sections, 22);
  p.next_weight = blend(p.weight, p.target, p.smooth, 15);
  ARM_vecvmlt_64_ISC_asm(block, p.work, block, p.next_weight, kBlock, 22);
  p.weight = p.next_weight;
  return 0;
}
