// A time zone of the IANA database as the system's zoneinfo files describe it (TZif, RFC 8536): the UTC
// offset in force at any instant, and where its local days begin. Past a file's last transition, the rule
// at its end (a POSIX TZ string) gives the clock changes of later years.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vestibar {

class TimeZone {
public:
    // UTC.
    TimeZone() = default;
    // "Europe/Paris", read from $TZDIR or /usr/share/zoneinfo; "UTC" needs no file. The error is a sentence
    // naming the zone: "unknown time zone "Mars/Olympus" (expected an IANA name such as Europe/Paris)".
    static Result<TimeZone, std::string> named(std::string_view name);
    // A zone from the bytes of its TZif file, for the same errors as named() gives.
    static Result<TimeZone, std::string> from_tzif(std::string name, std::string_view bytes);

    const std::string& name() const { return name_; }
    // What is added to a UTC time, in ms, for the local time at that instant.
    std::int64_t offset_ms(std::int64_t utc_ms) const;
    // The local date of an instant, as days since 1970-01-01.
    std::int64_t local_day(std::int64_t utc_ms) const;
    // When local day `day` begins: its midnight, or the first instant of the day when a clock change skips
    // midnight.
    std::int64_t day_start_ms(std::int64_t day) const;

private:
    struct Change {
        std::int64_t at_ms;
        std::int64_t offset_ms;  // in force from at_ms on
    };
    std::string name_ = "UTC";
    std::int64_t first_offset_ms_ = 0;  // before the first change
    std::vector<Change> changes_;       // in order of time, each a different offset from the one before
};

// The machine's zone: $TZ, the link /etc/localtime (a file under a zoneinfo directory), or /etc/timezone,
// the first of them that names a zone this machine has; "UTC" when none does.
std::string local_zone_name();

}  // namespace vestibar
