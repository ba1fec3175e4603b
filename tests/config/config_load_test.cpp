/*
 * Follows a configuration from a path to a result: which file is chosen, how reading, parsing and
 * validation fail, and how those errors are worded. The load tests use a fixture that builds a
 * temporary tree, moves into it and points HOME and XDG_CONFIG_HOME there, so that relative names
 * such as config/default.yaml resolve inside it. Working directory and environment belong to the
 * whole process, so these tests must not run on parallel threads, and teardown has to put both
 * back. The table of validation rules needs no files: it changes a default Config in code and
 * validates it. The remaining tests compare the shipped file with the defaults in code and check
 * how errors are rendered.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "config/config.hpp"
#include "error/error.hpp"
#include "log/logging.hpp"
#include "support/log_capture.hpp"

namespace vestibar {
namespace {

namespace fs = std::filesystem;

// Log target under which the tests look for the message that tells which file was chosen.
constexpr const char* kConfigTarget = "vestibar::config";

// An ofstream does not create directories, so missing parents are made first; a bare name such as
// given.yaml has none. Opening truncates, so a second write to the same path replaces the content.
// The temporary stream closes at the end of the statement, which means the file is complete when
// this returns.
void write(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Holds an environment variable at a value for the lifetime of the object and then puts back what
// was there. Guards for the same variable may nest, as long as they are destroyed in the reverse
// order of their construction; otherwise the wrong value is restored.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because setenv may invalidate the pointer
        // that getenv returned. A variable that was set but empty is kept as an empty string,
        // distinct from one that was unset.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value means unset; the 1 lets setenv overwrite a value that is already there.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the guard; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh working directory with its own home and XDG directories, restored afterwards.
class ConfigLoad : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
    // not a pointer to a literal. The old working directory is read before the move, or there
    // would be nothing to return to. The tests stand in "work", beside the home, xdg and etc
    // trees, so a relative path does not reach one of those by accident.
    void SetUp() override {
        char pattern[] = "/tmp/vestibar-config-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        old_cwd_ = fs::current_path();
        fs::create_directories(dir_ / "work");
        fs::current_path(dir_ / "work");
        home_.emplace("HOME", (dir_ / "home").c_str());
        xdg_.emplace("XDG_CONFIG_HOME", (dir_ / "xdg").c_str());
    }
    // The process leaves the tree before the tree is deleted, since it would otherwise stand in a
    // directory that no longer exists. The guards are released here by hand, in the reverse order
    // of SetUp.
    void TearDown() override {
        fs::current_path(old_cwd_);
        xdg_.reset();
        home_.reset();
        fs::remove_all(dir_);
    }

    // The machine's own /etc/vestibar is never consulted here.
    Result<Config, ConfigError> load(const fs::path& path) const { return Config::load(path, system_file()); }
    // Lies inside the temporary tree and does not exist until a test writes it, so by default the
    // system step of the search finds nothing.
    fs::path system_file() const { return dir_ / "etc/vestibar/config.yaml"; }
    // Uses EXPECT_FALSE because the ASSERT macros return without a value and so do not compile in
    // a function that returns one. On an unexpected success the failure is recorded and a default
    // ConfigError is returned, which lets the caller's comparisons run without reading an error
    // that is not there.
    ConfigError load_error(const fs::path& path) const {
        auto result = load(path);
        EXPECT_FALSE(result.ok()) << path;
        return result.ok() ? ConfigError{} : result.error();
    }

    fs::path dir_;
    fs::path old_cwd_;
    // Optional because the guards can be built only once dir_ is known, in SetUp, and must be
    // released at a chosen point in TearDown.
    std::optional<ScopedEnv> home_;
    std::optional<ScopedEnv> xdg_;
};

TEST_F(ConfigLoad, TheCommandLinePathComesFirstAndLogsNothing) {
    write("given.yaml", "server: {bind: \"1.2.3.4:1\"}\n");
    write("config/default.yaml", "server: {bind: \"5.6.7.8:2\"}\n");
    // The capture is created before the load whose messages it is asked for.
    logging::Capture cap;
    auto result = load("given.yaml");
    ASSERT_TRUE(result.ok()) << result.error().debug();
    EXPECT_EQ(result->server.bind, "1.2.3.4:1");
    EXPECT_TRUE(cap.messages(kConfigTarget).empty());
}

// The user file exists as well, so this also fixes the order between the two: the working
// directory comes before the user's own file.
TEST_F(ConfigLoad, FallsBackToTheDefaultFileInTheWorkingDirectory) {
    write("config/default.yaml", "server: {bind: \"5.6.7.8:2\"}\n");
    write(dir_ / "xdg/vestibar/config.yaml", "server: {bind: \"9.9.9.9:3\"}\n");
    logging::Capture cap;
    auto result = load("missing.yaml");
    ASSERT_TRUE(result.ok()) << result.error().debug();
    EXPECT_EQ(result->server.bind, "5.6.7.8:2");
    EXPECT_EQ(cap.messages(kConfigTarget),
              std::vector<std::string>{"Using default configuration from: \"config/default.yaml\""});
}

// An absolute XDG_CONFIG_HOME is used as it is. A relative, empty or unset one counts as not
// given, and the search goes to .config under HOME.
TEST_F(ConfigLoad, ThenToTheUserFileByTheXdgRule) {
    struct Case {
        const char* xdg;  // nullptr: unset
        fs::path expected_file;
    };
    // A named string, because the first row stores its c_str() pointer and the buffer must live as
    // long as the table.
    const std::string absolute_xdg = dir_ / "xdg";
    const Case cases[] = {
        {absolute_xdg.c_str(), dir_ / "xdg/vestibar/config.yaml"},
        {"relative/xdg", dir_ / "home/.config/vestibar/config.yaml"},
        {"", dir_ / "home/.config/vestibar/config.yaml"},
        {nullptr, dir_ / "home/.config/vestibar/config.yaml"},
    };
    for (const auto& c : cases) {
        // Nests inside the fixture's guard for the same variable, and gives way to it again at the
        // end of each round.
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        write(c.expected_file, "llm: {model: user}\n");
        logging::Capture cap;
        auto result = load("missing.yaml");
        ASSERT_TRUE(result.ok()) << result.error().debug();
        EXPECT_EQ(result->llm.model, "user");
        EXPECT_EQ(cap.messages(kConfigTarget),
                  std::vector<std::string>{"Using user configuration from: \"" + c.expected_file.string() + "\""});
        // Three rows share one path, so the file is removed to make each row depend on the file it
        // wrote itself.
        fs::remove(c.expected_file);
    }
}

// With both files present the user file wins; once it is removed, the same call reaches the system
// file. The capture starts after the first load, so that it holds the message of the second one
// only.
TEST_F(ConfigLoad, TheSystemFileComesAfterTheUserFile) {
    write(system_file(), "llm: {model: system}\n");
    write(dir_ / "xdg/vestibar/config.yaml", "llm: {model: user}\n");
    ASSERT_EQ(load("missing.yaml")->llm.model, "user");

    fs::remove(dir_ / "xdg/vestibar/config.yaml");
    logging::Capture cap;
    auto result = load("missing.yaml");
    ASSERT_TRUE(result.ok()) << result.error().debug();
    EXPECT_EQ(result->llm.model, "system");
    EXPECT_EQ(cap.messages(kConfigTarget),
              std::vector<std::string>{"Using system configuration from: \"" + system_file().string() + "\""});
}

TEST_F(ConfigLoad, NothingFoundNamesTheCommandLinePath) {
    write("relative/xdg/vestibar/config.yaml", "{}");  // not consulted: XDG_CONFIG_HOME must be absolute
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/xdg");
    // No candidate exists, so the search runs to its end. The error names the path that was asked
    // for, not the last one tried, and escapes the quotes inside it.
    const auto e = load_error("my \"cfg\".yaml");
    EXPECT_EQ(e.kind, ConfigError::Kind::NotFound);
    EXPECT_EQ(e.detail, "Configuration file not found: \"my \\\"cfg\\\".yaml\". Create one from config/default.yaml");
}

// With HOME empty the search may turn to the home directory recorded for the account, which lies
// outside the temporary tree. A load that succeeds has therefore found a real file of that
// account, and the test is skipped because the machine, not the code, decided the result.
TEST_F(ConfigLoad, WithoutHomeTheUserDatabaseLookupEndsCleanly) {
    ScopedEnv home("HOME", "");
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    auto result = load("missing.yaml");
    if (result.ok()) GTEST_SKIP() << "this account has its own vestibar configuration";
    EXPECT_EQ(result.error().kind, ConfigError::Kind::NotFound);
}

// The search moves on only when a candidate is absent. Valid default and user files stand ready
// here, yet a directory, a syntax error and a failed validation under the given path are each
// reported as they are, with no fallback hiding them.
TEST_F(ConfigLoad, AnExistingCandidateIsFinal) {
    write("config/default.yaml", "{}");
    write(dir_ / "xdg/vestibar/config.yaml", "{}");
    fs::create_directories("a-directory");
    write("broken.yaml", "server: [\n");
    write("invalid.yaml", "server: {bind: ''}\n");

    EXPECT_EQ(load_error("a-directory").detail, "Is a directory (os error 21)");
    EXPECT_EQ(load_error("broken.yaml").kind, ConfigError::Kind::Parse);
    EXPECT_EQ(load_error("invalid.yaml").detail, "server.bind must not be empty");

    // The same rule one step later: the default file now fails to parse, and the valid user file
    // is still not tried. The single message shows that the choice of the default file was logged
    // although loading it then failed.
    write("config/default.yaml", "llm: {max-context: -1}\n");
    logging::Capture cap;
    EXPECT_EQ(load_error("missing.yaml").kind, ConfigError::Kind::Parse);
    EXPECT_EQ(cap.messages(kConfigTarget).size(), 1u);
}

// The link itself exists, but its target does not. The check for existence follows the link, so
// the search goes on to the default file and reports no read error.
TEST_F(ConfigLoad, ADanglingSymlinkCountsAsAbsent) {
    fs::create_symlink("nowhere.yaml", "link.yaml");
    write("config/default.yaml", "llm: {model: fallback}\n");
    auto result = load("link.yaml");
    ASSERT_TRUE(result.ok()) << result.error().debug();
    EXPECT_EQ(result->llm.model, "fallback");
}

// Calls load_from_file directly, so there is no search: a missing file is FileRead here, where
// load reports NotFound once its candidates run out.
TEST_F(ConfigLoad, ReadFailuresAreFileReadWithTheSystemsWording) {
    fs::create_directories("dir.yaml");
    write("latin1.yaml", "llm: {model: caf\xe9}\n");
    write("overlong.yaml", "llm: {model: \xc0\xaf}\n");
    write("surrogate.yaml", "llm: {model: \xed\xa0\x80}\n");
    struct Case {
        const char* path;
        const char* detail;
    };
    // The last three rows are bytes that are not UTF-8: \xe9 announces a three-byte sequence but a
    // brace follows, \xc0\xaf is an overlong "/", and \xed\xa0\x80 encodes the surrogate U+D800.
    // They are refused while reading, so the kind is FileRead and not Parse.
    const Case cases[] = {
        {"dir.yaml", "Is a directory (os error 21)"},
        {"absent.yaml", "No such file or directory (os error 2)"},
        {"latin1.yaml", "stream did not contain valid UTF-8"},
        {"overlong.yaml", "stream did not contain valid UTF-8"},
        {"surrogate.yaml", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto result = Config::load_from_file(c.path);
        ASSERT_FALSE(result.ok()) << c.path;
        EXPECT_EQ(result.error().kind, ConfigError::Kind::FileRead) << c.path;
        EXPECT_EQ(result.error().detail, c.detail) << c.path;
    }
    // The counterpart of the refused bytes: valid sequences of two and four bytes reach the model
    // name unchanged.
    write("utf8.yaml", "llm: {model: \"caf\xc3\xa9 \xf0\x9f\x98\x80\"}\n");
    auto ok = Config::load_from_file("utf8.yaml");
    ASSERT_TRUE(ok.ok()) << ok.error().debug();
    EXPECT_EQ(ok->llm.model, "caf\xc3\xa9 \xf0\x9f\x98\x80");

    // Root may read a file whatever its permission bits say, so the check makes sense only for
    // other users.
    if (::geteuid() != 0) {
        write("secret.yaml", "{}");
        fs::permissions("secret.yaml", fs::perms::none);
        EXPECT_EQ(Config::load_from_file("secret.yaml").error().detail, "Permission denied (os error 13)");
    }
}

// A quality of 0 is a valid number to the parser and is refused only by validation, although the
// section is switched off. The file spells its keys with hyphens, while this message names the
// field with underscores.
TEST_F(ConfigLoad, ValidationRunsAfterParsingEvenForADisabledSection) {
    write("a.yaml", "image-pipeline: {enabled: false, jpeg-quality: 0}\n");
    const auto e = Config::load_from_file("a.yaml").error();
    EXPECT_EQ(e.kind, ConfigError::Kind::Validation);
    EXPECT_EQ(e.detail, "image_pipeline.jpeg_quality must be between 1 and 100");
}

// Expected text for an entry that begins with "/v1/" but breaks the rule for its segments. An
// entry without that prefix gets a different message, which the table spells out.
std::string plain_segments_error(std::string_view entry) {
    return "server.relay_paths entry \"" + std::string(entry) +
           "\" must be \"/v1/\" and segments of letters, digits, \"-\", \".\", \"_\" or \"~\" joined by \"/\", "
           "none empty, \".\" or \"..\"";
}

// Also the message for an empty entry, where nothing stands between the quotes.
std::string allowed_host_error(std::string_view entry) {
    return "server.allowed_hosts entry \"" + std::string(entry) +
           "\" must be a host name of letters, digits, \"-\", \".\" or \"_\", without port";
}

// One message covers each way an origin can be malformed, so a row shows that its entry is refused
// but not which part of the check refused it.
std::string allowed_origin_error(std::string_view entry) {
    return "server.allowed_origins entry \"" + std::string(entry) +
           "\" must be an origin, scheme://host or scheme://host:port, without path";
}

TEST(ConfigValidate, ChecksRunInOrderAndTheFirstFailureWins) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(Config&);
        std::optional<std::string> error;  // none: valid
    };
    // Limits are tested from both sides where they matter: quality 1 and 100 pass, 0 and 101 fail.
    // NaN has its own row because it compares false with both bounds, so a check written as "below
    // 0 or above 1" would let it through. The grace period may be 0, unlike the client time
    // limits.
    const Case cases[] = {
        {"defaults", [](Config&) {}, std::nullopt},
        {"threshold 0.0", [](Config& c) { c.routing.confidence_threshold = 0.0f; }, std::nullopt},
        {"threshold 1.0", [](Config& c) { c.routing.confidence_threshold = 1.0f; }, std::nullopt},
        {"jpeg 1", [](Config& c) { c.image_pipeline.jpeg_quality = 1; }, std::nullopt},
        {"jpeg 100", [](Config& c) { c.image_pipeline.jpeg_quality = 100; }, std::nullopt},
        {"bind not a socket address", [](Config& c) { c.server.bind = "localhost"; }, std::nullopt},
        {"empty bind", [](Config& c) { c.server.bind.clear(); }, "server.bind must not be empty"},
        {"empty endpoint", [](Config& c) { c.llm.endpoint.clear(); }, "llm.endpoint must not be empty"},
        {"threshold 1.01", [](Config& c) { c.routing.confidence_threshold = 1.01f; },
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"threshold -0.1", [](Config& c) { c.routing.confidence_threshold = -0.1f; },
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"threshold NaN", [](Config& c) { c.routing.confidence_threshold = std::nanf(""); },
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"dimension 0", [](Config& c) { c.image_pipeline.max_dimension = 0; },
         "image_pipeline.max_dimension must be greater than 0"},
        {"jpeg 0", [](Config& c) { c.image_pipeline.jpeg_quality = 0; },
         "image_pipeline.jpeg_quality must be between 1 and 100"},
        {"jpeg 101", [](Config& c) { c.image_pipeline.jpeg_quality = 101; },
         "image_pipeline.jpeg_quality must be between 1 and 100"},
        {"grace 0", [](Config& c) { c.server.shutdown_grace_secs = 0; }, std::nullopt},
        {"header timeout 0", [](Config& c) { c.server.client_header_timeout_secs = 0; },
         "server.client_header_timeout_secs must be greater than 0"},
        {"body timeout 0", [](Config& c) { c.server.client_body_timeout_secs = 0; },
         "server.client_body_timeout_secs must be greater than 0"},
        {"idle timeout 0", [](Config& c) { c.server.client_idle_timeout_secs = 0; },
         "server.client_idle_timeout_secs must be greater than 0"},
        {"relay paths empty", [](Config& c) { c.server.relay_paths.clear(); }, std::nullopt},
        {"relay paths under /v1",
         [](Config& c) {
             // Being below an endpoint that is answered locally is allowed:
             // "/v1/chat/completions/x" passes. The reverse is not, and "/v1/chat" is refused
             // further down because "/v1/chat/completions" lies under it. The last entry uses each
             // punctuation character that a segment may hold.
             c.server.relay_paths = {"/v1/embeddings", "/v1/files", "/v1/chat/completions/x", "/v1/a.b_c~-1"};
         },
         std::nullopt},
        {"relay path outside /v1", [](Config& c) { c.server.relay_paths = {"/v1/responses", "/health"}; },
         "server.relay_paths entry \"/health\" must start with \"/v1/\""},
        {"relay path without a slash", [](Config& c) { c.server.relay_paths = {"v1/responses"}; },
         "server.relay_paths entry \"v1/responses\" must start with \"/v1/\""},
        {"relay path /v1 alone", [](Config& c) { c.server.relay_paths = {"/v1"}; },
         "server.relay_paths entry \"/v1\" must start with \"/v1/\""},
        {"relay path /v1/", [](Config& c) { c.server.relay_paths = {"/v1/"}; }, plain_segments_error("/v1/")},
        {"relay path with a trailing slash", [](Config& c) { c.server.relay_paths = {"/v1/responses/"}; },
         plain_segments_error("/v1/responses/")},
        {"relay path with a dot segment", [](Config& c) { c.server.relay_paths = {"/v1/x/../models"}; },
         plain_segments_error("/v1/x/../models")},
        {"relay path with a query", [](Config& c) { c.server.relay_paths = {"/v1/responses?x=1"}; },
         plain_segments_error("/v1/responses?x=1")},
        {"relay path percent-encoded", [](Config& c) { c.server.relay_paths = {"/v1/a%2Fb"}; },
         plain_segments_error("/v1/a%2Fb")},
        {"relay path covering chat completions", [](Config& c) { c.server.relay_paths = {"/v1/chat"}; },
         "server.relay_paths entry \"/v1/chat\" covers \"/v1/chat/completions\", which Vestibar answers itself"},
        {"relay path equal to models", [](Config& c) { c.server.relay_paths = {"/v1/models"}; },
         "server.relay_paths entry \"/v1/models\" covers \"/v1/models\", which Vestibar answers itself"},
        {"relay path with its own upstream",
         [](Config& c) { c.server.relay_paths = {"/v1/responses", {"/v1/messages", "https://a.example/v1"}}; },
         std::nullopt},
        {"relay path with its own upstream covering models",
         [](Config& c) { c.server.relay_paths = {{"/v1/models", "https://a.example/v1"}}; },
         "server.relay_paths entry \"/v1/models\" covers \"/v1/models\", which Vestibar answers itself"},
        {"allowed hosts", [](Config& c) { c.server.allowed_hosts = {"devbox.lan", "Build_01", "10.0.0.5"}; },
         std::nullopt},
        {"allowed host with a port", [](Config& c) { c.server.allowed_hosts = {"devbox.lan", "devbox.lan:8080"}; },
         allowed_host_error("devbox.lan:8080")},
        {"allowed host empty", [](Config& c) { c.server.allowed_hosts = {""}; }, allowed_host_error("")},
        {"allowed host bracketed", [](Config& c) { c.server.allowed_hosts = {"[::1]"}; },
         allowed_host_error("[::1]")},
        {"allowed host as a URL", [](Config& c) { c.server.allowed_hosts = {"http://devbox"}; },
         allowed_host_error("http://devbox")},
        {"model routes",
         [](Config& c) {
             // A pattern listed after a bare "*" is accepted, and so is a route whose target is
             // left at its default value.
             c.routing.model_routes = {{"claude-*haiku*", ModelRouteTarget::local_only},
                                       {"*", ModelRouteTarget::remote_only}, {"gpt-4o-mini", {}}};
         },
         std::nullopt},
        {"model route empty",
         [](Config& c) { c.routing.model_routes = {{"a", ModelRouteTarget::local_only}, {"", {}}}; },
         "routing.model-routes[1].model: must not be empty"},
        {"model route with a blank",
         [](Config& c) { c.routing.model_routes = {{"claude haiku", ModelRouteTarget::local_only}}; },
         "routing.model-routes[0].model: \"claude haiku\" must not hold a blank or a control character"},
        {"model route with a tab", [](Config& c) { c.routing.model_routes = {{"a", {}}, {"b", {}}, {"c\t*", {}}}; },
         "routing.model-routes[2].model: \"c\\t*\" must not hold a blank or a control character"},
        {"model route with DEL", [](Config& c) { c.routing.model_routes = {{"gpt\x7f", {}}}; },
         "routing.model-routes[0].model: \"gpt\\u{7f}\" must not hold a blank or a control character"},
        {"model route after a bad threshold",
         [](Config& c) {
             // Two faults at once: the error names the threshold, so routes are checked after it.
             c.routing.confidence_threshold = 2;
             c.routing.model_routes = {{"", {}}};
         },
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"allowed origins",
         [](Config& c) {
             // Accepted forms include an upper-case host, a bracketed IPv6 address, a scheme other
             // than http and the highest port, 65535. The rows below refuse the ports on either
             // side of the range, 0 and 65536.
             c.server.allowed_origins = {"http://localhost:3000", "https://Tools.Example", "http://[::1]:8080",
                                         "chrome-extension://abcdef", "http://127.0.0.1:65535"};
         },
         std::nullopt},
        {"allowed origin with a path", [](Config& c) { c.server.allowed_origins = {"http://localhost:3000/"}; },
         allowed_origin_error("http://localhost:3000/")},
        {"allowed origin without scheme", [](Config& c) { c.server.allowed_origins = {"localhost:3000"}; },
         allowed_origin_error("localhost:3000")},
        {"allowed origin null", [](Config& c) { c.server.allowed_origins = {"null"}; }, allowed_origin_error("null")},
        {"allowed origin wildcard", [](Config& c) { c.server.allowed_origins = {"*"}; }, allowed_origin_error("*")},
        {"allowed origin without host", [](Config& c) { c.server.allowed_origins = {"http://:3000"}; },
         allowed_origin_error("http://:3000")},
        {"allowed origin port 0", [](Config& c) { c.server.allowed_origins = {"http://a:0"}; },
         allowed_origin_error("http://a:0")},
        {"allowed origin port too large", [](Config& c) { c.server.allowed_origins = {"http://a:65536"}; },
         allowed_origin_error("http://a:65536")},
        {"allowed origin empty port", [](Config& c) { c.server.allowed_origins = {"http://a:"}; },
         allowed_origin_error("http://a:")},
        {"allowed origin with user", [](Config& c) { c.server.allowed_origins = {"http://me@a"}; },
         allowed_origin_error("http://me@a")},
        {"allowed origin bracket unclosed", [](Config& c) { c.server.allowed_origins = {"http://[::1:80"}; },
         allowed_origin_error("http://[::1:80")},
        {"allowed origin after a bracket", [](Config& c) { c.server.allowed_origins = {"http://[::1]x"}; },
         allowed_origin_error("http://[::1]x")},
        {"allowed origin with a query", [](Config& c) { c.server.allowed_origins = {"http://a?b"}; },
         allowed_origin_error("http://a?b")},
        {"jpeg and idle timeout wrong",
         [](Config& c) {
             // Reporting the quality shows that the image settings are checked before the idle
             // time limit.
             c.image_pipeline.jpeg_quality = 0;
             c.server.client_idle_timeout_secs = 0;
         },
         "image_pipeline.jpeg_quality must be between 1 and 100"},
        {"all five wrong",
         [](Config& c) {
             // This row and the three after it prove the order of the checks. Each later row
             // repairs the field that was just reported, so the next one in line must appear:
             // bind, endpoint, threshold, dimension. The quality, still wrong in all four, is
             // never the one named.
             c.server.bind.clear();
             c.llm.endpoint.clear();
             c.routing.confidence_threshold = 2;
             c.image_pipeline.max_dimension = 0;
             c.image_pipeline.jpeg_quality = 0;
         },
         "server.bind must not be empty"},
        {"last four wrong",
         [](Config& c) {
             // The bind address keeps its valid default, so the endpoint becomes the first
             // failure.
             c.llm.endpoint.clear();
             c.routing.confidence_threshold = 2;
             c.image_pipeline.max_dimension = 0;
             c.image_pipeline.jpeg_quality = 0;
         },
         "llm.endpoint must not be empty"},
        {"last three wrong",
         [](Config& c) {
             // With the endpoint valid too, the threshold of 2 is reported ahead of both image
             // settings.
             c.routing.confidence_threshold = 2;
             c.image_pipeline.max_dimension = 0;
             c.image_pipeline.jpeg_quality = 0;
         },
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"last two wrong",
         [](Config& c) {
             // Only the image settings are wrong now, and the dimension is checked before the
             // quality.
             c.image_pipeline.max_dimension = 0;
             c.image_pipeline.jpeg_quality = 0;
         },
         "image_pipeline.max_dimension must be greater than 0"},
    };
    for (const auto& c : cases) {
        // Each row starts from a fresh default Config, so a change cannot leak into the next row.
        // The "defaults" row confirms that this starting point is valid, without which the other
        // rows would prove little.
        Config config;
        c.change(config);
        auto error = Config::validate(config);
        if (!c.error) {
            // The message reads error->detail, but streamed values are evaluated only when the
            // expectation fails, and then error does hold a value.
            EXPECT_FALSE(error.has_value()) << c.name << ": " << error->detail;
            continue;
        }
        // Has to be an ASSERT, because the next two lines dereference the error.
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(error->kind, ConfigError::Kind::Validation) << c.name;
        EXPECT_EQ(error->detail, c.error) << c.name;
    }
}

// Each time limit becomes milliseconds and then a deadline: a value too large for that is refused at load
// with the field and the largest value allowed, where it once wrapped round to a short or negative limit.
TEST_F(ConfigLoad, TimeLimitsTooLargeToConvertAreRefusedWithTheLargestAllowed) {
    struct Case {
        const char* section;
        const char* key;
        const char* field;  // as the error names it
    };
    // Each row names a setting twice, since the file uses hyphens and the error uses underscores:
    // "timeout-secs" under llm is reported as llm.timeout_secs.
    const Case cases[] = {
        {"server", "upstream-timeout-secs", "server.upstream_timeout_secs"},
        {"server", "shutdown-grace-secs", "server.shutdown_grace_secs"},
        {"server", "client-header-timeout-secs", "server.client_header_timeout_secs"},
        {"server", "client-body-timeout-secs", "server.client_body_timeout_secs"},
        {"server", "client-idle-timeout-secs", "server.client_idle_timeout_secs"},
        {"llm", "timeout-secs", "llm.timeout_secs"},
    };
    // The message expected below gives the limit as 315360000, which is 10 x 365 x 86400 seconds.
    // The refused values begin one second above it and end at the largest unsigned 64-bit number.
    const std::string largest = std::to_string(kMaxTimeLimitSecs);
    // 2^63 / 1000 + 1 seconds: the first value whose milliseconds wrap to a negative signed count.
    const char* too_large[] = {"315360001", "9223372036854776", "18446744073709551615"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Builds a file with this one setting, for example "server:", then "  shutdown-grace-secs:
        // 315360001" on the next line. Everything else keeps its default, so a failure can come
        // only from the value under test.
        const auto file = [&](std::string_view value) {
            return std::string(c.section) + ":\n  " + c.key + ": " + std::string(value) + "\n";
        };
        // The limit itself must load, which also shows that the section and key are spelled
        // correctly before the refusals are tested.
        write("ok.yaml", file(largest));
        EXPECT_TRUE(Config::load_from_file("ok.yaml").ok());
        for (const char* value : too_large) {
            SCOPED_TRACE(value);
            write("big.yaml", file(value));
            const auto loaded = Config::load_from_file("big.yaml");
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error().kind, ConfigError::Kind::Validation);
            EXPECT_EQ(loaded.error().detail, std::string(c.field) + " must be at most 315360000 (ten years)");
        }
    }
    // A configuration made in code is held to the same limit when it is converted.
    EXPECT_EQ(configured_seconds(kMaxTimeLimitSecs), std::chrono::seconds(kMaxTimeLimitSecs));
    // Where loading refuses a value that is too large, the conversion lowers it to the limit and
    // returns it as an ordinary duration.
    EXPECT_EQ(configured_seconds(UINT64_MAX), std::chrono::seconds(kMaxTimeLimitSecs));
    EXPECT_EQ(configured_seconds(9'223'372'036'854'776), std::chrono::seconds(kMaxTimeLimitSecs));
}

// The shipped file documents every key with its default, and the reader knows each key it names: a value of
// the wrong type under any of them must fail with that key's path.
TEST(DefaultConfigFile, HoldsEveryKeyWithItsDefault) {
    // VESTIBAR_SOURCE_DIR must be defined as a string when this is compiled; it leads to the
    // shipped file wherever the test runs.
    const fs::path file = fs::path(VESTIBAR_SOURCE_DIR) / "config/default.yaml";
    auto loaded = Config::load_from_file(file);
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
    // Compares the whole configuration, so a default changed in the code or in the file alone
    // fails here.
    EXPECT_EQ(loaded.value(), Config{});

    // The file is read again as text because the loaded Config no longer holds its comments or
    // line positions, which the loop below needs.
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    // Kept by hand: adding, renaming or removing a key in the shipped file means changing this
    // list as well.
    const std::set<std::string> expected = {
        "server.bind", "server.upstream-url", "server.upstream-timeout-secs", "server.sanitize-tools",
        "server.shutdown-grace-secs", "server.client-header-timeout-secs", "server.client-body-timeout-secs",
        "server.client-idle-timeout-secs",
        "server.forward-unknown-members", "server.relay-paths", "server.allowed-hosts", "server.allowed-origins",
        "llm.endpoint", "llm.model", "llm.max-context", "llm.temperature", "llm.top-p", "llm.top-k",
        "llm.repeat-penalty", "llm.timeout-secs",
        "routing.local-only-intents", "routing.remote-only-intents", "routing.confidence-threshold",
        "routing.uncertain-fallback-to-remote", "routing.local-answer", "routing.classify-streams",
        "routing.classify-relayed", "routing.model-routes",
        "text-compression.max-files-in-listing", "text-compression.max-lines-per-file",
        "text-compression.max-diff-hunks", "text-compression.include-file-sizes",
        "text-compression.include-timestamps",
        "image-pipeline.enabled", "image-pipeline.max-dimension", "image-pipeline.jpeg-quality",
        "image-pipeline.strip-metadata", "image-pipeline.ocr-engine", "image-pipeline.ocr-fallback-threshold",
        "image-pipeline.vision-caption-max-tokens", "image-pipeline.drop-decorative",
        "image-pipeline.allowed-extensions", "image-pipeline.ignored-directories",
        "tool-execution.enabled", "tool-execution.allowed-commands", "tool-execution.command-timeout-sec",
        "tool-execution.max-output-bytes", "tool-execution.require-confirmation-for",
        "cache.enabled", "cache.ttl-minutes", "cache.similarity-threshold", "cache.image-hash-cache",
        "cache.cache-dir",
        "logging.level", "logging.format", "logging.file", "logging.include-request-id",
        "ledger.enabled", "ledger.path", "ledger.retain-days", "ledger.prices", "ledger.prices-file",
    };
    // Together the patterns fix the layout of the shipped file. A section stands at the left
    // margin with nothing after its colon, and a key is indented by exactly two spaces with a
    // space after its colon. Comments and more deeply indented lines match neither and are passed
    // over.
    const std::regex section_line(R"(^([a-z-]+):\s*$)");
    const std::regex key_line(R"(^  ([a-z-]+): .*$)");
    std::set<std::string> found;
    std::string section;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        // The name is copied into section before the next match overwrites m, and it stays in
        // force for the keys that follow until another section line appears.
        if (std::regex_match(lines[i], m, section_line)) section = m[1];
        if (!std::regex_match(lines[i], m, key_line)) continue;
        const std::string path = section + "." + m[1].str();
        found.insert(path);
        // The comment must be on the line directly above the key; a blank line between them fails
        // the check.
        EXPECT_TRUE(i > 0 && lines[i - 1].starts_with("  # ")) << path << " has no comment";

        // Starts from the intact lines each time, so exactly one key is broken and the error can
        // be traced to it.
        auto broken = lines;
        // A mapping is the wrong type for plain values and lists alike, so one replacement serves
        // every key. For server.bind the line becomes "  bind: {wrong: shape}", and the error must
        // contain "server.bind:".
        broken[i] = "  " + m[1].str() + ": {wrong: shape}";
        std::string text;
        for (const auto& l : broken) text += l + "\n";
        auto result = Config::from_yaml(text);
        ASSERT_FALSE(result.ok()) << path;
        // The colon is part of the search, so that an error about ledger.prices-file does not pass
        // for one about ledger.prices.
        EXPECT_NE(result.error().detail.find(path + ":"), std::string::npos) << result.error().detail;
    }
    // Equality works in both directions: it catches a key missing from the file and a key in the
    // file that the list does not know.
    EXPECT_EQ(found, expected);
}

// The two renderings differ in purpose and form: display puts a sentence for the kind before the
// raw detail, while debug writes the kind's name around the detail, quoted and escaped.
TEST(ConfigErrorRendering, DisplayAndDebug) {
    struct Case {
        ConfigError error;
        const char* display;
        const char* debug;
    };
    // The raw strings need the ~ delimiter because a detail ending in a bracket is followed by a
    // quote, as in 21)", which would end an ordinary raw string early. The NotFound row shows its
    // opening words twice, once from display and once from the detail itself.
    const Case cases[] = {
        {ConfigError::file_read("Is a directory (os error 21)"),
         "Failed to read configuration file: Is a directory (os error 21)",
         R"~(FileRead("Is a directory (os error 21)"))~"},
        {ConfigError::parse("duplicate key at line 2 column 1"),
         "Failed to parse configuration: duplicate key at line 2 column 1",
         R"~(Parse("duplicate key at line 2 column 1"))~"},
        {ConfigError::not_found("Configuration file not found: \"a\\b.yaml\". Create one from config/default.yaml"),
         "Configuration file not found: Configuration file not found: \"a\\b.yaml\". Create one from "
         "config/default.yaml",
         R"~(NotFound("Configuration file not found: \"a\\b.yaml\". Create one from config/default.yaml"))~"},
        {ConfigError::validation("server.bind must not be empty"),
         "Invalid configuration: server.bind must not be empty",
         R"~(Validation("server.bind must not be empty"))~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // Wrapped in the general Error, the debug form nests: the outer name encloses the whole inner
    // rendering.
    EXPECT_EQ(Error::config(ConfigError::validation("x")).debug(), R"~(Config(Validation("x")))~");
}

}  // namespace
}  // namespace vestibar
