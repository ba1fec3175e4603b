/*
 * Reads figures from a process's /proc directory, where PID 0 stands for the calling process. The
 * kernel's files are opened anew on each call, so a value is a snapshot. A process that is gone
 * gives zero or false rather than an exception, so a zero does not prove that the process exists.
 */
#include "support/proc_info.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vestibar::test {
namespace {

std::filesystem::path proc_dir(pid_t pid) {
    return pid == 0 ? std::filesystem::path("/proc/self") : std::filesystem::path("/proc") / std::to_string(pid);
}

std::uint64_t status_field_kib(pid_t pid, std::string_view name) {
    std::ifstream in(proc_dir(pid) / "status");
    for (std::string line; std::getline(in, line);) {
        // The colon check makes the name match whole. stoull skips the blanks before the number
        // and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
}

}  // namespace

namespace {

// Entries of /proc/PID/fd that `counted` takes.
template <typename Counted>
std::size_t count_descriptors(pid_t pid, Counted counted) {
    std::error_code ec;
    std::size_t n = 0;
    // A failed open or increment sets ec and ends the loop, so the count so far is returned.
    for (auto it = std::filesystem::directory_iterator(proc_dir(pid) / "fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (counted(it->path())) ++n;
    return n;
}

}  // namespace

std::size_t open_descriptors(pid_t pid) {
    const auto n = count_descriptors(pid, [](const std::filesystem::path&) { return true; });
    // Listing our own descriptors opens one for the listing itself.
    return pid == 0 && n > 0 ? n - 1 : n;
}

std::size_t descriptors_naming(pid_t pid, std::string_view text) {
    return count_descriptors(pid, [&](const std::filesystem::path& fd) {
        std::error_code ec;
        // A descriptor closed since it was listed no longer resolves and is not counted.
        const auto target = std::filesystem::read_symlink(fd, ec);
        return !ec && target.native().find(text) != std::string::npos;
    });
}

std::uint64_t resident_kib(pid_t pid) { return status_field_kib(pid, "VmRSS"); }
std::uint64_t peak_resident_kib(pid_t pid) { return status_field_kib(pid, "VmHWM"); }

bool reset_peak_resident(pid_t pid) {
    std::ofstream out(proc_dir(pid) / "clear_refs");
    out << "5";
    // The text reaches the kernel only on the flush, so a refusal shows in the stream's state only
    // after it.
    out.flush();
    return static_cast<bool>(out);
}

std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream in(proc_dir(pid) / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses; the fields after it start past the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    // Two past the ')' skips the blank as well, so the first word read is field 3.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // Fields 3..13 (state .. cmajflt), then utime and stime.
    for (int i = 3; i <= 13; ++i) fields >> skip;
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Both times are in clock ticks. With 100 ticks a second, 150 + 50 ticks give 200 * 1000 / 100
    // = 2000 ms; multiplying first keeps the fractions of a second.
    return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

}  // namespace vestibar::test
