// How one log event is written as text, the same for the console and the log file.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <spdlog/details/log_msg.h>

namespace vestibar::logging {

// "2026-12-17T00:48:41.123456Z": UTC, microseconds.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// "2026-12-17": the UTC date, which names the day's log file.
std::string format_utc_date(std::chrono::system_clock::time_point time);

// One line with its newline: timestamp, level right-aligned to five, "ThreadId(NN)" when a thread
// number is given, then "target: message". Control characters in the message are escaped so that an
// event is always exactly one line and cannot drive the terminal.
std::string format_line(const spdlog::details::log_msg& msg, bool colour, std::optional<unsigned> thread_number);

// A small number for the calling thread, fixed for its lifetime, counted from 1 in order of first use.
unsigned current_thread_number();

// Colour is on unless NO_COLOR holds a non-empty value (pass getenv's result).
bool colour_wanted(const char* no_color);

}  // namespace vestibar::logging
