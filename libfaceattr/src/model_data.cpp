// The compiled models: the bytes of the models file the build names,
// read-only. The build checks the file before it gets here, and its layout
// puts the mean shapes at a fixed offset, so the exported shapes are names
// for those bytes.
#include <cstdint>

#include "libfaceattr/models/model_file.h"

#ifndef FAR_MODEL_FILE
#error "FAR_MODEL_FILE names the models file to compile in"
#endif

#define FAR_STR2(x) #x
#define FAR_STR(x) FAR_STR2(x)

static_assert(far_model::shape_offset(0) == 249588, "the offset below is the layout's");
static_assert(far_model::kShapesOffset % 4 == 0, "the mean shapes are int32-aligned");

asm(".section .rodata\n"
    ".balign 16\n"
    ".globl far_compiled_model_data\n"
    ".hidden far_compiled_model_data\n"
    ".type far_compiled_model_data, @object\n"
    "far_compiled_model_data:\n"
    ".incbin \"" FAR_MODEL_FILE "\"\n"
    ".size far_compiled_model_data, . - far_compiled_model_data\n"
    ".globl MeanShapeFrontal\n"
    ".type MeanShapeFrontal, @object\n"
    ".size MeanShapeFrontal, 56\n"
    ".set MeanShapeFrontal, far_compiled_model_data + 249588\n"
    ".globl MeanShapeLeftHalfprofile\n"
    ".type MeanShapeLeftHalfprofile, @object\n"
    ".size MeanShapeLeftHalfprofile, 56\n"
    ".set MeanShapeLeftHalfprofile, far_compiled_model_data + 249644\n"
    ".globl MeanShapeRightHalfprofile\n"
    ".type MeanShapeRightHalfprofile, @object\n"
    ".size MeanShapeRightHalfprofile, 56\n"
    ".set MeanShapeRightHalfprofile, far_compiled_model_data + 249700\n"
    ".previous\n");
