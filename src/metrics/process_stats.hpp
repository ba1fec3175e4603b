// What the kernel says about this process, read from /proc when asked: the figures of the standard
// process_* metrics.
#pragma once

#include <cstdint>
#include <optional>

namespace vestibar {

struct ProcessStats {
    double cpu_seconds = 0;           // user and system
    double start_time_seconds = 0;    // since the Unix epoch
    std::uint64_t resident_bytes = 0;
    std::uint64_t virtual_bytes = 0;
    std::uint64_t open_fds = 0;
    std::uint64_t max_fds = 0;        // the soft limit
};

// Nothing when /proc cannot be read.
std::optional<ProcessStats> read_process_stats();

}  // namespace vestibar
