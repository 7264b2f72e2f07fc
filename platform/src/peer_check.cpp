/*
 * Admits or refuses the peer of a connected Unix socket by looking for its kernel-reported uid in
 * a list read from a property.
 */
#include "platform/peer_check.h"

#include <cutils/properties.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

namespace {
constexpr uid_t kSystemUid = 1000;
}

std::vector<uid_t> allowed_uids(const char* property) {
  char value[PROPERTY_VALUE_MAX];
  property_get(property, value, "");
  if (!value[0]) return {0, kSystemUid, getuid()};
  std::vector<uid_t> uids;
  for (const char* p = value; *p;) {
    char* end = nullptr;
    unsigned long uid = strtoul(p, &end, 10);
    if (end != p) uids.push_back(static_cast<uid_t>(uid));
    // Skips a character that starts no number, or the loop would never end; a value of only such
    // characters allows nobody.
    p = end != p ? end : p + 1;
    while (*p == ',' || *p == ' ') ++p;
  }
  return uids;
}

PeerCheck check_peer(int fd, const char* property, ucred* cred) {
  socklen_t len = sizeof(*cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) != 0) return PeerCheck::kNoCredentials;
  // Read on each check, so a changed property counts from the next one.
  std::vector<uid_t> allowed = allowed_uids(property);
  bool ok = std::find(allowed.begin(), allowed.end(), cred->uid) != allowed.end();
  return ok ? PeerCheck::kAllowed : PeerCheck::kRefused;
}

}  // namespace platform
