// Vector forms of the integer dot kernels for x86 processors, chosen at run
// time. They give the bits of the scalar kernels.
#pragma once

#include "libfaceverify/engine/kernels.h"

namespace fv {

// The AVX2 dot kernels, or null when the processor lacks AVX2 (or is not x86).
const DotKernelTable* avx2_dot_kernels();

}  // namespace fv
