// The interface's checks of the caller's option record and image.
#pragma once

#include "libfacedetect/include/face_detect.h"

namespace fd {

// 0, or -1 with the report of the first bound the option breaks.
int checkOption(const FD_OPTION* i_opt);
// 0, or -1 with the report of the first bound the image breaks.
int checkImage(const FD_IMAGE* i_image);

}  // namespace fd
