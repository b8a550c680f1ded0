/*
 * Replaces the window and the event loop, so that shell code runs in a test step by step.
 * RecordingView keeps the latest value of what a window would overwrite, and a growing list where
 * a test needs to count or order the calls. ManualTimers has a time of its own that moves only
 * inside advance(), so nothing fires between two calls. It holds plain pointers to the timers it
 * hands out and must outlive them. ShellFixture therefore declares its Shell last, which destroys
 * it before the timers and the view.
 */
#pragma once
// Doubles for the shell's controllers: a view that records what the user would see, timers driven by
// hand, and a fixture that builds a Shell on a simulated terminal with these and an inline runner.

#include <QString>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/signal_trading_manager.h"
#include "service/api_client.h"
#include "service/updater.h"
#include "shell/shell.h"
#include "shell/shell_view.h"
#include "shell/task_runner.h"
#include "shell/timers.h"
#include "simulator/terminal/simulated_terminal.h"
#include "support/memory_settings.h"
#include "terminal/mt5_executor.h"

namespace mvx::test {

// Also gives the answers that a user would: confirm() and the sign-in dialog refuse unless a test
// sets them otherwise.
class RecordingView : public shell::ShellView {
public:
    struct Line {
        QString message;
        QString level;
        bool operator==(const Line&) const = default;
    };
    void add_log(const QString& message, const QString& level = "INFO") override {
        lines.push_back({message, level});
    }
    void show_status(const QString& text) override { status = text; }
    void show_user(const QString& name, bool signed_in) override { user = {name, signed_in}; }
    void show_account_badges(const QString& login, const QString& broker) override {
        badges = {login, broker};
    }
    void show_trading_running(bool running) override { trading_running.push_back(running); }
    void show_user_connecting() override { user = {"Connecting...", false}; }
    bool run_login_dialog() override {
        // Counted before the callback runs, so the callback already sees its own call in the
        // number.
        ++login_dialogs;
        return login_dialog ? login_dialog() : false;
    }
    void show_mt5_button_connected() override { mt5_button_green = true; }

    void show_role_initializing(bool initializing) override { role_initializing.push_back(initializing); }
    void show_role_status(int validated_symbols, double avg_win_rate) override {
        role_status = {validated_symbols, avg_win_rate};
    }
    void warn(const QString& title, const QString& text) override { warnings.push_back({title, text}); }
    bool confirm(const QString& title, const QString& text) override {
        // The question is recorded whatever the answer, so a test can check that it was asked even
        // when it was refused.
        questions.push_back({title, text});
        return confirm_answer;
    }
    void show_update_dialog(const service::UpdateInfo& info) override { update_dialogs.push_back(info); }

    void update_stats(const nlohmann::ordered_json& s) override {
        // Merges into the earlier figures, so a row that this update leaves out keeps its value:
        // {a: 1, b: 2} followed by {b: 3} leaves a at 1 and b at 3.
        for (auto it = s.begin(); it != s.end(); ++it) figures[it.key()] = it.value();
    }
    bool is_role_based_mode() const override { return role_based_mode; }
    void show_mt5_connected(bool connected, const QString& account_name) override {
        mt5_strip = {connected, account_name};
    }
    void process_pending_events() override {
        ++event_passes;
        // Runs within the caller's stack, which lets a test imitate a click that lands while shell
        // code is halfway through an operation.
        if (on_events) on_events();
    }
    void show_positions(const std::vector<nlohmann::ordered_json>& snapshots) override {
        positions.push_back(snapshots);
    }
    void show_free_margin(double free_margin) override { free_margins.push_back(free_margin); }
    void show_position_stats(int count, double total_pnl) override { stats.push_back({count, total_pnl}); }
    void show_equity_snapshot(const nlohmann::ordered_json& account) override {
        equity_snapshots.push_back(account);
    }
    void show_statistics_account(const std::string& login) override { statistics_accounts.push_back(login); }
    void show_mt5_lost() override { ++mt5_lost; }

    bool logged(const QString& message) const {
        return std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return l.message == message; });
    }

    std::vector<Line> lines;
    QString status;
    std::pair<QString, bool> user{{}, false};
    std::pair<QString, QString> badges;
    std::vector<bool> trading_running;
    std::vector<bool> role_initializing;
    // The count of -1 marks that no role status was shown yet, since 0 is a possible count.
    std::pair<int, double> role_status{-1, 0.0};
    std::vector<std::pair<QString, QString>> warnings;
    std::vector<std::pair<QString, QString>> questions;
    bool confirm_answer = false;
    int login_dialogs = 0;
    std::function<bool()> login_dialog;  // what the sign-in dialog does; none: closed at once
    bool mt5_button_green = false;
    std::vector<service::UpdateInfo> update_dialogs;
    nlohmann::ordered_json figures = nlohmann::ordered_json::object();  // the latest value of each row
    bool role_based_mode = false;
    std::pair<bool, QString> mt5_strip{false, {}};
    int event_passes = 0;
    std::function<void()> on_events;  // what a pass over pending events runs (a click, a timer)
    std::vector<std::vector<nlohmann::ordered_json>> positions;  // each show_positions
    std::vector<double> free_margins;
    std::vector<std::pair<int, double>> stats;
    std::vector<nlohmann::ordered_json> equity_snapshots;
    std::vector<std::string> statistics_accounts;
    int mt5_lost = 0;
};

// A virtual time in milliseconds: advance(ms) fires every timeout and single shot that falls due, in
// time order, each at its own moment.
class ManualTimers : public shell::TimerFactory {
public:
    // Holds state only; ManualTimers::advance() does the firing and reaches the private fields as
    // a friend.
    class ManualTimer : public shell::Timer {
    public:
        ManualTimer(ManualTimers& owner, std::function<void()> cb) : owner_(owner), cb_(std::move(cb)) {}
        // Takes itself off the factory's list, so advance() does not follow a pointer to a
        // destroyed timer.
        ~ManualTimer() override { owner_.forget(this); }
        void start(int interval_ms) override {
            interval_ = interval_ms;
            // Starting an active timer again counts from now: started at 0 with 1000 and again at
            // 400, it fires at 1400 and not at 1000.
            due_ = owner_.now_ + interval_ms;
            active_ = true;
        }
        void stop() override { active_ = false; }
        bool is_active() const override { return active_; }
        int interval_ms() const override { return interval_; }

    private:
        friend class ManualTimers;
        ManualTimers& owner_;
        std::function<void()> cb_;
        int interval_ = 0;
        long long due_ = 0;
        bool active_ = false;
    };

    std::unique_ptr<shell::Timer> create(std::function<void()> on_timeout) override {
        auto t = std::make_unique<ManualTimer>(*this, std::move(on_timeout));
        // The caller owns the timer; this list only observes it.
        timers_.push_back(t.get());
        return t;
    }
    void single_shot(int delay_ms, std::function<void()> fn) override {
        // A multimap keeps equal keys in the order they were added, so shots due at the same
        // moment run in the order they were scheduled. Even a delay of 0 waits for the next
        // advance().
        shots_.emplace(now_ + delay_ms, std::move(fn));
    }

    void advance(long long ms) {
        // Fixed before anything fires. Whatever a callback starts or schedules still fires in this
        // same call if it falls due by then.
        long long end = now_ + ms;
        for (;;) {
            // One past the end means that nothing was found; with the strict comparisons below, a
            // timer due exactly at the end still counts.
            long long next = end + 1;
            ManualTimer* timer = nullptr;
            // The search restarts after each firing, because a callback may have created, stopped
            // or destroyed timers. Among timers due together the one created first wins.
            for (ManualTimer* t : timers_)
                if (t->active_ && t->due_ < next) next = t->due_, timer = t;
            // Strictly earlier, so on a tie the timer goes first: with both due at 100, the timer
            // fires and the shot follows in the next round.
            if (!shots_.empty() && shots_.begin()->first < next)
                timer = nullptr, next = shots_.begin()->first;
            if (next > end) break;
            // Moved before the callback, so that a timer started inside it counts from this moment
            // and not from the end of the step.
            now_ = next;
            if (timer) {
                // Rearmed before the callback, so a stop() or start() inside it has the last word.
                // An interval of 250 fires four times in advance(1000), at 250, 500, 750 and 1000.
                // The minimum of 1 ms keeps a timer with interval 0 from being due at the same
                // moment forever.
                timer->due_ = now_ + std::max(timer->interval_, 1);
                timer->cb_();
            } else {
                // Taken out of the map before it runs, so pending_shots() no longer counts it and
                // a nested advance() cannot run it twice.
                auto fn = std::move(shots_.begin()->second);
                shots_.erase(shots_.begin());
                fn();
            }
        }
        // Time covers the full step even when nothing was due, so later delays count from there.
        now_ = end;
    }
    long long now() const { return now_; }
    size_t pending_shots() const { return shots_.size(); }

private:
    void forget(ManualTimer* t) {
        timers_.erase(std::remove(timers_.begin(), timers_.end(), t), timers_.end());
    }

    long long now_ = 0;
    std::vector<ManualTimer*> timers_;
    std::multimap<long long, std::function<void()>> shots_;
};

// A Shell on a simulated terminal (not connected until a test connects it), a service client that
// never is called, memory settings, no journal.
struct ShellFixture {
    // With an equity guard, the shell's equity monitor writes its file; with a journal, the shell
    // and the engine (its loss blocks) use it instead of the process-wide one.
    explicit ShellFixture(journal::EquityGuardManager* equity_guard = nullptr,
                          journal::DatabaseManager* journal = nullptr)
        : terminal(std::make_shared<sim::SimulatedTerminal>(sim::SimulatedTerminal::Options{})),
          executor(terminal),
          api_client("http://127.0.0.1:9"),
          engine(api_client, executor, engine::TradingConfig{}, &settings,
                 journal ? engine::EngineServices{nullptr, journal, nullptr}
                         : engine::EngineServices::process_wide()),
          shell(shell::ShellServices{settings, api_client, executor, engine, journal, nullptr, nullptr,
                                     nullptr, equity_guard},
                view, runner, timers) {}

    // Stands above the engine and the shell, which both work on these settings.
    MemorySettings settings;
    // Default options: unlike the simulator in MonitorFixture, it is not given a clock by the
    // fixture.
    std::shared_ptr<sim::SimulatedTerminal> terminal;
    terminal::MT5Executor executor;
    service::MarovintexAPIClient api_client;
    engine::SignalTradingManager engine;
    RecordingView view;
    shell::InlineTaskRunner runner;
    // What the shell schedules here waits until a test calls advance().
    ManualTimers timers;
    shell::Shell shell;
};

}  // namespace mvx::test
