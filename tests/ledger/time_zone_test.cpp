/*
 * Checks how TimeZone maps UTC milliseconds to local days and offsets, how it turns down bad names
 * and bytes, and how the machine's own zone is found. The expected instants are built from chrono
 * calendar dates in UTC, so the zone code is not used to check itself. The last test changes the
 * process-wide TZ variable and puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "ledger/time_zone.hpp"

namespace vestibar {
namespace {

using namespace std::chrono;

// The result is a UTC instant: ms_of(2026y / 12 / 17, 23h) is midnight of 18 December in Paris, at
// +01:00.
std::int64_t ms_of(sys_days day, minutes at = minutes(0)) {
    return duration_cast<milliseconds>((day + at).time_since_epoch()).count();
}

// Days since 1970-01-01, the numbering that local_day returns and day_start_ms takes.
std::int64_t day_number(sys_days day) { return day.time_since_epoch().count(); }

// Where local days begin and end, against the zones' published rules: whole-hour and part-hour offsets, the
// two clock changes of a year, a change at midnight, and a year past the file's table (its closing rule).
TEST(TimeZone, LocalDaysBeginWhereTheZoneSays) {
    struct Case {
        const char* zone;
        sys_days day;
        // Half-open: ends is the first millisecond of the next local day.
        std::int64_t starts, ends;  // UTC, ms
    };
    // New York's midnight is 05:00 UTC at -5 and 04:00 UTC at -4, so 8 March runs 23 hours. Lord
    // Howe goes from +10:30 to +11:00, so 4 October lasts 23.5 hours.
    const Case cases[] = {
        {"UTC", 2026y / 12 / 18, ms_of(2026y / 12 / 18), ms_of(2026y / 12 / 19)},
        {"Europe/Paris", 2026y / 12 / 18, ms_of(2026y / 12 / 17, 23h), ms_of(2026y / 12 / 18, 23h)},
        {"Asia/Kolkata", 2026y / 12 / 18, ms_of(2026y / 12 / 17, 18h + 30min), ms_of(2026y / 12 / 18, 18h + 30min)},
        {"Asia/Kathmandu", 2026y / 12 / 18, ms_of(2026y / 12 / 17, 18h + 15min), ms_of(2026y / 12 / 18, 18h + 15min)},
        // 23 and 25 hours.
        {"America/New_York", 2026y / 3 / 8, ms_of(2026y / 3 / 8, 5h), ms_of(2026y / 3 / 9, 4h)},
        {"America/New_York", 2026y / 11 / 1, ms_of(2026y / 11 / 1, 4h), ms_of(2026y / 11 / 2, 5h)},
        // Half an hour of summer time.
        {"Australia/Lord_Howe", 2026y / 10 / 4, ms_of(2026y / 10 / 3, 13h + 30min), ms_of(2026y / 10 / 4, 13h)},
        // Summer time begins at midnight: the day begins at 01:00.
        {"America/Havana", 2026y / 3 / 8, ms_of(2026y / 3 / 8, 5h), ms_of(2026y / 3 / 9, 4h)},
        {"America/New_York", 2040y / 3 / 11, ms_of(2040y / 3 / 11, 5h), ms_of(2040y / 3 / 12, 4h)},
        {"America/New_York", 2150y / 11 / 1, ms_of(2150y / 11 / 1, 4h), ms_of(2150y / 11 / 2, 5h)},
    };
    for (const auto& c : cases) {
        auto zone = TimeZone::named(c.zone);
        ASSERT_TRUE(zone.ok()) << zone.error();
        const auto day = day_number(c.day);
        EXPECT_EQ(zone->day_start_ms(day), c.starts) << c.zone << " " << day;
        EXPECT_EQ(zone->day_start_ms(day + 1), c.ends) << c.zone << " " << day;
        // Both sides of each midnight are probed, as an error of one millisecond would put a row
        // in the wrong day.
        EXPECT_EQ(zone->local_day(c.starts), day) << c.zone;
        EXPECT_EQ(zone->local_day(c.starts - 1), day - 1) << c.zone;
        EXPECT_EQ(zone->local_day(c.ends - 1), day) << c.zone;
    }
}

TEST(TimeZone, OffsetsFollowTheClockChanges) {
    auto zone = TimeZone::named("America/New_York");
    ASSERT_TRUE(zone.ok()) << zone.error();
    constexpr std::int64_t hour = 3600000;
    const auto change = ms_of(2026y / 3 / 8, 7h);  // 02:00 EST
    EXPECT_EQ(zone->offset_ms(change - 1), -5 * hour);
    // The new offset holds from the instant of the change itself.
    EXPECT_EQ(zone->offset_ms(change), -4 * hour);
    EXPECT_EQ(TimeZone::named("Asia/Kolkata")->offset_ms(change), 5 * hour + hour / 2);
    EXPECT_EQ(TimeZone().offset_ms(change), 0);
    EXPECT_EQ(TimeZone().name(), "UTC");
}

TEST(TimeZone, OnlyZoneNamesAreRead) {
    // Paths that leave the zone directory, a hidden file, a bare directory, a doubled slash and a
    // trailing blank must all fail alike.
    for (const char* name : {"Mars/Olympus", "", "/etc/passwd", "../../../etc/passwd", "Europe/../../etc/passwd",
                             "Europe/.hidden", "Europe", "Europe//Paris", "Europe/Paris "}) {
        auto zone = TimeZone::named(name);
        ASSERT_FALSE(zone.ok()) << name;
        EXPECT_TRUE(zone.error().starts_with("unknown time zone")) << zone.error();
    }
    // The last one is 44 bytes, as long as a TZif header, with nothing behind it.
    for (const std::string bytes : {std::string(), std::string("TZif2"), std::string(60, 'x'),
                                    std::string("TZif2") + std::string(39, '\0')}) {
        auto zone = TimeZone::from_tzif("Broken/Zone", bytes);
        ASSERT_FALSE(zone.ok());
        EXPECT_NE(zone.error().find("\"Broken/Zone\""), std::string::npos) << zone.error();
    }
}

TEST(TimeZone, TheMachineZoneComesFromTzWhenItNamesOne) {
    const char* saved = std::getenv("TZ");
    // Copied, because setenv may invalidate the pointer from getenv; nullopt keeps an unset TZ
    // apart from an empty one.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        const char* tz;
        const char* zone;  // nullptr: whatever the machine says, a zone this machine has
    };
    const Case cases[] = {
        {"Asia/Kolkata", "Asia/Kolkata"},
        {":Europe/Paris", "Europe/Paris"},
        {"/usr/share/zoneinfo/America/New_York", "America/New_York"},
        {"Nowhere/Special", nullptr},
        {"CET-1CEST,M3.5.0,M10.5.0/3x", nullptr},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        // A leading colon and the zoneinfo directory are dropped. A rule string is no zone name,
        // so there the result only has to be one that TimeZone::named accepts.
        const auto name = local_zone_name();
        if (c.zone) EXPECT_EQ(name, c.zone) << c.tz;
        else EXPECT_TRUE(TimeZone::named(name).ok()) << c.tz << " gave " << name;
    }
    // The loop uses EXPECT and not ASSERT, so a failed comparison still reaches this restore.
    if (before) ::setenv("TZ", before->c_str(), 1);
    else ::unsetenv("TZ");
}

}  // namespace
}  // namespace vestibar
