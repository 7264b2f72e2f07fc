// A thread-safe FIFO of owned elements: a linked list with an empty tail
// node and separate head and tail locks, so that a producer and a consumer
// do not block each other.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

template <typename T>
class ConcurrentQueue {
 public:
  struct StockNode {
    std::unique_ptr<T> data;
    std::unique_ptr<StockNode> next;
  };

  ConcurrentQueue() : head_(new StockNode), tail_(head_.get()) {}
  ConcurrentQueue(ConcurrentQueue&& other) : ConcurrentQueue() {
    std::lock_guard<std::mutex> h(other.head_mutex_);
    std::lock_guard<std::mutex> t(other.tail_mutex_);
    head_.swap(other.head_);
    std::swap(tail_, other.tail_);
  }
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  void push(std::unique_ptr<T> value) {
    std::unique_ptr<StockNode> node(new StockNode);
    {
      std::lock_guard<std::mutex> t(tail_mutex_);
      tail_->data = std::move(value);
      StockNode* new_tail = node.get();
      tail_->next = std::move(node);
      tail_ = new_tail;
    }
    // A consumer between its emptiness test and its wait holds the head
    // lock; taking it here means the wake-up cannot fall in that gap.
    { std::lock_guard<std::mutex> h(head_mutex_); }
    cond_.notify_one();
  }

  // The head node, or null when empty and not waiting.
  std::unique_ptr<StockNode> pop(bool wait) {
    std::unique_lock<std::mutex> h(head_mutex_);
    if (wait) {
      cond_.wait(h, [this] { return head_.get() != get_tail(); });
    } else if (head_.get() == get_tail()) {
      return nullptr;
    }
    std::unique_ptr<StockNode> old = std::move(head_);
    head_ = std::move(old->next);
    return old;
  }

  std::unique_ptr<T> get_next(bool wait) {
    std::unique_ptr<StockNode> node = pop(wait);
    return node ? std::move(node->data) : nullptr;
  }

  bool empty() {
    std::lock_guard<std::mutex> h(head_mutex_);
    return head_.get() == get_tail();
  }

 private:
  StockNode* get_tail() {
    std::lock_guard<std::mutex> t(tail_mutex_);
    return tail_;
  }

  std::mutex head_mutex_;
  std::unique_ptr<StockNode> head_;
  std::mutex tail_mutex_;
  StockNode* tail_;
  std::condition_variable cond_;
};
