// Our ALTCHA issuer and verifier as a process the cross test drives, one
// command a line on standard input, one answer a line on standard output:
//   issue FORM NOW_MS          -> the challenge's JSON
//   verify FORM NOW_MS FIELD   -> passed|failed|verifier_error REASON
// The key is the first argument (a file of it, as the policy reads one), the
// minimum time since issue the second, in milliseconds. One spent set for
// the process's life, so a replay across lines is seen.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "gateway/bot_check/altcha_challenges.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: altcha_cross_tool KEY_FILE MIN_ELAPSED_MS\n";
        return 2;
    }
    std::ifstream keyFile(argv[1]);
    std::string key;
    std::getline(keyFile, key);
    larkpost::AltchaOptions options;
    options.cost = 50;
    options.minCounter = 10;
    options.maxCounter = 200;
    options.minElapsedMs = std::stoll(argv[2]);
    larkpost::MemorySpentChallenges spent;
    const larkpost::AltchaChallenges challenges(key, options, &spent);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        std::string form;
        long long nowMs = 0;
        std::string field;
        words >> command >> form >> nowMs >> field;
        if (form == "-") {
            form.clear();
        }
        if (command == "issue") {
            std::string json;
            std::string reason;
            std::cout << (challenges.Issue(form, nowMs, &json, &reason) ? json : "error " + reason)
                      << std::endl;
        } else if (command == "verify") {
            const larkpost::BotCheckResult result = challenges.Verify(field, form, nowMs);
            std::cout << larkpost::BotCheckOutcomeName(result.outcome) << " " << result.reason
                      << std::endl;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    return 0;
}
