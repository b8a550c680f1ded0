/*
 * Lets a test run a trading manager against a simulated broker and steer what it sees. Terminal
 * calls pass through a wrapper that forwards them to the simulator, or alters the answer for bars,
 * quotes and open positions when the test has asked for that. What the manager reports comes back
 * through callbacks into lists behind one mutex, since reports may arrive on other threads. A test
 * builds the fixture, marks symbols as validated or forced, drives the manager, then pumps Qt
 * events until the recorded state shows the expected result.
 */
#pragma once
// The role-based manager on the simulated broker: a terminal that lets a test force an entry signal
// on chosen symbols (their bars become a steady climb that ends at the live quote, so the buy rule
// fires and the stops sit around the real price), the manual clock, a temporary equity guard folder,
// and a way to wait for the worker's queued results.

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/market_rules.h"
#include "engine/quellmark_loader.h"
#include "journal/equity_guard_manager.h"
#include "service/api_client.h"
#include "simulator/terminal/simulated_terminal.h"
#include "strategy/role_based_trading_manager.h"
#include "strategy_test_support.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

namespace mvx::strategy_test {

using namespace mvx::terminal;

// Forwards everything to the simulated terminal, except the bars of the forced symbols.
class SignalTerminal final : public TerminalApi {
public:
    explicit SignalTerminal(std::shared_ptr<sim::SimulatedTerminal> sim) : sim_(std::move(sim)) {}

    // The lookup is an exact match, so this takes the name the bars are requested under;
    // broker_name() turns a standard name into the broker's own. A symbol stays forced for the
    // life of this object.
    void force_buy(const std::string& symbol) {
        std::lock_guard lock(mutex_);
        forced_.insert(symbol);
    }
    // Counts attempts, not fills: the counter goes up before the request is forwarded, so a
    // refused order counts too. An order_check does not.
    int sends() const { return sends_.load(); }
    // The open positions cannot be read (the terminal answers nothing to that call alone).
    void fail_positions(bool fail) { positions_fail_.store(fail); }
    // The symbol's quotes answer with these prices in place of the broker's (a quote the terminal
    // lost: zeros, or no numbers at all).
    void blank_quote(const std::string& symbol, double bid, double ask) {
        std::lock_guard lock(mutex_);
        // A second call for the same symbol replaces the first pair.
        blank_[symbol] = {bid, ask};
    }
    sim::SimulatedTerminal& sim() const { return *sim_; }

    bool initialize() override { return sim_->initialize(); }
    bool initialize(const InitializeParams& p) override { return sim_->initialize(p); }
    bool login(long long l, const std::string& pw, const std::string& s) override {
        return sim_->login(l, pw, s);
    }
    std::pair<int, std::string> last_error() override { return sim_->last_error(); }
    void shutdown() override { sim_->shutdown(); }
    std::optional<TerminalInfo> terminal_info() override { return sim_->terminal_info(); }
    std::optional<AccountInfo> account_info() override { return sim_->account_info(); }
    std::optional<std::vector<SymbolInfo>> symbols_get() override { return sim_->symbols_get(); }
    std::optional<SymbolInfo> symbol_info(const std::string& n) override { return sim_->symbol_info(n); }
    std::optional<Tick> symbol_info_tick(const std::string& n) override {
        auto tick = sim_->symbol_info_tick(n);
        std::lock_guard lock(mutex_);
        // Only bid and ask are overwritten, in that order; the rest of the tick stays the
        // broker's. A symbol without a tick stays without one, even when blanked.
        if (auto it = blank_.find(n); tick && it != blank_.end()) std::tie(tick->bid, tick->ask) = it->second;
        return tick;
    }
    bool symbol_select(const std::string& n, bool e) override { return sim_->symbol_select(n, e); }
    std::optional<std::vector<Bar>> copy_rates_from_pos(const std::string& n, int tf, int start,
                                                        int count) override {
        {
            std::lock_guard lock(mutex_);
            // An unforced symbol is answered here, with the lock still held; a forced one leaves
            // the block first and builds its bars unlocked.
            if (!forced_.count(n)) return sim_->copy_rates_from_pos(n, tf, start, count);
        }
        // Asks the simulator directly, not this class's own symbol_info_tick, so a blanked quote
        // does not distort the forced bars.
        auto tick = sim_->symbol_info_tick(n);
        if (!tick) return std::nullopt;
        // The timeframe and start position are ignored: a forced symbol gets the same climb for
        // any of them, with bar times 900 seconds apart. The count must be at least 1, because the
        // last bar is read next.
        auto bars = climbing_bars(count);
        // Moves the climb so that its last close lands on the bid. With 300 bars the last close is
        // 1.299, so a bid of 1.1 gives a shift of -0.199.
        const double shift = tick->bid - bars.back().close;
        const double scale = 0.2;  // a gentler climb keeps the ATR near a real pair's
        for (auto& b : bars) {
            // Distances are scaled around the last close, which therefore stays in place before
            // the shift. In the same example the first close, 1.0, becomes 1.299 - 0.299 * 0.2 -
            // 0.199 = 1.0402, and each bar climbs 0.0002 instead of 0.001. Reading the last bar
            // inside the loop works because it is changed only in the final round, after this copy
            // is taken.
            const double base = bars.back().close;
            b.open = base + (b.open - base) * scale + shift;
            b.high = base + (b.high - base) * scale + shift;
            b.low = base + (b.low - base) * scale + shift;
            b.close = base + (b.close - base) * scale + shift;
        }
        return bars;
    }
    std::optional<OrderCheckResult> order_check(const TradeRequest& r) override {
        return sim_->order_check(r);
    }
    std::optional<OrderSendResult> order_send(const TradeRequest& r) override {
        ++sends_;
        return sim_->order_send(r);
    }
    std::optional<std::vector<PositionInfo>> positions_get() override {
        // No value means the read failed, which callers can tell apart from an empty list, meaning
        // no open positions.
        if (positions_fail_.load()) return std::nullopt;
        return sim_->positions_get();
    }
    std::optional<std::vector<PositionInfo>> positions_get(const std::string& s) override {
        return sim_->positions_get(s);
    }
    std::optional<std::vector<PositionInfo>> positions_get(unsigned long long t) override {
        return sim_->positions_get(t);
    }
    std::optional<std::vector<TradeDeal>> history_deals_get(long long f, long long t) override {
        return sim_->history_deals_get(f, t);
    }
    std::optional<std::vector<TradeDeal>> history_deals_get(unsigned long long p) override {
        return sim_->history_deals_get(p);
    }
    std::optional<std::vector<TradeOrder>> history_orders_get(long long f, long long t) override {
        return sim_->history_orders_get(f, t);
    }
    std::optional<std::vector<TradeOrder>> history_orders_get(unsigned long long p) override {
        return sim_->history_orders_get(p);
    }

private:
    std::shared_ptr<sim::SimulatedTerminal> sim_;
    // Guards forced_ and blank_, which a test may change while another thread reads bars or
    // quotes. The two atomics below need no lock.
    mutable std::mutex mutex_;
    std::set<std::string> forced_;
    std::map<std::string, std::pair<double, double>> blank_;
    std::atomic<int> sends_{0};
    std::atomic<bool> positions_fail_{false};
};

using namespace mvx::strategy;

inline sim::SimulatedTerminal::Options quiet_broker(const std::string& profile = "kestrel",
                                                    std::vector<std::string> trends = {}) {
    sim::SimulatedTerminal::Options o;
    o.profile = profile;
    o.trends = std::move(trends);
    // Keeps chance out of order execution, so a test can expect a definite outcome.
    o.random_execution = false;
    return o;
}

// Pumps the Qt events of this thread until `done` holds (bounded, so a fault fails instead of hanging).
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
    // Measured on the real steady clock, so the limit still runs out while the test's manual clock
    // stands still.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before any event is handled, so one that already holds returns true
    // at once. It runs again after each round and should be cheap and must not block, as the limit
    // is checked only between rounds.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::yield();
    }
    return true;
}

// What the manager reported, from whichever thread it reported it.
struct Reports {
    struct Line {
        std::string message, level;
    };
    // Guards all the containers below. The helper methods take it themselves, so a test must not
    // hold it when calling them, but should hold it when reading a container directly while the
    // manager may still report.
    mutable std::mutex mutex;
    std::vector<Line> lines;
    std::vector<nlohmann::ordered_json> trades, failures;
    std::vector<std::tuple<int, int, std::string>> progress;
    std::optional<std::pair<PassedSymbols, BacktestResults>> completion;

    // The callbacks keep a pointer to this object, so it must stay at the same address and outlive
    // the manager's last report.
    void attach(RoleBasedTradingManager& m) {
        m.on_log = [this](const std::string& msg, const std::string& lvl) {
            std::lock_guard lock(mutex);
            lines.push_back({msg, lvl});
        };
        m.on_trade_executed = [this](const nlohmann::ordered_json& t) {
            std::lock_guard lock(mutex);
            trades.push_back(t);
        };
        m.on_trade_failed = [this](const nlohmann::ordered_json& f) {
            std::lock_guard lock(mutex);
            failures.push_back(f);
        };
        m.on_progress = [this](int c, int t, const std::string& s) {
            std::lock_guard lock(mutex);
            progress.emplace_back(c, t, s);
        };
        m.on_initialization_complete = [this](const PassedSymbols& p, const BacktestResults& r) {
            std::lock_guard lock(mutex);
            // A later completion replaces the earlier one; an empty optional means none has been
            // reported yet.
            completion.emplace(p, r);
        };
    }
    bool logged(const std::string& message, const std::string& level = "") const {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
            // The whole text must match, not a part of it; an empty level accepts any level.
            return l.message == message && (level.empty() || l.level == level);
        });
    }
    // Position of the first line with that text, or -1.
    int index_of(const std::string& message) const {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].message == message) return static_cast<int>(i);
        return -1;
    }
    std::size_t trade_count() const {
        std::lock_guard lock(mutex);
        return trades.size();
    }
    std::size_t failure_count() const {
        std::lock_guard lock(mutex);
        return failures.size();
    }
};

struct ManagerFixture {
    explicit ManagerFixture(const std::string& profile = "kestrel",
                            std::shared_ptr<StrategySelectorLibrary> selector = nullptr,
                            std::shared_ptr<engine::QuellmarkLibrary> quellmark = nullptr,
                            std::vector<std::string> trends = {})
        : sim(std::make_shared<sim::SimulatedTerminal>(quiet_broker(profile, std::move(trends)))),
          terminal(std::make_shared<SignalTerminal>(sim)),
          executor(terminal),
          api_client("http://127.0.0.1:9"),
          guard(guard_dir.path()) {
        // The simulator is initialized before its login is read, and the executor is then simply
        // told that it is connected, with no connection step of its own.
        sim->initialize();
        executor.set_connected(true);
        executor.set_login(sim->current_login());
        ManagerOptions options;
        options.terminal = terminal;
        options.selector = selector ? selector : StrategySelectorLibrary::load({});
        options.quellmark = quellmark ? quellmark : engine::QuellmarkLibrary::load({});
        options.equity_guard = &guard;
        manager = std::make_unique<RoleBasedTradingManager>(executor, api_client, nullptr, options);
        // Attached after construction, so anything reported from within the manager's constructor
        // is not recorded.
        reports.attach(*manager);
    }

    // The broker name of a standard symbol on this broker.
    std::string broker_name(const std::string& standard) {
        for (const auto& s : sim->symbols_get().value_or(std::vector<terminal::SymbolInfo>{}))
            if (engine::base_symbol(s.name) == standard) return s.name;
        return standard;
    }
    // Skips the selection: these symbols count as validated.
    void validate(const std::vector<std::string>& symbols) {
        BacktestResults passed;
        for (const auto& s : symbols) {
            BacktestResult r;
            r.symbol = s;
            // Only the name and the verdict are filled in; the other figures keep their defaults.
            r.passed = true;
            passed[s] = r;
        }
        manager->trader().set_validated_symbols(passed);
    }

    // Member order matters from here on: members are built from top to bottom and destroyed in
    // reverse. The clock comes first so that it is in place before the simulator is built and
    // until everything else is gone.
    test::ScopedManualClock clock;
    std::shared_ptr<sim::SimulatedTerminal> sim;
    std::shared_ptr<SignalTerminal> terminal;
    MT5Executor executor;
    service::MarovintexAPIClient api_client;
    test::TempDir guard_dir;
    journal::EquityGuardManager guard;
    Reports reports;
    // Last, so that it is destroyed first, while the executor, client, guard and reports it was
    // given or calls back into still exist.
    std::unique_ptr<RoleBasedTradingManager> manager;
};

}  // namespace mvx::strategy_test
