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
