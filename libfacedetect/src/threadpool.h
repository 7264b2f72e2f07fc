// The worker pool of a detector that scans on several threads: workers
// sleep on a condition between detections and run queued tasks from a
// fixed ring.
#pragma once

#include <pthread.h>

namespace fd {

using ThreadTask = void* (*)(void* argument);

struct TaskQueue {
  struct Task {
    ThreadTask function;
    void* argument;
  };
  Task* tasks;  // the ring, in the same heap block after the record
  int capacity;
  int used;
  int head;  // next to run
  int tail;  // next free
};

struct threadpool {
  pthread_mutex_t mutex;  // guards queue, pending and shutdown
  pthread_cond_t taskCond;  // a task was queued
  pthread_cond_t doneCond;  // a task finished
  pthread_t* threads;  // in the same heap block after the record
  TaskQueue* queue;
  int threadCount;
  int pending;   // queued or running
  int shutdown;
};

// n workers started; null when the heap or a thread start fails, in which
// case the workers already started have been joined and nothing is kept.
threadpool* threadpool_create(int n);
// 0 when queued; -1 when the ring is full, and nothing changes.
int threadpool_schedule_task(threadpool* pool, ThreadTask function, void* argument);
void threadpool_wait_all_tasks_done(threadpool* pool);
// Stops and joins the workers (tasks still queued are not run) and frees
// the pool; null does nothing.
void threadpool_destory(threadpool* pool);

}  // namespace fd
