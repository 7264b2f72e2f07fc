// The compiled view models: the bytes of the model file the build names,
// read-only and shared by every detector. The build checks the file before
// it gets here.
#include <cstdint>

#ifndef FD_MODEL_FILE
#error "FD_MODEL_FILE names the model file to compile in"
#endif

asm(".section .rodata\n"
    ".balign 16\n"
    ".globl fd_compiled_model_data\n"
    ".hidden fd_compiled_model_data\n"
    ".type fd_compiled_model_data, @object\n"
    "fd_compiled_model_data:\n"
    ".incbin \"" FD_MODEL_FILE "\"\n"
    ".size fd_compiled_model_data, . - fd_compiled_model_data\n"
    ".previous\n");
