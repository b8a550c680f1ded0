#pragma once
// While a terminal account is connected, the open positions are polled every 5 s: the terminal's
// presence (reconnect, give up after three failures: SessionFlow::on_mt5_lost), positions closed
// since the last poll, newly seen ones, the home controls' figures, the global trailing stop, the
// positions page and an equity snapshot every fifth poll. Also the close commands.
//
//   start() / stop()     the repeating poll (shell.timers()); a second start replaces the first
//   poll()               one poll (refresh_positions of the window); returns at once while a poll
//                        runs, so a close started inside a poll cannot start another, and after the
//                        shell's shutdown; one that let the window's close through ends there,
//                        without connecting the terminal again or acting on it
//   close_all(skip_confirmation), close_losing(), close_winning(), close_one(ticket)
//                        close_all is true when every open position was closed (or none was open)
//
// previous_positions() maps ticket -> the position snapshot of the last poll.
//
// A position read that fails (the terminal gave no answer) ends the poll and reports nothing
// closed: only a list the terminal did answer can show that a position is gone. A close is
// journaled with the price and net profit of its closing deal when the terminal's history has it,
// else with the open price and the last profit a poll read (a profit that is not a number does not
// replace it). A position known from expect_opened that no poll has listed yet is reported closed
// only once the history holds its close. A ticket listed twice counts once; a total with a profit
// that is not a number is handed to the trailing stop as not a number. A position reported closed
// that a later list shows again is shown, but neither journaled nor reported again.

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/timers.h"

namespace mvx::terminal {
struct Position;
struct ClosingDeal;
}  // namespace mvx::terminal

namespace mvx::shell {

class Shell;
class Timer;

// The position snapshot the page and the trailing stop receive: ticket, symbol, type, volume,
// open_price, profit (floating, without swap), tp, sl, the order comment and magic number.
nlohmann::ordered_json position_snapshot(const terminal::Position& position);
// Opened by the role-based mode: its magic number, or its comment where the magic was not kept.
bool is_role_based(const nlohmann::ordered_json& snapshot);

class PositionMonitor {
public:
    static constexpr int POLL_INTERVAL_MS = 5000;
    static constexpr int MAX_RECONNECT_FAILURES = 3;
    static constexpr int EQUITY_SNAPSHOT_EVERY = 5;  // polls

    explicit PositionMonitor(Shell& shell);
    ~PositionMonitor();

    bool running() const { return timer_ && timer_->is_active(); }
    void start();
    void stop();
    void poll();

    bool close_all(bool skip_confirmation = false);
    void close_losing();
    void close_winning();
    void close_one(long long ticket);

    // Journals every snapshot whose ticket is not in `known` as an opened trade under the
    // connected account; journal failures are ignored.
    void record_new_positions(const std::vector<nlohmann::ordered_json>& snapshots,
                              const std::map<long long, nlohmann::ordered_json>& known);

    // A role-based position (is_role_based) closed: its broker symbol and realised profit (net of
    // swap and commission when the deal history has the close), after the close was journaled and
    // reported.
    std::function<void(const std::string& symbol, double profit)> on_role_based_close;

    const std::map<long long, nlohmann::ordered_json>& previous_positions() const { return previous_; }
    // The ticket's close was reported in this run: a late record of its opening must not reopen it.
    bool reported_closed(long long ticket) const { return reported_closed_.count(ticket) > 0; }
    bool closing(long long ticket) const { return closing_.count(ticket) > 0; }
    // A position this program has just opened, from the trade record its order gave (ticket,
    // direction, lot_size, price, sl, tp) and the broker symbol: known to the polls from now on, so
    // that one that closed before any poll listed it (a stop reached within seconds, or while the
    // signal cycle was still sending) is reported and journaled closed like any other. A record
    // without a ticket is ignored; a ticket a poll already listed keeps that poll's snapshot, and one
    // already reported closed stays closed.
    void expect_opened(const nlohmann::ordered_json& trade, const std::string& broker_symbol, long long magic,
                       const std::string& comment);
    // Positions the journal already holds open (JournalReconciler): known to the next poll.
    void adopt(const std::vector<terminal::Position>& positions);

private:
    void poll_unguarded();
    // The positions followed belong to the account they were seen on. When the executor is on
    // another account (the connection dialog logged in elsewhere), they are let go unreported: they
    // are still open there, and this account's list says nothing of their closes.
    void follow_account();
    // False when the poll must end here (terminal still away, or given up).
    bool check_connection();
    // `deal`: the position's close from the terminal's history, when it has one.
    void report_closed(long long ticket, const nlohmann::ordered_json& snapshot,
                       const std::optional<terminal::ClosingDeal>& deal);
    void close_by_sign(bool losing);
    QString money(double amount, bool with_sign = false) const;

    Shell& shell_;
    std::unique_ptr<Timer> timer_;
    bool busy_ = false;
    bool outage_logged_ = false;
    int disconnect_count_ = 0;
    int equity_counter_ = 0;
    std::map<long long, nlohmann::ordered_json> previous_;
    std::set<long long> closing_;
    std::set<long long> reported_closed_;
    // Known from expect_opened, not yet listed by any poll.
    std::set<long long> unlisted_;
    // The login of the account the positions above were seen on.
    std::optional<long long> account_;
};

}  // namespace mvx::shell
