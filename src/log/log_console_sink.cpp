#include "log/log_console_sink.hpp"

#include "log/log_format.hpp"

namespace vestibar::logging {

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    auto line = format_line(msg, colour_, current_thread_number());
    std::fwrite(line.data(), 1, line.size(), out_);
    // Flushed per line: when stdout is a pipe, a reader must see each event as it happens.
    std::fflush(out_);
}

void ConsoleSink::flush_() { std::fflush(out_); }

}  // namespace vestibar::logging
