// The error of finding, reading and validating the configuration file.
#pragma once

#include <string>

namespace vestibar {

struct ConfigError {
    enum class Kind { FileRead, Parse, NotFound, Validation };
    Kind kind;
    // FileRead: the operating system's error text; Parse: the YAML reader's message;
    // NotFound and Validation: the text itself.
    std::string detail;

    static ConfigError file_read(std::string io_error) { return {Kind::FileRead, std::move(io_error)}; }
    static ConfigError parse(std::string reader_error) { return {Kind::Parse, std::move(reader_error)}; }
    static ConfigError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static ConfigError validation(std::string text) { return {Kind::Validation, std::move(text)}; }

    // "Failed to read configuration file: ..." and the other display texts.
    std::string display() const;
    // Variant name with the payload in parentheses: Validation("...").
    std::string debug() const;
};

}  // namespace vestibar
