#pragma once
// At every terminal connection, before the first poll: the journal is brought in line with what the
// terminal holds. A trade of this account that the journal holds open and the terminal no longer
// holds (it closed while the program was not running or not connected) is closed in the journal
// from the terminal's deal history: close price, net profit (profit + swap + commission), close
// time and, in the debug log, the reason. When the history answers but has no closing deal, the
// trade is closed with the last values the journal knows (its open price, no profit) and a WARNING
// line says so. When the history cannot be read the trade stays open and is tried again at the next
// connection: a failed read never closes anything. A loss closed since the last 05:00 blocks its
// instrument as a loss seen live does. One INFO line sums up what was closed; no sound or toast.
// Positions the terminal holds and the journal holds open are handed to the position monitor as
// known; those the journal lacks its first poll journals, as it does any newly seen position.
// When the terminal does not list its positions the check is made again before the next poll.
//
// A trade the position monitor saw open in this run (a reconnect after an outage) is left to the
// monitor's next poll, which reports its close once like any close it sees. Closed trades are no
// longer open in the journal, so a second connection finds nothing to do again. A row without a
// terminal ticket (0 or below) names no position and is left as it is.

#include <QString>

namespace mvx::shell {

class Shell;

struct ReconcileSummary {
    int closed = 0;           // trades closed in the journal
    double total_profit = 0;  // their net profit
    int from_last_known = 0;  // of them, closed without a closing deal
    int retry_later = 0;      // the history could not be read: still open
};

class JournalReconciler {
public:
    explicit JournalReconciler(Shell& shell) : shell_(shell) {}

    ReconcileSummary reconcile();
    // The last check could not be made (the terminal did not list its positions): the position
    // monitor makes it before its next poll reads the positions, and polls on only once it is made.
    bool pending() const { return pending_; }

private:
    QString money(double amount) const;
    Shell& shell_;
    bool pending_ = false;
};

}  // namespace mvx::shell
