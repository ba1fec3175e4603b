// The command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace vestibar {

// `vestibar usage`: what the ledger holds, printed instead of serving.
struct UsageArgs {
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> by;
    std::optional<std::string> timezone;           // of days and dates; absent: the machine's
    std::optional<std::filesystem::path> ledger;   // a file read outright, no service asked
    std::string format = "table";  // "table", "csv" or "json"
};

struct Args {
    std::filesystem::path config = "vestibar.yaml";
    // Filter directive text; overrides the configuration's logging.level.
    std::optional<std::string> log_level;
    std::optional<UsageArgs> usage;
};

// The command line ends the process instead: help or version (status 0, text for stdout) or a
// parse error (status 2, the parser's message and the usage for stderr).
struct ArgsExit {
    int status = 0;
    std::string out;
    std::string err;
};

Result<Args, ArgsExit> parse_args(int argc, const char* const argv[]);

}  // namespace vestibar
