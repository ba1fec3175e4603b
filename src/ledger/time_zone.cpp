/*
 * Loads a zone's UTC-offset changes from a TZif file into one list sorted by time and answers
 * offset and local-date questions from it. TimeZone::named() checks the name, reads the file and
 * hands its bytes to from_tzif(), which decodes the stored transitions through Bytes, then parses
 * the rule at the end with RuleText and spells it out year by year. Later questions touch neither
 * file nor rule: offset_ms() searches the list, local_day() adds the offset it finds, and
 * day_start_ms() searches over local_day(). local_zone_name() tries candidate names by loading
 * them through named().
 */
#include "ledger/time_zone.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/quote.hpp"

namespace vestibar {
namespace {

using namespace std::chrono;

constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kHourMs = 3600 * kSecondMs;
constexpr std::int64_t kDayMs = 24 * kHourMs;
// The rule at a file's end is spelt out into changes up to this year; later instants keep the last offset.
constexpr int kLastRuleYear = 2200;
// The largest zoneinfo files are a few KiB: anything much larger is not one.
constexpr std::size_t kMaxZoneFileBytes = 64 * 1024;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Rounds towards minus infinity, where plain division rounds towards zero. One millisecond before
// the epoch, floor_div(-1, kDayMs) is 0 - 1 = -1, the day before 1970-01-01, and not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string unknown_zone(std::string_view name) {
    return fmt::format("unknown time zone {} (expected an IANA name such as Europe/Paris)", debug_quote(name));
}

// A name that can only lead below the zoneinfo directory: no absolute path, no "..", nothing hidden.
bool plausible_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        const auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty part means a leading, trailing or doubled slash, so "/etc/x" fails on its first
        // part. The test on the first character refuses ".", ".." and hidden names together.
        if (part.empty() || part.front() == '.') return false;
        for (const char c : part)
            if (!is_letter(c) && !is_digit(c) && std::string_view("_-+.").find(c) == std::string_view::npos)
                return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string zoneinfo_dir() {
    const char* dir = std::getenv("TZDIR");
    // A relative or empty TZDIR is ignored, so the lookup does not depend on the working
    // directory.
    return dir && *dir == '/' ? dir : "/usr/share/zoneinfo";
}

// At most `limit` bytes of the file; nothing, with errno set, when it cannot be read.
std::optional<std::string> file_text(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text(limit, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the limit or the end
    // of the file.
    while (got < limit) {
        const auto n = ::read(fd, text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, and named() picks its message by it, so the value is put
            // back afterwards.
            const int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

// Big-endian integers and fixed-size blocks off a TZif file.
class Bytes {
public:
    explicit Bytes(std::string_view data) : data_(data) {}
    // Has to be asked before take(): take() moves at_ by the full n, and once at_ passed the end
    // this unsigned subtraction would wrap to a huge number.
    bool has(std::size_t n) const { return data_.size() - at_ >= n; }
    std::string_view take(std::size_t n) {
        const auto out = data_.substr(at_, n);
        at_ += n;
        return out;
    }
    std::int64_t signed_int(std::size_t width) {
        std::uint64_t n = 0;
        for (const char c : take(width)) n = n << 8 | static_cast<unsigned char>(c);
        // Fills the upper bits of a negative number narrower than 64 bits. The bytes FF FF B9 B0
        // give 0xFFFFB9B0, whose bit 31 is set, so the upper half becomes ones and the result is
        // -18000 (UTC-5 in seconds). Width 8 is left out because shifting by 64 bits is undefined.
        if (width < 8 && (n >> (width * 8 - 1)) != 0) n |= ~std::uint64_t{0} << (width * 8);
        return static_cast<std::int64_t>(n);
    }
    std::string_view rest() const { return data_.substr(at_); }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

// One of a POSIX TZ rule's dates: "Jn" (1-365, February 29 never counted), "n" (0-365) or "Mm.w.d".
struct RuleDate {
    char form = 'M';  // 'J', 'n' or 'M'
    int number = 0, month = 0, week = 0, weekday = 0;
    // The default is POSIX's 02:00, for a date written without "/time".
    std::int64_t time_ms = 2 * kHourMs;  // local time of the change, may lie outside 0-24 h
};

// "EST5EDT,M3.2.0,M11.1.0": standard time, and when there is one, summer time and when it begins and ends.
struct PosixRule {
    // Both offsets are what is added to UTC, so east is positive: the sign of the text is already
    // turned by posix_rule().
    std::int64_t std_offset_ms = 0;
    std::int64_t dst_offset_ms = 0;
    bool has_dst = false;
    RuleDate start, end;
};

// A cursor over the rule's text. A method that fails may have moved the cursor part of the way, so
// a caller cannot try another reading afterwards and has to give up the whole rule.
class RuleText {
public:
    explicit RuleText(std::string_view text) : text_(text) {}
    bool done() const { return at_ == text_.size(); }
    bool eat(char c) {
        if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
        return false;
    }
    bool peek_digit_or_sign() const {
        return at_ < text_.size() && (is_digit(text_[at_]) || text_[at_] == '+' || text_[at_] == '-');
    }
    // "EST" or "<+0530>".
    bool name() {
        if (eat('<')) {
            const auto close = text_.find('>', at_);
            if (close == std::string_view::npos || close - at_ < 3) return false;
            at_ = close + 1;
            return true;
        }
        const auto start = at_;
        while (at_ < text_.size() && is_letter(text_[at_])) ++at_;
        return at_ - start >= 3;
    }
    std::optional<int> number(int max) {
        // Stops after four digits, which keeps n below 10,000 and clear of overflow. Digits beyond
        // that stay in the text, where the next thing expected fails on them.
        const auto start = at_;
        int n = 0;
        while (at_ < text_.size() && is_digit(text_[at_]) && at_ - start < 4) n = n * 10 + (text_[at_++] - '0');
        if (at_ == start || n > max) return std::nullopt;
        return n;
    }
    // [+-]hh[:mm[:ss]], in ms.
    std::optional<std::int64_t> duration(int max_hours) {
        // The sign is put aside and applied to the finished sum, so that it covers minutes and
        // seconds too: "-3:30" is 10,800,000 + 1,800,000 = 12,600,000 ms, returned as -12,600,000.
        const bool negative = eat('-');
        if (!negative) eat('+');
        const auto h = number(max_hours);
        if (!h) return std::nullopt;
        std::int64_t ms = *h * kHourMs;
        if (eat(':')) {
            const auto m = number(59);
            if (!m) return std::nullopt;
            ms += *m * 60 * kSecondMs;
            if (eat(':')) {
                const auto s = number(59);
                if (!s) return std::nullopt;
                ms += *s * kSecondMs;
            }
        }
        return negative ? -ms : ms;
    }
    std::optional<RuleDate> date() {
        RuleDate d;
        if (eat('J')) {
            d.form = 'J';
            const auto n = number(365);
            if (!n || *n < 1) return std::nullopt;
            d.number = *n;
        } else if (eat('M')) {
            // Month, week and weekday in that order, with weekday 0 for Sunday, as
            // std::chrono::weekday counts too. Week 5 is kept as it is and resolved in
            // rule_day_ms().
            const auto m = number(12);
            if (!m || *m < 1 || !eat('.')) return std::nullopt;
            const auto w = number(5);
            if (!w || *w < 1 || !eat('.')) return std::nullopt;
            const auto wd = number(6);
            if (!wd) return std::nullopt;
            d.month = *m, d.week = *w, d.weekday = *wd;
        } else {
            d.form = 'n';
            const auto n = number(365);
            if (!n) return std::nullopt;
            d.number = *n;
        }
        if (eat('/')) {
            // RFC 8536 widens the time to -167 to 167 hours.
            const auto t = duration(167);
            if (!t) return std::nullopt;
            d.time_ms = *t;
        }
        return d;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// POSIX offsets count west of Greenwich: "EST5" is UTC-5.
std::optional<PosixRule> posix_rule(std::string_view text) {
    RuleText t(text);
    PosixRule rule;
    if (!t.name()) return std::nullopt;
    const auto std_offset = t.duration(24);
    if (!std_offset) return std::nullopt;
    // "EST5" reads as 18,000,000 ms and is stored as -18,000,000; "<+03>-3" becomes +10,800,000.
    rule.std_offset_ms = -*std_offset;
    if (t.done()) return rule;
    if (!t.name()) return std::nullopt;
    // Summer time without an offset of its own is one hour ahead of standard time: "EST5EDT" gives
    // -18,000,000 + 3,600,000 = -14,400,000.
    rule.dst_offset_ms = rule.std_offset_ms + kHourMs;
    if (t.peek_digit_or_sign()) {
        const auto dst_offset = t.duration(24);
        if (!dst_offset) return std::nullopt;
        rule.dst_offset_ms = -*dst_offset;
    }
    // A summer time name must be followed by both dates: a rule without them is refused, not
    // completed with default ones.
    if (!t.eat(',')) return std::nullopt;
    auto start = t.date();
    if (!start || !t.eat(',')) return std::nullopt;
    auto end = t.date();
    if (!end || !t.done()) return std::nullopt;
    rule.has_dst = true;
    rule.start = *start;
    rule.end = *end;
    return rule;
}

// The local midnight of a rule's date in `y`, as ms since the epoch on the local clock.
std::int64_t rule_day_ms(int y, const RuleDate& d) {
    const year yy{y};
    sys_days day;
    if (d.form == 'M') {
        const month m{static_cast<unsigned>(d.month)};
        const weekday wd{static_cast<unsigned>(d.weekday)};
        // Week 5 stands for the last such weekday, which in many months is the fourth, so wd[5]
        // would name a date that does not exist. "M3.2.0" in 2026 is the second Sunday of March,
        // the 8th.
        day = d.week == 5 ? sys_days(yy / m / wd[last]) : sys_days(yy / m / wd[static_cast<unsigned>(d.week)]);
    } else {
        day = sys_days(yy / January / 1);
        int offset = d.form == 'J' ? d.number - 1 : d.number;
        // "J60" is March 1 in every year. Counted from January 1 that is 59 days on, or 60 when
        // February 29 lies between.
        if (d.form == 'J' && yy.is_leap() && d.number >= 60) ++offset;
        day += days(offset);
    }
    return day.time_since_epoch().count() * kDayMs;
}

// The rule's changes of the years from `first_year` on, in order of time.
std::vector<std::pair<std::int64_t, std::int64_t>> rule_changes(const PosixRule& rule, int first_year) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (int y = first_year; y <= kLastRuleYear; ++y) {
        // Summer time begins by the standard clock and ends by the summer clock.
        out.emplace_back(rule_day_ms(y, rule.start) + rule.start.time_ms - rule.std_offset_ms, rule.dst_offset_ms);
        // For "EST5EDT,M3.2.0,M11.1.0" in 2026, summer time begins on March 8 at 02:00 + 5 h =
        // 07:00 UTC and ends on November 1 at 02:00 + 4 h = 06:00 UTC.
        out.emplace_back(rule_day_ms(y, rule.end) + rule.end.time_ms - rule.dst_offset_ms, rule.std_offset_ms);
    }
    // South of the equator summer time ends earlier in the year than it begins, so the pairs come
    // out of order, and from_tzif() and offset_ms() need them sorted. When one year's end and the
    // next year's start fall on the same instant, the stable sort keeps the start last, and the
    // last one counts in offset_ms().
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

int year_of(std::int64_t ms) {
    return static_cast<int>(year_month_day(sys_days(days(floor_div(ms, kDayMs)))).year());
}

}  // namespace

Result<TimeZone, std::string> TimeZone::named(std::string_view name) {
    // Answered before the name check and the file system, so UTC works on a machine without
    // zoneinfo files.
    if (name == "UTC") return TimeZone();
    if (!plausible_name(name)) return fail(unknown_zone(name));
    const auto path = zoneinfo_dir() + "/" + std::string(name);
    const auto bytes = file_text(path, kMaxZoneFileBytes);
    if (!bytes) {
        // These mean that the name leads to no zone: "Europe" is a directory, which opens but
        // fails on read with EISDIR, and a path below a file gives ENOTDIR. Other errors are
        // reported as a file that cannot be read.
        if (errno == ENOENT || errno == EISDIR || errno == ENOTDIR) return fail(unknown_zone(name));
        return fail(fmt::format("time zone {}: {} cannot be read: {}", debug_quote(name), path,
                                std::error_code(errno, std::generic_category()).message()));
    }
    return from_tzif(std::string(name), *bytes);
}

Result<TimeZone, std::string> TimeZone::from_tzif(std::string name, std::string_view data) {
    const auto broken = [&](std::string_view why) {
        return fail(fmt::format("time zone {}: its zoneinfo file is {}", debug_quote(name), why));
    };
    // 4 bytes of magic, 1 of version, 15 reserved and six 4-byte counts.
    constexpr std::size_t kHeader = 44;
    Bytes in(data);
    if (!in.has(kHeader) || in.take(4) != "TZif") return broken("not a TZif file");
    const char version = in.take(1)[0];
    in.take(15);
    std::array<std::int64_t, 6> counts{};  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    for (auto& n : counts) n = in.signed_int(4);
    std::size_t time_width = 4;
    if (version >= '2') {
        // The 32-bit block first, then a second header before the 64-bit one.
        const auto v1 = static_cast<std::size_t>(counts[3] * 5 + counts[4] * 6 + counts[5] + counts[2] * 8 +
                                                 counts[1] + counts[0]);
        if (!in.has(v1 + kHeader)) return broken("cut short");
        // Nothing in the 32-bit block is used; its size is needed just to find the second header.
        in.take(v1);
        if (in.take(4) != "TZif") return broken("not a TZif file");
        in.take(16);
        for (auto& n : counts) n = in.signed_int(4);
        time_width = 8;
    }
    const auto [isut, isstd, leaps, times, types, chars] = counts;
    // At least one type is required because offsets[0] serves as the offset before the first
    // transition. The limits also bound the memory reserved for the vectors below.
    if (types < 1 || times < 0 || times > 100'000 || types > 256 || chars < 0 || leaps < 0 || isstd < 0 || isut < 0)
        return broken("malformed");
    // With 64-bit times a transition takes 9 bytes (time and type index) and a leap record 12;
    // with 32-bit times they take 5 and 8. A type takes 6 either way.
    const auto block =
        static_cast<std::size_t>(times * (static_cast<std::int64_t>(time_width) + 1) + types * 6 + chars +
                                 leaps * (static_cast<std::int64_t>(time_width) + 4) + isstd + isut);
    if (!in.has(block)) return broken("cut short");
    std::vector<std::int64_t> at(static_cast<std::size_t>(times));
    for (auto& t : at) t = in.signed_int(time_width);
    std::vector<std::size_t> type_of(static_cast<std::size_t>(times));
    for (auto& t : type_of) {
        t = static_cast<unsigned char>(in.take(1)[0]);
        // Checked here because the index is later used on `offsets` without another check.
        if (static_cast<std::int64_t>(t) >= types) return broken("malformed");
    }
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(types));
    for (auto& o : offsets) {
        o = in.signed_int(4) * kSecondMs;
        in.take(2);  // is-DST flag and name index: only the offset matters here
    }
    // Skips abbreviations, leap records and indicators, which leaves `in` at the footer.
    in.take(block - static_cast<std::size_t>(times * (static_cast<std::int64_t>(time_width) + 1) + types * 6));

    TimeZone zone;
    zone.name_ = std::move(name);
    zone.first_offset_ms_ = offsets[0];
    // Drops a transition that changes just the abbreviation or the DST flag. Has to be called in
    // order of time, since it compares with the last change added.
    const auto add = [&](std::int64_t when_ms, std::int64_t offset_ms) {
        const auto before = zone.changes_.empty() ? zone.first_offset_ms_ : zone.changes_.back().offset_ms;
        if (offset_ms != before) zone.changes_.push_back({when_ms, offset_ms});
    };
    for (std::size_t i = 0; i < at.size(); ++i) add(at[i] * kSecondMs, offsets[type_of[i]]);

    // Version 2 on: "\n<POSIX TZ string>\n" for the instants after the last transition.
    const auto footer = in.rest();
    if (time_width == 8 && footer.size() >= 2 && footer.front() == '\n') {
        const auto end = footer.find('\n', 1);
        if (end == std::string_view::npos) return broken("cut short");
        const auto text = footer.substr(1, end - 1);
        if (!text.empty()) {
            const auto rule = posix_rule(text);
            if (!rule) return broken(fmt::format("ended by a rule that cannot be read: {}", debug_quote(text)));
            // Without summer time the rule repeats the last transition's offset: nothing to add.
            if (rule->has_dst) {
                // Without stored transitions there is nothing to come after, so the lowest value
                // lets in the rule's changes from 1970 on. Otherwise they start with the last
                // transition's year, and those the file already covers are left out by the
                // comparison below.
                const auto last = at.empty() ? INT64_MIN : at.back() * kSecondMs;
                for (const auto& [when, offset] : rule_changes(*rule, at.empty() ? 1970 : year_of(last)))
                    if (when > last) add(when, offset);
            }
        }
    }
    return zone;
}

std::int64_t TimeZone::offset_ms(std::int64_t utc_ms) const {
    // Finds the first change strictly later than the instant, so a change at utc_ms itself is
    // already in force; the entry before it holds the answer.
    const auto after = std::upper_bound(changes_.begin(), changes_.end(), utc_ms,
                                        [](std::int64_t t, const Change& c) { return t < c.at_ms; });
    return after == changes_.begin() ? first_offset_ms_ : std::prev(after)->offset_ms;
}

// At UTC-5 the instant 0 is -18,000,000 on the local clock, which floors to day -1: December 31,
// 1969.
std::int64_t TimeZone::local_day(std::int64_t utc_ms) const { return floor_div(utc_ms + offset_ms(utc_ms), kDayMs); }

std::int64_t TimeZone::day_start_ms(std::int64_t day) const {
    // The first instant whose local date is `day`: offsets lie within a day of UTC either way.
    std::int64_t low = day * kDayMs - 2 * kDayMs, high = day * kDayMs + 2 * kDayMs;
    // Halves a range of four days down to one millisecond in about 29 steps. Testing with >= and
    // not == gives a day that the zone skipped altogether an answer too: the start of the next day
    // that exists.
    while (low < high) {
        // The difference is positive, so mid rounds down and stays below high. (low + high) / 2
        // would give -2 for -3 and -2, which is high again, and the loop would not end.
        const auto mid = low + (high - low) / 2;
        if (local_day(mid) >= day) high = mid;
        else low = mid + 1;
    }
    return low;
}

std::string local_zone_name() {
    // "/usr/share/zoneinfo/Europe/Paris", and the same under its posix/ and right/ (leap seconds counted)
    // folders, name Europe/Paris.
    const auto zone_in_path = [](std::string_view path) -> std::string {
        // The last "zoneinfo/" counts, so the directory may lie anywhere, and a relative link
        // target works as well.
        const auto at = path.rfind("zoneinfo/");
        if (at == std::string_view::npos) return {};
        auto name = path.substr(at + 9);
        for (const std::string_view folder : {"posix/", "right/"})
            if (name.starts_with(folder)) name.remove_prefix(folder.size());
        return std::string(name);
    };
    // Loads the zone in full, so a name is taken only when its file exists here and can be
    // decoded.
    const auto usable = [](const std::string& name) { return !name.empty() && TimeZone::named(name).ok(); };

    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        // A leading ':' is a POSIX prefix and not part of the name. A TZ that spells out a rule
        // with commas fails the name check, and the search goes on with /etc/localtime.
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        if (name.starts_with('/')) name = zone_in_path(name);
        if (usable(name)) return name;
    }
    std::array<char, 4096> link{};
    const auto n = ::readlink("/etc/localtime", link.data(), link.size() - 1);
    // readlink() fails when /etc/localtime is a plain copy and not a link. It adds no terminating
    // zero, hence the explicit length.
    if (n > 0) {
        const auto name = zone_in_path(std::string_view(link.data(), static_cast<std::size_t>(n)));
        if (usable(name)) return name;
    }
    if (auto text = file_text("/etc/timezone", 256)) {
        // Cuts at the first white space, which drops the line's end; without one the whole text is
        // the name.
        const auto name = text->substr(0, text->find_first_of(" \t\r\n"));
        if (usable(name)) return name;
    }
    return "UTC";
}

}  // namespace vestibar
