#include <limits>

#include "common/clock.h"
#include "test_support.h"

using namespace mvx;

TEST(Clock, ManualClockSleepsAdvanceTimeAndAreRecorded) {
    test::ScopedManualClock clock;
    auto start = get_clock().now();
    get_clock().sleep_for(std::chrono::seconds(2));
    get_clock().sleep_for(Millis(0));
    EXPECT_EQ(get_clock().now() - start, std::chrono::seconds(2));
    EXPECT_EQ(clock->sleeps(), (std::vector<Millis>{Millis(2000), Millis(0)}));
}

TEST(Clock, LocalIsoFollowsTheZoneAndRoundTrips) {
    test::ScopedEnv tz("TZ", "Europe/Berlin");
    auto t = test::utc(2025, 7, 1, 22, 30, 0);
    EXPECT_EQ(local_iso(t), "2025-07-02T00:30:00");
    EXPECT_EQ(local_iso(t + std::chrono::microseconds(1500)), "2025-07-02T00:30:00.001500");
    SystemTime back;
    ASSERT_TRUE(parse_local_iso("2025-07-02T00:30:00.001500", back));
    EXPECT_EQ(back, t + std::chrono::microseconds(1500));
    ASSERT_TRUE(parse_utc_iso("2025-07-01 22:30:00", back));
    EXPECT_EQ(back, t);
    EXPECT_FALSE(parse_local_iso("yesterday", back));
    EXPECT_FALSE(parse_local_iso("2025-13-01T00:00:00", back));
}

// A terminal or a file can hand over any count of seconds; one beyond the clock's range (years 1677 to
// 2262 with nanosecond ticks) ends at the range's edge instead of overflowing the tick count.
TEST(Clock, EpochSecondsBeyondTheClocksRangeEndAtItsEdge) {
    EXPECT_EQ(to_epoch_seconds(from_epoch_seconds(1767693600)), 1767693600);
    const long long year_4052 = 65725920000;
    for (const long long s : {year_4052, std::numeric_limits<long long>::max()}) {
        const SystemTime t = from_epoch_seconds(s);
        EXPECT_GT(t, from_epoch_seconds(9'000'000'000)) << s;  // past 2255
        EXPECT_LE(t, SystemTime::max()) << s;
        EXPECT_EQ(format_utc(t, "%Y").substr(0, 2), "22") << s;
    }
    EXPECT_LT(from_epoch_seconds(std::numeric_limits<long long>::min()), from_epoch_seconds(-9'000'000'000));
}

// Times before 1970 count their seconds below zero: a fraction of a second belongs to the second that
// began before it, not to the one after.
TEST(Clock, TimesBeforeNineteenSeventyKeepTheirSecond) {
    test::ScopedEnv tz("TZ", "UTC");
    using std::chrono::microseconds;
    struct {
        SystemTime t;
        const char* iso;
        const char* formatted;
    } cases[] = {
        {SystemTime{} - microseconds(500000), "1969-12-31T23:59:59.500000", "1969-12-31 23:59:59"},
        {SystemTime{} - microseconds(1), "1969-12-31T23:59:59.999999", "1969-12-31 23:59:59"},
        {test::utc(1960, 6, 1, 12, 0, 0) + microseconds(250000), "1960-06-01T12:00:00.250000",
         "1960-06-01 12:00:00"},
        {test::utc(1960, 6, 1, 12, 0, 0), "1960-06-01T12:00:00", "1960-06-01 12:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_iso(c.t), c.iso);
        EXPECT_EQ(format_local(c.t, "%Y-%m-%d %H:%M:%S"), c.formatted) << c.iso;
        EXPECT_EQ(format_utc(c.t, "%Y-%m-%d %H:%M:%S"), c.formatted) << c.iso;
        SystemTime back;
        ASSERT_TRUE(parse_local_iso(c.iso, back)) << c.iso;
        EXPECT_EQ(back, c.t) << c.iso;
    }
    // The one second whose count is -1, which is also mktime's failure answer.
    SystemTime back;
    ASSERT_TRUE(parse_local_iso("1969-12-31T23:59:59", back));
    EXPECT_EQ(to_epoch_seconds(back), -1);
}

// A date the calendar does not have is refused, not moved to another day; a local time that the
// clocks skip or pass twice still reads as a time of that day.
TEST(Clock, ParsingRefusesDatesTheCalendarDoesNotHave) {
    test::ScopedEnv tz("TZ", "Europe/Berlin");
    SystemTime t;
    for (const char* text : {"2025-02-29T10:00:00", "2025-02-30", "2025-04-31T00:00:00", "2100-02-29",
                             "2025-01-01T-1:00:00", "2025-01-01T10:-5:00", "2025-01-01T10:00:-1",
                             "2025-00-10", "2025-01-00", "+2025-01-01", " 2025-01-01"}) {
        EXPECT_FALSE(parse_local_iso(text, t)) << text;
        EXPECT_FALSE(parse_utc_iso(text, t)) << text;
    }
    for (const char* text : {"2024-02-29T10:00:00", "2000-02-29", "2025-12-31T23:59:59"}) {
        EXPECT_TRUE(parse_local_iso(text, t)) << text;
        EXPECT_TRUE(parse_utc_iso(text, t)) << text;
    }
    // 02:30 on the last Sunday of March does not exist in Berlin; 02:30 in October exists twice.
    ASSERT_TRUE(parse_local_iso("2025-03-30T02:30:00", t));
    EXPECT_EQ(format_local(t, "%Y-%m-%d"), "2025-03-30");
    ASSERT_TRUE(parse_local_iso("2025-10-26T02:30:00", t));
    EXPECT_EQ(format_local(t, "%Y-%m-%d %H:%M"), "2025-10-26 02:30");
}
