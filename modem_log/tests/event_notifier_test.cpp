/*
 * Checks which subscriptions an EventNotifier accepts and what happens when callbacks change the
 * client list during a notification. Each Subscriber is passed as the client pointer, and on_event
 * appends its name to a shared vector, which thus shows who was called and in what order. Its two
 * settings make a callback remove itself or add a subscriber while notify() is still running.
 */
#include "modem_log/src/runtime/event_notifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Subscriber {
  std::string name;
  std::vector<std::string>* calls;
  EventNotifier* notifier;
  bool unsubscribe_in_call = false;
  Subscriber* add_in_call = nullptr;
};

void on_event(void* client) {
  auto* s = static_cast<Subscriber*>(client);
  s->calls->push_back(s->name);
  if (s->unsubscribe_in_call) s->notifier->remove_client(s);
  // Comes after the removal: for a subscriber that does both with itself, adding first would be
  // refused as a repeat, and the removal would then end its subscription.
  if (s->add_in_call) s->notifier->add_client(s->add_in_call, on_event);
}

// A different function address, so the same client may subscribe a second time.
void on_other_event(void* client) { on_event(client); }

TEST(EventNotifier, RefusesNullAndRepeatedSubscriptions) {
  EventNotifier n;
  std::vector<std::string> calls;
  Subscriber a{"a", &calls, &n};
  EXPECT_EQ(n.add_client(&a, nullptr), -1);
  EXPECT_EQ(n.add_client(&a, on_event), 0);
  EXPECT_EQ(n.add_client(&a, on_event), -1);
  EXPECT_EQ(n.add_client(&a, on_other_event), 0);
  n.notify();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "a"}));
  n.remove_client(&a);  // both of its subscriptions
  EXPECT_EQ(n.size(), 0u);
}

TEST(EventNotifier, ChangesDuringANotification) {
  EventNotifier n;
  std::vector<std::string> calls;
  Subscriber c{"c", &calls, &n};
  Subscriber a{"a", &calls, &n, true};  // leaves in its own call
  Subscriber b{"b", &calls, &n, false, &c};
  n.add_client(&a, on_event);
  n.add_client(&b, on_event);
  n.notify();
  // a still saw this one, b was not skipped, c (added meanwhile) waits.
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n.size(), 2u);

  calls.clear();
  b.add_in_call = nullptr;
  n.notify();
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "c"}));

  // Leaving and coming back within one notification keeps the subscription.
  Subscriber d{"d", &calls, &n};
  d.unsubscribe_in_call = true;
  d.add_in_call = &d;
  n.add_client(&d, on_event);
  calls.clear();
  n.notify();
  // Only the next round is checked, where d must be called once.
  calls.clear();
  d.unsubscribe_in_call = false;
  d.add_in_call = nullptr;
  n.notify();
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "c", "d"}));
}

}  // namespace
