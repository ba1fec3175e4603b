// `vestibar usage`: the ledger's figures on standard output, read from the file the configuration names,
// whether the server runs or not.
#pragma once

#include <string>

#include "app/args.hpp"
#include "config/config.hpp"

namespace vestibar {

struct CommandOutput {
    int status = 0;  // 0 printed, 2 a bad option value, 1 no ledger to read
    std::string out;
    std::string err;
};

CommandOutput usage_command(const Config& config, const UsageArgs& args);

}  // namespace vestibar
