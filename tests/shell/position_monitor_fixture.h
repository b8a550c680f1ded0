#pragma once
// A connected terminal account for the position monitor: the simulated broker behind a
// FaultyTerminal, a journal in a temporary folder that the engine blocks symbols in, a notification
// manager whose toasts are recorded, and the Shell on them with a RecordingView and ManualTimers.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "notify/desktop_notifier.h"
#include "notify/notification_manager.h"
#include "service/api_client.h"
#include "shell/global_trailing_stop.h"
#include "shell/position_monitor.h"
#include "shell/session_flow.h"
#include "shell/setting_keys.h"
#include "shell/shell.h"
#include "shell_doubles.h"
#include "simulator/terminal/simulated_terminal.h"
#include "support/faulty_terminal.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

namespace mvx::test {

// The desktop facility's toasts, recorded.
class ToastRecorder : public notify::DesktopNotifier {
public:
    std::string name() const override { return "recording"; }
    bool available() const override { return true; }
    std::optional<std::string> prepare() override { return std::nullopt; }
    std::optional<std::string> show(const notify::SystemToast& toast) override {
        std::lock_guard lock(mutex_);
        shown_.push_back(toast.title + ": " + toast.message);
        return std::nullopt;
    }
    std::vector<std::string> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> shown_;
};

inline constexpr long long KESTREL_LOGIN = 51000101;

struct MonitorFixture {
    MonitorFixture()
        : audio("SDL_AUDIODRIVER", std::string("dummy")),
          sim(std::make_shared<sim::SimulatedTerminal>(sim_options(clock.shared()))),
          faulty(std::make_shared<FaultyTerminal>(sim, clock.shared())),
          executor(faulty),
          journal(dir / "trading_stats.db"),
          api_client("http://127.0.0.1:9"),
          engine(api_client, executor, engine::TradingConfig{}, &settings,
                 engine::EngineServices{nullptr, &journal, nullptr}),
          toasts(std::make_shared<ToastRecorder>()),
          notifications(dir / "sounds", toasts),
          shell(shell::ShellServices{settings, api_client, executor, engine, &journal, &notifications}, view,
                runner, timers) {
        auto r = executor.connect(KESTREL_LOGIN, "Kestrel#Demo1", "KestrelTrade-MT5Trial");
        EXPECT_TRUE(r.value("success", false)) << r.dump();
        shell.session().on_mt5_connected({{"name", "Kestrel Demo"}});
        view.lines.clear();
    }

    static sim::SimulatedTerminal::Options sim_options(std::shared_ptr<ManualClock> clock) {
        sim::SimulatedTerminal::Options o;
        o.clock = std::move(clock);
        return o;
    }

    shell::PositionMonitor& monitor() { return shell.positions(); }

    // Opens a position at a pinned price (bid = ask, so its profit starts at 0).
    unsigned long long open(const std::string& symbol, const std::string& direction, double price,
                            double tp = 0) {
        sim->pin_price(symbol, price, price);
        nlohmann::ordered_json signal{{"symbol", symbol}, {"direction", direction}, {"take_profit", tp}};
        auto r = executor.execute_signal(signal, 0.1);
        EXPECT_TRUE(r.success) << r.error;
        return r.ticket.value_or(0);
    }
    // An order straight to the broker, as from the terminal's own window.
    bool send_raw(const std::string& symbol, int type, double volume, double price,
                  unsigned long long position = 0, const std::string& comment = {}) {
        terminal::TradeRequest r;
        r.symbol = symbol;
        r.type = type;
        r.volume = volume;
        r.price = price;
        r.position = position;
        r.comment = comment;
        auto sent = sim->order_send(r);
        return sent && sent->retcode == terminal::TRADE_RETCODE_DONE;
    }
    // Closes a position behind the monitor's back, as by hand in the terminal.
    void close_by_hand(unsigned long long ticket) {
        auto r = executor.close_position(ticket);
        EXPECT_TRUE(r.success) << r.error;
    }

    std::vector<std::string> toasts_shown() {
        notifications.wait_for_system_toasts();
        return toasts->shown();
    }
    int count(const QString& message) const {
        int n = 0;
        for (const auto& l : view.lines) n += l.message == message;
        return n;
    }
    // The trades rows as "ticket status profit account".
    std::vector<std::string> trade_rows() {
        SQLite::Database raw((dir / "trading_stats.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(
            raw, "SELECT ticket, status, profit, IFNULL(account_id, '-') FROM trades ORDER BY ticket");
        std::vector<std::string> rows;
        while (q.executeStep())
            rows.push_back(std::to_string(q.getColumn(0).getInt64()) + " " + q.getColumn(1).getString() +
                           " " + QString::number(q.getColumn(2).getDouble(), 'f', 2).toStdString() + " " +
                           q.getColumn(3).getString());
        return rows;
    }

    ScopedManualClock clock;
    ScopedEnv audio;
    TempDir dir;
    MemorySettings settings;
    std::shared_ptr<sim::SimulatedTerminal> sim;
    std::shared_ptr<FaultyTerminal> faulty;
    terminal::MT5Executor executor;
    DatabaseManager journal;
    MarovintexAPIClient api_client;
    engine::SignalTradingManager engine;
    std::shared_ptr<ToastRecorder> toasts;
    notify::NotificationManager notifications;
    RecordingView view;
    shell::InlineTaskRunner runner;
    ManualTimers timers;
    shell::Shell shell;
};

}  // namespace mvx::test
