// The system's one error enumeration, and its rendering as an HTTP error reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/config_error.hpp"

namespace vestibar {

class Error {
public:
    enum class Kind {
        Config, Http, Json, Llm, Intent, Image, Io, Timeout, InvalidRequest, Upstream, Routing, ToolExecution,
        Forbidden
    };

    static Error config(ConfigError e);
    // The outgoing HTTP client's error text.
    static Error http(std::string client_error);
    static Error json(std::string reader_error);
    // An operating-system error: errno and its text. `code` 0 marks a custom error of kind "other".
    static Error io(int code, std::string message);
    static Error io_other(std::string message);
    static Error text(Kind kind, std::string message);
    static Error llm(std::string m) { return text(Kind::Llm, std::move(m)); }
    static Error intent(std::string m) { return text(Kind::Intent, std::move(m)); }
    static Error timeout(std::string m) { return text(Kind::Timeout, std::move(m)); }
    static Error upstream(std::string m) { return text(Kind::Upstream, std::move(m)); }

    Kind kind() const { return kind_; }
    // The payload's own display text (the {} of the message).
    const std::string& detail() const { return detail_; }
    const std::optional<ConfigError>& config_error() const { return config_; }

    // "Upstream error: ..." and the other messages.
    std::string display() const;
    // Kind name with the payload's debug rendering: Config(Validation("...")).
    std::string debug() const;
    unsigned status() const;
    std::string_view code() const;
    // {"error":{"code":"...","message":"..."}}
    std::string body() const;

private:
    Kind kind_ = Kind::Io;
    std::string detail_;
    std::optional<ConfigError> config_;
    int os_code_ = 0;
};

template <typename T>
using Expected = Result<T, Error>;

}  // namespace vestibar
