/*
 * Builds the text of a log event piece by piece in one string, with colour codes added only on
 * request. A finished line without colour reads "2026-12-17T00:48:41.123456Z  INFO ThreadId(01)
 * vestibar::server: ready". The helpers keep no state except the thread counter, so lines can be
 * formatted on several threads at once.
 */
#include "log/log_format.hpp"

#include <atomic>
#include <string_view>

#include <fmt/format.h>

namespace vestibar::logging {
namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

// The shorter names carry a leading space so that targets line up. Levels without a case of their
// own, critical among them, read as ERROR.
std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
    }
}

std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
    }
}

void append_escaped(std::string& out, std::string_view message) {
    for (char c : message) {
        // Without the cast, UTF-8 bytes would be negative where char is signed and would be
        // escaped as control characters. As unsigned values from 0x80 up they pass unchanged,
        // while an escape byte becomes the four characters \x1b.
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\t') {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
        }
    }
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto micros = floor<microseconds>(time);
    // Rounding down rather than toward zero keeps the time of day non-negative, even for times
    // before 1970.
    auto day = floor<days>(micros);
    year_month_day date{day};
    hh_mm_ss clock{micros - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string format_utc_date(std::chrono::system_clock::time_point time) {
    std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

std::string format_line(const spdlog::details::log_msg& msg, bool colour, std::optional<unsigned> thread_number) {
    std::string line;
    line.reserve(64 + msg.payload.size());
    // Each styled piece closes its own colour, so none runs on into the message or the next line.
    auto styled = [&](std::string_view style, std::string_view text) {
        if (colour) line += style;
        line += text;
        if (colour) line += reset;
    };
    styled(dim, format_timestamp(msg.time));
    line += ' ';
    styled(level_colour(msg.level), level_text(msg.level));
    line += ' ';
    if (thread_number) fmt::format_to(std::back_inserter(line), "ThreadId({:02}) ", *thread_number);
    std::string target(msg.logger_name.data(), msg.logger_name.size());
    styled(dim, target + ":");
    line += ' ';
    append_escaped(line, std::string_view(msg.payload.data(), msg.payload.size()));
    line += '\n';
    return line;
}

unsigned current_thread_number() {
    static std::atomic<unsigned> next{1};
    // Initialised once per thread, on that thread's first call; the atomic counter keeps two
    // threads starting together from getting the same number.
    thread_local const unsigned number = next.fetch_add(1);
    return number;
}

bool colour_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

}  // namespace vestibar::logging
