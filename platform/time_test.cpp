/*
 * Checks points in time against fixed texts and numbers: formatting, parsing to nanoseconds and
 * offset, the exact refusal messages, then round trips, arithmetic and local offsets. The golden
 * and refusal tests walk tables of cases, and SCOPED_TRACE names the failing row. Expected values
 * are written out by hand, so formatter and parser are checked apart before the round trip joins
 * them. The last test sets the process's zone through a guard that puts the old one back.
 */
#include "platform/time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace velkin {
namespace {

// Sets the process's zone for one test; a POSIX rule needs no zone files on the machine.
class ZoneScope {
public:
    explicit ZoneScope(const char* tz) {
        // Copied into a string because getenv points into the environment, which the setenv below
        // may overwrite.
        if (const char* old = std::getenv("TZ")) saved_ = old, hadOld_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Ends with tzset so that the C library rereads TZ; restoring the variable alone could leave
    // the test's rules in force. The environment belongs to the whole process, so no other thread
    // may use local time meanwhile.
    ~ZoneScope() {
        if (hadOld_) ::setenv("TZ", saved_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string saved_;
    // Tells an unset TZ from one set to the empty string, which saved_ alone could not.
    bool hadOld_ = false;
};

// Offsets count seconds east of UTC: hour is +01:00, and -(9 * hour + 30 * 60) = -34200 is -09:30.
constexpr int hour = 3600;

TEST(Time, FormatGolden) {
    struct Case {
        const char* name;
        Time time;
        const char* nano;
        const char* seconds;
    };
    // Fields given to date() are already in the given offset, so 10:20:30 prints unshifted.
    // Instants before 1970 round down: unixNano(-1) is second -1 with 999999999 nanoseconds, which
    // keeps the nanosecond part within 0..999999999.
    const Case cases[] = {
        {"zero time", Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"unix epoch", Time::unix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
        {"all nine digits", Time::date(2026, 3, 1, 10, 20, 30, 123456789, hour),
         "2026-03-01T10:20:30.123456789+01:00", "2026-03-01T10:20:30+01:00"},
        {"trailing zeros dropped", Time::date(2026, 3, 1, 10, 20, 30, 500000000, 0),
         "2026-03-01T10:20:30.5Z", "2026-03-01T10:20:30Z"},
        {"milliseconds", Time::unixMilli(1700000000123), "2023-11-14T22:13:20.123Z", "2023-11-14T22:13:20Z"},
        {"one nanosecond", Time::unix(0, 1), "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z"},
        {"negative offset with minutes", Time::date(2024, 2, 29, 23, 59, 59, 0, -(9 * hour + 30 * 60)),
         "2024-02-29T23:59:59-09:30", "2024-02-29T23:59:59-09:30"},
        {"before 1970", Time::unix(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
        {"before 1970 with fraction", Time::unixNano(-1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
        {"year 9999", Time::date(9999, 12, 31, 23, 59, 59, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.time.rfc3339Nano(), c.nano);
        EXPECT_EQ(c.time.rfc3339(), c.seconds);
    }
}

TEST(Time, ParseGolden) {
    struct Case {
        const char* text;
        int64_t unixNano;
        int offset;
    };
    // The second and third rows are one instant, 10:20:30+01:00 being 09:20:30Z, so the
    // nanoseconds agree and only the offset differs. A comma may start the fraction, and -00:00
    // counts as offset 0.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2026-03-01T10:20:30.123456789+01:00", 1772356830123456789, hour},
        {"2026-03-01T09:20:30.123456789Z", 1772356830123456789, 0},
        {"2026-03-01T10:20:30,5+01:00", 1772356830500000000, hour},
        {"2026-03-01T10:20:30.1234567891234-00:00", 1772360430123456789, 0},  // extra digits dropped
        {"2024-02-29T12:00:00-05:30", 1709227800000000000, -(5 * hour + 30 * 60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseRFC3339(c.text);
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(t->unixNano(), c.unixNano);
        EXPECT_EQ(t->offset(), c.offset);
    }
    // Tested outside the table because year 1 lies beyond what unixNano can hold.
    auto zero = parseRFC3339("0001-01-01T00:00:00Z");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->isZero());
}

TEST(Time, ParseRefusals) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Messages are compared whole, so any change of wording fails here. A one-digit month is an
    // error of form, while month 13 is one of range. 29 February is refused in 2025 but accepted
    // in 2024 above, and second 60 is refused, so leap seconds do not parse.
    const Case cases[] = {
        {"", R"(parsing time "": not an RFC 3339 date and time)"},
        {"2026-03-01", R"(parsing time "2026-03-01": not an RFC 3339 date and time)"},
        {"2026-03-01 10:20:30Z", R"(parsing time "2026-03-01 10:20:30Z": not an RFC 3339 date and time)"},
        {"2026-3-01T10:20:30Z", R"(parsing time "2026-3-01T10:20:30Z": not an RFC 3339 date and time)"},
        {"2026-13-01T10:20:30Z", R"(parsing time "2026-13-01T10:20:30Z": month out of range)"},
        {"2025-02-29T10:20:30Z", R"(parsing time "2025-02-29T10:20:30Z": day out of range)"},
        {"2026-03-01T24:00:00Z", R"(parsing time "2026-03-01T24:00:00Z": hour out of range)"},
        {"2026-03-01T10:60:00Z", R"(parsing time "2026-03-01T10:60:00Z": minute out of range)"},
        {"2026-03-01T10:20:60Z", R"(parsing time "2026-03-01T10:20:60Z": second out of range)"},
        {"2026-03-01T10:20:30", R"(parsing time "2026-03-01T10:20:30": missing time zone (Z or +hh:mm))"},
        {"2026-03-01T10:20:30.Z", R"(parsing time "2026-03-01T10:20:30.Z": missing fraction digits)"},
        {"2026-03-01T10:20:30+0100", R"(parsing time "2026-03-01T10:20:30+0100": bad time zone offset)"},
        {"2026-03-01T10:20:30+24:00", R"(parsing time "2026-03-01T10:20:30+24:00": time zone offset out of range)"},
        {"2026-03-01T10:20:30z", R"(parsing time "2026-03-01T10:20:30z": missing time zone (Z or +hh:mm))"},
        {"2026-03-01T10:20:30Zjunk", R"(parsing time "2026-03-01T10:20:30Zjunk": extra text "junk")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseRFC3339(c.text);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message(), c.error);
    }
}

TEST(Time, RoundTripKeepsInstantAndOffset) {
    const Time times[] = {Time::date(2026, 3, 1, 10, 20, 30, 123456789, hour), Time::unixNano(1),
                          Time::date(1999, 12, 31, 23, 59, 59, 999999999, -7 * hour), Time()};
    for (const auto& t : times) {
        SCOPED_TRACE(t.rfc3339Nano());
        auto back = parseRFC3339(t.rfc3339Nano());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, t);
        // Equality compares instants alone, so the offset needs a check of its own.
        EXPECT_EQ(back->offset(), t.offset());
        EXPECT_EQ(back->rfc3339Nano(), t.rfc3339Nano());
    }
}

TEST(Time, ArithmeticAndCalendar) {
    Time t = Time::date(2026, 3, 1, 0, 0, 0, 0, hour);
    // Midnight at +01:00 is 23:00 UTC on the day before, and February 2026 has 28 days.
    EXPECT_EQ(t.utc().rfc3339(), "2026-02-28T23:00:00Z");
    EXPECT_EQ(t.utc(), t);  // same instant in another offset
    Time later = t.add(std::chrono::milliseconds(1500));
    EXPECT_EQ(later.rfc3339Nano(), "2026-03-01T00:00:01.5+01:00");
    EXPECT_EQ(later.since(t), std::chrono::milliseconds(1500));
    EXPECT_EQ(t.since(later), std::chrono::milliseconds(-1500));
    // Going below a whole second borrows from the seconds: nanoseconds 0 become 999999999 and the
    // date steps back, with the offset kept.
    EXPECT_EQ(t.add(std::chrono::nanoseconds(-1)).rfc3339Nano(), "2026-02-28T23:59:59.999999999+01:00");
    EXPECT_TRUE(t.before(later));
    EXPECT_TRUE(later.after(t));
    // About 2025 years are some 6.4e19 nanoseconds, well past the 9.2e18 that 64 signed bits hold.
    EXPECT_GT(later.since(Time()), std::chrono::nanoseconds(0));  // saturates, never wraps
    EXPECT_EQ(Time::date(2026, 13, 1, 0, 0, 0).rfc3339(), "2027-01-01T00:00:00Z");
    CivilTime c = Time::date(2024, 12, 31, 13, 14, 15, 16).civil();
    EXPECT_EQ(c.weekday, 2);  // a Tuesday
    EXPECT_EQ(c.yearDay, 366);
    EXPECT_EQ(c.nanosecond, 16);
    EXPECT_EQ(Time::unixMilli(-1).rfc3339Nano(), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(Time::unixMilli(1700000000123).unixMilli(), 1700000000123);
}

TEST(Time, LocalOffsetFollowsTheZoneRules) {
    // POSIX counts zone offsets westward, so CET-1 is one hour east. CEST runs from the last
    // Sunday of March to the last Sunday of October.
    ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    Time winter = Time::date(2026, 1, 15, 12, 0, 0).local();
    Time summer = Time::date(2026, 7, 15, 12, 0, 0).local();
    EXPECT_EQ(winter.rfc3339(), "2026-01-15T13:00:00+01:00");
    EXPECT_EQ(summer.rfc3339(), "2026-07-15T14:00:00+02:00");
    EXPECT_EQ(winter.goString(), "2026-01-15 13:00:00 +0100 CET");
    // Minus five hours is not the local offset at that instant, so the offset stands in place of a
    // zone name.
    EXPECT_EQ(Time::date(2026, 1, 15, 12, 0, 0, 0, -5 * hour).goString(), "2026-01-15 12:00:00 -0500 -0500");
    EXPECT_EQ(Time().goString(), "0001-01-01 00:00:00 +0000 UTC");
    EXPECT_EQ(Time::unix(0, 250000000).goString(), "1970-01-01 00:00:00.25 +0000 UTC");
    Time now = Time::now();
    // Uses the seconds of now itself, not a second clock reading, so a zone change in between
    // cannot fail the test.
    EXPECT_EQ(now.offset(), localOffsetAt(now.unixSeconds()));
}

}  // namespace
}  // namespace velkin
