/*
 * Keeps the subscriber list usable while callbacks change it: removals during a notification only
 * set a flag, and the outermost notify() erases the flagged entries.
 */
#include "modem_log/src/runtime/event_notifier.h"

#include <algorithm>

int EventNotifier::add_client(void* client, Callback cb) {
  if (!cb) return -1;
  for (const Entry& e : entries_) {
    // An entry marked removed does not count, so a callback can unsubscribe and subscribe again.
    if (!e.removed && e.client == client && e.cb == cb) return -1;
  }
  entries_.push_back({client, cb, false});
  return 0;
}

void EventNotifier::remove_client(void* client) {
  if (notifying_) {
    for (Entry& e : entries_) {
      if (e.client == client) e.removed = true;
    }
    return;
  }
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [client](const Entry& e) { return e.client == client; }),
                 entries_.end());
}

void EventNotifier::notify() {
  ++notifying_;
  const size_t n = entries_.size();
  for (size_t i = 0; i < n; ++i) {
    // Copied out: a callback may subscribe others and so move the entries.
    Entry e = entries_[i];
    if (!e.removed) e.cb(e.client);
  }
  // A nested call must not erase, because outer loops still index the vector.
  if (--notifying_) return;
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.removed; }),
                 entries_.end());
}
