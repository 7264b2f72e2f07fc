// The encoder's log levels. OSAL_Log itself is exported (mp4enc_api.h).
#pragma once

#include "mpeg4_encoder/include/mp4enc_api.h"

enum Mp4EncLogLevel {
  MP4ENC_LOG_ERROR = 1,
  MP4ENC_LOG_WARN = 2,
  MP4ENC_LOG_INFO = 3,
  MP4ENC_LOG_DEBUG = 4,
};
