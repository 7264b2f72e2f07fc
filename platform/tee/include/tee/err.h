// Result codes of the host TEE layer: 0 for success, a negative code for
// failure. Only ERR_NO_MSG has a value that applications rely on.
#pragma once

namespace teeos {

enum : int {
  NO_ERROR = 0,
  ERR_GENERIC = -1,
  ERR_NOT_FOUND = -2,
  ERR_NOT_READY = -3,
  ERR_NO_MSG = -4,
  ERR_NO_MEMORY = -5,
  ERR_NOT_VALID = -7,
  ERR_INVALID_ARGS = -8,
  ERR_NOT_ENOUGH_BUFFER = -9,
  ERR_TIMED_OUT = -13,
  ERR_ALREADY_EXISTS = -14,
  ERR_CHANNEL_CLOSED = -15,
  ERR_NOT_ALLOWED = -17,
  ERR_IO = -20,
  ERR_TOO_BIG = -25,
  ERR_BAD_HANDLE = -26,
  ERR_NO_RESOURCES = -27,
};

}  // namespace teeos
