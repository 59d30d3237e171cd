#include "host/config_file.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

namespace larkpost {

namespace {

constexpr size_t kMaxConfigBytes = 1 << 20;  // a settings file is a few lines; /dev/zero is not one

// Reads the whole file. False with `error` set when it can't be read or is too large.
bool ReadConfigText(const std::string& path, std::string* text, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = path + ": cannot read it: " + std::strerror(errno);
        return false;
    }
    char buffer[4096];
    size_t got = 0;
    while (text->size() <= kMaxConfigBytes &&
           (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text->append(buffer, got);
    }
    const int read_errno = errno;
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        *error = path + ": cannot read it: " + std::strerror(read_errno);
        return false;
    }
    if (text->size() > kMaxConfigBytes) {
        *error = path + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes";
        return false;
    }
    return true;
}

// Gives one setting to its option as the command line would, value checks
// and conversions included. False with `error` set when the option refuses it.
bool ApplySetting(const CLI::ConfigBase& format, const CLI::ConfigItem& item, CLI::Option* option,
                  std::string* error) {
    try {
        if (option->get_expected_min() == 0) {  // a flag: true, false, 1, 0, ...
            option->add_result(option->get_flag_value(item.name, format.to_flag(item)));
        } else {
            option->add_result(item.inputs);
        }
        option->run_callback();
    } catch (const CLI::Error& e) {
        *error = e.what();
        return false;
    }
    return true;
}

}  // namespace

bool ApplyConfigFile(CLI::App* app, const std::string& path, int* settings, std::string* error,
                     std::map<std::string, std::string>* values,
                     std::map<std::string, int>* lines) {
    *settings = 0;
    std::string text;
    if (!ReadConfigText(path, &text, error)) {
        return false;
    }
    std::istringstream file(text);
    // Each line is read on its own with CLI11's reader, so every setting
    // keeps its line number for the messages.
    const CLI::ConfigBase format;
    std::set<std::string> seen;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        std::istringstream one_line(line);
        for (const CLI::ConfigItem& item : format.from_config(one_line)) {
            const std::string where = path + ", line " + std::to_string(number) + ": ";
            if (item.name == "++" || item.name == "--") {
                *error = where + "sections are not used: write each setting as name = value";
                return false;
            }
            CLI::Option* option =
                item.parents.empty() ? app->get_option_no_throw("--" + item.name) : nullptr;
            if (option == nullptr) {
                *error = where + "unknown setting \"" + item.fullname() +
                         "\" (the settings are the long flags of --help, without the dashes)";
                return false;
            }
            if (!option->get_configurable()) {
                *error = where + "\"" + item.name + "\" is not a setting";
                return false;
            }
            if (!seen.insert(item.name).second) {
                *error = where + "\"" + item.name + "\" is set twice in this file";
                return false;
            }
            ++*settings;
            if (values != nullptr) {
                std::string joined;
                for (const std::string& input : item.inputs) {
                    joined += (joined.empty() ? "" : " ") + input;
                }
                (*values)[item.name] = joined;
            }
            if (option->count() > 0) {
                continue;  // the command line or the environment gave it
            }
            std::string refused;
            if (!ApplySetting(format, item, option, &refused)) {
                *error = where + refused;
                return false;
            }
            if (lines != nullptr) {
                (*lines)[item.name] = number;
            }
        }
    }
    return true;
}

}  // namespace larkpost
