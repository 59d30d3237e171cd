// The worker pool's bounds: how many items it takes, that it refuses the
// rest, that items run on its own threads, and that Stop runs what is queued.
#include "host/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace larkpost {
namespace {

// An item that blocks until the gate opens, and records where it ran.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int started = 0;
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

struct BlockingItem : WorkItem {
    Gate* gate = nullptr;
    std::atomic<bool> ran{false};
    std::thread::id thread;
    BlockingItem() { run = &Run; }
    static void Run(WorkItem* item) {
        auto* self = static_cast<BlockingItem*>(item);
        self->thread = std::this_thread::get_id();
        std::unique_lock lock(self->gate->mutex);
        ++self->gate->started;
        self->gate->changed.notify_all();
        self->gate->changed.wait(lock, [&] { return self->gate->open; });
        self->ran = true;
    }
};

TEST(WorkerPool, TakesWorkersPlusQueueThenRefuses) {
    Gate gate;
    WorkerPool pool(2, 1);
    EXPECT_EQ(pool.ThreadCount(), 0u);  // threads start as work arrives
    std::vector<BlockingItem> items(4);
    for (auto& item : items) {
        item.gate = &gate;
    }
    ASSERT_TRUE(pool.Submit(&items[0]));
    ASSERT_TRUE(pool.Submit(&items[1]));
    {
        std::unique_lock lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.started == 2; });
    }
    ASSERT_TRUE(pool.Submit(&items[2]));   // waits in the queue
    EXPECT_FALSE(pool.Submit(&items[3]));  // every worker busy, queue full
    EXPECT_EQ(pool.ThreadCount(), 2u);
    gate.Open();
    pool.Stop();  // runs the queued item before the threads end
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(items[i].ran) << i;
        EXPECT_NE(items[i].thread, std::this_thread::get_id());
    }
    EXPECT_FALSE(items[3].ran);
    EXPECT_FALSE(pool.Submit(&items[3]));  // stopped
}

TEST(WorkerPool, ManySubmittersNeverLoseAnItem) {
    struct CountingItem : WorkItem {
        std::atomic<int>* count = nullptr;
        CountingItem() {
            run = [](WorkItem* item) { static_cast<CountingItem*>(item)->count->fetch_add(1); };
        }
    };
    std::atomic<int> count{0};
    std::atomic<int> accepted{0};
    constexpr int kPerThread = 2000;
    std::vector<CountingItem> items(8 * kPerThread);
    for (auto& item : items) {
        item.count = &count;
    }
    {
        WorkerPool pool(4, 64);
        std::vector<std::thread> submitters;
        for (int t = 0; t < 8; ++t) {
            submitters.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    while (!pool.Submit(&items[t * kPerThread + i])) {
                        std::this_thread::yield();
                    }
                    accepted.fetch_add(1);
                }
            });
        }
        for (auto& s : submitters) {
            s.join();
        }
        pool.Stop();
    }
    EXPECT_EQ(accepted.load(), 8 * kPerThread);
    EXPECT_EQ(count.load(), 8 * kPerThread);
}

}  // namespace
}  // namespace larkpost
