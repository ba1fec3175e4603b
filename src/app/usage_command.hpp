// `vestibar usage`: the ledger's figures on standard output. The running service is asked first (GET /usage
// at server.bind), so that the ledger and the prices read are the ones it uses; only when nothing answers
// there is the file the configuration names read, at the prices it names. `--ledger PATH` reads a file
// outright. Days and dates are the machine's time zone's unless `--timezone` names another.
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
