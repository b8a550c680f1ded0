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
