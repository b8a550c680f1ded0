#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <limits>
#include <thread>

#include "common/files.h"
#include "journal/equity_guard_manager.h"
#include "journal/equity_monitor.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::journal;
using nlohmann::ordered_json;
using Outcome = EquityReading::Outcome;

namespace {

class EquityMonitorTest : public ::testing::Test {
protected:
    test::ScopedEnv tz{"TZ", "Europe/Berlin"};
    test::ScopedManualClock clock{test::local(2026, 3, 2, 9, 0)};
    test::TempDir dir;
    EquityGuardManager guard{dir / "state"};
    EquityMonitor monitor{guard};

    void at(int day, int hour, int minute = 0) { clock->set(test::local(2026, 3, day, hour, minute)); }
    std::string file_text() { return read_file(guard.state_file()).value_or(""); }
    ordered_json file_json() { return ordered_json::parse(file_text()); }
    void write_state(const std::string& text) { ASSERT_TRUE(write_file_atomic(guard.state_file(), text)); }
};

std::vector<std::string> keys_of(const ordered_json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace

TEST_F(EquityMonitorTest, AFallOfTheDailyLimitLocksUntilTheNextDaysFirstReading) {
    EXPECT_EQ(monitor.on_equity(10000).outcome, Outcome::Measured);
    at(2, 11);
    EXPECT_EQ(monitor.on_equity(10200).outcome, Outcome::Measured);  // a new peak, the day's start stays
    at(2, 14);
    auto almost = monitor.on_equity(9700);
    EXPECT_EQ(almost.outcome, Outcome::Measured);
    EXPECT_DOUBLE_EQ(almost.daily_drawdown, 3.0);
    EXPECT_DOUBLE_EQ(almost.total_drawdown, 4.9);
    EXPECT_FALSE(guard.is_trading_locked().locked);

    at(2, 16, 30);
    auto hit = monitor.on_equity(9500);
    ASSERT_EQ(hit.outcome, Outcome::Locked);
    const std::string reason =
        "Equity monitor: daily drawdown 5.00% reached the limit of 5.00% (day start 10000.00, equity "
        "9500.00)";
    EXPECT_EQ(hit.reason, reason);
    auto lock = guard.is_trading_locked();
    EXPECT_TRUE(lock.locked);
    EXPECT_EQ(lock.reason, reason);
    auto state = file_json();
    EXPECT_EQ(state["lock_timestamp"], "2026-03-02T16:30:00");
    EXPECT_EQ(state["lock_activations"], 1);
    EXPECT_EQ(state["current_daily_drawdown"], 5.0);
    EXPECT_EQ(state["peak_equity"], 10200.0);

    at(2, 23, 59);
    EXPECT_EQ(monitor.on_equity(9900).outcome, Outcome::Measured);  // a recovery the same day keeps it
    EXPECT_TRUE(guard.is_trading_locked().locked);

    at(3, 0, 1);
    auto next_day = monitor.on_equity(9900);
    EXPECT_EQ(next_day.outcome, Outcome::Unlocked);
    EXPECT_FALSE(guard.is_trading_locked().locked);
    state = file_json();
    EXPECT_EQ(state["reactivations"], 1);
    EXPECT_EQ(state["lock_reason"], "");
    EXPECT_TRUE(state["lock_timestamp"].is_null());
    EXPECT_EQ(state["daily_start_equity"], 9900.0);
    EXPECT_EQ(state["last_daily_reset"], "2026-03-03T00:01:00");
    EXPECT_EQ(state["lock_activations"], 1);
}

// A clock set back over midnight (to the day before the lock) starts no new day: the lock holds and
// the day keeps its start until the clock reaches a day after the lock's.
TEST_F(EquityMonitorTest, AClockSetBackOverMidnightNeitherLiftsTheDailyLockNorMovesTheDaysStart) {
    at(3, 0, 5);
    EXPECT_EQ(monitor.on_equity(10000).outcome, Outcome::Measured);
    at(3, 0, 20);
    ASSERT_EQ(monitor.on_equity(9500).outcome, Outcome::Locked);

    at(2, 23, 50);
    EXPECT_EQ(monitor.on_equity(9400).outcome, Outcome::Measured);
    EXPECT_TRUE(guard.is_trading_locked().locked);
    auto state = file_json();
    EXPECT_EQ(state["daily_start_equity"], 10000.0);
    EXPECT_EQ(state["last_daily_reset"], "2026-03-03T00:05:00");
    EXPECT_EQ(state["current_daily_drawdown"], 6.0);

    at(3, 9);
    EXPECT_EQ(monitor.on_equity(9400).outcome, Outcome::Measured);  // the lock's own day
    EXPECT_TRUE(guard.is_trading_locked().locked);
    at(4, 0, 1);
    EXPECT_EQ(monitor.on_equity(9400).outcome, Outcome::Unlocked);
    EXPECT_EQ(file_json()["daily_start_equity"], 9400.0);
}

TEST_F(EquityMonitorTest, ATenPercentFallFromThePeakOverDaysLocksUntilReset) {
    // Each day loses less than the daily limit; together they reach the total one.
    const double equity[] = {10000, 9700, 9400, 9100, 9000};
    for (int i = 0; i < 4; ++i) {
        at(2 + i, 10);
        EXPECT_EQ(monitor.on_equity(equity[i]).outcome, Outcome::Measured) << i;
    }
    at(5, 15);
    auto hit = monitor.on_equity(9000);
    ASSERT_EQ(hit.outcome, Outcome::Locked);
    EXPECT_EQ(
        hit.reason,
        "Equity monitor: total drawdown 10.00% reached the limit of 10.00% (peak 10000.00, equity 9000.00)");

    at(6, 9);
    EXPECT_EQ(monitor.on_equity(9800).outcome,
              Outcome::Measured);  // neither a new day nor a recovery lifts it
    at(20, 9);
    EXPECT_EQ(monitor.on_equity(9800).outcome, Outcome::Measured);
    EXPECT_TRUE(guard.is_trading_locked().locked);

    ASSERT_TRUE(guard.reset());
    EXPECT_FALSE(guard.is_trading_locked().locked);
    at(20, 10);
    EXPECT_EQ(monitor.on_equity(9800).outcome, Outcome::Measured);  // the reset starts a new peak
    EXPECT_EQ(file_json()["peak_equity"], 9800.0);
}

TEST_F(EquityMonitorTest, ADailyLockThatReachesTheTotalLimitNoLongerLiftsTheNextDay) {
    write_state(R"({"peak_equity": 10000, "max_daily_drawdown": 3.0})");
    at(2, 9);
    ASSERT_EQ(monitor.on_equity(9500).outcome, Outcome::Measured);
    at(2, 12);
    ASSERT_EQ(monitor.on_equity(9200).outcome, Outcome::Locked);  // daily: 3.16 %
    at(2, 13);
    auto total = monitor.on_equity(9000);
    ASSERT_EQ(total.outcome, Outcome::Locked);
    EXPECT_TRUE(total.reason.starts_with(TOTAL_LOCK_PREFIX)) << total.reason;
    EXPECT_EQ(file_json()["lock_activations"], 1);  // still the one lock
    at(3, 9);
    EXPECT_EQ(monitor.on_equity(9000).outcome, Outcome::Measured);
    EXPECT_TRUE(guard.is_trading_locked().locked);
}

// The peak and the day's start are of the account they were read on: another account starts its
// own, and a lock stays whatever account is connected.
TEST_F(EquityMonitorTest, AnotherAccountIsMeasuredFromItsOwnStartAndKeepsTheLock) {
    at(2, 9);
    EXPECT_EQ(monitor.on_equity(10000, "51000101").outcome, Outcome::Measured);
    at(2, 10);
    auto small = monitor.on_equity(100, "51000103");
    EXPECT_EQ(small.outcome, Outcome::Measured) << small.reason;
    EXPECT_DOUBLE_EQ(small.total_drawdown, 0.0);
    EXPECT_FALSE(guard.is_trading_locked().locked);
    auto state = file_json();
    EXPECT_EQ(state["peak_equity"], 100.0);
    EXPECT_EQ(state["daily_start_equity"], 100.0);

    at(2, 11);
    auto fall = monitor.on_equity(94, "51000103");
    ASSERT_EQ(fall.outcome, Outcome::Locked);
    EXPECT_TRUE(fall.reason.starts_with(DAILY_LOCK_PREFIX)) << fall.reason;
    at(2, 12);
    EXPECT_EQ(monitor.on_equity(10000, "51000101").outcome, Outcome::Measured);
    EXPECT_TRUE(guard.is_trading_locked().locked) << "a connection elsewhere does not lift a lock";
    EXPECT_EQ(file_json()["peak_equity"], 10000.0);

    // A reading that names no account measures on as before.
    at(2, 13);
    EXPECT_DOUBLE_EQ(monitor.on_equity(9900).total_drawdown, 1.0);
}

TEST_F(EquityMonitorTest, ALockWrittenByAnOutsideProgramIsKeptWithItsKeys) {
    at(2, 9);
    monitor.on_equity(10000);
    // An outside monitor locks meanwhile and adds keys of its own.
    auto outside = file_json();
    outside["is_trading_locked"] = true;
    outside["lock_reason"] = "Risk desk: manual stop";
    outside["lock_timestamp"] = "2026-03-02T09:30:00";
    outside["monitor_note"] = "kept";
    write_state(outside.dump(2));

    at(2, 10);
    EXPECT_EQ(monitor.on_equity(9400).outcome, Outcome::Measured);  // past the daily limit, already locked
    at(3, 9);
    EXPECT_EQ(monitor.on_equity(9400).outcome, Outcome::Measured);  // a new day does not lift it either
    auto state = file_json();
    EXPECT_EQ(state["is_trading_locked"], true);
    EXPECT_EQ(state["lock_reason"], "Risk desk: manual stop");
    EXPECT_EQ(state["lock_timestamp"], "2026-03-02T09:30:00");
    EXPECT_EQ(state["lock_activations"], 0);
    EXPECT_EQ(state["reactivations"], 0);
    EXPECT_EQ(state["monitor_note"], "kept");
    EXPECT_EQ(keys_of(state).back(), "monitor_note");
    EXPECT_EQ(state["daily_start_equity"], 9400.0);  // the figures go on being measured
}

TEST_F(EquityMonitorTest, TheFileKeepsTheKeysOrderAndIndentOfTheResetForm) {
    at(2, 9);
    monitor.on_equity(10000);
    at(2, 15);
    monitor.on_equity(9400);
    auto state = file_json();
    EXPECT_EQ(keys_of(state), keys_of(guard.reset_state()));
    EXPECT_EQ(file_text(), state.dump(2));  // two-space indent, nothing else
    EXPECT_NE(file_text().find("\n  \"is_trading_locked\": true,\n"), std::string::npos) << file_text();

    // A file the monitor did not start keeps its own order; keys it lacks come after its own.
    write_state(R"({"max_total_drawdown": 8.0, "peak_equity": 10000.0})");
    monitor.on_equity(9300);
    auto keys = keys_of(file_json());
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[0], "max_total_drawdown");
    EXPECT_EQ(keys[1], "peak_equity");
    EXPECT_FALSE(guard.is_trading_locked().locked);  // 7 % of the file's own total limit of 8
    EXPECT_EQ(monitor.on_equity(9200).outcome, Outcome::Locked);
    EXPECT_TRUE(guard.is_trading_locked().reason.starts_with(TOTAL_LOCK_PREFIX));
}

struct CounterCase {
    const char* in_file;  // the counters as the file holds them
    long long counted;    // after one more lock and one more lift
};

class LockCounters : public EquityMonitorTest, public ::testing::WithParamInterface<CounterCase> {};

// The counters come from a file other programs write too; the largest ones stay the largest.
TEST_P(LockCounters, CountOnFromWhatTheFileHolds) {
    const std::string count = GetParam().in_file;
    write_state(R"({"lock_activations": )" + count + R"(, "reactivations": )" + count + "}");
    at(2, 9);
    monitor.on_equity(10000);
    at(2, 10);
    ASSERT_EQ(monitor.on_equity(9400).outcome, Outcome::Locked);
    at(3, 9);
    ASSERT_EQ(monitor.on_equity(9400).outcome, Outcome::Unlocked);
    auto state = file_json();
    EXPECT_EQ(state["lock_activations"], GetParam().counted);
    EXPECT_EQ(state["reactivations"], GetParam().counted);
}

INSTANTIATE_TEST_SUITE_P(Counts, LockCounters,
                         ::testing::Values(CounterCase{"41", 42},
                                           CounterCase{"9223372036854775807", LLONG_MAX},
                                           CounterCase{"18446744073709551615", LLONG_MAX}));

class UnusableEquity : public EquityMonitorTest, public ::testing::WithParamInterface<double> {};

TEST_P(UnusableEquity, NeitherUnlocksNorCountsAsARecovery) {
    at(2, 9);
    monitor.on_equity(10000);
    at(2, 10);
    ASSERT_EQ(monitor.on_equity(9500).outcome, Outcome::Locked);
    const std::string before = file_text();
    at(3, 9);  // the next day's first reading would lift the daily lock
    EXPECT_EQ(monitor.on_equity(GetParam()).outcome, Outcome::Ignored);
    EXPECT_EQ(file_text(), before);
    EXPECT_TRUE(guard.is_trading_locked().locked);
    EXPECT_EQ(monitor.on_equity(9500).outcome, Outcome::Unlocked);  // a real reading still does
}

INSTANTIATE_TEST_SUITE_P(Readings, UnusableEquity,
                         ::testing::Values(std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(), -250.0, 0.0));

TEST_F(EquityMonitorTest, ADamagedFileIsLeftAloneUntilALimitIsReached) {
    write_state(R"({"is_trading_locked": true, "lock_rea)");
    auto first = monitor.on_equity(10000);
    EXPECT_EQ(first.outcome, Outcome::StateUnusable);
    EXPECT_EQ(file_text(), R"({"is_trading_locked": true, "lock_rea)");

    // Measured on the last state it could read, the monitor still sees a fall.
    write_state(R"({"peak_equity": 10000.0})");
    monitor.on_equity(10000);
    write_state("half a file");
    EXPECT_EQ(monitor.on_equity(9800).outcome, Outcome::StateUnusable);
    EXPECT_EQ(file_text(), "half a file");
    ASSERT_EQ(monitor.on_equity(9400).outcome, Outcome::Locked);
    EXPECT_TRUE(guard.is_trading_locked().locked);
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "state"))
        if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
            ++aside;
            EXPECT_EQ(read_file(entry.path()).value(), "half a file");
        }
    EXPECT_EQ(aside, 1);
}

// The damaged file holds trading while it is there. A lock that cannot be written over it (a full
// disk) must leave it there, not move it away and leave no file, which reads as unlocked.
TEST_F(EquityMonitorTest, ALockThatCannotReplaceADamagedFileLeavesItInPlace) {
    write_state(R"({"peak_equity": 10000.0})");
    monitor.on_equity(10000);
    write_state("half a file");
    ASSERT_TRUE(guard.is_trading_locked().locked);

    // A file size limit makes every write fail, as a full disk would.
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = 4;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &lim);
    testing::internal::CaptureStdout();
    const EquityReading failed = monitor.on_equity(9400);
    testing::internal::GetCapturedStdout();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(failed.outcome, Outcome::StateUnusable);
    EXPECT_EQ(file_text(), "half a file");
    EXPECT_TRUE(guard.is_trading_locked().locked);

    // With room again the lock is written, and the damaged file is kept aside once.
    ASSERT_EQ(monitor.on_equity(9400).outcome, Outcome::Locked);
    EXPECT_TRUE(guard.is_trading_locked().locked);
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "state"))
        if (entry.path().filename().string().find(".damaged-") != std::string::npos)
            aside.push_back(read_file(entry.path()).value());
    EXPECT_EQ(aside, (std::vector<std::string>{"half a file"}));
}

namespace {

// Every write fails while it lives, as on a full disk: a file size limit of a few bytes.
class FullDisk {
public:
    FullDisk() {
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lim = old_;
        lim.rlim_cur = 4;
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &lim);
        testing::internal::CaptureStdout();
    }
    ~FullDisk() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
        testing::internal::GetCapturedStdout();
        std::cout.clear();  // the lines it could not write left the stream failed
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    struct rlimit old_ {};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace

// A limit reached while the sound state file cannot be written still holds trading: the lock is
// kept in the process and written as soon as the file takes it.
TEST_F(EquityMonitorTest, ALockThatCannotBeWrittenHoldsTradingUntilTheFileTakesIt) {
    at(2, 9);
    ASSERT_EQ(monitor.on_equity(10000).outcome, Outcome::Measured);
    const std::string before = file_text();
    at(2, 14);
    EquityReading hit;
    {
        FullDisk full;
        hit = monitor.on_equity(9400);
    }
    EXPECT_EQ(hit.outcome, Outcome::Locked) << hit.reason;
    EXPECT_EQ(file_text(), before);
    const TradingLockStatus held = guard.is_trading_locked();
    EXPECT_TRUE(held.locked);
    EXPECT_TRUE(held.reason.starts_with(DAILY_LOCK_PREFIX)) << held.reason;
    EXPECT_TRUE(guard.get_status_summary()["is_locked"].get<bool>());
    {
        FullDisk full;
        at(2, 14, 5);
        EXPECT_EQ(monitor.on_equity(9400).outcome, Outcome::StateUnusable);
        EXPECT_TRUE(guard.is_trading_locked().locked);
    }

    // With room again the lock goes into the file; a recovery within the day does not lift it.
    at(2, 15);
    EXPECT_EQ(monitor.on_equity(9900).outcome, Outcome::Measured);
    auto state = file_json();
    EXPECT_EQ(state["is_trading_locked"], true);
    EXPECT_EQ(state["lock_reason"], held.reason);
    EXPECT_EQ(state["lock_timestamp"], "2026-03-02T14:00:00");
    EXPECT_EQ(state["lock_activations"], 1);
    EXPECT_TRUE(guard.is_trading_locked().locked);
    at(3, 9);
    EXPECT_EQ(monitor.on_equity(9900).outcome, Outcome::Unlocked);
    EXPECT_FALSE(guard.is_trading_locked().locked);
}

TEST_F(EquityMonitorTest, AResetReleasesALockThatWasNeverWritten) {
    at(2, 9);
    monitor.on_equity(10000);
    at(2, 14);
    {
        FullDisk full;
        ASSERT_EQ(monitor.on_equity(9400).outcome, Outcome::Locked);
        EXPECT_FALSE(guard.reset());  // the reset cannot be written either: the lock stays
    }
    EXPECT_TRUE(guard.is_trading_locked().locked);
    ASSERT_TRUE(guard.reset());
    EXPECT_FALSE(guard.is_trading_locked().locked);
    at(2, 15);
    EXPECT_EQ(monitor.on_equity(9900).outcome, Outcome::Measured);  // the reset starts afresh
    EXPECT_FALSE(guard.is_trading_locked().locked);
    EXPECT_EQ(file_json()["is_trading_locked"], false);
}

// Readings while the file cannot take them: the day's start and the peak they measured are where
// the next reading goes on, not the stale figures of the file (every reading a new day's start).
struct UnwrittenCase {
    const char* name;
    int day, hour;       // the full disk's first reading, at 10,000 or 12,000
    double first, fall;  // its equity, then the fall's two hours later
    const char* lock_prefix;
    double daily, total;
};

class UnwrittenReadings : public EquityMonitorTest, public ::testing::WithParamInterface<UnwrittenCase> {};

TEST_P(UnwrittenReadings, StillReachTheLimitFromWhatTheyMeasured) {
    const UnwrittenCase& c = GetParam();
    at(2, 9);
    ASSERT_EQ(monitor.on_equity(10000).outcome, Outcome::Measured);
    const std::string before = file_text();
    EquityReading hit;
    {
        FullDisk full;
        at(c.day, c.hour);
        EXPECT_EQ(monitor.on_equity(c.first).outcome, Outcome::StateUnusable);
        at(c.day, c.hour + 2);
        hit = monitor.on_equity(c.fall);
    }
    EXPECT_EQ(file_text(), before);
    ASSERT_EQ(hit.outcome, Outcome::Locked) << hit.reason;
    EXPECT_TRUE(hit.reason.starts_with(c.lock_prefix)) << hit.reason;
    EXPECT_DOUBLE_EQ(hit.daily_drawdown, c.daily);
    EXPECT_DOUBLE_EQ(hit.total_drawdown, c.total);
    EXPECT_TRUE(guard.is_trading_locked().locked);

    // With room again the figures and the lock go into the file.
    at(c.day, c.hour + 3);
    EXPECT_EQ(monitor.on_equity(c.fall).outcome, Outcome::Measured);
    auto state = file_json();
    EXPECT_EQ(state["is_trading_locked"], true);
    EXPECT_EQ(state["daily_start_equity"], c.day == 2 ? 10000.0 : c.first);
    EXPECT_EQ(state["peak_equity"], std::max(10000.0, c.first));
}

INSTANTIATE_TEST_SUITE_P(
    EquityMonitor, UnwrittenReadings,
    ::testing::Values(UnwrittenCase{"DaysStart", 3, 9, 10000, 9400, DAILY_LOCK_PREFIX, 6.0, 6.0},
                      UnwrittenCase{"Peak", 2, 10, 12000, 10700, TOTAL_LOCK_PREFIX, 0.0, 10.83}),
    [](const auto& info) { return std::string(info.param.name); });

// A daily lock held through a full disk lifts on the next day as one written would: the day's
// first reading lifts it, and the file takes that, not the old lock, once it has room again.
TEST_F(EquityMonitorTest, ADailyLockHeldThroughAFullDiskLiftsTheNextDay) {
    at(2, 9);
    ASSERT_EQ(monitor.on_equity(10000).outcome, Outcome::Measured);
    {
        FullDisk full;
        at(2, 14);
        ASSERT_EQ(monitor.on_equity(9400).outcome, Outcome::Locked);
        at(3, 9);
        EXPECT_EQ(monitor.on_equity(9400).outcome, Outcome::StateUnusable);
        at(3, 10);
        EXPECT_EQ(monitor.on_equity(9400).outcome, Outcome::StateUnusable);
    }
    at(3, 11);
    EXPECT_EQ(monitor.on_equity(9400).outcome, Outcome::Measured);
    EXPECT_FALSE(guard.is_trading_locked().locked) << guard.is_trading_locked().reason;
    auto state = file_json();
    EXPECT_EQ(state["is_trading_locked"], false);
    EXPECT_EQ(state["daily_start_equity"], 9400.0);
    EXPECT_EQ(state["lock_activations"], 1);
    EXPECT_EQ(state["reactivations"], 1);
}

// A reset written while readings were held back starts afresh, even when it writes the same text
// as the file held before them.
TEST_F(EquityMonitorTest, AResetAfterUnwrittenReadingsStartsAfresh) {
    ASSERT_TRUE(guard.reset());
    {
        FullDisk full;
        at(2, 9);
        EXPECT_EQ(monitor.on_equity(10000).outcome, Outcome::StateUnusable);
        at(2, 10);
        ASSERT_EQ(monitor.on_equity(9400).outcome, Outcome::Locked);
    }
    const auto stale = std::filesystem::last_write_time(guard.state_file());
    for (int i = 0; i < 100 && std::filesystem::last_write_time(guard.state_file()) == stale; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the file times' granularity
        ASSERT_TRUE(guard.reset());
    }
    ASSERT_NE(std::filesystem::last_write_time(guard.state_file()), stale);
    EXPECT_FALSE(guard.is_trading_locked().locked);
    at(2, 11);
    EXPECT_EQ(monitor.on_equity(9400).outcome, Outcome::Measured);
    EXPECT_FALSE(guard.is_trading_locked().locked);
    EXPECT_EQ(file_json()["daily_start_equity"], 9400.0);
}

TEST_F(EquityMonitorTest, LimitsAreSetInTheFileAndBadOnesRefused) {
    EXPECT_TRUE(monitor.set_limits(3.0, 8.0));
    EXPECT_EQ(guard.get_status_summary()["max_daily_drawdown"], 3.0);
    EXPECT_EQ(guard.get_status_summary()["max_total_drawdown"], 8.0);
    for (double bad : {0.0, -1.0, 101.0, std::nan("")}) {
        EXPECT_FALSE(monitor.set_limits(bad, 8.0)) << bad;
        EXPECT_FALSE(monitor.set_limits(3.0, bad)) << bad;
    }
    at(2, 9);
    monitor.on_equity(10000);
    at(2, 10);
    EXPECT_EQ(monitor.on_equity(9700).outcome, Outcome::Locked);
}
