// Base of every object that the poll loop watches: a descriptor and what the
// loop calls when poll reports events for it.
#pragma once

class Multiplexer;

class FdHandler {
 public:
  FdHandler(int fd, Multiplexer* multiplexer);
  // Unregisters the handler and closes the descriptor when there is one.
  virtual ~FdHandler();
  FdHandler(const FdHandler&) = delete;
  FdHandler& operator=(const FdHandler&) = delete;

  // Called by the loop with poll's returned events. It may unregister or
  // delete this handler or others.
  virtual void process(int events) = 0;

  int fd() const { return fd_; }
  Multiplexer* multiplexer() const { return multiplexer_; }

  int add_events(int events);
  int del_events(int events);
  // Closes the descriptor without unregistering it; 0 when there is none.
  int close();

 protected:
  int fd_;
  Multiplexer* multiplexer_;
};
