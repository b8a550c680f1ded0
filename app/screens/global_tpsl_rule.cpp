/*
 * Feeds each profit reading to the take-profit and then the stop-loss, each with its own
 * LevelState. evaluate() tells a fresh crossing, which closes and then raises the notice, from a
 * level that stays reached, which only repeats the close. Both go through attempt_close(), which
 * stamps the time and sets closing_ around the command.
 */
#include "app/screens/global_tpsl_rule.h"

#include <exception>

#include "common/logging.h"

namespace mvx::app {

namespace {
Logger& log() { return get_logger("marovintex_app"); }
}  // namespace

const char* to_string(GlobalTPSLRule::Level level) {
    return level == GlobalTPSLRule::Level::TP ? "TP" : "SL";
}

GlobalTPSLRule::GlobalTPSLRule(CloseAllCommand close_all, Notice notice)
    : close_all_(std::move(close_all)), notice_(std::move(notice)) {}

void GlobalTPSLRule::check_global_tpsl(const TpSlLevels& levels, double current_pnl) {
    if (closing_) return;
    // With a target of 100, a P&L of 100 or 130 counts as reached and 99.99 does not. A negative
    // take-profit or a positive stop-loss never fires.
    evaluate(Level::TP, levels.tp_enabled && levels.global_tp > 0 && current_pnl >= levels.global_tp,
             current_pnl, levels.global_tp);
    evaluate(Level::SL, levels.sl_enabled && levels.global_sl < 0 && current_pnl <= levels.global_sl,
             current_pnl, levels.global_sl);
}

void GlobalTPSLRule::evaluate(Level level, bool reached, double current_pnl, double target) {
    LevelState& s = level == Level::TP ? tp_ : sl_;
    const std::string name = to_string(level);
    const std::string comparison = "P&L: " + dollars(current_pnl, 2) +
                                   (level == Level::TP ? " >= " : " <= ") + name + ": " + dollars(target, 2);
    if (!reached) {
        if (s.holding) log().info("Global " + name + " no longer reached");
        s.holding = false;
        return;
    }
    if (!s.holding) {
        // Set before the close, so a check made from inside the notice takes the retry path and
        // raises no second notice.
        s.holding = true;
        log().info("Global " + name + " hit! " + comparison);
        CloseAllOutcome outcome = attempt_close(level, s);
        if (notice_) notice_(level, current_pnl, outcome);
        return;
    }
    // A clock set back (now before the last attempt) does not hold the retry back until it catches up.
    const auto since = get_clock().now() - s.last_attempt;
    // An attempt 4 s ago returns here; one 10 s ago is no longer below the interval and is
    // repeated.
    if (since >= since.zero() && since < RETRY_INTERVAL) return;
    log().warning("Global " + name + " still reached (" + comparison + ") - closing all positions again");
    attempt_close(level, s);
}

CloseAllOutcome GlobalTPSLRule::attempt_close(Level level, LevelState& s) {
    const std::string name = to_string(level);
    s.last_attempt = get_clock().now();
    CloseAllOutcome outcome;
    closing_ = true;
    // A throw becomes a failed outcome, so closing_ is cleared below; left set, it would stop
    // every later check.
    try {
        if (close_all_)
            outcome = close_all_();
        else
            outcome.message = "no close command";
    } catch (const std::exception& e) {
        outcome = {false, e.what()};
    } catch (...) {
        outcome = {false, "unknown error"};
    }
    closing_ = false;
    if (outcome.success)
        log().info("Global " + name + " close: " + outcome.message);
    else
        log().warning("Global " + name + " close failed: " + outcome.message);
    return outcome;
}

}  // namespace mvx::app
