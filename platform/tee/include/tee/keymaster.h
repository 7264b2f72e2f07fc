// The keymaster's authentication-token key.
//
// On the host the key is the content of the file named by the setting
// DEVICE_KEYMASTER_KEY (a host path), read afresh on every call. Unset,
// unreadable or empty means that the keymaster cannot be reached. No key
// bytes are built into the code.
#pragma once

#include <stdint.h>

namespace teeos {

using keymaster_session_t = int;

// A session, or a negative code when the keymaster is unreachable.
keymaster_session_t keymaster_open();
void keymaster_close(keymaster_session_t session);
// *key receives a buffer from heap_alloc holding *length key bytes; the
// caller clears and releases it with heap_free. 0, or a negative code.
int keymaster_get_auth_token_key(keymaster_session_t session, uint8_t** key, uint32_t* length);

}  // namespace teeos
