// Tables given by their values rather than by a rule.
#include "smart_amp/include/smart_amp.h"

extern "C" {

const int32_t tan_coeff[6] = {178955934, 71614499, 229239843, 844050041, 398645120, 1307980283};
const int32_t cos_coeff[5] = {-1073741816, 715827455, -190880674, 27224897, -286422};

// A pass-through biquad and its state, kept for callers that link them.
const int32_t ref_high_pass[5] = {0, 0, 0, 0, 4194304};
int32_t ref_high_pass_state[4] = {0, 0, 0, 0};

// The bass enhancement's built-in high-pass.
const int32_t BassEn_Hp[5] = {-3642550, 7797910, 3908691, -7817382, 3908691};

}  // extern "C"
