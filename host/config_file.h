// The host's configuration file: CLI11's own format (one `name = value` a
// line, `#` comments), whose names are the long flags without their dashes,
// so every flag is a setting. Read once by the main thread, after the
// command line, before anything starts, and again on each reload.
#pragma once

#include <map>
#include <string>

namespace CLI {
class App;
}

namespace larkpost {

// Applies the settings of the file at `path` to the options of `app` that
// the command line (or the environment) did not set, so flags win over the
// file; *settings counts the settings the file holds. False with `error`
// set ("PATH, line N: reason") for a file that can't be read, an unknown
// name, a section, a name given twice, a name that is no setting (help,
// version, config) or a value its flag refuses. With `values`, it gets each
// setting of the file as written, by name (whether or not a flag won); with
// `lines`, the line of each setting the file gave its option (no flag won).
bool ApplyConfigFile(CLI::App* app, const std::string& path, int* settings, std::string* error,
                     std::map<std::string, std::string>* values = nullptr,
                     std::map<std::string, int>* lines = nullptr);

}  // namespace larkpost
