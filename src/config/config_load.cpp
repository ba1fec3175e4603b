// Finding and reading the configuration file.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "log/logging.hpp"

namespace vestibar {
namespace {

namespace fs = std::filesystem;

// Relative, so it is looked up in the working directory of the process.
constexpr const char* kDefaultConfigPath = "config/default.yaml";
// The price file of the source tree, found when Vestibar runs from it as config/default.yaml is.
constexpr const char* kSourcePriceFile = "config/prices.yaml";
// No configuration comes near this; the bound keeps a device file such as /dev/zero from filling memory.
constexpr std::size_t kMaxFileBytes = 64u << 20;

// The operating system's wording: "Is a directory (os error 21)".
std::string os_error(int code) {
    char buf[256];
    // This is the GNU strerror_r, which may return a static string and leave buf untouched; only
    // the returned pointer is to be used.
    const char* text = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, code);
}

// Reads the whole file in pieces of up to 64 KiB, then checks it as UTF-8 once complete, since a
// character may straddle two pieces. A directory can be opened like this, but the first read fails
// and gives the error.
Result<std::string, ConfigError> read_text(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(ConfigError::file_read(os_error(errno)));
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int code = errno;
            ::close(fd);
            return fail(ConfigError::file_read(os_error(code)));
        }
        if (n == 0) break;
        // Tested before appending, so the text never grows past the bound; a file of exactly 64
        // MiB still passes.
        if (text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
            ::close(fd);
            return fail(ConfigError::file_read(fmt::format("file is larger than {} MiB", kMaxFileBytes >> 20)));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!valid_utf8(text)) return fail(ConfigError::file_read("stream did not contain valid UTF-8"));
    return text;
}

// Symbolic links followed; whatever keeps the status from being read counts as absent.
bool candidate_exists(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    // Only existence counts: a directory or an unreadable file is chosen too, and then fails in
    // read_text instead of letting the search move on.
    return !ec;
}

// Takes HOME when set and not empty, else asks the password database for the real user's entry.
std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed size to suggest, hence the starting size of 16384.
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small. It doubles until it has reached 1 MiB: from 16384
    // that is six doublings, the last try being made with 1,048,576 bytes.
    while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    // pw_dir points into buf, so the path has to copy it before the function returns.
    return fs::path(found->pw_dir);
}

// The XDG rule: $XDG_CONFIG_HOME when it is absolute, else ~/.config.
std::optional<fs::path> user_config_file() {
    std::optional<fs::path> base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
        base = fs::path(xdg);
    } else if (auto home = home_dir()) {
        base = *home / ".config";
    }
    if (!base) return std::nullopt;
    return *base / "vestibar" / "config.yaml";
}

// The XDG rule for state: $XDG_STATE_HOME when it is absolute, else ~/.local/state.
std::optional<fs::path> user_state_dir() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
    if (auto home = home_dir()) return *home / ".local" / "state";
    return std::nullopt;
}

}  // namespace

// A configured path is used as written: "~" is not expanded and a relative path stays relative.
// Nothing is created or checked here.
std::optional<fs::path> ledger_file(const LedgerConfig& ledger) {
    if (ledger.path) return fs::path(*ledger.path);
    auto state = user_state_dir();
    if (!state) return std::nullopt;
    return *state / "vestibar" / "ledger.sqlite3";
}

// Puts the file's name in front of the detail of a read or parse error and keeps its kind, since
// neither step names the file itself.
Result<PriceTable, ConfigError> read_price_file(const fs::path& path) {
    auto text = read_text(path);
    if (!text) {
        auto error = std::move(text.error());
        error.detail = fmt::format("price file {}: {}", debug_quote(path.string()), error.detail);
        return fail(std::move(error));
    }
    auto table = price_table_from_yaml(*text);
    if (!table) {
        auto error = std::move(table.error());
        error.detail = fmt::format("price file {}: {}", debug_quote(path.string()), error.detail);
        return fail(std::move(error));
    }
    return table;
}

Result<PriceTable, ConfigError> prices_in_force(const LedgerConfig& ledger, const fs::path& shipped) {
    PriceTable prices;
    std::optional<fs::path> file;
    if (ledger.prices_file) {
        // An empty name leaves `file` unset and also skips the search below, so only ledger.prices
        // remain.
        if (!ledger.prices_file->empty()) file = fs::path(*ledger.prices_file);
    } else if (candidate_exists(kSourcePriceFile)) {
        file = fs::path(kSourcePriceFile);
    } else if (candidate_exists(shipped)) {
        file = shipped;
    }
    // A file named in the configuration reaches this point without an existence check, so a
    // missing one is reported as a read error.
    if (file) {
        auto read = read_price_file(*file);
        if (!read) return fail(std::move(read.error()));
        prices = std::move(*read);
    }
    // Replaces whole entries, not single prices: if the file gives a model a cached_input and
    // ledger.prices lists that model without one, the file's figure is gone.
    for (const auto& [model, price] : ledger.prices) prices.insert_or_assign(model, price);
    return prices;
}

// The first candidate that exists decides. If it cannot be read, parsed or validated, that error
// is returned and later candidates are not tried; files are never merged.
Result<Config, ConfigError> Config::load(const fs::path& path, const fs::path& system_file) {
    if (candidate_exists(path)) return load_from_file(path);

    const fs::path fallback = kDefaultConfigPath;
    if (candidate_exists(fallback)) {
        logging::config().info("Using default configuration from: {}", debug_quote(fallback.string()));
        return load_from_file(fallback);
    }

    // Comes before the system file, so a user's own configuration replaces the installed one
    // entirely.
    if (auto user_file = user_config_file(); user_file && candidate_exists(*user_file)) {
        logging::config().info("Using user configuration from: {}", debug_quote(user_file->string()));
        return load_from_file(*user_file);
    }

    if (candidate_exists(system_file)) {
        logging::config().info("Using system configuration from: {}", debug_quote(system_file.string()));
        return load_from_file(system_file);
    }

    return fail(ConfigError::not_found(fmt::format(
        "Configuration file not found: {}. Create one from config/default.yaml", debug_quote(path.string()))));
}

// Each step needs the result of the one before, and the first failure ends the chain; validation
// sees the configuration with its defaults filled in.
Result<Config, ConfigError> Config::load_from_file(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return fail(std::move(text.error()));
    auto config = from_yaml(*text);
    if (!config) return config;
    if (auto invalid = validate(*config)) return fail(std::move(*invalid));
    return config;
}

}  // namespace vestibar
