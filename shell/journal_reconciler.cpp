#include "shell/journal_reconciler.h"

#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include "common/clock.h"
#include "common/logging.h"
#include "common/money.h"
#include "common/settings.h"
#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "shell/position_monitor.h"
#include "shell/setting_keys.h"
#include "shell/shell.h"
#include "terminal/mt5_executor.h"

namespace mvx::shell {

using json = nlohmann::ordered_json;

namespace {

Logger& log() { return get_logger("marovintex_app"); }

const char* reason_text(int reason) {
    switch (reason) {
        case terminal::DEAL_REASON_SL:
            return "stop loss";
        case terminal::DEAL_REASON_TP:
            return "take profit";
        case terminal::DEAL_REASON_SO:
            return "stop out";
        case terminal::DEAL_REASON_EXPERT:
            return "closed by a program";
        case terminal::DEAL_REASON_CLIENT:
        case terminal::DEAL_REASON_MOBILE:
        case terminal::DEAL_REASON_WEB:
            return "closed by hand";
        default:
            return "closed";
    }
}

// The last 05:00 local time at or before `now`: the loss blocks' day starts there.
SystemTime last_five_am(SystemTime now) {
    std::tm tm = to_local_tm(now);
    const bool before_five = tm.tm_hour < 5;
    tm.tm_hour = 5;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    if (before_five) tm.tm_mday -= 1;
    tm.tm_isdst = -1;
    return from_local_tm(tm);
}

double number_of(const json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string text_of(const json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

QString JournalReconciler::money(double amount) const {
    std::string currency = setting_string(shell_.services().settings, settings::DISPLAY_CURRENCY,
                                          settings::DEFAULT_DISPLAY_CURRENCY);
    return QString::fromStdString(format_money(amount, currency, true));
}

ReconcileSummary JournalReconciler::reconcile() {
    ReconcileSummary summary;
    journal::DatabaseManager* journal = shell_.services().journal;
    terminal::MT5Executor& executor = shell_.services().executor;
    ShellView& view = shell_.view();
    const std::optional<long long> login = executor.login();
    if (!journal || !login) {
        pending_ = false;  // nothing to check against
        return summary;
    }
    const std::string account = std::to_string(*login);

    // Only a list the terminal did answer can show that a position is gone.
    std::optional<std::vector<terminal::Position>> held = executor.read_positions();
    if (!held) {
        // Said once; the position monitor tries again before each poll until the list is read.
        if (!pending_)
            view.add_log("Journal check skipped: the terminal did not list its positions", "WARNING");
        pending_ = true;
        return summary;
    }
    pending_ = false;
    std::set<long long> held_tickets;
    for (const terminal::Position& p : *held) held_tickets.insert(static_cast<long long>(p.ticket));

    journal::JournalRows open;
    try {
        open = journal->get_open_trades(account);
    } catch (const std::exception& e) {
        view.add_log(QString("DB Error: ") + e.what(), "ERROR");
        return summary;
    }

    const SystemTime now = get_clock().now();
    const SystemTime block_from = last_five_am(now);
    std::set<long long> journaled_open;
    for (const json& row : open) {
        auto ticket_field = row.find("ticket");
        if (ticket_field == row.end() || !ticket_field->is_number_integer()) continue;
        const long long ticket = ticket_field->get<long long>();
        // A row without a terminal ticket (an order answer that carried none) names no position the
        // terminal can be asked about: neither its close nor a loss can be told from the terminal.
        if (ticket <= 0) continue;
        journaled_open.insert(ticket);
        // Held, or seen open by the position monitor in this run: its next poll reports the close
        // as it reports any other (after a reconnect), with the deal, sound and toast.
        if (held_tickets.count(ticket) || shell_.positions().previous_positions().count(ticket)) continue;
        const std::string symbol = text_of(row, "symbol");

        const terminal::ClosingDealRead read =
            executor.read_closing_deal(static_cast<unsigned long long>(ticket));
        if (!read.answered) {
            ++summary.retry_later;
            log().warning("Trade " + std::to_string(ticket) + " " + symbol +
                          ": the terminal's history could not be read; checked again at the next connection");
            continue;
        }

        // Without a closing deal: the last values the journal knows.
        double close_price = number_of(row, "open_price");
        double profit = number_of(row, "profit");
        double commission = 0, swap = 0;
        SystemTime closed_at = now;
        if (read.deal) {
            close_price = read.deal->price;
            profit = read.deal->net_profit();
            commission = read.deal->commission;
            swap = read.deal->swap;
            closed_at = read.deal->time.value_or(now);
        }
        // As seen live: a close at no profit counts as a loss. The block does not wait for the
        // journal: a close it refuses is only tried again at the next connection.
        const bool loss_to_block = profit <= 0 && closed_at >= block_from;
        try {
            journal->close_trade(ticket, close_price, profit, commission, swap, closed_at);
        } catch (const std::exception& e) {
            view.add_log(QString("DB Error: ") + e.what(), "ERROR");
            if (loss_to_block) shell_.services().engine.block_symbol_for_loss(symbol, profit);
            continue;
        }
        ++summary.closed;
        summary.total_profit += profit;
        if (read.deal) {
            log().info("Trade " + std::to_string(ticket) + " " + symbol + " closed while disconnected (" +
                       reason_text(read.deal->reason) + ") at " + std::to_string(close_price) + ", profit " +
                       std::to_string(profit) + ", " + local_iso(closed_at));
        } else {
            ++summary.from_last_known;
            view.add_log(
                QString("Trade %1 %2 is no longer open but the terminal's history has no close for it: "
                        "journaled closed with the last known values")
                    .arg(ticket)
                    .arg(QString::fromStdString(symbol)),
                "WARNING");
        }
        if (loss_to_block) shell_.services().engine.block_symbol_for_loss(symbol, profit);
    }

    // What the journal already holds open is known to the position monitor: its first poll neither
    // journals it again (which would reset its row) nor misses a close that follows. The rest it
    // journals as newly seen.
    std::vector<terminal::Position> known;
    for (const terminal::Position& p : *held)
        if (journaled_open.count(static_cast<long long>(p.ticket))) known.push_back(p);
    shell_.positions().adopt(known);

    if (summary.closed > 0)
        view.add_log(QString("Journal reconciled: %1 trade(s) closed while disconnected, total %2")
                         .arg(summary.closed)
                         .arg(money(summary.total_profit)),
                     "INFO");
    if (summary.retry_later > 0)
        view.add_log(QString("Journal: %1 closed trade(s) could not be read from the terminal's history; "
                             "checked again at the next connection")
                         .arg(summary.retry_later),
                     "WARNING");
    return summary;
}

}  // namespace mvx::shell
