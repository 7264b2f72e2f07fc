// The bytes of the model file the build names, read-only. The build checks
// the file before it gets here.
#include "libfacealign/src/build.h"

#ifndef FA_MODEL_FILE
#error "FA_MODEL_FILE names the model file to compile in"
#endif

#define FA_STR2(x) #x
#define FA_STR(x) FA_STR2(x)
#define FA_DATA_SYMBOL FA_STR(FA_NS) "_compiled_models"

asm(".section .rodata\n"
    ".balign 16\n"
    ".globl " FA_DATA_SYMBOL "\n"
    ".hidden " FA_DATA_SYMBOL "\n"
    ".type " FA_DATA_SYMBOL ", @object\n" FA_DATA_SYMBOL ":\n"
    ".incbin \"" FA_MODEL_FILE "\"\n"
    ".globl " FA_DATA_SYMBOL "_end\n"
    ".hidden " FA_DATA_SYMBOL "_end\n" FA_DATA_SYMBOL "_end:\n"
    ".size " FA_DATA_SYMBOL ", . - " FA_DATA_SYMBOL "\n"
    ".previous\n");
