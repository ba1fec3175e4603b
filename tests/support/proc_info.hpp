// What the kernel reports about a running process (this one or a child): open descriptors, resident
// memory and processor time, read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vestibar::test {

// Sanitizer builds keep freed memory in quarantine and add shadow memory, so resident sizes tell
// nothing about leaks or bounds there (their own leak checker does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool resident_size_is_telling = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool resident_size_is_telling = false;
#else
inline constexpr bool resident_size_is_telling = true;
#endif
#else
inline constexpr bool resident_size_is_telling = true;
#endif

// Entries of /proc/PID/fd (PID 0: this process).
std::size_t open_descriptors(pid_t pid = 0);
// Those of them whose target's path contains `text` (a file's name, say).
std::size_t descriptors_naming(pid_t pid, std::string_view text);
// VmRSS and VmHWM (the peak since start or since reset_peak_resident) in KiB.
std::uint64_t resident_kib(pid_t pid = 0);
std::uint64_t peak_resident_kib(pid_t pid = 0);
// Starts a new peak measurement; false when the kernel does not allow it.
bool reset_peak_resident(pid_t pid = 0);
// User plus system time the process has used so far.
std::chrono::milliseconds cpu_time(pid_t pid = 0);

}  // namespace vestibar::test
