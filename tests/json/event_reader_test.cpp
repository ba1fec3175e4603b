// The event reader must be a drop-in for Boost.JSON's parser: the same events for the same text, the
// same acceptance, and the same stopping offset when a handler refuses an event (the record readers
// place their error positions by it). Boost's parser is the oracle here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <gtest/gtest.h>

#include "json/event_reader.hpp"
#include "json/syntax.hpp"

namespace vestibar {
namespace {

namespace bj = boost::json;
// The largest std::size_t. A count of recorded events cannot reach it, so a Recorder left at this
// default refuses nothing.
constexpr std::size_t kNever = static_cast<std::size_t>(-1);

// Writes every event down as text; refuses the event numbered `refuse_at`.
struct Recorder {
    // Boost's basic_parser reads these four limits from its handler. The -1 converts to the
    // largest std::size_t, so neither containers nor text are refused for their size.
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_key_size = -1;
    static constexpr std::size_t max_string_size = -1;

    std::vector<std::string> events;
    // Counted from zero over the recorded events: 0 refuses the first one.
    std::size_t refuse_at = kNever;
    // Text of the key or string now being read, gathered from the pieces given so far. Keys and
    // string values can share it because whole() empties it before the next one begins.
    std::string part;

    // The number of the incoming event is the count already stored. A refused event is still
    // written down, so a comparison also shows which event met the refusal. That entry moves the
    // count past refuse_at, so a parser that went on after a refusal would add ordinary entries
    // and differ from one that stopped.
    bool record(std::string event, bj::error_code& ec) {
        if (events.size() == refuse_at) {
            events.push_back("refused " + event);
            // Boost's handler protocol wants both signs of failure: the error code set and false
            // returned.
            ec = bj::error::exception;
            return false;
        }
        events.push_back(std::move(event));
        return true;
    }
    // Joins the stored pieces with the last one. The store must be emptied here, or the next key
    // or string would begin with this one's text.
    std::string whole(bj::string_view last) {
        std::string s = part + std::string(last.data(), last.size());
        part.clear();
        return s;
    }

    // The document's begin and end are accepted without a record, so they take no number and
    // refuse_at cannot point at them.
    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code& ec) { return record("{", ec); }
    // The count of members goes into the entry: closing an object of two members gives "}2". A
    // wrong count therefore differs even when the members themselves agree.
    bool on_object_end(std::size_t n, bj::error_code& ec) { return record("}" + std::to_string(n), ec); }
    bool on_array_begin(bj::error_code& ec) { return record("[", ec); }
    bool on_array_end(std::size_t n, bj::error_code& ec) { return record("]" + std::to_string(n), ec); }
    // Pieces are joined and not recorded one by one, so two parsers may cut the same text at
    // different places and still give equal events. The comma expression appends first and then
    // yields true.
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return part.append(s.data(), s.size()), true; }
    // The total comes from the parser and the text from the joined pieces, so the entry shows
    // either of them going wrong. The key "a" gives "key(1) a".
    bool on_key(bj::string_view s, std::size_t total, bj::error_code& ec) {
        std::string k = whole(s);
        return record("key(" + std::to_string(total) + ") " + k, ec);
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        return part.append(s.data(), s.size()), true;
    }
    bool on_string(bj::string_view s, std::size_t total, bj::error_code& ec) {
        std::string v = whole(s);
        return record("string(" + std::to_string(total) + ") " + v, ec);
    }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(std::int64_t v, bj::string_view t, bj::error_code& ec) {
        return record("int64 " + std::to_string(v) + " " + std::string(t), ec);
    }
    bool on_uint64(std::uint64_t v, bj::string_view t, bj::error_code& ec) {
        return record("uint64 " + std::to_string(v) + " " + std::string(t), ec);
    }
    // A double is recorded by its source text alone; its converted value takes no part in the
    // comparison. Integers are recorded by both value and text.
    bool on_double(double, bj::string_view t, bj::error_code& ec) { return record("double " + std::string(t), ec); }
    bool on_bool(bool b, bj::error_code& ec) { return record(b ? "true" : "false", ec); }
    bool on_null(bj::error_code& ec) { return record("null", ec); }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

struct Reading {
    std::vector<std::string> events;
    bool error = false;
    std::size_t stop = 0;
    // The absence of an error is not enough, since a reading may end after the first complete
    // value. {"a":1}{"b":2} stops at offset 7 of 14 without an error and so is not accepted.
    bool accepted(std::string_view text) const { return !error && stop == text.size(); }
};

Reading with_boost(std::string_view text, std::size_t refuse_at = kNever) {
    bj::parse_options options;
    // Boost has a nesting limit of its own. It must be given the reader's, or the texts at the
    // limit and one past it would get different verdicts.
    options.max_depth = json::kMaxNesting;
    bj::basic_parser<Recorder> parser(options);
    // Must be set before write_some, which calls the handler while it parses.
    parser.handler().refuse_at = refuse_at;
    bj::error_code ec;
    // The false says that no more input follows, so text that breaks off, such as [1, is an error
    // instead of a wait for the rest.
    const std::size_t stop = parser.write_some(false, text.data(), text.size(), ec);
    return {parser.handler().events, static_cast<bool>(ec), stop};
}

// The counterpart of with_boost: the same Recorder and the same shape of result, so a difference
// between two Readings comes from the parsers.
Reading with_reader(std::string_view text, std::size_t refuse_at = kNever) {
    Recorder recorder;
    recorder.refuse_at = refuse_at;
    bj::error_code ec;
    const std::size_t stop = json::read_events(text, recorder, ec);
    return {recorder.events, static_cast<bool>(ec), stop};
}

// Looks for an e or E followed by at least ten digits, anywhere in the text, strings included. A
// match inside a string merely skips one comparison in expect_same_reading. Leading zeros count as
// digits: 1e2147483647 has ten and matches, 1e400 has three and does not.
bool has_long_exponent(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != 'e' && text[i] != 'E') continue;
        std::size_t j = i + 1;
        // The sign is stepped over so that it is not counted: e-2147483648 has ten digits as well.
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        std::size_t digits = 0;
        while (j + digits < text.size() && text[j + digits] >= '0' && text[j + digits] <= '9') ++digits;
        if (digits >= 10) return true;
    }
    return false;
}

// Same events and verdict; the same stop wherever it is used (a handler's refusal, tested apart, or
// a value followed by something other than blanks).
void expect_same_reading(std::string_view text) {
    // The texts may hold control bytes and broken UTF-8, so they are printed in escaped form.
    SCOPED_TRACE(::testing::Message() << "text: " << ::testing::PrintToString(std::string(text)));
    const Reading boost = with_boost(text);
    const Reading ours = with_reader(text);
    EXPECT_EQ(ours.events, boost.events);
    // An ASSERT leaves this function at once, so the checks below run only when both parsers gave
    // the same verdict.
    ASSERT_EQ(ours.error, boost.error);
    if (!ours.error) EXPECT_EQ(ours.stop, boost.stop);
    // The syntax re-reading that words the faults must agree on what is well-formed, but for numbers:
    // it refuses those beyond a double (the record readers do so apart) and reads a tiny number with
    // a ten-digit exponent as zero.
    const auto fault = json::find_syntax_fault(text);
    // Compares accepted() and not the error flag: for "[1,2,3]   ," the reader reports no error
    // but stops before the comma, and the syntax check must call that a fault. The message is
    // looked at only when there is a fault.
    if (!(fault && fault->message == "number out of range") && !has_long_exponent(text))
        EXPECT_EQ(ours.accepted(text), !fault.has_value());
}

std::string repeated(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Built once, on the first call, and handed out by reference afterwards.
const std::vector<std::string>& edge_cases() {
    static const std::vector<std::string> cases = [] {
        std::vector<std::string> c = {
            "", " ", "null", " true ", "false", "nul", "nulll", "tru", "[true,false,null]", "[nul]",
            // numbers at the edges of each kind
            "0", "-0", "-", "01", "-01", "1.", "1.e5", ".5", "1e", "1e+", "1E-2", "0e5", "-0.0", "2.5e+300",
            "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
            "18446744073709551615", "18446744073709551616", "123456789012345678901234567890", "1e400",
            "-1e400", "1e-400", "1e2147483647", "1e2147483648", "1e-2147483648", "1e0000000000001", "0.000000000000000000000000000001", "[1,2.5,-3,4e2]", "[1 2]", "[1,]", "1x",
            "12345678901234567.5", "[12345678901234567890123456789012345678901234567890]",
            // strings
            R"("")", R"("a")", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20ac\ud83d\ude00")", R"("\u0000")",
            R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ude00")", R"("\u12")", R"("\u12g4")",
            R"("\x")", "\"\\", "\"abc", "\"a\x01\"", "\"a\x7f\"", "\"\xc3\xa9\"", "\"\xe6\x97\xa5\xe6\x9c\xac\"",
            "\"\xf0\x9f\x98\x80\"", "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
            "\"\xe0\x80\xaf\"", "\"\xff\"", "\"\x80\"", "\"\xf0\x9f\x98\"",
            // containers
            "{}", "[]", "{ }", "[ ]", R"({"a":1})", R"({"a" : [1, {"b": null}], "c": "d"})", R"({"a":1,})",
            R"({,"a":1})", R"({"a" 1})", R"({"a":})", R"({1:2})", "{\"a\":1", "[1", "[", "{", "]", "}",
            R"({"a":1}x)", R"({"a":1} )", "[1]\n\t\r ", R"([[[]]])", R"({"\u0061":1,"a\nb":2})", "[/*c*/1]",
            "\xef\xbb\xbf{}", R"({"a":1}{"b":2})", "[1,2,3]   ,",
        };
        // Nesting at the limit and one past it.
        c.push_back(repeated("[", json::kMaxNesting) + repeated("]", json::kMaxNesting));
        // One level too many is otherwise well-formed, so depth is the sole ground for refusing
        // it.
        c.push_back(repeated("[", json::kMaxNesting + 1) + repeated("]", json::kMaxNesting + 1));
        // Objects are nested as well as arrays, because each of their levels passes through a key
        // and a colon. The innermost one needs a value, hence the 1.
        c.push_back(repeated("{\"k\":", json::kMaxNesting) + "1" + repeated("}", json::kMaxNesting));
        c.push_back(repeated("{\"k\":", json::kMaxNesting + 1) + "1" + repeated("}", json::kMaxNesting + 1));
        // Escapes and multi-byte characters on every side of the sixteen-byte steps.
        for (std::size_t pad = 0; pad < 34; ++pad) {
            // With the opening quote at offset 0, the byte after the padding lies at offset pad +
            // 1. It thus moves from 1 to 34, across the edges at 16 and 32 and beyond.
            const std::string p(pad, 'x');
            c.push_back("\"" + p + "\\n" + p + "\"");
            c.push_back("\"" + p + "\xc3\xa9" + p + "\"");
            // A three-byte character broken off after two bytes, with the closing quote where the
            // third should be. It must be refused at each of these offsets.
            c.push_back("\"" + p + "\xe2\x82" + "\"");
            c.push_back("\"" + p + "\x1f" + p + "\"");
            c.push_back("\"" + p);
            c.push_back("{\"" + p + "\\\"\":\"" + p + "\\u00e9\"}");
        }
        // Longer than Boost's buffer for unescaped text, so it hands that text over in parts.
        c.push_back("\"" + repeated("line \\\"quoted\\\" \\\\ end\\n", 1000) + "\"");
        // Each k\t decodes to two bytes, 6000 in all. As a key it goes through on_key_part, where
        // the string above goes through on_string_part.
        c.push_back("{\"" + repeated("k\\t", 3000) + "\":1}");
        return c;
    }();
    return cases;
}

// A chat request as coding assistants send it: code with escapes, tool schemas, numbers, unicode.
const std::string kRequest = R"({"model":"gpt-4o","temperature":0.2,"max_tokens":4096,"stream":true,
 "messages":[{"role":"system","content":"You are a coding assistant.\nAnswer briefly."},
  {"role":"user","content":"Why does this fail?\n```cpp\nstd::printf(\"%s\\n\", path);\n```\n caf\u00e9 \ud83d\ude00 日本"},
  {"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",
   "function":{"name":"read_file","arguments":"{\"path\":\"C:\\\\src\\\\main.cpp\"}"}}]},
  {"role":"tool","tool_call_id":"call_1","content":"int main() {\n\treturn 0;\n}\n"}],
 "tools":[{"type":"function","function":{"name":"read_file","description":"Read a file",
  "parameters":{"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer","minimum":1,
  "default":-1,"maximum":18446744073709551615}},"required":["path"],"additionalProperties":false}}}],
 "stop":["\n\n"],"top_p":1e0})";

TEST(JsonEventReader, ReadsLikeBoostOnEdgeCases) {
    for (const auto& text : edge_cases()) expect_same_reading(text);
    expect_same_reading(kRequest);
}

TEST(JsonEventReader, ReadsLikeBoostOnDamagedText) {
    // Every single-byte change that matters to JSON, at pseudo-random places of valid documents.
    constexpr std::string_view kBytes = "\"\\{}[],:0-9e.+uEn t\x01\x7f\xc3\xa9\xed\xa0\xf0\x9f\x80/";
    // A fixed start gives the same damaged texts on every run, so a failure can be repeated.
    std::uint64_t state = 7;
    const auto next = [&state](std::size_t bound) {
        // A linear congruential step; unsigned arithmetic wraps at 2^64, which serves as its
        // modulus.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat after short periods, so the upper 31 are used.
        // The bound must not be zero.
        return static_cast<std::size_t>((state >> 33) % bound);
    };
    const std::vector<std::string> bases = {kRequest, R"({"a":[1,-2.5e3,"x\u00e9\n",true,null,{"b":{}}]})"};
    for (const auto& base : bases) {
        for (int i = 0; i < 4000; ++i) {
            // Each round starts from the intact document, so the damage does not pile up and the
            // text is not empty when a place is drawn.
            std::string text = base;
            const std::size_t at = next(text.size());
            // Erases, inserts or replaces one byte, or cuts off everything from the drawn place
            // on. A cut at 0 leaves the empty text.
            switch (next(4)) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, kBytes[next(kBytes.size())]); break;
                case 2: text[at] = kBytes[next(kBytes.size())]; break;
                default: text.resize(at); break;
            }
            expect_same_reading(text);
            // The ASSERT inside expect_same_reading leaves only that function. This return ends
            // the test at the first text that differs, instead of reporting thousands alike.
            if (HasFailure()) return;
        }
    }
}

TEST(JsonEventReader, StopsWhereBoostStopsWhenAHandlerRefuses) {
    std::vector<std::string> texts = {kRequest, "null", " [true, false] ", R"({"a":-1,"b":18446744073709551615})",
                                      R"(["x\ny", 2.5, {"k": "v"}])", "{\"" + repeated("q\\\"", 2000) + "\":0}"};
    for (const auto& text : texts) {
        // An unhindered reading gives the number of events, so the loop refuses each one once. For
        // "null" that is the single event 0.
        const std::size_t events = with_boost(text).events.size();
        for (std::size_t k = 0; k < events; ++k) {
            SCOPED_TRACE(::testing::Message() << text << " refusing event " << k);
            const Reading boost = with_boost(text, k);
            const Reading ours = with_reader(text, k);
            EXPECT_EQ(ours.events, boost.events);
            EXPECT_TRUE(ours.error);
            // Here the offset is compared although both readings failed; expect_same_reading
            // leaves it out for errors.
            EXPECT_EQ(ours.stop, boost.stop);
        }
    }
}

// The one fault the syntax re-reading does not see, so the record readers report Boost's words for it.
TEST(JsonEventReader, ExponentBeyondIntFailsAsInBoost) {
    // 2147483648 is 2^31, one more than a 32-bit int can hold. The second text puts it behind a
    // minus sign and inside an object.
    for (const std::string text : {"1e2147483648", R"({"temperature":0.5e-2147483648})"}) {
        SCOPED_TRACE(text);
        bj::parse_options options;
        bj::basic_parser<Recorder> parser(options);
        bj::error_code boost_ec;
        const std::size_t boost_stop = parser.write_some(false, text.data(), text.size(), boost_ec);
        Recorder recorder;
        bj::error_code ec;
        EXPECT_EQ(json::read_events(text, recorder, ec), boost_stop);
        // The exact code is compared, not merely whether there is one. The next line names it, so
        // a change in Boost's own answer would show too.
        EXPECT_EQ(ec, boost_ec);
        EXPECT_EQ(ec, bj::error::exponent_overflow);
    }
}

TEST(JsonEventReader, HandsOverStringsWhole) {
    struct Case {
        std::string json;
        std::string text;
    };
    const std::vector<Case> cases = {
        {R"("plain")", "plain"},
        {R"("a\"b\\c\/d\be\ff\ng\rh\ti")", "a\"b\\c/d\be\ff\ng\rh\ti"},
        {R"("\u0000\u007f\u0080\u07ff\u0800\uffff")", std::string("\0\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", 12)},
        {R"("\ud800\udc00\udbff\udfff")", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"\"" + repeated("0123456789abcde\\n", 300) + "\"", repeated("0123456789abcde\n", 300)},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        bj::error_code ec;
        EXPECT_EQ(json::read_events(c.json, recorder, ec), c.json.size());
        EXPECT_FALSE(ec);
        // The total counts decoded bytes, not those of the source: a \n counts as one.
        EXPECT_EQ(recorder.events, std::vector<std::string>{"string(" + std::to_string(c.text.size()) + ") " + c.text});
    }
}

// A handler that takes raw text: every value still arrives as events, then as the bytes it was
// written in, from its first byte to its last.
struct RawRecorder : Recorder {
    // Answering yes to both asks for the raw text of object members and of array elements.
    bool raw_member_wanted() { return true; }
    bool raw_elements_wanted() { return true; }
    // Goes through record like the other events, so raw entries take their place in the same
    // order. The key arrives as written, with its quotes and escapes.
    bool on_raw_member(std::string_view key, std::string_view value, bj::error_code& ec) {
        return record("raw " + std::string(key) + "=" + std::string(value), ec);
    }
    bool on_raw_element(std::string_view value, bj::error_code& ec) { return record("raw " + std::string(value), ec); }
};

TEST(JsonEventReader, HandsOverRawTextAfterTheEvents) {
    RawRecorder recorder;
    bj::error_code ec;
    // Blanks stand around nearly every token, to show that raw text leaves out those around a
    // value and keeps those within it.
    const std::string_view text = R"({ "\u0061" : [ 1.50e+2 , {"b":"\u00e9"} ] ,"c":null})";
    EXPECT_EQ(json::read_events(text, recorder, ec), text.size());
    EXPECT_FALSE(ec);
    const std::vector<std::string> expected = {
        "{", "key(1) a", "[", "double 1.50e+2", "raw 1.50e+2", "{", "key(1) b", "string(2) \xc3\xa9",
        R"(raw "b"="\u00e9")", "}1", R"(raw {"b":"\u00e9"})", "]2", R"(raw "\u0061"=[ 1.50e+2 , {"b":"\u00e9"} ])",
        "key(1) c", "null", R"(raw "c"=null)", "}2",
    };
    EXPECT_EQ(recorder.events, expected);
}

}  // namespace
}  // namespace vestibar
