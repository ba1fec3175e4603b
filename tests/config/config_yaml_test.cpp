/*
 * Feeds small YAML texts to Config::from_yaml and compares the outcome with expected values, or
 * with the kind and wording of the error. Texts that should read go mostly through parse_ok, which
 * records a failure and hands back a Config. Texts that should be refused call from_yaml directly,
 * check that the result holds an error, and then look into its detail. The tests share no state,
 * so they can run in any order. Together they pin the defaults, the mapping from keys to fields,
 * the scalar rules, the error positions and the limits on input size and characters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"

namespace vestibar {
namespace {

// A failed read is recorded with EXPECT, not ASSERT, and the caller gets a default Config. The
// calling test therefore goes on, and later mismatches in it may only be a consequence of this
// first failure. The error is read only when the result is not ok.
Config parse_ok(const std::string& text) {
    auto result = Config::from_yaml(text);
    EXPECT_TRUE(result.ok()) << text << "\n-> " << (result.ok() ? "" : result.error().detail);
    return result.ok() ? result.value() : Config{};
}

TEST(ConfigYaml, EmptyDocumentsGiveTheFullDefaults) {
    // Six ways to write nothing: no text, a blank line, a comment, an empty mapping, a bare
    // document start and a null. None of them may count as a top level of the wrong type, which is
    // an error for plain text or a sequence.
    for (const char* text : {"", "\n", "# only a comment\n", "{}", "---\n", "~\n"}) {
        EXPECT_EQ(parse_ok(text), Config{}) << text;
    }
    // The loop above would pass with whatever defaults Config has, since both sides come from the
    // same type. These literals pin the actual values, so changing a default means changing it
    // here too.
    const Config c;
    EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
    EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
    EXPECT_EQ(c.llm.max_context, 8192u);
    EXPECT_EQ(c.routing.local_only_intents, (std::vector<std::string>{"SHELL", "META"}));
    EXPECT_EQ(c.routing.remote_only_intents, (std::vector<std::string>{"ARCHITECTURE", "EXPLORATION"}));
    EXPECT_EQ(c.tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
    EXPECT_FALSE(c.logging.file.has_value());
    EXPECT_EQ(c.routing.local_answer, LocalAnswer::fixed);
    EXPECT_FALSE(c.routing.classify_streams);
    EXPECT_FALSE(c.routing.classify_relayed);
    EXPECT_TRUE(c.routing.model_routes.empty());
    EXPECT_EQ(parse_ok("routing: {local-answer: \"model\"}").routing.local_answer, LocalAnswer::model);
}

// The three lists default differently when their section is written but the key is not.
TEST(ConfigYaml, PresentSectionWithoutTheListKeysGetsEmptyLists) {
    const std::vector<std::string> none;
    // The section counts as written in all four forms: with another key, with no value, as an
    // empty mapping and as an explicit null. A null section is thus not the same as an absent one,
    // which keeps SHELL and META.
    for (const char* text :
         {"routing:\n  confidence-threshold: 0.5\n", "routing:\n", "routing: {}\n", "routing: ~\n"}) {
        const Config c = parse_ok(text);
        EXPECT_EQ(c.routing.local_only_intents, none) << text;
        EXPECT_EQ(c.routing.remote_only_intents, none) << text;
        EXPECT_TRUE(c.routing.uncertain_fallback_to_remote) << text;
    }
    // Scalars do not follow the rule for the lists: a threshold that is not given stays at its
    // default of 0.8 even when the section is written.
    EXPECT_FLOAT_EQ(parse_ok("routing:\n  confidence-threshold: 0.5\n").routing.confidence_threshold, 0.5f);
    EXPECT_FLOAT_EQ(parse_ok("routing:\n").routing.confidence_threshold, 0.8f);

    // Only the confirmation list becomes empty here. The allowed commands keep their full default
    // list and the timeout stays at 30, so the two lists of this section must not be given one
    // common rule.
    for (const char* text : {"tool-execution:\n  enabled: false\n", "tool-execution:\n"}) {
        const Config c = parse_ok(text);
        EXPECT_EQ(c.tool_execution.require_confirmation_for, none) << text;
        EXPECT_EQ(c.tool_execution.allowed_commands, default_allowed_commands()) << text;
        EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u) << text;
    }
    EXPECT_FALSE(parse_ok("tool-execution:\n  enabled: false\n").tool_execution.enabled);

    // Writing some other section must not switch these two to the empty lists; the choice hangs on
    // each section's own presence.
    const Config other_sections = parse_ok("server: {}\nllm: {}\n");
    EXPECT_EQ(other_sections.routing, RoutingConfig{});
    EXPECT_EQ(other_sections.tool_execution, ToolExecutionConfig{});
}

TEST(ConfigYaml, UnknownKeysOfAnyShapeAreSkippedAtEveryLevel) {
    // The unknown parts include a nested mapping, a key that is itself a sequence, and a `port`
    // both at the top and below server. `Bind` and `Logging` differ from real keys only in case,
    // and they must not match.
    const Config c = parse_ok(
        "port: 1\n"
        "server:\n"
        "  port: {nested: [1, {deep: true}]}\n"
        "  Bind: 0.0.0.0:1\n"
        "  upstream-url: http://up/v1\n"
        "  ? [complex, key]\n"
        "  : value\n"
        "extra: [a, b]\n"
        "Logging: {level: debug}\n");
    // Comparing the whole Config shows more than checking upstream_url alone: bind must still hold
    // its default although `Bind` was given, and logging must not have picked up `debug`.
    Config expected;
    expected.server.upstream_url = "http://up/v1";
    EXPECT_EQ(c, expected);
}

TEST(ConfigYaml, EveryKeyLandsInItsOwnField) {
    // The integers in this document are all different, from 1 to 17, so two numeric fields that
    // were swapped in the reader would show up as a mismatch. A new key needs a value here and its
    // counterpart below.
    const Config c = parse_ok(R"(
server: {bind: "0.0.0.0:9", upstream-url: "http://u/v1", upstream-timeout-secs: 5, sanitize-tools: true,
         shutdown-grace-secs: 14, client-header-timeout-secs: 15, client-body-timeout-secs: 16,
         client-idle-timeout-secs: 17, forward-unknown-members: false,
         relay-paths: [/v1/responses, /v1/embeddings], allowed-hosts: [devbox.lan, Build-01],
         allowed-origins: ["http://localhost:3000"]}
llm: {endpoint: "http://e", model: m, max-context: 1, temperature: 0.25, top-p: 0.5, top-k: 2,
      repeat-penalty: 1.5, timeout-secs: 3}
routing: {local-only-intents: [A], remote-only-intents: [B, C], confidence-threshold: 0.75,
          uncertain-fallback-to-remote: false, local-answer: model, classify-streams: true, classify-relayed: true,
          model-routes: [{model: "claude-*haiku*", route: local_only}]}
text-compression: {max-files-in-listing: 4, max-lines-per-file: 6, max-diff-hunks: 7, include-file-sizes: false,
                   include-timestamps: true}
image-pipeline: {enabled: false, max-dimension: 8, jpeg-quality: 9, strip-metadata: false, ocr-engine: o,
                 ocr-fallback-threshold: 0.125, vision-caption-max-tokens: 10, drop-decorative: false,
                 allowed-extensions: [.x], ignored-directories: [d]}
tool-execution: {enabled: false, allowed-commands: [c], command-timeout-sec: 11, max-output-bytes: 12,
                 require-confirmation-for: [r, s]}
cache: {enabled: false, ttl-minutes: 13, similarity-threshold: 0.5, image-hash-cache: false, cache-dir: cd}
logging: {level: debug, format: json, file: app.log, include-request-id: false}
)");
    Config e;
    // The braces fill the members by position, not by name, so the order must follow the
    // declarations in the config header. Here 5 is the upstream timeout and 14 to 17 are the
    // shutdown, header, body and idle timeouts. A member added in the middle shifts those after
    // it.
    e.server = {"0.0.0.0:9", "http://u/v1", 5, true, 14, 15, 16, 17, false, {"/v1/responses", "/v1/embeddings"},
                {"devbox.lan", "Build-01"}, {"http://localhost:3000"}};
    // The fractions used in this test, such as 0.25, 0.125 and 1.5, are exact in binary, so the
    // plain equality at the end needs no tolerance.
    e.llm = {"http://e", "m", 1, 0.25f, 0.5f, 2, 1.5f, 3};
    e.routing = {{"A"}, {"B", "C"}, 0.75f, false, LocalAnswer::model, true, true,
                 {{"claude-*haiku*", ModelRouteTarget::local_only}}};
    e.text_compression = {4, 6, 7, false, true};
    e.image_pipeline = {false, 8, 9, false, "o", 0.125f, 10, false, {".x"}, {"d"}};
    e.tool_execution = {false, {"c"}, 11, 12, {"r", "s"}};
    e.cache = {false, 13, 0.5f, false, "cd"};
    e.logging = {"debug", "json", "app.log", false};
    EXPECT_EQ(c, e);
}

// An entry of server.relay-paths is a path, or a mapping that gives the path its own upstream. The mapping
// knows two keys and needs `path`; anything else in it is an error, not skipped.
TEST(ConfigYaml, RelayPathsArePathsOrMappingsWithTheirOwnUpstream) {
    // A document and the list it should give. A bare string in the list stands for a path without
    // an upstream of its own, which lets the expected values mix strings and pairs.
    struct Good {
        const char* text;
        std::vector<RelayPath> paths;
    };
    // The rows cover flow and block style, both orders of the two keys, and bare paths next to
    // mappings. A mapping with only `path` must compare equal to the bare path.
    const Good good[] = {
        {"server: {relay-paths: [/v1/responses]}", {"/v1/responses"}},
        {R"(server: {relay-paths: [/v1/responses, {path: /v1/messages, upstream-url: "https://a.example/v1"}]})",
         {"/v1/responses", {"/v1/messages", "https://a.example/v1"}}},
        {"server:\n  relay-paths:\n    - path: /v1/messages\n      upstream-url: http://127.0.0.1:9/x/v1\n"
         "    - /v1/files\n",
         {{"/v1/messages", "http://127.0.0.1:9/x/v1"}, "/v1/files"}},
        {"server: {relay-paths: [{upstream-url: 'https://b/v1', path: /v1/messages}]}",
         {{"/v1/messages", "https://b/v1"}}},
        {"server: {relay-paths: [{path: /v1/embeddings}]}", {"/v1/embeddings"}},
        {"server: {relay-paths: []}", {}},
        {"server:\n  relay-paths:\n", {}},
    };
    for (const auto& c : good) EXPECT_EQ(parse_ok(c.text).server.relay_paths, c.paths) << c.text;
    // A missing key keeps the two default paths, even in a written section. An empty list or a
    // null, as in the last two rows above, gives no paths at all.
    EXPECT_EQ(parse_ok("server: {}").server.relay_paths, (std::vector<RelayPath>{"/v1/responses", "/v1/messages"}));

    // Each text is paired with a fragment of its message. Entries are counted from 0, so in the
    // first row the bad mapping, the second item, is entry 1.
    const std::pair<const char*, const char*> bad[] = {
        {"server: {relay-paths: [/v1/a, {path: /v1/m, url: 'https://b/v1'}]}",
         "server.relay-paths: invalid value: entry 1 has the unknown key `url`, expected `path` or `upstream-url` at "
         "line 1"},
        {"server: {relay-paths: [{upstream-url: 'https://b/v1'}]}",
         "server.relay-paths: invalid value: entry 0 has no `path` at line 1"},
        {"server: {relay-paths: [{}]}", "entry 0 has no `path`"},
        {"server: {relay-paths: [[/v1/a]]}",
         "server.relay-paths: invalid type: expected a path, or a mapping of `path` and `upstream-url`, as a sequence "
         "item, found a sequence"},
        {"server: {relay-paths: [{path: [/v1/a]}]}", "server.relay-paths: entry 0: path: invalid type: expected text"},
        {"server: {relay-paths: [{path: /v1/a, upstream-url: {host: b}}]}",
         "entry 0: upstream-url: invalid type: expected text, found a mapping"},
        {"server: {relay-paths: [{path: /v1/a, path: /v1/b}]}", "duplicate"},
        {"server: {relay-paths: /v1/responses}", "server.relay-paths: invalid type: expected a sequence of paths"},
    };
    // ASSERT guards the calls to error() below, which need a failed result. It also leaves the
    // test, so the rows after the first one that wrongly reads are not tried.
    for (const auto& [text, mentions] : bad) {
        auto result = Config::from_yaml(text);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error().kind, ConfigError::Kind::Parse) << text;
        EXPECT_NE(result.error().detail.find(mentions), std::string::npos) << text << "\n-> " << result.error().detail;
    }
}

// An entry of routing.model-routes is a mapping of `model` and `route`, both required and nothing else. Its
// errors name the entry by its index, as a path below the list's key.
TEST(ConfigYaml, ModelRoutesAreMappingsOfAPatternAndARoute) {
    using enum ModelRouteTarget;
    // A document and the routes it should give, in the order written. The order is part of the
    // comparison, so `gpt-5` has to stay ahead of the catch-all `*`.
    struct Good {
        const char* text;
        std::vector<ModelRoute> routes;
    };
    // The keys of an entry may come in either order, and a number such as 123 is taken as the text
    // of the pattern. A missing, null or empty list gives no routes.
    const Good good[] = {
        {"routing: {model-routes: [{model: claude-*haiku*, route: local_only}]}",
         {{"claude-*haiku*", local_only}}},
        {"routing:\n  model-routes:\n    - route: remote_only\n      model: gpt-5\n"
         "    - {model: '*', route: local_only}\n",
         {{"gpt-5", remote_only}, {"*", local_only}}},
        {"routing: {model-routes: [{model: 123, route: local_only}]}", {{"123", local_only}}},
        {"routing: {model-routes: []}", {}},
        {"routing:\n  model-routes:\n", {}},
        {"routing: {classify-relayed: true}", {}},
    };
    for (const auto& c : good) EXPECT_EQ(parse_ok(c.text).routing.model_routes, c.routes) << c.text;
    EXPECT_TRUE(parse_ok("routing: {classify-relayed: true}").routing.classify_relayed);

    // Columns count from 1 and point at the part at fault. In `routing: {model-routes: [{model: a,
    // route: Local_Only}]}` the value starts at column 44. With no value written, the error points
    // at the key `route`, column 37; with a field missing, it points at the entry's opening brace,
    // column 26.
    const std::pair<const char*, const char*> bad[] = {
        {"routing:\n  model-routes:\n    - {model: a, route: local_only}\n    - {model: b, route: local}\n",
         "routing.model-routes[1].route: invalid value: `local`, expected `local_only` or `remote_only` at line 4 "
         "column 25"},
        {"routing: {model-routes: [{model: a, route: Local_Only}]}",
         "routing.model-routes[0].route: invalid value: `Local_Only`, expected `local_only` or `remote_only` at line 1 "
         "column 44"},
        {"routing: {model-routes: [{model: a, route: }]}",
         "routing.model-routes[0].route: invalid type: expected `local_only` or `remote_only`, found null at line 1 "
         "column 37"},
        {"routing: {model-routes: [{model: a, route: [local_only]}]}",
         "routing.model-routes[0].route: invalid type: expected `local_only` or `remote_only`, found a sequence at "
         "line 1 column 44"},
        {"routing: {model-routes: [{model: [a], route: local_only}]}",
         "routing.model-routes[0].model: invalid type: expected text, found a sequence at line 1 column 34"},
        {"routing: {model-routes: [{model: a}]}",
         "routing.model-routes[0]: missing field `route` at line 1 column 26"},
        {"routing: {model-routes: [{route: local_only}]}",
         "routing.model-routes[0]: missing field `model` at line 1 column 26"},
        {"routing: {model-routes: [{model: a, route: local_only, rout: remote_only}]}",
         "routing.model-routes[0]: invalid value: unknown key `rout`, expected `model` or `route` at line 1 column "
         "56"},
        {"routing: {model-routes: [claude-*]}",
         "routing.model-routes[0]: invalid type: expected a mapping of `model` and `route`, found `claude-*` at line 1 "
         "column 26"},
        {"routing: {model-routes: {model: a, route: local_only}}",
         "routing.model-routes: invalid type: expected a sequence of mappings of `model` and `route`, found a mapping "
         "at line 1 column 25"},
        {"routing: {model-routes: [{model: a, model: b, route: local_only}]}", "duplicate"},
        {"routing: {model-routes: [], model-routes: []}", "duplicate"},
        {"routing: {classify-relayed: yes}",
         "routing.classify-relayed: invalid type: expected a boolean (true or false), found `yes` at line 1 column 29"},
    };
    for (const auto& [text, message] : bad) {
        auto result = Config::from_yaml(text);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error().kind, ConfigError::Kind::Parse) << text;
        const auto& detail = result.error().detail;
        // `duplicate` in the table is a marker as well as a text: those rows only need the word
        // somewhere in the message, while the others must match the full message. The string_view
        // makes this compare characters; two char pointers would compare addresses.
        if (std::string_view(message) == "duplicate")
            EXPECT_NE(detail.find(message), std::string::npos) << text << "\n-> " << detail;
        else
            EXPECT_EQ(detail, message) << text;
    }
}

TEST(ConfigYaml, AnchorsAliasesMergeKeysAndBothStyles) {
    // `shared` and `limits` are unknown top-level keys, so their content is skipped as settings,
    // yet their anchors must still be usable further down. The merge takes a sequence of two
    // mappings, and anchors also stand on a scalar and on a list.
    const Config c = parse_ok(R"(
shared: &shared
  timeout-secs: 7
  model: shared-model
limits: &limits {max-context: 99}
llm:
  <<: [*shared, *limits]
  model: own-model
server: {bind: &addr "10.0.0.1:9000", upstream-url: *addr}
routing:
  local-only-intents: &intents
    - SHELL
    - GIT
  remote-only-intents: *intents
)");
    // The timeout comes from the first merged mapping and the context size from the second. The
    // model is given in both `shared` and `llm`, and the section's own key wins over the merged
    // one.
    EXPECT_EQ(c.llm.timeout_secs, 7u);
    EXPECT_EQ(c.llm.max_context, 99u);
    EXPECT_EQ(c.llm.model, "own-model");
    EXPECT_EQ(c.server.upstream_url, "10.0.0.1:9000");
    EXPECT_EQ(c.routing.remote_only_intents, (std::vector<std::string>{"SHELL", "GIT"}));
}

TEST(ConfigYaml, ScalarsFollowTheCoreSchema) {
    // Hexadecimal 0x10 is 16, and octal 0o17 is 1 * 8 + 7 = 15. A quoted number is normally text,
    // but the `!!int` tag turns \"7\" back into an integer.
    EXPECT_EQ(parse_ok("image-pipeline: {jpeg-quality: 0x10}").image_pipeline.jpeg_quality, 16);
    EXPECT_EQ(parse_ok("image-pipeline: {jpeg-quality: 0o17}").image_pipeline.jpeg_quality, 15);
    EXPECT_EQ(parse_ok("image-pipeline: {jpeg-quality: +100}").image_pipeline.jpeg_quality, 100);
    EXPECT_EQ(parse_ok("image-pipeline: {jpeg-quality: !!int \"7\"}").image_pipeline.jpeg_quality, 7);
    // The largest unsigned 64-bit value must arrive without loss, so the number cannot pass
    // through a double on its way. One more is refused as out of range in the test of bad values.
    EXPECT_EQ(parse_ok("llm: {max-context: 18446744073709551615}").llm.max_context, UINT64_MAX);
    // A float field takes an integer as it stands, although an integer field refuses 1.5 and even
    // 1e3. The sign is not restricted while reading, so -0.25 gets through.
    EXPECT_FLOAT_EQ(parse_ok("llm: {temperature: 1}").llm.temperature, 1.0f);
    EXPECT_FLOAT_EQ(parse_ok("llm: {temperature: .5}").llm.temperature, 0.5f);
    EXPECT_FLOAT_EQ(parse_ok("llm: {temperature: -2.5e-1}").llm.temperature, -0.25f);
    // The three usual spellings in lower, upper and title case are booleans. Words such as `yes`,
    // and a quoted \"true\", are not.
    EXPECT_FALSE(parse_ok("cache: {enabled: FALSE}").cache.enabled);
    EXPECT_TRUE(parse_ok("server: {sanitize-tools: True}").server.sanitize_tools);
    // Any scalar is text for a text field, written as it is.
    EXPECT_EQ(parse_ok("llm: {model: 123}").llm.model, "123");
    EXPECT_EQ(parse_ok("llm: {model: true}").llm.model, "true");
    // The quotes make `~` a piece of text. A key with no value, as in the next check, is a null,
    // which a plain text field reads as the empty string.
    EXPECT_EQ(parse_ok("llm: {model: '~'}").llm.model, "~");
    EXPECT_EQ(parse_ok("llm:\n  model:\n").llm.model, "");
    EXPECT_EQ(parse_ok("image-pipeline: {allowed-extensions: [1, .x]}").image_pipeline.allowed_extensions,
              (std::vector<std::string>{"1", ".x"}));
    EXPECT_TRUE(parse_ok("image-pipeline:\n  allowed-extensions:\n").image_pipeline.allowed_extensions.empty());

    // The log file is optional, so a null means that there is none and does not become an empty
    // string. Quoting decides it: 'null' is a file of that name, while null is no file.
    EXPECT_EQ(parse_ok("logging: {file: app}").logging.file, "app");
    EXPECT_EQ(parse_ok("logging: {file: 'null'}").logging.file, "null");
    for (const char* text : {"logging: {file: null}", "logging: {file: ~}", "logging:\n  file:\n", "logging: {}"})
        EXPECT_FALSE(parse_ok(text).logging.file.has_value()) << text;
}

// A text to be refused and what its error has to say. The fragment may be a key, the offending
// value or part of the wording, whichever matters for that row.
struct BadCase {
    const char* text;
    const char* mentions;  // part of the message
};

TEST(ConfigYaml, BadValuesFailWithTheReadersMessageAndPosition) {
    // Several numbers sit just past a limit: 256 for the JPEG quality, 4294967296 (2 to the 32nd)
    // for top-k and 18446744073709551616 (2 to the 64th) for the context size. 1e3 is a whole
    // number but is written as a float, so an integer field refuses it.
    const BadCase cases[] = {
        {"image-pipeline:\n  jpeg-quality: 300\n", "image-pipeline.jpeg-quality"},
        {"image-pipeline: {jpeg-quality: 256}", "out of range"},
        {"server: {upstream-timeout-secs: -1}", "out of range"},
        {"llm: {max-context: 18446744073709551616}", "out of range"},
        {"llm: {top-k: 4294967296}", "llm.top-k"},
        {"llm: {max-context: abc}", "`abc`"},
        {"llm: {max-context: \"123\"}", "the string \"123\""},
        {"llm: {max-context: !!str 123}", "llm.max-context"},
        {"llm: {max-context: 1.5}", "integer"},
        {"llm: {max-context: 1e3}", "integer"},
        {"llm: {timeout-secs: }", "found null"},
        {"llm: {temperature: 1e400}", "out of range"},
        {"llm: {temperature: -1e400}", "out of range"},
        {"llm: {temperature: .nan}", "finite"},
        {"llm: {temperature: .inf}", "finite"},
        {"llm: {temperature: warm}", "llm.temperature"},
        {"routing: {uncertain-fallback-to-remote: yes}", "boolean"},
        {"routing: {uncertain-fallback-to-remote: \"true\"}", "boolean"},
        {"routing: {local-only-intents: SHELL}", "sequence"},
        {"routing:\n  local-answer: auto\n",
         "routing.local-answer: invalid value: `auto`, expected `fixed` or `model` at line 2"},
        {"routing: {local-answer: Model}", "invalid value: `Model`"},
        {"routing: {local-answer: [model]}", "expected `fixed` or `model`, found a sequence"},
        {"routing: {local-answer: }", "found null"},
        {"routing: {classify-streams: 1}", "routing.classify-streams: invalid type: expected a boolean"},
        {"routing: {local-only-intents: [[SHELL]]}", "routing.local-only-intents"},
        {"server: {bind: {host: a}}", "found a mapping"},
        {"server: [1, 2]", "server:"},
        {"server: 5", "expected a mapping"},
        {"just text", "top level"},
        {"- a\n- b\n", "top level"},
        {"llm: {}\nllm: {}\n", "duplicate"},
        {"server:\n  bind: a\n  bind: b\n", "duplicate"},
        {"other: {x: 1, x: 2}", "duplicate"},
        {"server: {bind: a\n", "line"},
        {"server: *missing\n", "line"},
        {"a: &x [*x]\n", "line"},
        {"a: 1\n---\nb: 2\n", "more than one"},
        {"\t- tab\n", "line"},
    };
    for (const auto& c : cases) {
        auto result = Config::from_yaml(c.text);
        ASSERT_FALSE(result.ok()) << c.text;
        const auto& e = result.error();
        EXPECT_EQ(e.kind, ConfigError::Kind::Parse) << c.text;
        EXPECT_NE(e.detail.find(c.mentions), std::string::npos) << c.text << "\n-> " << e.detail;
        // Every row must also give a position, whether the error comes from the YAML syntax or
        // from converting a value. The spaces around the word keep it from matching inside another
        // word or a key.
        EXPECT_NE(e.detail.find(" line "), std::string::npos) << c.text << "\n-> " << e.detail;
    }
}

// Repeats the opening text, adds the inner text and repeats the closing text: two levels of `[`
// and `]` around `x` give `[[x]]`. With an empty closing text, two levels of `- ` give `- - x`.
std::string nested(std::size_t levels, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
}

// Hostile documents are refused as Parse errors: no crash, no runaway memory.
TEST(ConfigYaml, HostileDocumentsAreRefused) {
    // Each line lists the one before it ten times. a0 holds 10 scalars, a1 stands for 100, and a9
    // for 10 to the 10th, from a text of well under a thousand characters. Expanding the aliases
    // without a limit would exhaust memory.
    std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 10; ++i) {
        laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) laughs += (k ? ", *a" : "*a") + std::to_string(i - 1);
        laughs += "]\n";
    }
    // No line here nests deeper than 40 brackets, but each puts the previous one at its centre.
    // Followed through its aliases, a4 is 5 * 40 = 200 levels deep, which a look at the written
    // brackets alone would not reveal.
    std::string deep_aliases = "a0: &a0 " + nested(40, "[", "x", "]") + "\n";
    for (int i = 1; i < 5; ++i)
        deep_aliases += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " +
                        nested(40, "[", "*a" + std::to_string(i - 1), "]") + "\n";
    // A flat list of 200,001 numbers with no nesting and no alias. It hangs below an unknown key,
    // so content that would be skipped is still held to the limits.
    std::string wide = "other: [";
    for (int i = 0; i < 200'000; ++i) wide += "1,";
    wide += "1]\n";

    // The deep texts cover flow sequences, flow mappings and block sequences, and one of them sits
    // below a known section. At 100,000 levels, unbounded recursion would be likely to overflow
    // the stack.
    const std::string cases[] = {
        nested(100'000, "[", "", "]"),
        nested(100'000, "{a: ", "1", "}"),
        nested(100'000, "- ", "x", ""),
        "server: " + nested(100'000, "[", "", "]"),
        laughs,
        deep_aliases,
        wide,
    };
    for (const auto& text : cases) {
        auto result = Config::from_yaml(text);
        // Only the first 80 characters are printed, as some of these texts are hundreds of
        // thousands of characters long.
        ASSERT_FALSE(result.ok()) << text.substr(0, 80);
        EXPECT_EQ(result.error().kind, ConfigError::Kind::Parse);
        EXPECT_FALSE(result.error().detail.empty());
    }
}

// Random text over YAML's punctuation, and a valid document with a few characters changed, which reaches
// deeper into the conversions.
TEST(ConfigYaml, ArbitraryTextNeverCrashes) {
    // The seed reads as it stands and uses an anchor, a merge, a list, numbers and a boolean, so
    // that a small change can land in many different conversions.
    const std::string seed =
        "base: &b {top-k: 4, model: m}\nllm:\n  <<: *b\n  temperature: 0.5\nrouting:\n  local-only-intents: [A, B]\n"
        "image-pipeline: {jpeg-quality: 80, enabled: true}\nlogging:\n  file: x\n";
    // The hex escape ends at the `x` after it, which is no hex digit, so \\x01 is a single control
    // character followed by plain ones.
    const std::string alphabet = "{}[]:,-&*<>|%@!?#'\"\\ \t\n\r\x01x1.e~";
    // The fixed seed makes each run try the same texts, so a failure can be repeated. The numbers
    // are reduced with `%` because the standard's distributions may differ between library
    // implementations.
    std::mt19937 rng(7);
    for (int round = 0; round < 4000; ++round) {
        std::string text = seed;
        // Even rounds build a text of 1 to 256 random characters; odd rounds alter the seed
        // document.
        if (round % 2 == 0) {
            text.assign(1 + rng() % 256, ' ');
            for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
        } else {
            // One to four replacements. The same place may be hit twice or get the character it
            // already had, so some rounds change less than the count says.
            for (int flips = 1 + rng() % 4; flips > 0; --flips)
                text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
        }
        auto result = Config::from_yaml(text);
        // Both outcomes are fine, since a changed document may still be valid. The test asks only
        // that from_yaml returns and that a refusal explains itself.
        if (!result.ok()) {
            EXPECT_FALSE(result.error().detail.empty());
        }
    }
}

// The YAML library's scanner never returns on some malformed UTF-8 after a directive mark.
TEST(ConfigYaml, TextThatIsNotUtf8IsRefusedBeforeTheReader) {
    // In UTF-8 the byte 0xE7 opens a sequence of three bytes, and here its continuation bytes are
    // missing. The last text has the same flaw in an ordinary value without any `%`, so the check
    // has to cover the whole text.
    for (const char* text : {"%\xe7", "%\xe7\xe2\xc2\xab{\x0e", "llm: {model: caf\xe9}"}) {
        auto result = Config::from_yaml(text);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, ConfigError::Kind::Parse);
        EXPECT_NE(result.error().detail.find("UTF-8"), std::string::npos);
    }
}

// Characters outside YAML's printable set are refused before the reader: libfyaml crashed on the NUL
// after a tab in an explicit key.
TEST(ConfigYaml, CharactersYamlDoesNotAllowAreRefusedBeforeTheReader) {
    using namespace std::string_view_literals;
    // The `sv` literals carry their length, so the NUL stays part of the text; a char pointer
    // would end there. A tab counts as one column: in the first row the tab is column 5 and the
    // NUL column 6.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"? a:\t\0\n"sv, "U+0000, a character YAML does not allow at line 1 column 6"},
        {"? d::\n? ing:\t\0 e:\n"sv, "U+0000, a character YAML does not allow at line 2 column 8"},
        {"llm: {model: \"m\x01\"}"sv, "U+0001"},
        {"llm: {model: m\x7f}"sv, "U+007F"},
        {"llm: {model: '\xc2\x80'}"sv, "U+0080"},
        {"llm: {model: \xef\xbf\xbe}"sv, "U+FFFE"},
    };
    for (const auto& [text, mentions] : refused) {
        auto result = Config::from_yaml(text);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error().kind, ConfigError::Kind::Parse);
        EXPECT_NE(result.error().detail.find(mentions), std::string::npos) << result.error().detail;
    }
    // Tabs, carriage returns, a byte order mark and characters beyond ASCII still read.
    EXPECT_EQ(parse_ok("\xef\xbb\xbfllm:\r\n  model: \"caf\xc3\xa9\t\xf0\x9f\x98\x80\"\r\n").llm.model,
              "caf\xc3\xa9\t\xf0\x9f\x98\x80");
}

// libfyaml crashed on these when its parser was freed.
TEST(ConfigYaml, TabBeforeABlockIndicatorInAnExplicitKeyIsRefused) {
    // The column is that of the indicator, not of the tab: in `? d:`, tab, `?` it is 6. Spaces
    // around the tab make no difference, as the third row shows, and the explicit key may sit
    // below another key.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"? d:\t?", "a tab before `?` in a document with explicit keys is not supported at line 1 column 6"},
        {"? a:\t-\n: b\n", "`-`"},
        {"?  a  :  \t  >", "`>`"},
        {"llm: {model: m}\nx:\n  ? k:\t|\n    t\n",
         "`|` in a document with explicit keys is not supported at line 3 column 8"},
    };
    for (const auto& [text, mentions] : refused) {
        auto result = Config::from_yaml(text);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error().kind, ConfigError::Kind::Parse);
        EXPECT_NE(result.error().detail.find(mentions), std::string::npos) << result.error().detail;
    }
    // The same tab without explicit keys, and explicit keys without it, still read.
    EXPECT_EQ(parse_ok("server: {upstream-url: \"http://u/?a=1\"}\nllm:\n  model:\t-x\n").llm.model, "-x");
    // An explicit key that is a sequence is skipped like any unknown key, and the section after it
    // is still read.
    EXPECT_EQ(parse_ok("? [complex]\n: ignored\nllm: {model: m}\n").llm.model, "m");
}

// libfyaml garbles a single-quoted scalar whose '' escapes follow each other or a line break, and leaks a
// buffer on a run of them (seen by the leak checker of the sanitizer build).
TEST(ConfigYaml, SingleQuotedScalarsKeepEveryEscapedQuote) {
    // Inside single quotes, two quotes stand for one, so 16 of them give 8. Line folding happens
    // as well: in the fourth row the break after `a` becomes one space and the blank line becomes
    // a newline, while the tab before the closing quote stays. U+0085 folds as a line break only
    // under the %YAML 1.1 directive; otherwise it is kept as content.
    const std::pair<std::string, std::string> cases[] = {
        {"llm: {model: 'it''s'}", "it's"},
        {"llm: {model: 'a''''b'}", "a''b"},
        {"llm: {model: '" + std::string(16, '\'') + "'}", std::string(8, '\'')},
        {"llm:\n  model: 'a  \n    ''b''\n\n    c\t'\n", "a 'b'\nc\t"},
        {"llm:\r\n  model: 'x''\r\n    y'\r\n", "x' y"},
        {"llm: {model: 'z''\r\n  '}", "z' "},
        {"x: &q 'a''''b'\nllm: {model: *q}", "a''b"},
        {"%YAML 1.1\n---\nllm: {model: 'a''\xc2\x85  b'}", "a' b"},
        {"llm: {model: 'a''\xc2\x85  b'}", "a'\xc2\x85  b"},
    };
    for (const auto& [text, model] : cases) EXPECT_EQ(parse_ok(text).llm.model, model) << text;
    // List items follow the same rule as plain fields, and the leading space inside the quotes is
    // kept.
    EXPECT_EQ(parse_ok("image-pipeline: {allowed-extensions: ['.a''''b', ' ''x']}").image_pipeline.allowed_extensions,
              (std::vector<std::string>{".a''b", " 'x"}));
}

}  // namespace
}  // namespace vestibar
