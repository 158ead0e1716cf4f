// Points in time with nanoseconds and the zone offset they were seen in, and their RFC 3339
// text ("2026-03-01T10:20:30.123456789+01:00", "Z" for UTC); the zero time is year 1, UTC.
#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velkin {

// The calendar fields of a Time in its own offset.
struct CivilTime {
    int64_t year;
    int month;   // 1..12
    int day;     // 1..31
    int hour, minute, second;
    int nanosecond;
    int weekday;  // 0 = Sunday
    int yearDay;  // 1..366
};

class Time {
public:
    // The zero time, 0001-01-01T00:00:00Z; what a never-set time field holds.
    constexpr Time() = default;

    static Time unix(int64_t seconds, int64_t nanoseconds = 0);  // in UTC
    static Time unixMilli(int64_t milliseconds);
    static Time unixNano(int64_t nanoseconds);
    static Time fromSystem(std::chrono::system_clock::time_point point);
    // Calendar fields at the given offset (seconds east of UTC); out-of-range fields carry
    // over (month 13 is January of the next year), as Go's time.Date does.
    static Time date(int64_t year, int month, int day, int hour, int minute, int second,
                     int64_t nanosecond = 0, int offsetSeconds = 0);
    static Time now();  // the system's wall time in the local offset

    bool isZero() const { return seconds_ == zeroSeconds && nanos_ == 0; }
    int64_t unixSeconds() const { return seconds_; }
    int64_t unixMilli() const;
    int64_t unixNano() const;  // saturates outside the years 1678..2262
    int nanosecond() const { return nanos_; }
    int offset() const { return offset_; }  // seconds east of UTC
    CivilTime civil() const;
    std::chrono::system_clock::time_point toSystem() const;

    Time utc() const { return withOffset(0); }
    Time local() const;  // the offset the system's zone has at this instant
    Time withOffset(int offsetSeconds) const;

    Time add(std::chrono::nanoseconds d) const;
    std::chrono::nanoseconds since(const Time& earlier) const;  // saturating, like Go's Sub
    bool before(const Time& other) const { return *this < other; }
    bool after(const Time& other) const { return *this > other; }

    // Go's RFC3339Nano: up to nine fraction digits, trailing zeros dropped, none when zero.
    std::string rfc3339Nano() const;
    // Whole seconds only.
    std::string rfc3339() const;
    // Go's %v form: "2026-03-01 10:20:30.5 +0100 CET" (zone name of the local zone when the
    // offset is the local one, "UTC" for offset 0, else the offset again).
    std::string goString() const;

    // Instants compare; the offset they are shown in does not take part.
    friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
        if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
        return a.nanos_ <=> b.nanos_;
    }
    friend bool operator==(const Time& a, const Time& b) {
        return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
    }

private:
    static constexpr int64_t zeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z in Unix time

    int64_t seconds_ = zeroSeconds;  // Unix seconds, UTC
    int32_t nanos_ = 0;              // 0..999999999
    int32_t offset_ = 0;
};

// RFC 3339 with or without a fraction (any number of digits; past nine they are dropped),
// "Z" or ±hh:mm. Errors read `parsing time "x": month out of range`.
[[nodiscard]] Result<Time> parseRFC3339(std::string_view text);

// The local zone's offset at a Unix time.
int localOffsetAt(int64_t unixSeconds);

}  // namespace velkin
