#include "modem_log/src/runtime/multiplexer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "modem_log/src/runtime/fd_handler.h"

namespace {

// A handler that notes the events it is called with and runs an action.
class Probe : public FdHandler {
 public:
  Probe(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  void process(int events) override {
    calls.push_back(events);
    if (action) action();
  }
  std::vector<int> calls;
  std::function<void()> action;
};

// Both ends of a socket pair; the first end is readable and writable.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(write(fds[1], "x", 1), 1);
  }
  ~Pair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // Hands the readable end to a handler, which closes it.
  int take() {
    int fd = fds[0];
    fds[0] = -1;
    return fd;
  }
};

// Registered last, it ends the loop after one dispatch pass.
struct Stopper {
  Pair pair;
  Probe probe;
  explicit Stopper(Multiplexer& m) : probe(pair.take(), &m) {
    probe.action = [&m] { m.stop(); };
    m.register_fd(&probe, POLLIN);
  }
};

TEST(Multiplexer, ChangesDuringADispatchPass) {
  enum Change { kUnregister, kDelete, kDelIn, kDelAll };
  struct Case {
    const char* what;
    Change change;
    std::vector<int> b_calls;
  } cases[] = {
      {"unregistered by another handler: not called", kUnregister, {}},
      {"deleted by another handler: not called", kDelete, {}},
      {"a ready bit deleted: called without it", kDelIn, {POLLOUT}},
      {"every ready bit deleted: not called", kDelAll, {}},
  };
  for (const Case& c : cases) {
    Multiplexer m;
    Pair pa, pb;
    Probe a(pa.take(), &m);
    auto b = std::make_unique<Probe>(pb.take(), &m);
    std::vector<int>* b_calls = &b->calls;
    std::vector<int> kept_calls;
    a.action = [&] {
      switch (c.change) {
        case kUnregister:
          m.unregister_fd(b.get());
          break;
        case kDelete:
          kept_calls = b->calls;
          b_calls = &kept_calls;
          b.reset();
          break;
        case kDelIn:
          m.del_events(b.get(), POLLIN);
          break;
        case kDelAll:
          b->del_events(POLLIN | POLLOUT);
          break;
      }
    };
    ASSERT_EQ(m.register_fd(&a, POLLIN), 0);
    ASSERT_EQ(m.register_fd(b.get(), POLLIN | POLLOUT), 0);
    Stopper stop(m);
    EXPECT_EQ(m.run(), 0);
    EXPECT_EQ(a.calls, std::vector<int>{POLLIN}) << c.what;
    EXPECT_EQ(*b_calls, c.b_calls) << c.what;
    EXPECT_EQ(stop.probe.calls.size(), 1u) << c.what;
  }
}

TEST(Multiplexer, SecondRegistrationIsRefusedAndKeepsTheMask) {
  Multiplexer m;
  Pair p;
  Probe h(p.take(), &m);
  ASSERT_EQ(m.register_fd(&h, POLLIN), 0);
  EXPECT_EQ(m.register_fd(&h, POLLOUT), -1);
  Stopper stop(m);
  m.run();
  EXPECT_EQ(h.calls, std::vector<int>{POLLIN});  // writable too, but not asked
}

TEST(Multiplexer, HandlerWithoutEventsIsNotPolled) {
  Multiplexer m;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);  // the read end now reports a hang-up whatever is asked
  Probe h(fds[0], &m);
  ASSERT_EQ(m.register_fd(&h, POLLIN), 0);
  ASSERT_EQ(h.del_events(POLLIN), 0);
  {
    Stopper stop(m);
    m.run();
  }
  EXPECT_TRUE(h.calls.empty());

  ASSERT_EQ(h.add_events(POLLIN), 0);
  Stopper stop(m);
  m.run();
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_TRUE(h.calls[0] & POLLHUP);
}

TEST(Multiplexer, HandlersAddedDuringAPassArePolledFromTheNext) {
  Multiplexer m;
  Pair pa, pb;
  Probe a(pa.take(), &m);
  Probe b(pb.take(), &m);
  int passes = 0;
  a.action = [&] {
    if (++passes == 1) m.register_fd(&b, POLLIN);
    else m.stop();
  };
  m.register_fd(&a, POLLIN);
  m.run();
  EXPECT_EQ(a.calls.size(), 2u);
  // b is behind a in registration order, and the loop stopped in a.
  EXPECT_TRUE(b.calls.empty());

  a.action = [&] { m.unregister_fd(&a); };
  Stopper stop(m);
  m.run();
  EXPECT_EQ(b.calls, std::vector<int>{POLLIN});
}

TEST(Multiplexer, UnknownHandlers) {
  Multiplexer m;
  Pair p;
  Probe h(p.take(), &m);
  EXPECT_EQ(m.add_events(&h, POLLIN), -1);
  EXPECT_EQ(m.del_events(&h, POLLIN), -1);
  m.unregister_fd(&h);  // nothing to do
}

void stop_loop(void* client) { static_cast<Multiplexer*>(client)->stop(); }

TEST(Multiplexer, TimersBoundTheWait) {
  Multiplexer m;
  // Nothing is registered: only the timer can end the wait.
  ASSERT_EQ(m.timer_mgr().add_timer(20, stop_loop, &m), 0);
  EXPECT_EQ(m.run(), 0);
  EXPECT_TRUE(m.timer_mgr().empty());
}

TEST(FdHandler, DestructionUnregistersEvenAfterClose) {
  Multiplexer m;
  Pair p;
  // Built in place, so that its address stays ours to ask about once it is gone.
  alignas(Probe) unsigned char storage[sizeof(Probe)];
  Probe* h = new (storage) Probe(p.take(), &m);
  m.register_fd(h, POLLIN);
  EXPECT_EQ(h->close(), 0);
  EXPECT_EQ(h->fd(), -1);
  EXPECT_EQ(h->close(), 0);
  h->~Probe();
  // A stale registration would make this 0.
  EXPECT_EQ(m.add_events(h, POLLIN), -1);
}

}  // namespace
