// The metrics listener's connection table over socket pairs: which
// connection is cut when the last slot fills (the waiting one with the
// earliest deadline, never the newcomer, never one being answered), and the
// whole-request deadline, which only a finished answer moves.
#include "host/http/metrics_connections.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace larkpost {
namespace {

constexpr size_t kSlots = 3;
constexpr int64_t kDeadlineMs = 1000;

// One connection's two ends: the table's side and the client's.
struct Pair {
    MetricsConnection connection;
    int client = -1;
    int server = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = connection.fd = fds[0];
        client = fds[1];
    }
    ~Pair() {
        close(client);
        close(server);
    }
    // True once the table has shut the connection down (the client reads the end).
    bool Cut() const {
        char byte;
        return recv(client, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

TEST(MetricsConnectionTable, TheLastSlotCutsTheOldestWaitingConnection) {
    struct Case {
        const char* name;
        std::vector<int64_t> starts;  // when each earlier connection came
        int answering;                // index of one being answered, or -1
        int want_cut;                 // index cut when the last slot fills, or -1
    };
    const Case kCases[] = {
        {"room left: nothing cut", {0}, -1, -1},
        {"full: the first to come is cut", {0, 10}, -1, 0},
        {"full: the earliest deadline, not the first inserted", {20, 5}, -1, 1},
        {"full: one being answered is spared", {0, 10}, 0, 1},
        {"full: all answered, nothing to cut", {0, 10}, -2, -1},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        MetricsConnectionTable table(kSlots, kDeadlineMs);
        std::array<Pair, kSlots> pairs;
        for (size_t i = 0; i < row.starts.size(); ++i) {
            table.Insert(&pairs[i].connection, row.starts[i]);
            if (row.answering == static_cast<int>(i) || row.answering == -2) {
                table.StartAnswer(&pairs[i].connection);
            }
        }
        Pair& newcomer = pairs[row.starts.size()];
        table.Insert(&newcomer.connection, 100);
        EXPECT_FALSE(newcomer.Cut());
        for (size_t i = 0; i < row.starts.size(); ++i) {
            EXPECT_EQ(pairs[i].Cut(), static_cast<int>(i) == row.want_cut) << "connection " << i;
        }
        EXPECT_EQ(table.Count(), row.starts.size() + 1);
    }
}

TEST(MetricsConnectionTable, AWholeRequestHasItsDeadlineFromTheStart) {
    MetricsConnectionTable table(kSlots, kDeadlineMs);
    Pair dripper, scraper;
    table.Insert(&dripper.connection, 0);
    table.Insert(&scraper.connection, 0);
    EXPECT_EQ(table.Sweep(kDeadlineMs), 0u);  // at the deadline: still in time
    EXPECT_FALSE(dripper.Cut());
    table.StartAnswer(&scraper.connection);
    EXPECT_EQ(table.Sweep(kDeadlineMs + 1), 1u);  // past it: cut, whatever it sent
    EXPECT_TRUE(dripper.Cut());
    EXPECT_FALSE(scraper.Cut());  // being answered: no deadline
    table.EndAnswer(&scraper.connection, 5000);
    EXPECT_EQ(table.Sweep(5000 + kDeadlineMs), 0u);  // the next request's own deadline
    EXPECT_EQ(table.Sweep(5000 + kDeadlineMs + 1), 1u);
    EXPECT_TRUE(scraper.Cut());
    EXPECT_EQ(table.Sweep(1 << 30), 0u);  // a cut connection is cut once
    table.Remove(&dripper.connection);
    table.Remove(&scraper.connection);
    EXPECT_EQ(table.Count(), 0u);
}

}  // namespace
}  // namespace larkpost
