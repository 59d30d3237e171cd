// Fitting the fronts' connections into the descriptor limit beside the
// workers' mail server sockets and the host's own files.
#include "host/descriptor_budget.h"

#include <gtest/gtest.h>

#include "host/worker_pool.h"

namespace larkpost {
namespace {

TEST(DescriptorBudget, ConnectionsAreLoweredToWhatFits) {
    // The defaults: kDefaultWorkers workers and 512 connections per front.
    const size_t both = kReservedDescriptors + kDescriptorsPerWorker * kDefaultWorkers * 2;
    const size_t one = kReservedDescriptors + kDescriptorsPerWorker * kDefaultWorkers;
    struct Row {
        const char* name;
        size_t limit;
        size_t fronts;
        bool fits;
        size_t fitted;
    };
    const Row kRows[] = {
        {"both fronts, exactly enough", both + 2 * 512, 2, true, 512},
        {"both fronts, one descriptor short", both + 2 * 512 - 1, 2, true, 511},
        {"both fronts under the usual 1024", 1024, 2, true, (1024 - both) / 2},
        {"one front fits the usual 1024", 1024, 1, true, 512},
        {"one front, one descriptor short", one + 511, 1, true, 511},
        {"a large limit changes nothing", 1 << 20, 2, true, 512},
        {"exactly one connection per front", both + 2, 2, true, 1},
        {"not even one per front", both + 1, 2, false, 0},
        {"not even the mail sockets", both - 1, 2, false, 0},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        size_t fitted = 0;
        EXPECT_EQ(FitConnections(row.limit, kDefaultWorkers, row.fronts, 512, &fitted), row.fits);
        if (row.fits) {
            EXPECT_EQ(fitted, row.fitted);
        }
    }
}

}  // namespace
}  // namespace larkpost
