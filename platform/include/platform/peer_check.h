// Who may use a local socket service: the connected peer's user id, as the
// kernel reports it (SO_PEERCRED), against a list of allowed user ids that a
// system property holds. Callers log a refusal in their own words.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <vector>

namespace platform {

// The user ids listed (comma-separated) in the property, read afresh; unset
// or empty: root, the system user (1000) and this process's user.
std::vector<uid_t> allowed_uids(const char* property);

enum class PeerCheck {
  kAllowed,
  kRefused,        // *cred holds the peer's credentials
  kNoCredentials,  // errno tells why
};

// Checks the peer of the connected socket fd against the property's list;
// *cred receives the peer's credentials when they could be read.
PeerCheck check_peer(int fd, const char* property, ucred* cred);

}  // namespace platform
