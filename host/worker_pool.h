// A bounded pool of worker threads with a bounded queue: the threads on which
// modules run, so a request that blocks for seconds in an SMTP exchange holds
// one worker and nothing else. Submit from any thread; Stop from one.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace larkpost {

// Each Send holds its worker for its whole exchange; a keep-alive client has
// at most one request in the host, so workers and queue together bound the
// clients served without 503. Measured with 256 keep-alive clients posting
// forms to four smtp-sinks (15 cores): 64 workers with 128 waiting refused
// 195,000 requests a second with 503 and delivered 11,000 mails a second;
// with room for all, 64 workers delivered 19,000 a second, 128 workers
// 21,500, and 256 no more (21,800).
constexpr size_t kDefaultWorkers = 128;
constexpr size_t kDefaultQueueDepth = 256;        // with the workers, room for 384 such clients
constexpr size_t kWorkerStackBytes = 512 * 1024;  // measured: a Send uses far less

// One unit of work, owned by whoever submits it; it must stay alive until Run
// has returned. Run is called once, on a worker thread.
struct WorkItem {
    void (*run)(WorkItem* item) = nullptr;
};

class WorkerPool {
  public:
    // Threads start as work arrives, up to `workers`; `queue_depth` items may
    // wait beyond the ones running.
    WorkerPool(size_t workers, size_t queue_depth, size_t stack_bytes = kWorkerStackBytes);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the item. False when every worker is busy and the queue is full,
    // when no worker thread can be started, or after Stop: the caller answers
    // the request itself (503).
    bool Submit(WorkItem* item);

    // Lets the queued items run, then ends and joins every thread.
    void Stop();

    size_t ThreadCount() const;
    // Items running on a worker, and items waiting for one, now.
    size_t Busy() const;
    size_t Queued() const;

  private:
    static void* ThreadMain(void* self);
    void Work();
    bool StartThreadLocked();

    const size_t m_max_threads;
    const size_t m_queue_depth;
    const size_t m_stack_bytes;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<WorkItem*> m_ring;  // pending items; sized once, never grows
    size_t m_head = 0;
    size_t m_count = 0;
    size_t m_idle = 0;
    bool m_stopping = false;
    std::vector<pthread_t> m_threads;
};

}  // namespace larkpost
