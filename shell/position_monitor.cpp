/*
 * Each poll compares the terminal's position list with the snapshots kept from earlier: tickets
 * that are gone are reported and journaled as closed, new ones are journaled as opened, and the
 * figures go on to the view, the trailing stop, the equity protection and the journal. That memory
 * is previous_, with unlisted_ marking its entries no list has shown yet and reported_closed_ the
 * tickets already dealt with. The code that fills it first checks which account is connected. The
 * close commands only send orders and then poll, so the journal entry and the notices for a close
 * come from the same comparison whoever closed the position.
 */
#include "shell/position_monitor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

#include "common/logging.h"
#include "common/money.h"
#include "common/settings.h"
#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "notify/notification_manager.h"
#include "shell/equity_protection.h"
#include "shell/global_trailing_stop.h"
#include "shell/journal_reconciler.h"
#include "shell/json_text.h"
#include "shell/session_flow.h"
#include "shell/setting_keys.h"
#include "shell/shell.h"
#include "strategy/role_based_trading_manager.h"
#include "terminal/mt5_executor.h"

namespace mvx::shell {

using json = nlohmann::ordered_json;

namespace {

Logger& log() { return get_logger("marovintex_app"); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Clears a flag or forgets a ticket on every way out of the scope.
template <class Fn>
struct OnExit {
    Fn fn;
    // This also runs while an exception unwinds the stack, so the callable must not throw: an
    // exception leaving it here would end the program.
    ~OnExit() { fn(); }
};
// The guide lets a lambda be passed without naming its type, as in OnExit clear{[this] { ... }}.
template <class Fn>
OnExit(Fn) -> OnExit<Fn>;

// A missing member, another type, NaN and infinity all give the fallback. A caller that must tell
// an unreadable figure from a real 0 passes NaN as the fallback and tests the result.
double number_of(const json& map, const char* key, double fallback = 0.0) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_number()) return fallback;
    double v = it->get<double>();
    return std::isfinite(v) ? v : fallback;
}

// The account figures an equity snapshot stores.
constexpr const char* SNAPSHOT_FIGURES[] = {"balance", "equity", "margin", "margin_free", "profit"};

// An empty result means "not read", which stays distinct from a profit of 0. A null snapshot gives
// it too, since find on a JSON value that is no object returns end().
std::optional<double> finite_profit(const json& snapshot) {
    auto it = snapshot.find("profit");
    if (it == snapshot.end() || !it->is_number() || !std::isfinite(it->get<double>())) return std::nullopt;
    return it->get<double>();
}

// An empty string counts as missing, so a snapshot with a blank symbol is reported under the
// fallback name.
std::string text_of(const json& map, const char* key, const char* fallback) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
    return it->get<std::string>();
}

// The decision rests on the wording of the error, in any letter case; an error phrased differently
// is handled as an ordinary failure.
bool mentions_market_closed(const std::string& error) {
    QString lower = qtext(error).toLower();
    return lower.contains("market closed") || lower.contains("market is closed");
}

}  // namespace

bool is_role_based(const json& snapshot) {
    using Manager = strategy::RoleBasedTradingManager;
    auto magic = snapshot.find("magic");
    if (magic != snapshot.end() && magic->is_number_integer() && magic->get<long long>() == Manager::MAGIC)
        return true;
    // This is reached when the magic number is present but different as well as when it is
    // missing. The whole comment has to match, letter case included.
    return text_of(snapshot, "comment", "") == Manager::COMMENT;
}

json position_snapshot(const terminal::Position& p) {
    // The ticket is stored signed because the polls read it back as long long and use it as the
    // key of previous_. A profit that is NaN stays a JSON number in memory, so readers must test
    // it for being finite and not only for its type.
    return json{{"ticket", static_cast<long long>(p.ticket)},
                {"symbol", p.symbol},
                {"type", p.type},
                {"volume", p.volume},
                {"open_price", p.open_price},
                {"profit", p.profit},
                {"tp", p.tp},
                {"sl", p.sl},
                {"comment", p.comment},
                {"magic", p.magic}};
}

PositionMonitor::PositionMonitor(Shell& shell) : shell_(shell) {}

PositionMonitor::~PositionMonitor() = default;

void PositionMonitor::follow_account() {
    const std::optional<long long> login = shell_.services().executor.login();
    // Without a login nothing is dropped: not knowing the account is no proof that it changed.
    if (!login || account_ == login) return;
    if (account_ && !previous_.empty())
        log().info("Account " + std::to_string(*account_) + " is no longer connected: its " +
                   std::to_string(previous_.size()) + " position(s) are not followed on account " +
                   std::to_string(*login));
    // Suppose account 100 had two positions and the executor is now on 200. Left in place, both
    // tickets would be absent from the list of 200 and be reported as closed. The log line above
    // needs the old login and count, so clearing comes after it.
    previous_.clear();
    unlisted_.clear();
    account_ = login;
}

void PositionMonitor::adopt(const std::vector<terminal::Position>& positions) {
    // This has to precede the loop, because a change of account clears the map that the loop
    // fills.
    follow_account();
    // These tickets are not added to unlisted_: the terminal has already shown them, so their
    // absence from a later list is enough to report a close.
    for (const terminal::Position& p : positions)
        previous_[static_cast<long long>(p.ticket)] = position_snapshot(p);
}

void PositionMonitor::expect_opened(const json& trade, const std::string& broker_symbol, long long magic,
                                    const std::string& comment) {
    const long long ticket = json_ticket(trade);
    // json_ticket gives 0 for a missing or unusable ticket, so one test covers both that and
    // negative numbers.
    if (ticket <= 0 || reported_closed(ticket)) return;
    follow_account();
    terminal::Position p;
    p.ticket = static_cast<unsigned long long>(ticket);
    p.symbol = broker_symbol;
    // The text is brought to the upper case used by the "BUY" fallback, so "buy" is stored as
    // "BUY"; a record without a direction counts as a buy.
    p.type = json_text(trade, "direction", "BUY").toUpper().toStdString();
    p.volume = json_number(trade, "lot_size");
    p.open_price = json_number(trade, "price");
    p.sl = json_number(trade, "sl");
    p.tp = json_number(trade, "tp");
    p.comment = comment;
    p.magic = magic;
    // emplace leaves an existing entry alone, and only a real insertion marks the ticket as
    // unlisted. A ticket a poll has already seen thus goes on being judged by its absence from the
    // list, without needing a closing deal.
    if (previous_.emplace(ticket, position_snapshot(p)).second) unlisted_.insert(ticket);
}

void PositionMonitor::start() {
    // The timer is created at the first start and kept through stop(), so later starts reuse it.
    if (!timer_) timer_ = shell_.timers().create([this] { poll(); });
    timer_->start(POLL_INTERVAL_MS);
}

void PositionMonitor::stop() {
    if (timer_) timer_->stop();
}

QString PositionMonitor::money(double amount, bool with_sign) const {
    std::string currency = setting_string(shell_.services().settings, settings::DISPLAY_CURRENCY,
                                          settings::DEFAULT_DISPLAY_CURRENCY);
    return qtext(format_money(amount, currency, with_sign));
}

void PositionMonitor::poll() {
    if (shell_.shut_down() || !shell_.session().is_mt5_connected() || busy_) return;
    busy_ = true;
    // Early returns and exceptions clear the flag too. If it stayed set, every later poll would
    // return at once.
    OnExit clear{[this] { busy_ = false; }};
    try {
        poll_unguarded();
    } catch (const std::exception& e) {
        shell_.view().add_log(QString("Position refresh error: ") + e.what(), "WARNING");
    }
}

bool PositionMonitor::check_connection() {
    terminal::MT5Executor& executor = shell_.services().executor;
    ShellView& view = shell_.view();
    bool connected = false;
    try {
        // An exception from the executor counts as "not connected" and leads into the reconnect
        // below, instead of ending the poll as a refresh error.
        connected = executor.is_connected();
    } catch (const std::exception&) {
    }
    if (connected) {
        outage_logged_ = false;
        disconnect_count_ = 0;
        return true;
    }
    // Polls repeat during an outage, so the flag keeps this warning to one line until a connection
    // is seen again.
    if (!outage_logged_) {
        view.add_log("MT5 connection lost, attempting reconnect...", "WARNING");
        outage_logged_ = true;
    }
    view.process_pending_events();
    // The window closed meanwhile and let the terminal go: it is not connected again.
    if (shell_.shut_down()) return false;
    bool reconnected = false;
    try {
        reconnected = executor.reconnect();
    } catch (const std::exception&) {
    }
    if (reconnected) {
        view.add_log("MT5 reconnected successfully!", "SUCCESS");
        outage_logged_ = false;
        disconnect_count_ = 0;
        // If the journal check cannot be made here either, it stays pending, and poll_unguarded
        // tries it again before it reads any positions.
        shell_.reconciler().reconcile();
        return true;
    }
    // Failures are counted one per poll: the first and second only end their poll, the third gives
    // the connection up. Any success in between sets the count back to 0.
    if (++disconnect_count_ >= MAX_RECONNECT_FAILURES) {
        // The next outage starts again with its full number of attempts.
        disconnect_count_ = 0;
        shell_.session().on_mt5_lost();
        view.show_mt5_lost();
        view.add_log("MT5 disconnected - click MT5 button to reconnect", "ERROR");
        view.show_account_badges({}, {});
    }
    return false;
}

void PositionMonitor::poll_unguarded() {
    ShellView& view = shell_.view();
    terminal::MT5Executor& executor = shell_.services().executor;
    view.process_pending_events();
    if (shell_.shut_down() || !check_connection()) return;
    // A journal check the connection could not make comes first: a poll before it would journal the
    // open trades anew and never close those that closed while the program was away.
    if (shell_.reconciler().pending()) {
        shell_.reconciler().reconcile();
        if (shell_.reconciler().pending()) return;
    }

    view.process_pending_events();
    if (shell_.shut_down()) return;
    // The account is checked before the comparison below, so a list is never held against tickets
    // seen on another login.
    follow_account();
    std::optional<std::vector<terminal::Position>> read = executor.read_positions();
    if (!read) {
        // An unanswered read says nothing about which positions are still open.
        view.add_log("Position refresh error: the terminal did not answer", "WARNING");
        return;
    }

    std::vector<json> snapshots;
    std::set<long long> current;
    snapshots.reserve(read->size());
    double total = 0.0;
    bool every_profit_read = true;
    for (const terminal::Position& p : *read) {
        // A ticket listed twice is one position.
        if (!current.insert(static_cast<long long>(p.ticket)).second) continue;
        snapshots.push_back(position_snapshot(p));
        // With profits of 12.5, -4 and NaN, total holds 8.5 but every_profit_read turns false, so
        // read_total below goes out as NaN and not as 8.5.
        if (std::isfinite(p.profit))
            total += p.profit;
        else
            every_profit_read = false;
    }

    // The closes are worked out against the old map, before the new snapshots go in. The iterator
    // is advanced by hand because entries are erased on the way.
    for (auto it = previous_.begin(); it != previous_.end();) {
        const long long ticket = it->first;
        if (current.count(ticket)) {
            // From the first listing on, absence alone is enough to report the position closed.
            unlisted_.erase(ticket);
            ++it;
            continue;
        }
        std::optional<terminal::ClosingDeal> deal =
            shell_.services().executor.find_closing_deal(static_cast<unsigned long long>(ticket));
        // A position no poll has listed yet may only not show yet (a fill the terminal lists late):
        // its close is what the history says, not its absence.
        if (unlisted_.count(ticket) && !deal) {
            ++it;
            continue;
        }
        unlisted_.erase(ticket);
        // The snapshot is copied because erasing destroys the entry. Erasing before reporting also
        // means that an exception from the report cannot make the next poll report the same close
        // again.
        json snapshot = it->second;
        it = previous_.erase(it);
        report_closed(ticket, snapshot, deal);
    }

    // A position whose close was reported in this run stays closed: a list that shows it again is
    // not a new trade to journal, nor a second close to report later.
    std::vector<json> tracked;
    for (const json& s : snapshots)
        if (!reported_closed(s["ticket"].get<long long>())) tracked.push_back(s);
    // This must run before the loop below puts the new tickets into previous_; afterwards every
    // ticket would be known and none would be journaled.
    record_new_positions(tracked, previous_);
    for (const json& s : tracked) {
        json& kept = previous_[s["ticket"].get<long long>()];
        // The old profit is copied out before the entry is overwritten. For a new ticket,
        // operator[] has just created a null entry and the result is empty. If the last poll read
        // 7.2 and this one NaN, the entry keeps 7.2, which report_closed uses when there is no
        // closing deal.
        const std::optional<double> last_profit = finite_profit(kept);
        kept = s;
        // A profit the terminal could not give leaves the last one read in place.
        if (last_profit && !finite_profit(s)) kept["profit"] = *last_profit;
    }

    // A total that misses a position's profit is no total: the home controls are given none (they
    // keep the last one shown), and the trailing stop neither starts nor closes on it.
    const double read_total = every_profit_read ? total : std::numeric_limits<double>::quiet_NaN();
    view.show_position_stats(static_cast<int>(snapshots.size()), read_total);

    if (setting_bool(shell_.services().settings, settings::GLOBAL_TRAILING_ENABLED,
                     settings::DEFAULT_GLOBAL_TRAILING_ENABLED))
        shell_.trailing().check(snapshots, read_total);

    view.show_positions(snapshots);

    if (auto account = executor.get_account_info()) {
        // A free margin that is no number is not shown as 0: the page keeps the last one read.
        const double free_margin = number_of(*account, "margin_free", std::nan(""));
        if (std::isfinite(free_margin)) view.show_free_margin(free_margin);
        shell_.equity().on_account(*account);
    }

    // Only polls that get this far are counted, so at 5 s each a snapshot comes about every 25 s,
    // and later when polls end early.
    if (++equity_counter_ >= EQUITY_SNAPSHOT_EVERY) {
        equity_counter_ = 0;
        auto account = executor.get_account_info();
        // A figure that is no number is not a 0: a snapshot of made-up zeros would bend the equity
        // history, so such a reading is not journaled.
        bool readable = account.has_value();
        // The NaN fallback makes missing, non-numeric and infinite figures fail the same test. One
        // bad figure of the five drops the whole snapshot.
        for (const char* key : SNAPSHOT_FIGURES)
            if (readable && !std::isfinite(number_of(*account, key, std::nan("")))) readable = false;
        if (account && !readable)
            log().warning("Equity snapshot not stored: an account figure is not a number");
        if (readable && shell_.services().journal) {
            try {
                shell_.services().journal->record_equity(
                    number_of(*account, "balance"), number_of(*account, "equity"),
                    number_of(*account, "margin"), number_of(*account, "margin_free"),
                    number_of(*account, "profit"));
            } catch (const std::exception& e) {
                log().warning(std::string("Equity snapshot not stored: ") + e.what());
            }
        }
        // The view gets the reading even when it was not stored, be it for an unreadable figure,
        // an absent journal or a failed write.
        if (account) view.show_equity_snapshot(*account);
    }
}

void PositionMonitor::report_closed(long long ticket, const json& snapshot,
                                    const std::optional<terminal::ClosingDeal>& deal) {
    // The ticket is marked before the journal, the notices and the callback run, so expect_opened
    // already refuses it if it is called during any of them.
    reported_closed_.insert(ticket);
    ShellView& view = shell_.view();
    const std::string symbol = text_of(snapshot, "symbol", "Unknown");
    double close_price = number_of(snapshot, "open_price");
    double profit = number_of(snapshot, "profit");
    double commission = 0.0;
    double swap = 0.0;
    // The deal can change the outcome and not only the amount: a profit of 2 with a swap of -1 and
    // a commission of -3 nets -2, and so takes the loss branch below.
    if (deal) {
        close_price = deal->price;
        commission = deal->commission;
        swap = deal->swap;
        profit = deal->net_profit();
    }

    if (journal::DatabaseManager* journal = shell_.services().journal) {
        try {
            journal->close_trade(ticket, close_price, profit, commission, swap);
        } catch (const std::exception& e) {
            // A journal failure is only logged; the notices, the loss block and the cooldown still
            // follow.
            view.add_log(QString("DB Error: ") + e.what(), "ERROR");
        }
    }

    notify::NotificationManager* notifications = shell_.services().notifications;
    const std::string standard = terminal::normalize_symbol(symbol);
    // The sign of the result alone picks the branch, not whether a target or a stop was reached. A
    // result of exactly 0 takes the second one.
    if (profit > 0) {
        view.add_log("TP Hit: " + qtext(symbol) + " closed with " + money(profit, true), "SUCCESS");
        if (notifications) notifications->notify_tp_hit(symbol, profit);
    } else {
        view.add_log("SL Hit: " + qtext(symbol) + " closed with -" + money(std::fabs(profit)), "WARNING");
        if (notifications) notifications->notify_sl_hit(symbol, std::fabs(profit));
        // The engine receives the signed result, while the log line and the notification above get
        // its absolute value.
        shell_.services().engine.block_symbol_for_loss(symbol, profit);
        QString name = qtext(symbol);
        // The standard name is added only when it says more than the broker's. If the standard
        // form is EURUSD, "eurusd" is shown alone but "EURUSD.x" as "EURUSD.x (EURUSD)".
        QString shown = qtext(standard) != name.toUpper() ? name + " (" + qtext(standard) + ")" : name;
        view.add_log("\u26d4 " + shown + " BLOCKED until 5 AM (loss protection)", "WARNING");
    }
    // The cooldown follows gains and losses alike and is keyed by the standard name, not the
    // broker's.
    shell_.services().engine.cooldown_tracker.add_cooldown(standard);

    // The callback may be unset, and calling an empty std::function throws. The test reads the
    // magic number and comment from the snapshot, as the position itself is gone from the list.
    if (on_role_based_close && is_role_based(snapshot)) on_role_based_close(symbol, profit);
}

void PositionMonitor::record_new_positions(const std::vector<json>& snapshots,
                                           const std::map<long long, json>& known) {
    journal::DatabaseManager* journal = shell_.services().journal;
    if (!journal) return;
    std::optional<long long> login = shell_.services().executor.login();
    std::optional<std::string> account;
    // Without a login the trade is journaled with no account instead of an invented one.
    if (login) account = std::to_string(*login);
    for (const json& s : snapshots) {
        long long ticket = s["ticket"].get<long long>();
        if (known.count(ticket)) continue;
        try {
            journal->record_trade(ticket, text_of(s, "symbol", "Unknown"), text_of(s, "type", "BUY"),
                                  number_of(s, "volume"), number_of(s, "open_price"), std::nullopt, account);
        } catch (const std::exception& e) {
            // The exception is caught per trade, so one that cannot be written does not keep the
            // rest from being journaled.
            log().warning("Trade " + std::to_string(ticket) + " not journaled: " + e.what());
        }
    }
}

bool PositionMonitor::close_all(bool skip_confirmation) {
    ShellView& view = shell_.view();
    view.add_log("[DEBUG] close_all_positions() called", "INFO");
    if (!shell_.session().is_mt5_connected()) {
        view.add_log("MT5 not connected - cannot close positions", "ERROR");
        return false;
    }
    if (!skip_confirmation && !view.confirm("Close All", "Close ALL open positions?")) return false;
    view.add_log("Closing all positions...", "WARNING");
    terminal::MT5Executor& executor = shell_.services().executor;
    std::vector<terminal::TradeResult> results = executor.close_all_positions(true);
    if (results.empty()) {
        // A list that could not be read gives no results either: only a list read empty means that
        // nothing was open.
        std::optional<std::vector<terminal::Position>> read = executor.read_positions();
        if (!read || !read->empty()) {
            view.add_log("Cannot read positions - no positions closed", "ERROR");
            return false;
        }
    }
    auto succeeded = std::count_if(results.begin(), results.end(), [](const auto& r) { return r.success; });
    // The size is unsigned, so it is cast before the subtraction. Five results with four successes
    // give "Closed 4 positions (1 failed)" and a return value of false.
    auto failed = static_cast<long long>(results.size()) - succeeded;
    view.add_log(QString("Closed %1 positions (%2 failed)").arg(succeeded).arg(failed),
                 failed == 0 ? "SUCCESS" : "WARNING");
    // Polling now reports the closes without waiting for the timer. When the command was itself
    // started inside a poll, this call returns at once and a later poll reports them.
    poll();
    return failed == 0;
}

void PositionMonitor::close_one(long long ticket) {
    // A second request for a ticket whose close is still under way is dropped; other tickets are
    // not held up.
    if (closing_.count(ticket)) return;
    closing_.insert(ticket);
    // The ticket is released on the early return and on exceptions too; otherwise it could not be
    // closed by a later request. It stays marked until the poll at the end is done.
    OnExit forget{[this, ticket] { closing_.erase(ticket); }};

    ShellView& view = shell_.view();
    if (!shell_.session().is_mt5_connected()) {
        view.add_log("MT5 not connected - cannot close position", "ERROR");
        return;
    }
    view.add_log(QString("Closing position %1...").arg(ticket), "INFO");
    terminal::TradeResult r =
        shell_.services().executor.close_position(static_cast<unsigned long long>(ticket));
    if (r.success) {
        view.add_log(QString("Position %1 closed successfully").arg(ticket), "SUCCESS");
    } else {
        std::string error = r.error.empty() ? "Unknown error" : r.error;
        if (mentions_market_closed(error)) {
            view.add_log("Market is CLOSED - cannot close position", "WARNING");
            view.warn("Market Closed",
                      "Cannot close position - Market is currently CLOSED.\n\n"
                      "Please try again when the market opens.");
        } else {
            view.add_log(QString("Failed to close position %1: %2").arg(ticket).arg(qtext(error)), "ERROR");
        }
    }
    // The poll follows a failed close as well, so the page shows what the terminal holds after the
    // attempt.
    poll();
}

void PositionMonitor::close_losing() { close_by_sign(true); }

void PositionMonitor::close_winning() { close_by_sign(false); }

void PositionMonitor::close_by_sign(bool losing) {
    ShellView& view = shell_.view();
    const QString kind = losing ? "negative" : "positive";
    view.add_log(QString("[DEBUG] close_%1_positions() called").arg(kind), "INFO");
    if (!shell_.session().is_mt5_connected()) {
        view.add_log("MT5 not connected - cannot close positions", "ERROR");
        return;
    }
    terminal::MT5Executor& executor = shell_.services().executor;
    // The choice rests on a fresh read, since the profits in previous_ can be a whole poll
    // interval old.
    std::optional<std::vector<terminal::Position>> read = executor.read_positions();
    if (!read) {
        view.add_log(QString("Cannot read positions - no %1 positions closed").arg(kind), "ERROR");
        return;
    }
    std::vector<terminal::Position> chosen;
    // A profit of 0 or NaN satisfies neither comparison, so such a position is left open by both
    // commands.
    for (const terminal::Position& p : *read)
        if (losing ? p.profit < 0 : p.profit > 0) chosen.push_back(p);
    if (chosen.empty()) {
        view.add_log(QString("No %1 positions to close").arg(kind), "INFO");
        return;
    }
    const int n = static_cast<int>(chosen.size());
    view.add_log(QString("Closing %1 %2 positions...").arg(n).arg(kind), losing ? "WARNING" : "INFO");
    int closed = 0;
    for (const terminal::Position& p : chosen) {
        terminal::TradeResult r = executor.close_position(p.ticket);
        if (r.success) {
            ++closed;
            // The amount shown is the floating profit from the read above. The net result from the
            // closing deal is logged by report_closed once a poll finds the ticket gone.
            view.add_log("Closed " + qtext(p.symbol) + " (P/L: " + money(p.profit, true) + ")", "SUCCESS");
        } else {
            view.add_log("Failed to close " + qtext(p.symbol) + ": " + qtext(r.error), "ERROR");
        }
    }
    // A refused close does not stop the loop: with three chosen and one refused, this reads
    // "Closed 2/3 negative positions".
    view.add_log(QString("Closed %1/%2 %3 positions").arg(closed).arg(n).arg(kind),
                 losing ? "INFO" : "SUCCESS");
    poll();
}

}  // namespace mvx::shell
