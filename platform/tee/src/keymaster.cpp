/*
 * Serves the authentication key from a file named in the environment. The session is a constant
 * that holds no state, so closing does nothing and each key request looks up the path and reads
 * the file again.
 */
#include <tee/keymaster.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tee/err.h>
#include <tee/heap.h>

namespace teeos {

namespace {

constexpr keymaster_session_t kSession = 1;
// Far more than any HMAC key; bounds what a wrong setting can make us read.
constexpr size_t kMaxKey = 4096;

const char* key_path() {
  const char* p = getenv("DEVICE_KEYMASTER_KEY");
  return p && *p ? p : nullptr;
}

void wipe(void* p, size_t n) {
  // Writing through volatile keeps the compiler from dropping the clearing of a buffer that is not
  // read again.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

keymaster_session_t keymaster_open() { return key_path() ? kSession : ERR_NOT_FOUND; }

void keymaster_close(keymaster_session_t) {}

int keymaster_get_auth_token_key(keymaster_session_t session, uint8_t** key, uint32_t* length) {
  if (session != kSession || !key || !length) return ERR_INVALID_ARGS;
  const char* path = key_path();
  if (!path) return ERR_NOT_FOUND;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ERR_NOT_FOUND;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ERR_NOT_FOUND;
  }
  // The extra byte reveals an oversized file: 4096 bytes are accepted, while 4097 are refused
  // rather than cut short.
  uint8_t buf[kMaxKey + 1];
  size_t got = 0;
  while (got < sizeof(buf)) {
    ssize_t n = read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error discards what came before it, so a partial key is not returned.
      if (n < 0) got = 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  int rc = NO_ERROR;
  if (got == 0 || got > kMaxKey) {
    rc = ERR_NOT_FOUND;
  } else if (uint8_t* out = static_cast<uint8_t*>(heap_alloc(got))) {
    memcpy(out, buf, got);
    *key = out;
    *length = static_cast<uint32_t>(got);
  } else {
    rc = ERR_NO_MEMORY;
  }
  // Reached on success and failure alike, so no key bytes stay on the stack.
  wipe(buf, sizeof(buf));
  return rc;
}

}  // namespace teeos
