// The statistics sync against the stand-in service on 127.0.0.1, with an account the test sets
// exactly, a real journal in a temporary folder and the test's clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/settings.h"
#include "engine/scripted_terminal.h"
#include "journal/database_manager.h"
#include "service/service_fixture.h"
#include "service/stats_syncer.h"
#include "terminal/mt5_executor.h"

namespace mvx::test {
namespace {

using service::StatsSyncer;
using service::StatsSyncerOptions;
using ::testing::ElementsAreArray;

// An account and open positions set field by field.
class AccountTerminal : public engine_test::ScriptedTerminal {
public:
    // Fills the account in one step under the mutex, so a sync on another thread never reads a
    // half-changed one. Free margin is derived: equity 980 with margin 200 gives 780. The login
    // stays 5001234, the account the journal trades below are filed under.
    void set_account(double balance, double equity, double margin = 0, const std::string& currency = "EUR") {
        std::lock_guard lock(mutex_);
        account_.login = 5001234;
        account_.balance = balance;
        account_.equity = equity;
        account_.margin = margin;
        account_.margin_free = equity - margin;
        account_.currency = currency;
    }
    // Replaces the whole list, one position per profit. Tickets come from the list size before
    // each insert, so two profits get 900 and 901.
    void set_profits(const std::vector<double>& profits) {
        std::lock_guard lock(mutex_);
        positions_.clear();
        for (double p : profits) {
            terminal::PositionInfo info;
            info.ticket = 900 + positions_.size();
            info.symbol = "EURUSD";
            info.profit = p;
            positions_.push_back(info);
        }
    }
    void fail_accounts(bool fail) {
        std::lock_guard lock(mutex_);
        fail_account_ = fail;
    }
    void fail_positions(bool fail) {
        std::lock_guard lock(mutex_);
        fail_positions_ = fail;
    }

    std::optional<terminal::AccountInfo> account_info() override {
        std::lock_guard lock(mutex_);
        if (fail_account_) return std::nullopt;
        return account_;
    }
    // While held, a read counts itself, wakes whoever waits for it and then sleeps with the mutex
    // released. The failure flag and the list are looked at only after the hold ends, so the
    // answer is the state at release, not at the call.
    std::optional<std::vector<terminal::PositionInfo>> positions_get() override {
        std::unique_lock lock(mutex_);
        if (hold_positions_) {
            ++held_reads_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !hold_positions_; });
        }
        if (fail_positions_) return std::nullopt;
        return positions_;
    }
    // The position list answers only after release_positions(), as a terminal that hangs.
    void hold_positions() {
        std::lock_guard lock(mutex_);
        hold_positions_ = true;
    }
    // Returns once a read has entered the hold. The count never goes down, so a read that came in
    // before this call is seen too.
    void wait_for_held_read() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return held_reads_ > 0; });
    }
    void release_positions() {
        std::lock_guard lock(mutex_);
        hold_positions_ = false;
        cv_.notify_all();
    }

private:
    // Shared by two waits, the held read and wait_for_held_read(), so it is signalled with
    // notify_all: notify_one could wake the wrong one.
    std::condition_variable cv_;
    bool hold_positions_ = false;
    int held_reads_ = 0;
    // Guards the fields around it, because the test changes them while the syncer's own thread may
    // be reading.
    std::mutex mutex_;
    terminal::AccountInfo account_;
    std::vector<terminal::PositionInfo> positions_;
    bool fail_account_ = false;
    bool fail_positions_ = false;
};

// The fields of one sync in the order they are sent. ElementsAreArray compares place by place, so
// a missing, extra or moved key fails the test.
const std::vector<std::string> PAYLOAD_KEYS = {"mt5_account_id",   "balance",
                                               "equity",           "margin",
                                               "free_margin",      "margin_level",
                                               "open_positions",   "floating_pnl",
                                               "currency",         "daily_starting_balance",
                                               "daily_pnl",        "daily_pnl_percent",
                                               "total_trades",     "winning_trades",
                                               "losing_trades",    "win_rate",
                                               "total_profit",     "total_loss",
                                               "net_profit",       "peak_equity",
                                               "current_drawdown", "current_drawdown_percent",
                                               "max_drawdown",     "max_drawdown_percent",
                                               "synced_at"};

std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The members are public because the parameter tables below reach into the fixture from plain
// lambdas, which are not its members.
class StatsSyncerTest : public ServiceTest {
public:
    // The base set-up has to run first: the address put into the settings is that of the service
    // it starts. What follows is an account for which a sync succeeds, and each failing case then
    // spoils one part of it.
    void SetUp() override {
        ServiceTest::SetUp();
        terminal = std::make_shared<AccountTerminal>();
        terminal->set_account(1000, 1000);
        executor = std::make_unique<terminal::MT5Executor>(terminal);
        executor->set_connected(true);
        settings.set("api_url", service->base_url());
        settings.set_api_token(LINKED_TOKEN);
        journal = std::make_unique<journal::DatabaseManager>(dir / "trading_stats.db");
    }
    // The syncer goes before the base tears down, since it holds the client, the executor and the
    // settings by reference or pointer.
    void TearDown() override {
        syncer.reset();
        ServiceTest::TearDown();
    }

    // Builds the syncer under test and destroys an earlier one. A null `with` means the fixture's
    // executor; only use_executor = false gives the syncer no executor at all, whatever `with` is.
    StatsSyncer& make_syncer(terminal::MT5Executor* with = nullptr, bool use_executor = true) {
        StatsSyncerOptions options;
        options.connect_timeout = Millis(2000);
        // Short, so that a test with a service that never answers is over in about a third of a
        // second.
        options.read_timeout = Millis(300);
        // Runs when the syncer asks for the figures, not here, so trades recorded after this call
        // still count. It passes the account on, which keeps other accounts' trades out of the
        // totals.
        options.trade_stats = [this](const std::string& account) {
            return service::trade_stats_from_statistics(journal->get_statistics(30, account));
        };
        syncer = std::make_unique<StatsSyncer>(
            *client, use_executor ? (with ? with : executor.get()) : nullptr, settings, options);
        return *syncer;
    }

    // The newest payload the service received, or a null Json if none arrived.
    Json last_sync() const {
        auto all = service->stats_syncs();
        return all.empty() ? Json() : all.back();
    }

    // Declared before the journal and so destroyed after it: the database file is closed before
    // its folder goes.
    TempDir dir;
    MemorySettings settings;
    std::shared_ptr<AccountTerminal> terminal;
    std::unique_ptr<terminal::MT5Executor> executor;
    std::unique_ptr<journal::DatabaseManager> journal;
    std::unique_ptr<StatsSyncer> syncer;
};

// A day of syncs and the first sync of the next local day. The zone is east of UTC, so its
// midnight is not UTC's.
TEST_F(StatsSyncerTest, PayloadFollowsTheDayAndResetsAtLocalMidnight) {
    // Must be in force before local() is called, as that turns the wall time into a time point by
    // this zone. Manila is eight hours ahead of UTC.
    ScopedEnv tz("TZ", "Asia/Manila");
    clock->set(local(2026, 3, 9, 23, 57));
    // Two closed trades of the account and one of another account in the journal.
    journal->record_trade(11, "EURUSD", "BUY", 0.1, 1.1, std::nullopt, "5001234");
    // One win of 30 and one loss of 10 give the totals checked below: win rate 1 of 2 = 50 %, loss
    // reported as a positive 10, net 30 - 10 = 20.
    journal->close_trade(11, 1.2, 30.0);
    journal->record_trade(12, "GBPUSD", "SELL", 0.1, 1.3, std::nullopt, "5001234");
    journal->close_trade(12, 1.31, -10.0);
    // If the account were ignored, this trade would show up as a third one and lift the total
    // profit from 30 to 129.
    journal->record_trade(13, "XAUUSD", "BUY", 0.1, 2000, std::nullopt, "777");
    journal->close_trade(13, 2010, 99.0);

    auto& s = make_syncer();
    terminal->set_profits({12.5, -2.5});
    ASSERT_TRUE(s.sync_stats()) << logs.all();
    Json first = last_sync();
    EXPECT_THAT(keys_of(first), ElementsAreArray(PAYLOAD_KEYS));
    EXPECT_EQ(first["mt5_account_id"], "5001234");
    EXPECT_EQ(first["currency"], "EUR");  // the account's, not a fixed "USD"
    // The account has no margin in use yet, so there is nothing to divide the equity by, and the
    // level is null rather than 0.
    EXPECT_TRUE(first["margin_level"].is_null());
    EXPECT_EQ(first["open_positions"], 2);
    EXPECT_DOUBLE_EQ(first["floating_pnl"].get<double>(), 10.0);
    EXPECT_DOUBLE_EQ(first["daily_starting_balance"].get<double>(), 1000.0);
    EXPECT_DOUBLE_EQ(first["daily_pnl"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(first["peak_equity"].get<double>(), 1000.0);
    EXPECT_DOUBLE_EQ(first["current_drawdown"].get<double>(), 0.0);
    EXPECT_EQ(first["total_trades"], 2);
    EXPECT_EQ(first["winning_trades"], 1);
    EXPECT_EQ(first["losing_trades"], 1);
    EXPECT_DOUBLE_EQ(first["win_rate"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ(first["total_profit"].get<double>(), 30.0);
    EXPECT_DOUBLE_EQ(first["total_loss"].get<double>(), 10.0);
    EXPECT_DOUBLE_EQ(first["net_profit"].get<double>(), 20.0);
    // Local wall time without a zone suffix; in UTC it is 15:57.
    EXPECT_EQ(first["synced_at"], "2026-03-09T23:57:00");
    // The token stored in the settings travels, not the client's (it has none).
    EXPECT_EQ(last_authorization("/api/mt5/stats/sync"), "Bearer " + LINKED_TOKEN);

    clock->advance(std::chrono::minutes(1));
    // The low point of the day: equity falls 50 below the peak of 1000. It is not checked here but
    // shows later as the maximum drawdown.
    terminal->set_account(990, 950, 200);
    ASSERT_TRUE(s.sync_stats());
    clock->advance(std::chrono::minutes(1));
    // Margin level is 980 / 200 * 100 = 490. The day's result goes by balance, 1005.5 - 1000 = 5.5
    // or 0.55 %, while drawdown goes by equity, 1000 - 980 = 20 or 2 %. The maximum keeps the 50
    // of the sync before, although equity has recovered since.
    terminal->set_account(1005.5, 980, 200);
    ASSERT_TRUE(s.sync_stats());
    Json third = last_sync();
    EXPECT_DOUBLE_EQ(third["margin_level"].get<double>(), 490.0);
    EXPECT_DOUBLE_EQ(third["daily_pnl"].get<double>(), 5.5);
    EXPECT_DOUBLE_EQ(third["daily_pnl_percent"].get<double>(), 0.55);
    EXPECT_DOUBLE_EQ(third["peak_equity"].get<double>(), 1000.0);
    EXPECT_DOUBLE_EQ(third["current_drawdown"].get<double>(), 20.0);
    EXPECT_DOUBLE_EQ(third["current_drawdown_percent"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(third["max_drawdown"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ(third["max_drawdown_percent"].get<double>(), 5.0);

    // Just after local midnight (16:00 UTC): the day starts over at this sync's balance.
    clock->set(local(2026, 3, 10, 0, 0, 30));
    // Figures that tell a reset from a carry-over: with the old day kept, the daily result would
    // be 1012 - 1000 = 12 and the maximum drawdown still 50. The new peak is this sync's equity,
    // 1008, not its balance.
    terminal->set_account(1012, 1008, 200);
    ASSERT_TRUE(s.sync_stats());
    Json next_day = last_sync();
    EXPECT_DOUBLE_EQ(next_day["daily_starting_balance"].get<double>(), 1012.0);
    EXPECT_DOUBLE_EQ(next_day["daily_pnl"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(next_day["peak_equity"].get<double>(), 1008.0);
    EXPECT_DOUBLE_EQ(next_day["max_drawdown"].get<double>(), 0.0);
    EXPECT_EQ(service->stats_syncs().size(), 4u);
}

// The terminal is connected to another account in the middle of the day: its figures start from its
// own balance and equity, not from those of the account synced before.
TEST_F(StatsSyncerTest, AnotherAccountStartsItsOwnDay) {
    clock->set(local(2026, 3, 9, 10, 0));
    auto& s = make_syncer();
    // Calls build_payload directly, which lets the login vary and sends nothing. The result is
    // dropped: the call is made for the starting balance and peak of 10000 it leaves in the
    // syncer.
    s.build_payload(Json{{"login", 5001234}, {"balance", 10000.0}, {"equity", 10000.0}}, 0, 0.0);
    clock->advance(std::chrono::minutes(1));
    // Measured against the first account, this would be a daily loss of 5000 and a drawdown of
    // 5100; both must be 0.
    Json other =
        s.build_payload(Json{{"login", 5009999}, {"balance", 5000.0}, {"equity", 4900.0}}, 1, -100.0);
    EXPECT_EQ(other["mt5_account_id"], "5009999");
    EXPECT_DOUBLE_EQ(other["daily_starting_balance"].get<double>(), 5000.0);
    EXPECT_DOUBLE_EQ(other["daily_pnl"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(other["peak_equity"].get<double>(), 4900.0);
    EXPECT_DOUBLE_EQ(other["current_drawdown"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(other["max_drawdown"].get<double>(), 0.0);
    clock->advance(std::chrono::minutes(1));
    // The second account now has a history of its own: balance 5050 - 5000 = 50 gained, equity
    // 4900 - 4850 = 50 below its peak.
    Json later =
        s.build_payload(Json{{"login", 5009999}, {"balance", 5050.0}, {"equity", 4850.0}}, 1, -200.0);
    EXPECT_DOUBLE_EQ(later["daily_pnl"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ(later["max_drawdown"].get<double>(), 50.0);
}

// Each reason a sync cannot be made: no request reaches the service, and the loop would go on.
struct Missing {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    // Runs after SetUp() and before the syncer is built, and changes the one thing the case is
    // about.
    std::function<void(StatsSyncerTest&)> arrange;
    bool without_executor;
    const char* log_line;  // nullptr: silent
};

class StatsSyncerMissingTest : public StatsSyncerTest, public ::testing::WithParamInterface<Missing> {};

// Checks the return value and also that the request count is 0, since a sync that sent something
// and then failed would return false as well.
TEST_P(StatsSyncerMissingTest, SyncFailsWithoutARequest) {
    GetParam().arrange(*this);
    auto& s = make_syncer(nullptr, !GetParam().without_executor);
    EXPECT_FALSE(s.sync_stats());
    EXPECT_EQ(service->request_count("/api/mt5/stats/sync"), 0);
    if (GetParam().log_line) {
        EXPECT_TRUE(logs.contains(GetParam().log_line)) << logs.all();
    }
}

// The cases with nullptr check no log text. NoExecutor has nothing to arrange because the missing
// executor is a matter of how the syncer is built, hence its flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatsSyncerMissingTest,
    ::testing::Values(
        Missing{"NoStoredToken", [](StatsSyncerTest& t) { t.settings.set_api_token(std::nullopt); }, false,
                nullptr},
        Missing{"DisconnectedExecutor", [](StatsSyncerTest& t) { t.executor->set_connected(false); }, false,
                nullptr},
        Missing{"NoExecutor", [](StatsSyncerTest&) {}, true, nullptr},
        Missing{"AccountUnreadable", [](StatsSyncerTest& t) { t.terminal->fail_accounts(true); }, false,
                "Failed to get MT5 account info: Failed to get account info"},
        Missing{"PositionsUnreadable", [](StatsSyncerTest& t) { t.terminal->fail_positions(true); }, false,
                "Failed to get MT5 positions"},
        Missing{"EquityNotANumber",
                [](StatsSyncerTest& t) {
                    // Only the equity is spoilt on purpose; the balance stays valid, so the
                    // message has to name the equity.
                    t.terminal->set_account(1000, std::numeric_limits<double>::quiet_NaN());
                },
                false, "Failed to get MT5 account info: invalid equity"},
        Missing{"PlainHttpToAnotherHost",
                [](StatsSyncerTest& t) { t.settings.set("api_url", "http://stats.example.com"); }, false,
                "Stats sync error: Refusing to send the API token unencrypted"}),
    [](const auto& info) { return std::string(info.param.name); });

// How each answer of the service ends a sync; one request each, never retried.
struct Answer {
    const char* name;
    // Empty means the service answers in its ordinary way.
    std::optional<sim::ServiceFault> fault;
    bool accepted;
    // Looked for as a part of the log, so a case may give just the fixed beginning, as NotJson
    // does, and leave the parser's own wording open.
    const char* log_line;
};

class StatsSyncerAnswerTest : public StatsSyncerTest, public ::testing::WithParamInterface<Answer> {};

// The balance 12345.678 is picked for the success line, which shows it with a thousands separator
// and rounded to cents: $12,345.68. The request count of 1 is what proves that a failed answer is
// not tried again.
TEST_P(StatsSyncerAnswerTest, EndsTheSyncAsTheServiceAnswered) {
    if (GetParam().fault) service->add_fault(*GetParam().fault);
    terminal->set_account(12345.678, 12000);
    auto& s = make_syncer();
    EXPECT_EQ(s.sync_stats(), GetParam().accepted);
    EXPECT_EQ(service->request_count("/api/mt5/stats/sync"), 1);
    EXPECT_TRUE(logs.contains(GetParam().log_line)) << logs.all();
}

sim::ServiceFault malformed() {
    sim::ServiceFault f;
    f.path = "/api/mt5/stats/sync";
    f.malformed_json = true;
    return f;
}

// Refused comes with HTTP status 200, so the `success` field decides and not the status alone.
// NestedTooDeeply is 300000 arrays deep, far past the limit of 256, and must end as an ordinary
// failed sync with a log line.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatsSyncerAnswerTest,
    ::testing::Values(
        Answer{"Accepted", std::nullopt, true, "Stats synced successfully: balance=$12,345.68"},
        Answer{"ServerError", status_fault("/api/mt5/stats/sync", 500, R"({"detail": "db down"})"), false,
               R"(Stats sync API error 500: {"detail": "db down"})"},
        Answer{"Refused",
               status_fault("/api/mt5/stats/sync", 200, R"({"success": false, "error": "Unknown account"})"),
               false, "Stats sync failed: Unknown account"},
        Answer{"NotJson", malformed(), false, "Stats sync error: "},
        Answer{"NestedTooDeeply",
               status_fault("/api/mt5/stats/sync", 200, R"({"success": )" + nested_arrays(300000) + "}"),
               false, "Stats sync error: the JSON text is nested deeper than 256 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two ways to get no answer, each with its own message: a service that accepts the request and
// stays silent until the read time-out, and a port that refuses the connection.
TEST_F(StatsSyncerTest, UnreachableAndSilentServicesEndTheSync) {
    auto& s = make_syncer();
    sim::ServiceFault hang;
    hang.path = "/api/mt5/stats/sync";
    hang.hang = true;
    service->add_fault(hang);
    EXPECT_FALSE(s.sync_stats());
    EXPECT_TRUE(logs.contains("Stats sync: API request timed out")) << logs.all();
    service->clear_faults();

    // Changed after the syncer was made: the address is read from the settings at each sync, so
    // the same syncer must now try the new one.
    settings.set("api_url", "http://127.0.0.1:9");  // nothing listens there
    EXPECT_FALSE(s.sync_stats());
    EXPECT_TRUE(logs.contains("Stats sync: Cannot connect to API server")) << logs.all();
}

// A currency the terminal reports in bytes that are not UTF-8 costs only its own text: the sync
// still goes out, every minute.
TEST_F(StatsSyncerTest, AccountTextThatIsNotUtf8StillSyncs) {
    // 0xC9 opens a two-byte UTF-8 sequence, but the U after it cannot continue one, so the text is
    // invalid at that byte alone.
    terminal->set_account(1000, 990, 0, "\xC9UR");
    auto& s = make_syncer();
    ASSERT_TRUE(s.sync_stats()) << logs.all();
    // The bad byte is replaced by U+FFFD, three bytes in UTF-8, and the letters after it are kept.
    EXPECT_EQ(last_sync()["currency"], "\xEF\xBF\xBDUR");
    EXPECT_DOUBLE_EQ(last_sync()["equity"].get<double>(), 990.0);
}

// A clock whose sleeps wait for the test: the loop's waits advance only when the test lets them.
class GateClock final : public Clock {
public:
    explicit GateClock(SystemTime start) : now_(start) {}
    SystemTime now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Blocks until the gate is open or a permit is left, then moves the clock by the full length
    // asked for. Time therefore passes only through sleeps. With the gate open there may be no
    // permit to take, so the count is lowered only when above 0 and never goes negative.
    void sleep_for(Millis d) override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_ || permits_ > 0; });
        if (permits_ > 0) --permits_;
        --waiting_;
        now_ += d;
        cv_.notify_all();
    }
    // Lets `n` sleeps pass and returns once the sleeper waits again.
    void pass(int n) {
        std::unique_lock lock(mutex_);
        permits_ += n;
        cv_.notify_all();
        // Both conditions are needed. The last permit and the waiting count drop under one lock,
        // so waiting_ > 0 can hold again only when the loop has come back to sleep, and whatever
        // it did in between, such as a sync, is finished. Blocks for good if nothing sleeps on
        // this clock any more.
        cv_.wait(lock, [&] { return permits_ == 0 && waiting_ > 0; });
    }
    void wait_for_sleeper() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return waiting_ > 0; });
    }
    // Open, each sleep returns at once and still moves the clock; open(false) makes later sleeps
    // wait again.
    void open(bool value = true) {
        std::lock_guard lock(mutex_);
        open_ = value;
        cv_.notify_all();
    }

private:
    // Mutable because now() is const and still has to lock.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    SystemTime now_;
    int permits_ = 0;
    int waiting_ = 0;
    bool open_ = false;
};

TEST_F(StatsSyncerTest, LoopSyncsAtOnceThenEveryMinuteUntilStopped) {
    auto gate = std::make_shared<GateClock>(local(2026, 3, 9, 12, 0));
    // Before make_syncer(), so that the loop sleeps on the gate from its first wait.
    set_clock(gate);
    // However the test ends, the loop is not left waiting on the gate.
    struct OpenOnExit {
        GateClock& gate;
        ~OpenOnExit() { gate.open(); }
    } open_on_exit{*gate};
    settings.set_api_token(std::nullopt);  // the first sync fails; the loop goes on
    auto& s = make_syncer();
    s.start();
    s.start();  // a second start while running does nothing
    EXPECT_TRUE(s.is_running());
    // Once the loop sleeps, its first attempt is over, so a count of 0 means that it sent nothing
    // and not that it has yet to run.
    gate->wait_for_sleeper();
    EXPECT_EQ(service->request_count("/api/mt5/stats/sync"), 0);

    settings.set_api_token(LINKED_TOKEN);
    // The loop sleeps a second at a time, so 59 permits stop it one second short of the next sync.
    gate->pass(59);
    EXPECT_EQ(service->request_count("/api/mt5/stats/sync"), 0);
    gate->pass(1);  // 60 s after the first
    EXPECT_EQ(service->request_count("/api/mt5/stats/sync"), 1);
    gate->pass(60);
    EXPECT_EQ(service->request_count("/api/mt5/stats/sync"), 2);
    // The clock began at 12:00:00 and moved only by the 120 sleeps let through, hence exactly
    // 12:02:00.
    EXPECT_EQ(last_sync()["synced_at"], "2026-03-09T12:02:00");

    // Opened before stop(), or the loop would still be stuck in its sleep and could not notice the
    // stop.
    gate->open();
    s.stop();
    EXPECT_FALSE(s.is_running());
    // One line for two calls of start(): the second neither started nor logged anything.
    EXPECT_EQ(logs.count("Stats syncer started"), 1);
    EXPECT_TRUE(logs.contains("Stats syncer stopped"));
    // Read afresh instead of assumed to be 2: between opening the gate and the stop the loop ran
    // freely and may have synced more often.
    const int sent = service->request_count("/api/mt5/stats/sync");
    // Started again, it syncs at once again.
    gate->open(false);
    s.start();
    // With the gate shut again the loop halts at its first sleep, so exactly one sync is added.
    gate->wait_for_sleeper();
    EXPECT_EQ(service->request_count("/api/mt5/stats/sync"), sent + 1);
    gate->open();
    s.stop();
}

// The window closes while the terminal is slow to list the positions: stop() gives up waiting, and
// the settings store and the service client go with the window. The sync that answer arrives in
// ends there: it neither reads them nor sends anything after the stop.
TEST_F(StatsSyncerTest, ASyncThatOutlivesTheStopSendsNothingAfterIt) {
    // A store of its own rather than the fixture's, because this test has to destroy it while the
    // sync is still under way.
    auto store = std::make_unique<MemorySettings>();
    store->set("api_url", service->base_url());
    store->set_api_token(LINKED_TOKEN);
    StatsSyncerOptions options;
    options.connect_timeout = Millis(2000);
    options.read_timeout = Millis(300);
    auto slow = std::make_unique<StatsSyncer>(*client, executor.get(), *store, options);
    // Set before start(), so the very first sync is caught in its read of the positions.
    terminal->hold_positions();
    struct ReleaseOnExit {
        AccountTerminal& terminal;
        // Declared after the syncer and the store, so on leaving the test the read is released
        // before either of them is destroyed.
        ~ReleaseOnExit() { terminal.release_positions(); }
    } release_on_exit{*terminal};
    slow->start();
    // Makes sure that the stop falls in the middle of a sync, after it has begun and before it
    // could send.
    terminal->wait_for_held_read();

    slow->stop();  // waits STOP_WAIT, then lets the thread go
    EXPECT_FALSE(slow->is_running());
    // The thread is still inside the held read here. The terminal it waits in belongs to the
    // fixture and lives on; the syncer and the store do not.
    slow.reset();
    store.reset();
    terminal->release_positions();
    // A request that must not come cannot be waited for, so the thread gets half a second in which
    // it would have sent one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(service->request_count("/api/mt5/stats/sync"), 0);
}

// The names differ between the two sides: the journal's total_profit is the net result, 55 - 15 =
// 40, while total_profit here is the gross profit of 55. The loss changes sign, from -15 to 15.
TEST(TradeStatsFromStatistics, ReadsTheJournalsMapAndTreatsNullAsZero) {
    auto t = service::trade_stats_from_statistics(Json{{"total_trades", 4},
                                                       {"winning_trades", 3},
                                                       {"losing_trades", 1},
                                                       {"win_rate", 75.0},
                                                       {"total_profit", 40.0},
                                                       {"gross_profit", 55.0},
                                                       {"gross_loss", -15.0}});
    EXPECT_EQ(t.total_trades, 4);
    EXPECT_EQ(t.winning_trades, 3);
    EXPECT_EQ(t.losing_trades, 1);
    EXPECT_DOUBLE_EQ(t.total_profit, 55.0);
    EXPECT_DOUBLE_EQ(t.total_loss, 15.0);
    EXPECT_DOUBLE_EQ(t.net_profit, 40.0);
    // What the journal may give without closed trades: sums that are null, and here no
    // gross_profit key at all. Neither may throw.
    auto empty = service::trade_stats_from_statistics(
        Json{{"total_trades", 0}, {"total_profit", nullptr}, {"gross_loss", nullptr}, {"win_rate", 0.0}});
    EXPECT_EQ(empty.total_trades, 0);
    EXPECT_DOUBLE_EQ(empty.net_profit, 0.0);
}

}  // namespace
}  // namespace mvx::test
