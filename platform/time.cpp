/*
 * Keeps a point in time as seconds since 1970 in UTC plus nanoseconds, with an offset that changes
 * how it reads but not which instant it is. The factories go through Time::unix, which brings the
 * nanoseconds into range. civil() splits the instant into calendar fields, and the formatters
 * write from those. parseRFC3339 goes the other way: it checks the text field by field and hands
 * the numbers to Time::date.
 */
#include "platform/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace velkin {
namespace {

constexpr int64_t nanosPerSecond = 1'000'000'000;
constexpr int64_t secondsPerDay = 86'400;

// Rounds towards minus infinity where plain division rounds towards zero, so times before 1970
// fall into the right day: floorDiv(-1, 86400) is -1, not 0.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t daysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last.
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    // The term with 153 gives the days before a month counted from March: for April (153 + 2) / 5
    // = 31, for May (306 + 2) / 5 = 61.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468
    // = 0.
    return era * 146097 + doe - 719468;
}

struct YearMonthDay {
    int64_t year;
    int month, day;
};

// The inverse of daysFromCivil, with the same eras and the same years from March.
constexpr YearMonthDay civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // The corrections take out the leap days before dividing. On the last day of an era, 146096,
    // they give (146096 - 100 + 4 - 1) / 365 = 399; without the last one it would be 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table.
constexpr int daysIn(int month, int64_t year) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// In nanoseconds an int64_t reaches about 292 years either side of 1970, so callers compute in 128
// bits and a result beyond that becomes the nearest limit.
int64_t saturate(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Two digits of 0..99.
void appendTwo(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// Written digit by digit: time stamps are written by the thousand (every message record, every
// state file), and a formatting call per field cost more than the rest of the record.
void appendDateTime(std::string& out, const CivilTime& c, char separator) {
    // A year outside four digits is written as it is, with its sign or extra digits.
    if (c.year >= 0 && c.year <= 9999) {
        appendTwo(out, static_cast<int>(c.year / 100));
        appendTwo(out, static_cast<int>(c.year % 100));
    } else {
        fmt::format_to(std::back_inserter(out), "{}", c.year);
    }
    out.push_back('-');
    appendTwo(out, c.month);
    out.push_back('-');
    appendTwo(out, c.day);
    out.push_back(separator);
    appendTwo(out, c.hour);
    out.push_back(':');
    appendTwo(out, c.minute);
    out.push_back(':');
    appendTwo(out, c.second);
}

// Trailing zeros are dropped, so 120000000 gives ".12". Zero has to return first, as the trimming
// loop relies on finding a digit other than 0.
void appendFraction(std::string& out, int nanos) {
    if (nanos == 0) return;
    char digits[9];
    for (int i = 8, v = nanos; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(len));
}

void appendOffset(std::string& out, int offset, bool colon) {
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off before dividing, so -12600 gives 3 hours and 30 minutes, written
    // "-03:30". Odd seconds of an offset are dropped.
    int abs = offset < 0 ? -offset : offset;
    fmt::format_to(std::back_inserter(out), "{}{:02}", sign, abs / 3600);
    if (colon) out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{:02}", abs / 60 % 60);
}

}  // namespace

Time Time::unix(int64_t seconds, int64_t nanoseconds) {
    Time t;
    // Nanoseconds may be negative or more than a second: unix(0, -1) becomes second -1 with
    // 999999999 nanoseconds.
    t.seconds_ = seconds + floorDiv(nanoseconds, nanosPerSecond);
    t.nanos_ = static_cast<int32_t>(nanoseconds - floorDiv(nanoseconds, nanosPerSecond) * nanosPerSecond);
    t.offset_ = 0;
    return t;
}

Time Time::unixMilli(int64_t milliseconds) {
    return unix(floorDiv(milliseconds, 1000), (milliseconds - floorDiv(milliseconds, 1000) * 1000) * 1'000'000);
}

Time Time::unixNano(int64_t nanoseconds) { return unix(0, nanoseconds); }

Time Time::fromSystem(std::chrono::system_clock::time_point point) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch());
    return unixNano(ns.count());
}

Time Time::date(int64_t year, int month, int day, int hour, int minute, int second,
                int64_t nanosecond, int offsetSeconds) {
    // Months outside 1 to 12 carry into the year: month 14 of 2023 is February 2024, month 0 is
    // December 2022.
    int64_t m0 = month - 1;
    year += floorDiv(m0, 12);
    m0 -= floorDiv(m0, 12) * 12;
    // Days are counted on from the first of the month, so February 31 of 2023 becomes March 3.
    int64_t days = daysFromCivil(year, static_cast<int>(m0 + 1), 1) + (day - 1);
    // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +3600 is 11:00
    // UTC.
    int64_t seconds = days * secondsPerDay + int64_t(hour) * 3600 + int64_t(minute) * 60 + second - offsetSeconds;
    return unix(seconds, nanosecond).withOffset(offsetSeconds);
}

Time Time::now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return unix(ts.tv_sec, ts.tv_nsec).local();
}

// nanos_ counts forward even before 1970, so second -1 with 999000000 nanoseconds gives -1000 +
// 999 = -1.
int64_t Time::unixMilli() const { return saturate(__int128(seconds_) * 1000 + nanos_ / 1'000'000); }

int64_t Time::unixNano() const { return saturate(__int128(seconds_) * nanosPerSecond + nanos_); }

CivilTime Time::civil() const {
    const int64_t local = seconds_ + offset_;
    const int64_t days = floorDiv(local, secondsPerDay);
    const int64_t secondOfDay = local - days * secondsPerDay;
    const YearMonthDay ymd = civilFromDays(days);
    CivilTime c{};
    c.year = ymd.year;
    c.month = ymd.month;
    c.day = ymd.day;
    c.hour = static_cast<int>(secondOfDay / 3600);
    c.minute = static_cast<int>(secondOfDay / 60 % 60);
    c.second = static_cast<int>(secondOfDay % 60);
    c.nanosecond = nanos_;
    // Sunday is 0. The added 7 keeps the remainder from going negative for days before 1970: day
    // -1 gives 3, a Wednesday.
    c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    c.yearDay = static_cast<int>(days - daysFromCivil(ymd.year, 1, 1) + 1);
    return c;
}

std::chrono::system_clock::time_point Time::toSystem() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unixNano())));
}

// Uses the offset in force at this instant, which summer time can make different from today's.
Time Time::local() const { return withOffset(localOffsetAt(seconds_)); }

Time Time::withOffset(int offsetSeconds) const {
    Time t = *this;
    t.offset_ = offsetSeconds;
    return t;
}

Time Time::add(std::chrono::nanoseconds d) const {
    // The whole seconds of d are added apart, so the nanosecond sum can't overflow. Adding 1.2 s
    // to a time at .9 s carries one second here and adds the other below.
    Time t = unix(seconds_, int64_t(nanos_) + d.count() % nanosPerSecond);
    t.seconds_ += d.count() / nanosPerSecond;
    t.offset_ = offset_;
    return t;
}

std::chrono::nanoseconds Time::since(const Time& earlier) const {
    return std::chrono::nanoseconds(
        saturate(__int128(seconds_ - earlier.seconds_) * nanosPerSecond + (nanos_ - earlier.nanos_)));
}

std::string Time::rfc3339Nano() const {
    std::string out;
    // 35 is the longest form with a four-digit year: 19 for date and time, 10 for the fraction, 6
    // for the offset.
    out.reserve(35);
    CivilTime c = civil();
    appendDateTime(out, c, 'T');
    appendFraction(out, c.nanosecond);
    if (offset_ == 0) {
        out.push_back('Z');
    } else {
        appendOffset(out, offset_, true);
    }
    return out;
}

std::string Time::rfc3339() const {
    std::string out;
    out.reserve(25);
    appendDateTime(out, civil(), 'T');
    if (offset_ == 0) {
        out.push_back('Z');
    } else {
        appendOffset(out, offset_, true);
    }
    return out;
}

std::string Time::goString() const {
    std::string out;
    CivilTime c = civil();
    appendDateTime(out, c, ' ');
    appendFraction(out, c.nanosecond);
    out.push_back(' ');
    appendOffset(out, offset_, false);
    out.push_back(' ');
    std::string name;
    if (offset_ == 0) {
        name = "UTC";
    } else {
        time_t t = static_cast<time_t>(seconds_);
        std::tm tm{};
        // The zone's name is used only if the local zone has this very offset at this instant;
        // otherwise the offset is written again in its place.
        if (::localtime_r(&t, &tm) != nullptr && tm.tm_gmtoff == offset_ && tm.tm_zone != nullptr) {
            name = tm.tm_zone;
        }
    }
    if (name.empty()) {
        appendOffset(out, offset_, false);
    } else {
        out.append(name);
    }
    return out;
}

int localOffsetAt(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

Result<Time> parseRFC3339(std::string_view text) {
    auto failure = [&](std::string_view why) {
        return fail(fmt::format("parsing time {}: {}", quote(text), why));
    };
    // Reads exactly count digits, with no sign or space allowed, and leaves out untouched on
    // failure.
    auto digits = [&](size_t pos, size_t count, int& out) {
        if (pos + count > text.size()) return false;
        int v = 0;
        for (size_t i = pos; i < pos + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            v = v * 10 + (text[i] - '0');
        }
        out = v;
        return true;
    };

    int year, month, day, hour, minute, second;
    // The length is checked before each separator is read, so a short text fails here instead of
    // being read past its end.
    if (!digits(0, 4, year) || text.size() < 5 || text[4] != '-' || !digits(5, 2, month) ||
        text.size() < 8 || text[7] != '-' || !digits(8, 2, day) || text.size() < 11 ||
        text[10] != 'T' || !digits(11, 2, hour) || text.size() < 14 || text[13] != ':' ||
        !digits(14, 2, minute) || text.size() < 17 || text[16] != ':' || !digits(17, 2, second)) {
        return failure("not an RFC 3339 date and time");
    }
    if (month < 1 || month > 12) return failure("month out of range");
    // Needs the month check before it, since daysIn looks the month up in a table.
    if (day < 1 || day > daysIn(month, year)) return failure("day out of range");
    if (hour > 23) return failure("hour out of range");
    if (minute > 59) return failure("minute out of range");
    if (second > 59) return failure("second out of range");

    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        size_t start = ++pos;
        // The first digit counts 100000000, so ".5" is 500000000. After nine digits the scale is
        // 0, and further ones are accepted but add nothing.
        int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return failure("missing fraction digits");
    }

    int offset = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
            return failure("bad time zone offset");
        }
        if (oh > 23 || om > 59) return failure("time zone offset out of range");
        // For "-03:30" this is -(3 * 3600 + 30 * 60) = -12600.
        offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return failure("missing time zone (Z or +hh:mm)");
    }
    if (pos != text.size()) return failure(fmt::format("extra text {}", quote(text.substr(pos))));
    return Time::date(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace velkin
