// Message-ID values: the domain rule, a random part that is random, and ids
// that never repeat, from many threads at once and from processes started one
// after another.
#include "message/message_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bitset>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MessageIdDomain, Rule) {
    struct Case {
        const char* name;
        const char* localName;
        const char* sender;
        const char* want;
    };
    const Case kCases[] = {
        {"the host's own name first", "mail.example.org", "form@example.net", "mail.example.org"},
        {"else the sender's domain", "", "form@example.net", "example.net"},
        {"a one-label domain is a host name", "", "form@localhost", "localhost"},
        {"the last @ counts", "", "a@b@example.net", "example.net"},
        {"no @", "", "nobody", "localhost.localdomain"},
        {"empty sender", "", "", "localhost.localdomain"},
        {"address literal", "", "form@[192.0.2.1]", "localhost.localdomain"},
        {"display text as the address", "", "Form <form@example.net>", "localhost.localdomain"},
        {"blank in the domain", "", "form@exa mple.net", "localhost.localdomain"},
        {"header text in the domain", "", "form@x\r\nBcc: y", "localhost.localdomain"},
        {"8-bit domain", "", "form@b\xc3\xbc.example", "localhost.localdomain"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(larkpost::ChooseMessageIdDomain(row.localName, row.sender), row.want);
    }
}

// The 128 bits after the second dot, as hexadecimal text of the id.
std::bitset<128> RandomPart(const std::string& id) {
    const size_t start = id.find('.', id.find('.') + 1) + 1;
    const size_t end = id.find('@');
    EXPECT_EQ(end - start, 2 * larkpost::kMessageIdRandomBytes) << id;
    std::bitset<128> bits;
    for (size_t i = start; i < end && i < start + 32; ++i) {
        const unsigned nibble = static_cast<unsigned>(std::stoul(id.substr(i, 1), nullptr, 16));
        bits <<= 4;
        bits |= std::bitset<128>(nibble);
    }
    return bits;
}

// The random part is random, not merely distinct: a counter or a process id
// in its place would pass the test of repeats below. Consecutive ids differ
// in about half their 128 bits (64 on average, 5.7 the deviation), and each
// bit is set in about half the ids (1000 of 2000, 22 the deviation); the
// bounds lie nearly eight deviations or more from the mean.
TEST(MessageId, TheRandomPartIsRandom) {
    constexpr int kIds = 2000;
    std::vector<int> setCount(128, 0);
    std::bitset<128> previous;
    for (int i = 0; i < kIds; ++i) {
        const std::bitset<128> bits = RandomPart(larkpost::NewMessageId("example.org"));
        for (size_t bit = 0; bit < bits.size(); ++bit) {
            setCount[bit] += bits[bit] ? 1 : 0;
        }
        if (i > 0) {
            const size_t differing = (bits ^ previous).count();
            ASSERT_GE(differing, 20u) << "id " << i;
            ASSERT_LE(differing, 108u) << "id " << i;
        }
        previous = bits;
    }
    for (size_t bit = 0; bit < setCount.size(); ++bit) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        EXPECT_GT(setCount[bit], 800);
        EXPECT_LT(setCount[bit], 1200);
    }
}

// Ids made by many threads at once, then by child processes started one
// after another (as restarts would be), are all distinct.
TEST(MessageId, NeverRepeatsAcrossThreadsAndProcesses) {
    constexpr int kThreads = 8;
    constexpr int kIdsPerThread = 5000;
    constexpr int kProcesses = 4;
    constexpr int kIdsPerProcess = 500;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kIdsPerThread; ++i) {
                made[t].push_back(larkpost::NewMessageId("example.org"));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::string> ids;
    for (const auto& list : made) {
        ids.insert(list.begin(), list.end());
    }
    for (int p = 0; p < kProcesses; ++p) {
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeEnds[0]);
            for (int i = 0; i < kIdsPerProcess; ++i) {
                const std::string line = larkpost::NewMessageId("example.org") + "\n";
                if (write(pipeEnds[1], line.data(), line.size()) < 0) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        close(pipeEnds[1]);
        std::string text;
        char chunk[4096];
        ssize_t got = 0;
        while ((got = read(pipeEnds[0], chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<size_t>(got));
        }
        close(pipeEnds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            ids.insert(text.substr(at, end - at));
        }
    }
    EXPECT_EQ(ids.size(),
              static_cast<size_t>(kThreads * kIdsPerThread + kProcesses * kIdsPerProcess));
    EXPECT_EQ(ids.begin()->back(), '>');
}

}  // namespace
