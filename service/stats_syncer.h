#pragma once
// StatsSyncer sends a snapshot of the trading account to the web service once a minute
// (POST /api/mt5/stats/sync): balance, equity, margin, open positions and floating profit, the
// day's result since the first sync of the local day, the equity peak and drawdowns it tracks
// itself, and the closed-trade figures of the journal. It sends with the token stored in the
// settings (not the client's), so a sign-out stops the uploads and a key switch changes the token
// from the next sync on.
//
// One process-wide instance, made by init_stats_syncer at start-up and started at each terminal
// connection (a second start while it runs does nothing); it runs until stop(). Syncs simply fail
// (one log line on the "stats_syncer" channel) while the terminal is disconnected or nobody is
// signed in. Nothing is shown to the user and nothing is retried before the next interval.
//
// Tests call sync_stats() directly on their thread; the loop waits through get_clock() in steps
// of one second, so a test clock decides when the next sync comes.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/clock.h"
#include "service/api_client.h"

namespace mvx {
class SettingsProvider;
namespace terminal {
class MT5Executor;
}
}  // namespace mvx

namespace mvx::service {

// Closed-trade figures of one account, as the journal counts them.
struct TradeStats {
    long long total_trades = 0;
    long long winning_trades = 0;
    long long losing_trades = 0;
    double win_rate = 0.0;      // percent
    double total_profit = 0.0;  // sum of the winning trades' profit
    double total_loss = 0.0;    // sum of the losing trades' losses, as a positive amount
    double net_profit = 0.0;    // sum of all profits
};

// Answers the figures of an account (its login as text); nullopt when they cannot be had.
using TradeStatsSource = std::function<std::optional<TradeStats>(const std::string& account_id)>;

// The figures from a statistics map of the journal (get_statistics: total_trades, winning_trades,
// losing_trades, win_rate, total_profit, gross_profit, gross_loss; any of them may be null).
TradeStats trade_stats_from_statistics(const nlohmann::ordered_json& statistics);

struct StatsSyncerOptions {
    // A CA bundle to trust instead of the system's (tests pass the stand-in's certificate).
    std::string ca_file;
    // When set, these replace the 30 s time-outs of the request (tests make them short).
    std::optional<Millis> connect_timeout;
    std::optional<Millis> read_timeout;
    // Where the trade counts come from; without one they are sent as 0.
    TradeStatsSource trade_stats;
};

class StatsSyncer {
public:
    using Json = nlohmann::ordered_json;

    static constexpr int SYNC_INTERVAL_SECONDS = 60;
    static constexpr Millis REQUEST_TIMEOUT{30000};
    static constexpr Millis STOP_WAIT{5000};
    static constexpr const char* SYNC_PATH = "/api/mt5/stats/sync";

    // The executor may be null (no terminal): every sync then fails.
    StatsSyncer(MarovintexAPIClient& client, terminal::MT5Executor* executor, SettingsProvider& settings,
                StatsSyncerOptions options = {});
    ~StatsSyncer();
    StatsSyncer(const StatsSyncer&) = delete;
    StatsSyncer& operator=(const StatsSyncer&) = delete;

    // Starts the sync thread; the first sync runs at once. Nothing when it already runs.
    void start();
    // Ends the loop and waits up to STOP_WAIT for the thread; a send in progress may outlive the
    // wait and finishes on its own. A sync still waiting on the terminal then ends when its answer
    // comes, without reaching the settings, the client or the journal again and without a send.
    void stop();
    bool is_running() const;

    // One sync on the calling thread; true when the service accepted it.
    bool sync_stats();

    // The payload the next send would carry for these account values; exposed for the tests of
    // the figures. `account` is the executor's account map, `open_positions`/`floating_pnl` the
    // open positions. Updates the day's figures like a sync does.
    Json build_payload(const Json& account, size_t open_positions, double floating_pnl);

    MarovintexAPIClient& client() const;

private:
    // Everything the sync thread uses, shared with it: the thread may outlive a stop() that gave
    // up waiting for it.
    struct Core;
    struct Loop;
    std::shared_ptr<Core> core_;
    std::shared_ptr<Loop> loop_;  // the running thread, if any
};

// Makes a new syncer the process-wide instance (an earlier one is stopped and replaced) and
// returns it.
StatsSyncer& init_stats_syncer(MarovintexAPIClient& client, terminal::MT5Executor* executor,
                               SettingsProvider& settings, StatsSyncerOptions options = {});

}  // namespace mvx::service
