/*
 * Calls from the shell and the executor pass through HistoryGate, then FaultyTerminal, then the
 * simulator, so a test can break an answer on its way back while the broker's own state stays
 * true. The simulator is also reachable directly, for pinning prices and for orders that the
 * executor does not see. Results are read back from the view's recorded lines, the recorded toasts
 * and the journal's database file. The constructor connects the account and signs the session in
 * before a test body starts.
 */
#pragma once
// A connected terminal account for the position monitor: the simulated broker behind a
// FaultyTerminal and a HistoryGate, a journal in a temporary folder that the engine blocks symbols
// in, optionally an equity guard file there, a notification manager whose toasts are recorded, and
// the Shell on them with a RecordingView and ManualTimers.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "journal/equity_guard_manager.h"
#include "notify/notification_manager.h"
#include "notify/notify_test_support.h"
#include "service/api_client.h"
#include "shell/global_trailing_stop.h"
#include "shell/position_monitor.h"
#include "shell/session_flow.h"
#include "shell/setting_keys.h"
#include "shell/shell.h"
#include "shell_doubles.h"
#include "simulator/terminal/faulty_terminal.h"
#include "simulator/terminal/simulated_terminal.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

namespace mvx::test {

// Passes every call on, except that the account's history can be made to answer nothing while
// everything else answers, and the list of all positions and the account can be garbled on their
// way back.
class HistoryGate final : public terminal::TerminalApi {
public:
    // The inner terminal is shared, so a test can hold its own pointer to a lower layer and reach
    // it without passing the gate.
    explicit HistoryGate(std::shared_ptr<terminal::TerminalApi> inner) : inner_(std::move(inner)) {}
    // While true, both deal queries and both order queries answer nullopt, which means a failed
    // call. An empty list would instead say that the account has no history.
    bool history_down = false;
    // Runs on the returned copy, so the broker's positions keep their values. Lookups by symbol or
    // ticket are not garbled and can therefore disagree with the full list in the same test.
    std::function<void(std::vector<terminal::PositionInfo>&)> garble_positions;
    std::function<void(terminal::AccountInfo&)> garble_account;

    bool initialize() override { return inner_->initialize(); }
    bool initialize(const terminal::InitializeParams& p) override { return inner_->initialize(p); }
    bool login(long long l, const std::string& pw, const std::string& s) override {
        return inner_->login(l, pw, s);
    }
    std::pair<int, std::string> last_error() override { return inner_->last_error(); }
    void shutdown() override { inner_->shutdown(); }
    std::optional<terminal::TerminalInfo> terminal_info() override { return inner_->terminal_info(); }
    std::optional<terminal::AccountInfo> account_info() override {
        auto account = inner_->account_info();
        if (account && garble_account) garble_account(*account);
        return account;
    }
    std::optional<std::vector<terminal::SymbolInfo>> symbols_get() override { return inner_->symbols_get(); }
    std::optional<terminal::SymbolInfo> symbol_info(const std::string& n) override {
        return inner_->symbol_info(n);
    }
    std::optional<terminal::Tick> symbol_info_tick(const std::string& n) override {
        return inner_->symbol_info_tick(n);
    }
    bool symbol_select(const std::string& n, bool e) override { return inner_->symbol_select(n, e); }
    std::optional<std::vector<terminal::Bar>> copy_rates_from_pos(const std::string& n, int tf, int s,
                                                                  int c) override {
        return inner_->copy_rates_from_pos(n, tf, s, c);
    }
    std::optional<terminal::OrderCheckResult> order_check(const terminal::TradeRequest& r) override {
        return inner_->order_check(r);
    }
    std::optional<terminal::OrderSendResult> order_send(const terminal::TradeRequest& r) override {
        return inner_->order_send(r);
    }
    std::optional<std::vector<terminal::PositionInfo>> positions_get() override {
        auto listed = inner_->positions_get();
        // An empty list still reaches the hook, which can then add a position that the broker does
        // not hold; a failed call skips it.
        if (listed && garble_positions) garble_positions(*listed);
        return listed;
    }
    std::optional<std::vector<terminal::PositionInfo>> positions_get(const std::string& s) override {
        return inner_->positions_get(s);
    }
    std::optional<std::vector<terminal::PositionInfo>> positions_get(unsigned long long t) override {
        return inner_->positions_get(t);
    }
    std::optional<std::vector<terminal::TradeDeal>> history_deals_get(long long from, long long to) override {
        // Checked before the inner call, so a blocked query reaches neither FaultyTerminal nor the
        // simulator.
        if (history_down) return std::nullopt;
        return inner_->history_deals_get(from, to);
    }
    std::optional<std::vector<terminal::TradeDeal>> history_deals_get(unsigned long long position) override {
        if (history_down) return std::nullopt;
        return inner_->history_deals_get(position);
    }
    std::optional<std::vector<terminal::TradeOrder>> history_orders_get(long long from,
                                                                        long long to) override {
        if (history_down) return std::nullopt;
        return inner_->history_orders_get(from, to);
    }
    std::optional<std::vector<terminal::TradeOrder>> history_orders_get(
        unsigned long long position) override {
        if (history_down) return std::nullopt;
        return inner_->history_orders_get(position);
    }

private:
    std::shared_ptr<terminal::TerminalApi> inner_;
};

inline constexpr long long KESTREL_LOGIN = 51000101;

struct MonitorFixture {
    // With the equity guard, the shell's equity monitor and the engine use its file in the
    // temporary folder.
    explicit MonitorFixture(bool with_equity_guard = false)
        : audio("SDL_AUDIODRIVER", std::string("dummy")),
          sim(std::make_shared<sim::SimulatedTerminal>(sim_options(clock.shared()))),
          faulty(std::make_shared<sim::FaultyTerminal>(sim, clock.shared())),
          gate(std::make_shared<HistoryGate>(faulty)),
          executor(gate),
          journal(dir / "trading_stats.db"),
          api_client("http://127.0.0.1:9"),
          guard(dir / "guard"),
          engine(api_client, executor, engine::TradingConfig{}, &settings,
                 engine::EngineServices{with_equity_guard ? &guard : nullptr, &journal, nullptr}),
          toasts(std::make_shared<RecordingNotifier>()),
          notifications(dir / "sounds", toasts),
          shell(shell::ShellServices{settings, api_client, executor, engine, &journal, &notifications,
                                     nullptr, nullptr, with_equity_guard ? &guard : nullptr},
                view, runner, timers) {
        // The executor has to be connected before the session is told so, because the session flow
        // works with that same executor.
        auto r = executor.connect(KESTREL_LOGIN, "Kestrel#Demo1", "KestrelTrade-MT5Trial");
        // EXPECT, because gtest's fatal assertions return from the function and do not compile in
        // a constructor. After a failed connection the test is marked failed, but its body still
        // runs.
        EXPECT_TRUE(r.value("success", false)) << r.dump();
        shell.session().on_mt5_connected({{"name", "Kestrel Demo"}});
        // Drops what connecting logged, so that count() starts from zero. Recorded toasts are not
        // cleared: one from the connection can still turn up in toasts_shown().
        view.lines.clear();
    }

    // Static because it is called from the initializer list, while most members do not exist yet;
    // the clock is handed in for the same reason.
    static sim::SimulatedTerminal::Options sim_options(std::shared_ptr<ManualClock> clock) {
        sim::SimulatedTerminal::Options o;
        o.clock = std::move(clock);
        o.random_execution = false;  // orders fill at the quote: profits are known to the cent
        return o;
    }

    shell::PositionMonitor& monitor() { return shell.positions(); }

    // Opens a position at a pinned price (bid = ask, so its profit starts at 0).
    unsigned long long open(const std::string& symbol, const std::string& direction, double price,
                            double tp = 0) {
        sim->pin_price(symbol, price, price);
        nlohmann::ordered_json signal{{"symbol", symbol}, {"direction", direction}, {"take_profit", tp}};
        // Goes to the executor directly, so no check of the engine can refuse the order.
        auto r = executor.execute_signal(signal, 0.1);
        EXPECT_TRUE(r.success) << r.error;
        // A refused order gives 0 and the test goes on, already marked failed by the line above.
        return r.ticket.value_or(0);
    }
    // An order straight to the broker, as from the terminal's own window.
    bool send_raw(const std::string& symbol, int type, double volume, double price,
                  unsigned long long position = 0, const std::string& comment = {}) {
        // Sent to the simulator itself, past the gate, the faults and the executor, so it does not
        // depend on what a test has broken there. By MT5's convention a nonzero position names the
        // open position that the order acts on, as a close does; 0 stands for a new order.
        terminal::TradeRequest r;
        r.symbol = symbol;
        r.type = type;
        r.volume = volume;
        r.price = price;
        r.position = position;
        r.comment = comment;
        auto sent = sim->order_send(r);
        // No answer at all and any other return code, a partial fill included, both count as
        // false.
        return sent && sent->retcode == terminal::TRADE_RETCODE_DONE;
    }
    // Closes a position behind the monitor's back, as by hand in the terminal.
    void close_by_hand(unsigned long long ticket) {
        // Unlike send_raw this passes the gate and FaultyTerminal, so a fault that a test has set
        // can make it fail.
        auto r = executor.close_position(ticket);
        EXPECT_TRUE(r.success) << r.error;
    }

    std::vector<std::string> toasts_shown() {
        // Waits for toasts still on their way; reading the recorder sooner could miss one that was
        // just sent.
        notifications.wait_for_system_toasts();
        std::vector<std::string> shown;
        for (const auto& t : toasts->shown()) shown.push_back(t.title + ": " + t.message);
        return shown;
    }
    int count(const QString& message) const {
        int n = 0;
        // Compares the whole text and ignores the level: the same message logged once as INFO and
        // once as ERROR counts 2.
        for (const auto& l : view.lines) n += l.message == message;
        return n;
    }
    // The trades rows as "ticket status profit account".
    std::vector<std::string> trade_rows() {
        // A second, read-only connection sees what is committed to the file and can neither change
        // nor create it. If the file cannot be opened, SQLiteCpp throws and the test fails.
        SQLite::Database raw((dir / "trading_stats.db").string(), SQLite::OPEN_READONLY);
        // Ordering by ticket lets a test compare the result as a plain list. A NULL profit reads
        // as 0.00, because SQLite converts NULL to 0 when asked for a double.
        SQLite::Statement q(
            raw, "SELECT ticket, status, profit, IFNULL(account_id, '-') FROM trades ORDER BY ticket");
        std::vector<std::string> rows;
        while (q.executeStep())
            rows.push_back(std::to_string(q.getColumn(0).getInt64()) + " " + q.getColumn(1).getString() +
                           " " + QString::number(q.getColumn(2).getDouble(), 'f', 2).toStdString() + " " +
                           q.getColumn(3).getString());
        return rows;
    }

    // The close price journaled for a ticket (0 when none).
    double close_price(unsigned long long ticket) {
        SQLite::Database raw((dir / "trading_stats.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(raw, "SELECT IFNULL(close_price, 0) FROM trades WHERE ticket = ?");
        // SQLite integers are signed 64-bit, hence the cast from the unsigned ticket.
        q.bind(1, static_cast<int64_t>(ticket));
        // An unknown ticket and a row without a close price both give 0, so this value alone
        // cannot tell them apart.
        return q.executeStep() ? q.getColumn(0).getDouble() : 0.0;
    }

    // Members are built in this order and destroyed in reverse. The clock comes before the
    // simulator and the faults that share it, and the shell comes last because it refers to the
    // engine, journal, view and timers above it. Moving a member can leave a reference to
    // something not yet built or already gone.
    ScopedManualClock clock;
    // Set before the notification manager is built, so that sound through SDL uses its dummy
    // driver and needs no audio device.
    ScopedEnv audio;
    // Stands above the journal so that the database is closed before the folder object goes.
    TempDir dir;
    MemorySettings settings;
    std::shared_ptr<sim::SimulatedTerminal> sim;
    std::shared_ptr<sim::FaultyTerminal> faulty;
    std::shared_ptr<HistoryGate> gate;
    terminal::MT5Executor executor;
    journal::DatabaseManager journal;
    service::MarovintexAPIClient api_client;
    // Built in either case, but the engine and the shell receive its address only when the fixture
    // was made with true; otherwise both get a null pointer.
    journal::EquityGuardManager guard;
    engine::SignalTradingManager engine;
    std::shared_ptr<RecordingNotifier> toasts;
    notify::NotificationManager notifications;
    RecordingView view;
    shell::InlineTaskRunner runner;
    ManualTimers timers;
    shell::Shell shell;
};

}  // namespace mvx::test
