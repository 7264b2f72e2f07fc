// A list of subscribers called in order when an event happens (dump start,
// dump end). Subscribers may unsubscribe from inside their own call.
#pragma once

#include <stddef.h>

#include <vector>

class EventNotifier {
 public:
  using Callback = void (*)(void* client);

  // -1 for a null callback or a (client, callback) pair already subscribed.
  int add_client(void* client, Callback cb);
  // Every subscription of the client; during a notification they are only
  // marked and go when it ends.
  void remove_client(void* client);
  // Calls the subscribers present when it starts; those added meanwhile are
  // first called by the next notification.
  void notify();

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    void* client;
    Callback cb;
    bool removed;
  };

  std::vector<Entry> entries_;  // subscription order
  // Depth of notify() calls in progress; a subscriber may notify again.
  unsigned notifying_ = 0;
};
