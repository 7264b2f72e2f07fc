// The one place the HIDL runtime takes reference counting (RefBase, sp, wp)
// and the status_t values from. Everything else includes this header, so a
// home-grown RefBase could replace the package here alone.
#pragma once

#include <utils/Errors.h>
#include <utils/RefBase.h>
