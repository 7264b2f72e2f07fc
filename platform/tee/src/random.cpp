/*
 * Fills buffers from a queue of prepared answers while it has entries, and from the kernel's
 * generator otherwise. The mutex guards the queue only and is released before the kernel is asked.
 */
#include <tee/random.h>

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <deque>
#include <mutex>
#include <vector>

#include <tee/err.h>
#include <tee/reset.h>

namespace teeos {

namespace {

std::mutex g_mutex;
std::deque<std::vector<uint8_t>> g_queue;

void reset_random() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_queue.clear();
}

[[maybe_unused]] const bool g_registered = register_reset(&reset_random);

}  // namespace

int random_bytes(void* buf, size_t len) {
  if (!buf && len) return ERR_INVALID_ARGS;
  uint8_t* out = static_cast<uint8_t*>(buf);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_queue.empty()) {
      const std::vector<uint8_t>& q = g_queue.front();
      size_t take = q.size() < len ? q.size() : len;
      if (take) memcpy(out, q.data(), take);
      // A 4-byte entry answering a 16-byte request leaves 12 zeros; bytes beyond a shorter request
      // are discarded with the entry.
      if (len > take) memset(out + take, 0, len - take);
      g_queue.pop_front();
      return NO_ERROR;
    }
  }
  size_t done = 0;
  while (done < len) {
    // getrandom may return fewer bytes than asked or be interrupted, hence the loop.
    ssize_t n = getrandom(out + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ERR_IO;
    }
    done += static_cast<size_t>(n);
  }
  return NO_ERROR;
}

void queue_random(const uint8_t* bytes, size_t len) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_queue.emplace_back(bytes, bytes + len);
}

}  // namespace teeos
