#include "metrics/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vestibar {
namespace {

std::optional<std::string> read_file(const char* path) {
    std::FILE* f = std::fopen(path, "re");
    if (!f) return std::nullopt;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// The boot time, from the "btime" line of /proc/stat.
std::optional<std::uint64_t> boot_time() {
    auto stat = read_file("/proc/stat");
    if (!stat) return std::nullopt;
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(stat->c_str() + at + 7, nullptr, 10);
}

std::uint64_t count_open_fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    std::uint64_t n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n > 0 ? n - 1 : 0;  // less the one this listing holds open
}

}  // namespace

std::optional<ProcessStats> read_process_stats() {
    auto stat = read_file("/proc/self/stat");
    if (!stat) return std::nullopt;
    // The command name, field 2, is in parentheses and may hold blanks: the fields are counted after it.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    unsigned long long utime = 0, stime = 0, start_ticks = 0, vsize = 0;
    long long rss_pages = 0;
    // Fields 3 to 13 skipped, utime and stime (14, 15), 16 to 21 skipped, starttime, vsize, rss (22 to 24).
    const int got = std::sscanf(stat->c_str() + close + 1,
                                " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu"
                                " %*s %*s %*s %*s %*s %*s %llu %llu %lld",
                                &utime, &stime, &start_ticks, &vsize, &rss_pages);
    if (got != 5) return std::nullopt;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    ProcessStats p;
    p.cpu_seconds = static_cast<double>(utime + stime) / ticks;
    if (auto boot = boot_time())
        p.start_time_seconds = static_cast<double>(*boot) + static_cast<double>(start_ticks) / ticks;
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    p.resident_bytes = static_cast<std::uint64_t>(rss_pages > 0 ? rss_pages : 0) * page;
    p.virtual_bytes = vsize;
    p.open_fds = count_open_fds();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) p.max_fds = limit.rlim_cur;
    return p;
}

}  // namespace vestibar
