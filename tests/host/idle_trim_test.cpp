// When the host gives free memory back: once per quiet spell after work,
// never while a request is in flight or new ones keep coming, never when
// nothing ran.
#include "host/idle_trim.h"

#include <gtest/gtest.h>

#include <vector>

namespace larkpost {
namespace {

TEST(IdleTrim, OncePerQuietSpellAfterWork) {
    struct Tick {
        size_t in_flight;
        uint64_t run;
        int64_t now_ms;
        bool trim;
    };
    struct Case {
        const char* name;
        std::vector<Tick> ticks;
    };
    constexpr int64_t kQuiet = kIdleBeforeTrimMs;
    const Case kCases[] = {
        {"nothing ever ran", {{0, 0, 0, false}, {0, 0, 10 * kQuiet, false}}},
        {"quiet after work: once, at the bound",
         {{1, 1, 0, false},
          {0, 1, kQuiet - 1, false},
          {0, 1, kQuiet, true},
          {0, 1, 3 * kQuiet, false}}},
        {"a request still in flight",
         {{1, 1, 0, false},
          {1, 1, 5 * kQuiet, false},
          {0, 1, 6 * kQuiet - 1, false},
          {0, 1, 6 * kQuiet, true}}},
        {"short requests between ticks count as work",
         {{0, 5, 0, false}, {0, 9, kQuiet, false}, {0, 9, 2 * kQuiet, true}}},
        {"work again after a trim: once more",
         {{0, 1, 0, false},
          {0, 1, kQuiet, true},
          {0, 2, 2 * kQuiet, false},
          {0, 2, 3 * kQuiet, true}}},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        IdleTrim trim;
        for (size_t i = 0; i < row.ticks.size(); ++i) {
            const Tick& t = row.ticks[i];
            EXPECT_EQ(trim.Tick(t.in_flight, t.run, t.now_ms), t.trim) << "tick " << i;
        }
    }
}

}  // namespace
}  // namespace larkpost
