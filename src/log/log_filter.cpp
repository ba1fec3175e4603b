/*
 * Turns directive text into a default level and a list of target levels, then answers which level
 * holds for a target. parse splits at commas and gives up on the first item it cannot read, so a
 * filter is never half applied. level_for searches the list and falls back to the default.
 */
#include "log/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/ascii.hpp"

namespace vestibar::logging {
namespace {

using Level = spdlog::level::level_enum;

std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<Level> level_named(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, Level>, 6> levels{{
        {"trace", Level::trace},
        {"debug", Level::debug},
        {"info", Level::info},
        {"warn", Level::warn},
        {"error", Level::err},
        {"off", Level::off},
    }};
    for (const auto& [text, level] : levels)
        if (ascii_iequals(name, text)) return level;
    return std::nullopt;
}

// Module paths: letters, digits, '_', '-' and the "::" separators. Anything else (spaces, span
// selectors in brackets, quotes) is not a target this filter understands.
bool valid_target(std::string_view target) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 0x7f.
    return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':';
    });
}

// The prefix must end at a "::" boundary: "vestibar" covers "vestibar::server" but not
// "vestibarium".
bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    while (true) {
        auto comma = text.find(',');
        auto item = trim(text.substr(0, comma));
        // Blank items are skipped, so "info, ,vestibar=debug" and a trailing comma both parse.
        if (!item.empty()) {
            auto equals = item.find('=');
            if (equals == std::string_view::npos) {
                // Level names are tried before targets, so a bare "debug" is always a level. If
                // several bare levels are given, the last one stays.
                if (auto level = level_named(item)) {
                    filter.default_level_ = *level;
                } else if (valid_target(item)) {
                    filter.directives_.push_back({std::string(item), Level::trace});
                } else {
                    return std::nullopt;
                }
            } else {
                auto target = trim(item.substr(0, equals));
                auto level = level_named(trim(item.substr(equals + 1)));
                // Splitting at the first '=' leaves "debug=x" as the level in "vestibar=debug=x",
                // which names no level and rejects the whole text.
                if (!valid_target(target) || !level) return std::nullopt;
                filter.directives_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return filter;
}

// With "vestibar=debug,vestibar::server=trace", the target "vestibar::server::tls" is covered by
// both; the second wins with 16 characters against 8. A covering directive decides even when the
// bare level would show more.
Level LogFilter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    // On equal length the later directive wins, as a later setting overrides an earlier one.
    for (const auto& directive : directives_)
        if (covers(directive.target, target) && (!best || directive.target.size() >= best->target.size()))
            best = &directive;
    if (best) return best->level;
    return default_level_.value_or(Level::off);
}

}  // namespace vestibar::logging
