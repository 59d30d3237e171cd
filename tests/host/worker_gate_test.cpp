// The HTTP front's worker gate: it admits callers up to its slots, queues
// the next ones up to its depth, refuses the rest at once, and a slot given
// back lets one waiter in; many threads never hold more slots than it has.
// Every Enter runs on a thread of its own, so a gate that blocks where it
// should not fails the test instead of hanging it.
#include "host/worker_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/fixtures/eventually.h"

namespace larkpost {
namespace {

using larkpost::testing::Eventually;

// One call of Enter on a thread of its own.
class Caller {
  public:
    explicit Caller(WorkerGate* gate)
        : m_thread([this, gate] {
              m_admitted = gate->Enter();
              m_returned = true;
          }) {}
    ~Caller() {
        if (m_thread.joinable()) {
            m_thread.detach();  // still inside Enter: the test has failed already
        }
    }
    // True once Enter has returned (within the wait).
    bool Returns() {
        if (!Eventually([this] { return m_returned.load(); })) {
            return false;
        }
        m_thread.join();
        return true;
    }
    bool Returned() const { return m_returned; }
    bool Admitted() const { return m_admitted; }

  private:
    std::atomic<bool> m_admitted{false};
    std::atomic<bool> m_returned{false};
    std::thread m_thread;
};

TEST(WorkerGate, AdmitsQueuesThenRefusesAndALeaveLetsOneWaiterIn) {
    WorkerGate gate(/*slots=*/2, /*queue_depth=*/1);
    Caller first(&gate);
    Caller second(&gate);
    ASSERT_TRUE(first.Returns() && second.Returns());
    EXPECT_TRUE(first.Admitted() && second.Admitted());

    Caller waiter(&gate);
    ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
    Caller refused(&gate);
    ASSERT_TRUE(refused.Returns()) << "slots and queue are full: refused at once, not queued";
    EXPECT_FALSE(refused.Admitted());
    EXPECT_FALSE(waiter.Returned());

    gate.Leave();  // a request ends: its slot goes to the one waiting
    ASSERT_TRUE(waiter.Returns());
    EXPECT_TRUE(waiter.Admitted());
    EXPECT_EQ(gate.Running(), 2u);
    EXPECT_EQ(gate.Waiting(), 0u);

    Caller next(&gate);  // the queue has room again
    ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
    gate.Leave();
    ASSERT_TRUE(next.Returns());
    EXPECT_TRUE(next.Admitted());
    gate.Leave();
    gate.Leave();
    EXPECT_EQ(gate.Running(), 0u);
}

TEST(WorkerGate, NoQueueRefusesAtOnceAndZeroSlotsMeansOne) {
    WorkerGate gate(/*slots=*/0, /*queue_depth=*/0);
    Caller first(&gate);
    ASSERT_TRUE(first.Returns());
    EXPECT_TRUE(first.Admitted());
    Caller second(&gate);
    ASSERT_TRUE(second.Returns()) << "no queue: refused at once";
    EXPECT_FALSE(second.Admitted());
    gate.Leave();
    Caller third(&gate);
    ASSERT_TRUE(third.Returns());
    EXPECT_TRUE(third.Admitted());
    gate.Leave();
    EXPECT_EQ(gate.Running(), 0u);
}

TEST(WorkerGate, ManyThreadsNeverHoldMoreThanTheSlots) {
    constexpr size_t kSlots = 3;
    constexpr int kThreads = 12;
    constexpr int kRounds = 500;
    WorkerGate gate(kSlots, /*queue_depth=*/4);
    std::atomic<size_t> inside{0};
    std::atomic<size_t> most{0};
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (!gate.Enter()) {
                    refused.fetch_add(1);
                    continue;
                }
                const size_t now = inside.fetch_add(1) + 1;
                size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                inside.fetch_sub(1);
                admitted.fetch_add(1);
                gate.Leave();
            }
            finished.fetch_add(1);
        });
    }
    const bool all_finished = Eventually([&] { return finished.load() == kThreads; });
    for (auto& thread : threads) {
        if (all_finished) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    ASSERT_TRUE(all_finished) << "callers left waiting for a slot";
    EXPECT_LE(most.load(), kSlots);
    EXPECT_GT(admitted.load(), 0);
    EXPECT_EQ(admitted.load() + refused.load(), kThreads * kRounds);
    EXPECT_EQ(gate.Running(), 0u);
    EXPECT_EQ(gate.Waiting(), 0u);
}

}  // namespace
}  // namespace larkpost
