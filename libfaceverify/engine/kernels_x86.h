// Vector forms of the integer dot kernels for x86 processors, chosen at run
// time. They give the bits of the scalar kernels.
#pragma once

#include "libfaceverify/engine/kernels.h"

namespace fv {

// The AVX2 dot kernels, or null when the processor lacks AVX2 (or is not x86).
const DotKernelTable* avx2_dot_kernels();
// The many-channel convolution kernels for AVX2, and for AVX-512 with its
// word dot-product instruction; null where the processor lacks them.
ConvGemmS16 avx2_conv_gemm();
ConvGemmS16 avx512_conv_gemm();
PReluS16 avx2_prelu_s16();

}  // namespace fv
