/*
 * Trails the summed profit of the open positions and asks for all of them to be closed once it
 * falls back too far. A poll enters at check, which drops the state if the login changed, reads
 * the settings and lets decide_trailing work out the next state from the old one. The decision
 * itself touches nothing outside its result; check stores it, writes the log lines and calls the
 * position monitor for the close. A closing decision already carries a cleared state, so check has
 * to put the trail back when the close fails.
 */
#include "shell/global_trailing_stop.h"

#include <QString>
#include <algorithm>
#include <cmath>

#include "common/logging.h"
#include "common/settings.h"
#include "notify/notification_manager.h"
#include "shell/position_monitor.h"
#include "shell/setting_keys.h"
#include "shell/shell.h"
#include "terminal/mt5_executor.h"

namespace mvx::shell {

namespace {

// An amount as the settings page shows it: within the page's range for it (a value stored outside
// it, by hand, is shown at the nearest end), the default when it is not a number.
double page_amount(const SettingsProvider& settings, const char* key, double fallback, double low,
                   double high) {
    const double v = setting_double(settings, key, fallback);
    // NaN is caught first because clamp lets it through, and with a NaN trigger the trail could
    // not activate. Infinity needs no such care: it lands on an end of the range.
    return std::isnan(v) ? fallback : std::clamp(v, low, high);
}

}  // namespace

TrailingSettings TrailingSettings::read(const SettingsProvider& settings) {
    using namespace shell::settings;
    TrailingSettings s;
    s.enabled = setting_bool(settings, GLOBAL_TRAILING_ENABLED, DEFAULT_GLOBAL_TRAILING_ENABLED);
    s.trigger = page_amount(settings, GLOBAL_TRAILING_TRIGGER, DEFAULT_GLOBAL_TRAILING_TRIGGER, 1.0, 1000.0);
    s.distance =
        page_amount(settings, GLOBAL_TRAILING_DISTANCE, DEFAULT_GLOBAL_TRAILING_DISTANCE, 0.5, 100.0);
    s.min_lock =
        page_amount(settings, GLOBAL_TRAILING_MIN_LOCK, DEFAULT_GLOBAL_TRAILING_MIN_LOCK, 0.0, 500.0);
    return s;
}

TrailingDecision decide_trailing(const TrailingState& state, const TrailingSettings& settings, double total,
                                 size_t open_positions) {
    TrailingDecision d;
    d.next = state;
    // Tested before the total, so an empty account ends the trail even when the total is not
    // finite.
    if (open_positions == 0) {
        d.reset = state.active;
        d.next = TrailingState{};
        return d;
    }
    if (!std::isfinite(total)) return d;
    if (!state.active) {
        if (total >= settings.trigger) {
            d.activated = true;
            d.next = TrailingState{true, total};
        }
        return d;
    }
    if (total > state.peak_profit) {
        d.new_peak = true;
        d.previous_peak = state.peak_profit;
        d.next.peak_profit = total;
    }
    // Measured from the peak just raised, so a new high has a drawdown of 0. With trigger 10,
    // distance 3 and minimum lock 5, the totals 12, 15, 12 activate, raise the peak to 15 and
    // close at a drawdown of 3.
    double drawdown = d.next.peak_profit - total;
    bool by_drawdown = drawdown >= settings.distance;
    bool by_min_lock = total <= settings.min_lock;
    if (by_drawdown || by_min_lock) {
        d.close_all = true;
        d.peak = d.next.peak_profit;
        d.drawdown = drawdown;
        // Both conditions can hold at once: from peak 10 with distance 3 and minimum lock 5, a
        // total of 5 meets each, and the minimum lock is then the reason shown.
        d.by_min_lock = by_min_lock;
        d.next = TrailingState{};
    }
    return d;
}

GlobalTrailingStop::GlobalTrailingStop(Shell& shell) : shell_(shell) {}

namespace {

// Every amount of the trail's lines: a literal "$" and two decimals, whatever the display currency.
QString usd(double amount) { return "$" + QString::number(amount, 'f', 2); }

// A missing or non-numeric profit counts as 0, so it sorts between losses and profits and is
// listed as BREAK-EVEN.
double profit_of(const nlohmann::ordered_json& position) {
    auto it = position.find("profit");
    return it != position.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

void GlobalTrailingStop::check(const std::vector<nlohmann::ordered_json>& positions, double total_profit) {
    // A peak of another account's positions says nothing about these.
    const std::optional<long long> login = shell_.services().executor.login();
    // No login also differs from a login, so a poll without one drops the trail, and the same
    // account coming back starts inactive.
    if (login != account_) {
        if (state_.active)
            get_logger("marovintex_app")
                .info("[GTS] Account " + (login ? std::to_string(*login) : std::string("-")) +
                      " connected: the trail of the previous account is let go");
        state_ = TrailingState{};
        account_ = login;
    }
    TrailingSettings settings = TrailingSettings::read(shell_.services().settings);
    // The enabled switch is not tested on this path; the caller must have done so.
    TrailingDecision d = decide_trailing(state_, settings, total_profit, positions.size());
    state_ = d.next;
    ShellView& view = shell_.view();
    if (d.reset) view.add_log("[GTS] Reset - no open positions", "INFO");
    if (d.activated) {
        view.add_log("[GTS] ACTIVATED! Profit: " + usd(total_profit) + " >= " + usd(settings.trigger),
                     "SUCCESS");
        // Activation at 12 with distance 3 names 9.00 here. A later peak raises that level without
        // this line being repeated.
        view.add_log("[GTS] Will close all if profit drops to " + usd(total_profit - settings.distance) +
                         " or below " + usd(settings.min_lock),
                     "INFO");
    }
    if (d.new_peak)
        view.add_log("[GTS] New peak: " + usd(total_profit) + " (was " + usd(d.previous_peak) + ")",
                     "SUCCESS");
    if (!d.close_all) return;

    QString reason = d.by_min_lock ? "Profit " + usd(total_profit) + " <= min lock " + usd(settings.min_lock)
                                   : "Drawdown " + usd(d.drawdown) + " >= " + usd(settings.distance) +
                                         " from peak " + usd(d.peak);
    view.add_log("[GTS] CLOSING ALL POSITIONS!", "WARNING");
    view.add_log("[GTS] Reason: " + reason, "WARNING");
    view.add_log("[GTS] Locking in profit: " + usd(total_profit), "SUCCESS");
    view.add_log("[GTS] Close order: Losses first -> Profits last", "INFO");
    // The sorted copy feeds only the numbered lines below and is not passed to close_all. Profits
    // 4, -2, 0, -5 are listed as -5, -2, 0, 4, and equal ones keep the order they came in.
    std::vector<nlohmann::ordered_json> ordered = positions;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return profit_of(a) < profit_of(b); });
    int n = 0;
    for (const auto& p : ordered) {
        double profit = profit_of(p);
        const char* status = profit < 0 ? "LOSS" : profit > 0 ? "PROFIT" : "BREAK-EVEN";
        QString symbol = QString::fromStdString(p.value("symbol", std::string()));
        view.add_log(QString("  %1. %2 | %3: ").arg(++n).arg(symbol, status) + usd(profit), "INFO");
    }
    if (!shell_.positions().close_all(true)) {
        // Positions are still open and nothing is locked in: the trail stays as it was, so that the
        // next poll closes what is left.
        state_ = TrailingState{true, d.peak};
        view.add_log(
            "[GTS] Not every position closed - trailing stays active, closing again at the next poll",
            "WARNING");
        return;
    }
    // Reached only when close_all reported success. The amount is the total this poll decided on,
    // not a sum of what the closes brought in.
    if (notify::NotificationManager* notifications = shell_.services().notifications)
        notifications->notify("trade",
                              "Global Trailing Stop: Locked " + usd(total_profit).toStdString() + " profit");
}

}  // namespace mvx::shell
