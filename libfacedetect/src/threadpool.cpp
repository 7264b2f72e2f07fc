/*
 * Runs queued tasks on a fixed set of pthread workers. Scheduling puts a task in the ring and
 * counts it as pending; a worker takes it out, runs it with the mutex released, then lowers the
 * count and signals the waiter. Once workers run, ring, count and shutdown flag change only under
 * the pool's mutex. Destruction sets the flag, wakes and joins the workers, and only then frees
 * the memory they use.
 */
#include "libfacedetect/src/threadpool.h"

#include "face_common/heap.h"

namespace fd {
namespace {

long g_failStart = 0;

int startThread(pthread_t* thread, void* (*body)(void*), void* argument) {
  // Counts down to the failing start: 2 lets one thread start and fails the next, after which it
  // stays at 0 and fails none.
  if (g_failStart > 0 && --g_failStart == 0) return -1;
  return pthread_create(thread, nullptr, body, argument);
}

void* workerLoop(void* argument) {
  auto* pool = static_cast<threadpool*>(argument);
  TaskQueue* q = pool->queue;
  for (;;) {
    pthread_mutex_lock(&pool->mutex);
    while (q->used == 0 && pool->shutdown == 0) pthread_cond_wait(&pool->taskCond, &pool->mutex);
    // Tasks still queued at shutdown are dropped: the detector is going
    // away and nobody waits for them.
    if (pool->shutdown != 0) {
      pthread_mutex_unlock(&pool->mutex);
      return nullptr;
    }
    const TaskQueue::Task task = q->tasks[q->head];
    q->head = q->head + 1 == q->capacity ? 0 : q->head + 1;
    --q->used;
    pthread_mutex_unlock(&pool->mutex);
    // Run without the mutex, so that workers can run side by side and scheduling is not held up.
    task.function(task.argument);
    pthread_mutex_lock(&pool->mutex);
    --pool->pending;
    const bool stop = pool->shutdown != 0;
    pthread_mutex_unlock(&pool->mutex);
    // The signal touches the pool after the unlock; that holds because teardown joins this worker
    // before it frees anything. One signal per task serves a single waiting thread, which checks
    // the count again itself.
    pthread_cond_signal(&pool->doneCond);
    if (stop) return nullptr;
  }
}

// Stops and joins the first `started` workers and frees everything.
void teardown(threadpool* pool, int started) {
  pthread_mutex_lock(&pool->mutex);
  pool->shutdown = 1;
  pthread_mutex_unlock(&pool->mutex);
  // Every sleeping worker has to wake and see the flag, or its join would not return.
  pthread_cond_broadcast(&pool->taskCond);
  for (int i = 0; i < started; ++i) pthread_join(pool->threads[i], nullptr);
  pthread_mutex_destroy(&pool->mutex);
  pthread_cond_destroy(&pool->taskCond);
  pthread_cond_destroy(&pool->doneCond);
  heapFree(pool->queue);
  heapFree(pool);
}

}  // namespace

threadpool* threadpool_create(int n) {
  if (n < 0) n = 0;
  auto* pool = static_cast<threadpool*>(heapCalloc(1, sizeof(threadpool) + sizeof(pthread_t) * static_cast<size_t>(n)));
  if (pool == nullptr) return nullptr;
  pool->threads = reinterpret_cast<pthread_t*>(pool + 1);
  pool->threadCount = n;
  // Ten slots per worker and never fewer than ten: three workers get 30.
  const int capacity = 10 * (n > 1 ? n : 1);
  pool->queue = static_cast<TaskQueue*>(
      heapCalloc(1, sizeof(TaskQueue) + sizeof(TaskQueue::Task) * static_cast<size_t>(capacity)));
  if (pool->queue == nullptr) {
    heapFree(pool);
    return nullptr;
  }
  pool->queue->tasks = reinterpret_cast<TaskQueue::Task*>(pool->queue + 1);
  pool->queue->capacity = capacity;
  pthread_mutex_init(&pool->mutex, nullptr);
  pthread_cond_init(&pool->taskCond, nullptr);
  pthread_cond_init(&pool->doneCond, nullptr);
  for (int i = 0; i < n; ++i) {
    if (startThread(&pool->threads[i], workerLoop, pool) != 0) {
      // Worker i did not start, so only the i threads before it have a valid id to join.
      teardown(pool, i);
      return nullptr;
    }
  }
  return pool;
}

int threadpool_schedule_task(threadpool* pool, ThreadTask function, void* argument) {
  pthread_mutex_lock(&pool->mutex);
  TaskQueue* q = pool->queue;
  // A task that cannot be queued must not count as pending, or the wait
  // for all tasks would never end.
  if (q->used >= q->capacity) {
    pthread_mutex_unlock(&pool->mutex);
    return -1;
  }
  q->tasks[q->tail] = TaskQueue::Task{function, argument};
  // Head and tail are equal both when the ring is empty and when it is full; used tells the two
  // apart.
  q->tail = q->tail + 1 == q->capacity ? 0 : q->tail + 1;
  ++q->used;
  ++pool->pending;
  pthread_mutex_unlock(&pool->mutex);
  pthread_cond_signal(&pool->taskCond);
  return 0;
}

void threadpool_wait_all_tasks_done(threadpool* pool) {
  pthread_mutex_lock(&pool->mutex);
  while (pool->pending != 0) pthread_cond_wait(&pool->doneCond, &pool->mutex);
  pthread_mutex_unlock(&pool->mutex);
}

void threadpool_destory(threadpool* pool) {
  if (pool == nullptr) return;
  teardown(pool, pool->threadCount);
}

// The tests' seam, declared for them in test_seams.h; they reach it through
// the link.
namespace seam {

void failThreadStart(long n) { g_failStart = n; }

}  // namespace seam
}  // namespace fd
