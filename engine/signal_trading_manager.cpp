/*
 * Takes signal records from the API client to orders on the MT5 terminal. A batch is fetched,
 * filtered against the Quellmark rules, market hours and open positions, ranked by confidence, and
 * then executed one record at a time; just before an order is sent, that record passes the account
 * and symbol guards again against fresh terminal state. The stages share the session counter, the
 * list of orders whose position the terminal has not listed yet, and the loss blocks that the
 * journal could not store. A service that failed to start is kept as an error text, and the equity
 * and loss checks then refuse to trade instead of passing. Filtering and execution write into the
 * caller's records, so the batch is handled by index and not by copy.
 */
#include "engine/signal_trading_manager.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <numeric>
#include <stdexcept>
#include <typeinfo>

#include "common/clock.h"
#include "common/logging.h"
#include "common/money.h"
#include "common/text.h"
#include "engine/number_text.h"
#include "journal/database_manager.h"
#include "journal/equity_guard_manager.h"
#include "service/api_client.h"
#include "terminal/mt5_executor.h"

namespace mvx::engine {

namespace {

constexpr const char* CHANNEL = "signal_trading_manager";

Logger& logger() { return get_logger(CHANNEL); }

// The dynamic type of an exception, for the debug trace of a failure.
std::string exception_type(const std::exception& e) {
    // typeid on a reference to a polymorphic class gives the thrown type, not std::exception
    // itself. Demangling can fail, in which case the raw name is used.
    const char* mangled = typeid(e).name();
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && readable) ? readable : mangled;
    // __cxa_demangle returns a malloc'ed buffer that the caller owns, so it is freed here, after
    // the name has been copied. On failure the pointer is null, which free accepts.
    std::free(readable);
    return name;
}

// Text of a field for a log line: "N/A" when absent.
std::string log_text(const SignalRecord& record, const char* key) { return signal_text(record, key, "N/A"); }

// Prefers `direction` and falls back to `signal`, as execution does, but shows "N/A" when both are
// absent where signal_direction would answer "BUY". The log therefore reveals that the record
// named no direction.
std::string log_direction(const SignalRecord& record) {
    if (signal_field(record, "direction")) return log_text(record, "direction");
    return log_text(record, "signal");
}

}  // namespace

// The key under which a loss block is both written and looked up. block_symbol_for_loss and
// is_symbol_blocked_for_loss must go through this same function, or a block set under the broker's
// spelling would not be found under the signal's.
std::string loss_block_key(const std::string& symbol) {
    const auto& mappings = terminal::SYMBOL_MAPPINGS;
    auto is_standard = [&](const std::string& name) {
        return std::any_of(mappings.begin(), mappings.end(), [&](const auto& m) { return m.first == name; });
    };
    // The executor's normalisation keeps the suffix of a name it has no mapping for (EURUSDm stays
    // EURUSDM), which would leave the broker's name and the signal's name under two blocks: strip
    // broker suffixes from such names until a standard name or a bare name remains.
    std::string key = terminal::normalize_symbol(symbol);
    // Stops at a standard name, at a name base_symbol no longer changes, or before a strip that
    // would leave nothing, so the key does not become empty through stripping. Each stripped form
    // is normalised again because it may itself be a name the mappings know.
    while (!is_standard(key)) {
        std::string stripped = base_symbol(key);
        if (stripped == key || stripped.empty()) break;
        key = terminal::normalize_symbol(stripped);
    }
    return key;
}

// The two journal services are started in separate try blocks, so the failure of one does not keep
// the other from starting. A null pointer together with an error text means "failed to start"; a
// null pointer with an empty text means "not supplied". The checks treat the two differently: the
// first refuses trades, the second skips the check.
EngineServices EngineServices::process_wide() {
    EngineServices s;
    try {
        s.equity_guard = &journal::get_equity_guard_manager();
        logger().info("Equity Guard Manager initialized");
    } catch (const std::exception& e) {
        logger().error(std::string("Failed to initialize Equity Guard: ") + e.what());
        s.equity_guard = nullptr;
        s.equity_guard_error = e.what();
    }
    try {
        s.db_manager = &journal::get_database_manager();
        logger().info("Database Manager initialized for loss protection");
    } catch (const std::exception& e) {
        logger().error(std::string("Failed to initialize Database Manager: ") + e.what());
        s.db_manager = nullptr;
        s.db_error = e.what();
    }
    s.quellmark = get_quellmark_library();
    return s;
}

// Uses the process-wide services; the constructor below takes them as an argument, so a caller can
// pass its own or leave some out.
SignalTradingManager::SignalTradingManager(service::MarovintexAPIClient& api_client,
                                           terminal::MT5Executor& executor,
                                           std::optional<TradingConfig> config, SettingsProvider* app_config)
    : SignalTradingManager(api_client, executor, config, app_config, EngineServices::process_wide()) {}

// Members are initialised in the order the class declares them, not in the order written here, so
// `config` must stay declared ahead of the two trackers that read it. The API client and the
// executor are held by reference and must outlive the manager. Without a config the defaults of
// TradingConfig apply.
SignalTradingManager::SignalTradingManager(service::MarovintexAPIClient& api_client,
                                           terminal::MT5Executor& executor, std::optional<TradingConfig> cfg,
                                           SettingsProvider* settings, EngineServices services)
    : config(cfg.value_or(TradingConfig{})),
      app_config(settings),
      cooldown_tracker(config.cooldown_hours, &terminal::normalize_symbol),
      session_tracker(config.max_trades_per_session),
      equity_guard(services.equity_guard),
      db_manager(services.db_manager),
      quellmark(std::move(services.quellmark)),
      equity_guard_error(to_valid_utf8(services.equity_guard_error)),
      db_error(to_valid_utf8(services.db_error)),
      api_client_(api_client),
      executor_(executor) {}

// The level goes into the text, and the logger itself receives everything as info. on_log is
// called synchronously on the thread that logs, so a slow callback delays the trading steps
// between which it runs.
void SignalTradingManager::log(const std::string& message, const std::string& level) const {
    logger().info("[" + level + "] " + message);
    if (on_log) on_log(message, level);
}

// ---------------------------------------------------------------------------------------------
// Intake

std::vector<SignalRecord> SignalTradingManager::fetch_signals() {
    log("[DEBUG] fetch_signals() called", "DEBUG");
    try {
        // Anything unexpected in the reply ends as an empty list, not as an exception to the
        // caller. A reply that is not an object counts as unsuccessful; a `success` that is
        // present but not a boolean makes value() throw, which the catch below turns into the same
        // empty list.
        SignalRecord result = api_client_.get_active_signals();
        bool success = result.is_object() && result.value("success", false) == true;
        SignalRecord signals = SignalRecord::array();
        if (result.is_object() && result.contains("signals") && result["signals"].is_array())
            signals = result["signals"];
        log("[DEBUG] API result: success=" + std::string(success ? "True" : "False") +
                ", signals_count=" + std::to_string(signals.size()),
            "DEBUG");
        if (!success) {
            std::string error = "Unknown error";
            if (result.is_object() && result.contains("error") && result["error"].is_string() &&
                !result["error"].get<std::string>().empty())
                error = result["error"].get<std::string>();
            log("Failed to fetch signals: " + error, "ERROR");
            return {};
        }
        std::vector<SignalRecord> list;
        // Elements that are not objects are dropped one by one, so a single malformed entry does
        // not cost the rest of the batch. Later steps can then read fields by key.
        for (const auto& s : signals) {
            if (!s.is_object()) {
                log(std::string("Skipping a signal that is not a record (") + s.type_name() + ")", "WARNING");
                continue;
            }
            list.push_back(s);
        }
        log("Fetched " + std::to_string(list.size()) + " signals from server");
        for (const auto& s : list)
            log("[DEBUG] Signal: " + log_text(s, "symbol") + " " + log_direction(s) +
                    " Grade:" + log_text(s, "grade"),
                "DEBUG");
        return list;
    } catch (const std::exception& e) {
        log(std::string("Error fetching signals: ") + e.what(), "ERROR");
        log("[DEBUG] Traceback: " + exception_type(e) + ": " + e.what(), "DEBUG");
        return {};
    }
}

// Returns the positions in `signals` that passed, in ascending order. Indices let process_signals
// sort and execute the caller's own records, including the quality score written to them here.
// With allow_multiple_entries, manual and grid records skip the open-position check, but still
// have to pass Quellmark and market hours.
std::vector<size_t> SignalTradingManager::_filter_indices(std::vector<SignalRecord>& signals,
                                                          bool allow_multiple_entries) {
    log("[DEBUG] filter_signals() called with " + std::to_string(signals.size()) + " signals", "DEBUG");
    log("Filtering " + std::to_string(signals.size()) + " signals...");
    // Without settings the filter counts as switched on. Availability is a separate question: when
    // the library is absent or not available, the records go on unfiltered, and the "DISABLED"
    // warning appears just when the setting is off.
    const bool quellmark_on = app_config ? setting_bool(*app_config, "quellmark_enabled", true) : true;
    const bool quellmark_ready = quellmark && quellmark->available();

    std::vector<size_t> passed;
    for (size_t i = 0; i < signals.size(); ++i) {
        SignalRecord& record = signals[i];
        log("[DEBUG] Processing signal: " + record.dump(), "DEBUG");
        const std::string symbol = signal_symbol(record);
        const std::optional<std::string> grade = signal_grade(record);
        const bool manual = is_manual_kind(signal_source(record));
        log("Checking " + symbol + " (Grade: " + grade.value_or("N/A") + ")...");

        if (quellmark_ready && quellmark_on) {
            // The avoid list is asked before the filters run, and a listed symbol is dropped
            // whatever its direction. The lookup uses the upper-cased name, so entries match only
            // when they are stored in upper case.
            if (quellmark->avoid_symbols().count(to_upper(symbol))) {
                log("  SKIP: " + symbol + " in Quellmark AVOID list", "WARNING");
                continue;
            }
            const std::string direction = signal_filter_direction(record);
            // Stays empty without settings, and the filter then gets a null pointer instead of a
            // set of switches. A switch missing from the settings counts as on.
            std::optional<quellmark::EnabledFilters> enabled;
            if (app_config) {
                enabled = quellmark::EnabledFilters{
                    {"trend", setting_bool(*app_config, "quellmark_trend", true)},
                    {"volatility", setting_bool(*app_config, "quellmark_volatility", true)},
                    {"adx", setting_bool(*app_config, "quellmark_adx", true)},
                    {"hour", setting_bool(*app_config, "quellmark_hour", true)},
                };
            }
            // The pointer refers to `enabled` in this loop pass and is valid for the duration of
            // this call.
            quellmark::FilterResult verdict = quellmark->get_quellmark_filter().filter_signal(
                symbol, direction, enabled ? &*enabled : nullptr);
            if (!verdict.approved) {
                std::string names;
                // The first element of a failed entry is its name, and the names are joined for
                // the log. An empty entry contributes an empty name instead of being read out of
                // bounds.
                for (const auto& entry : verdict.filters_failed) {
                    if (!names.empty()) names += ", ";
                    names += entry.empty() ? std::string() : entry.front();
                }
                log("  SKIP: Quellmark blocked (" + names + ")", "WARNING");
                continue;
            }
            // The score stays on the caller's record and travels with it to the executor. The type
            // check matters because operator[] with a key throws on a JSON value that is neither
            // an object nor null.
            if (record.is_object()) record["quellmark_quality"] = verdict.quality_score;
            log("  Quellmark OK: Quality " + number_text(verdict.quality_score) + "%");
        } else if (!quellmark_on) {
            log("  Quellmark DISABLED - bypassing filters", "WARNING");
        }

        if (!MarketHoursChecker::is_market_open(symbol)) {
            log("  SKIP: Market closed for " + symbol, "WARNING");
            continue;
        }
        // A grid adds entries to an instrument that is already open, so the check below would
        // reject every entry after the first. Duplicates are still caught at execution, where
        // manual records are compared by price level.
        if (manual && allow_multiple_entries) {
            log("  OK: Manual/Grid entry - bypassing checks");
            passed.push_back(i);
            continue;
        }
        // No entry price is passed, so one open position of the instrument is enough to skip the
        // record, whatever its price.
        if (check_existing_position(symbol)) {
            log("  SKIP: Already has open position", "WARNING");
            continue;
        }
        log("  OK: " + symbol + " passed all filters", "SUCCESS");
        passed.push_back(i);
    }
    return passed;
}

// Gives copies of the passing records, made after filtering, so they carry the quality score.
// Changes to the copies do not reach `signals`.
std::vector<SignalRecord> SignalTradingManager::filter_signals(std::vector<SignalRecord>& signals,
                                                               bool allow_multiple_entries) {
    std::vector<SignalRecord> out;
    for (size_t i : _filter_indices(signals, allow_multiple_entries)) out.push_back(signals[i]);
    return out;
}

// Compares from strict to loose: the exact or resolved name, then the name regardless of case,
// then the bases without suffix, and finally one name contained in the other, as with "XAUUSD" and
// "XAUUSD.x". It leans towards a match, since a missed one would open a second position. An empty
// signal symbol is contained in every name and so matches every position.
bool SignalTradingManager::same_instrument(const std::string& position_symbol,
                                           const std::string& signal_symbol,
                                           const std::string& resolved_symbol) {
    if (position_symbol == signal_symbol || position_symbol == resolved_symbol) return true;
    const std::string pos = to_upper(position_symbol);
    const std::string sig = to_upper(signal_symbol);
    if (pos == sig) return true;
    const std::string pos_base = base_symbol(position_symbol);
    if (pos_base == base_symbol(signal_symbol) || pos_base == base_symbol(resolved_symbol)) return true;
    return pos.find(sig) != std::string::npos || sig.find(pos) != std::string::npos;
}

std::vector<terminal::Position> SignalTradingManager::_positions() { return executor_.get_positions(); }

// Answers false while the terminal is disconnected, meaning "none known". _execute_signal does not
// rely on this answer; it reads the positions itself and tells a failed read from an empty
// account.
bool SignalTradingManager::check_existing_position(const std::string& symbol,
                                                   std::optional<double> entry_price) {
    if (!executor_.connected()) return false;
    return _has_position(_positions(), symbol, entry_price);
}

// Works on a list the caller has read, so that several checks can judge the same snapshot. Without
// an entry price one position of the instrument is a match; with one, the position must also lie
// close to that price.
bool SignalTradingManager::_has_position(const std::vector<terminal::Position>& positions,
                                         const std::string& symbol, std::optional<double> entry_price) {
    const std::string resolved = executor_.resolve_symbol(symbol).value_or(symbol);
    for (const auto& p : positions) {
        if (!same_instrument(p.symbol, symbol, resolved)) continue;
        if (entry_price) {
            // The distance is relative to the entry price, so 0 has no answer and raises an error.
            // During execution execute_signal catches it, and the record is logged and not traded.
            if (*entry_price == 0.0)
                throw std::domain_error("cannot compare an entry price of 0 with the open position " +
                                        p.symbol);
            // For an entry at 1.1000, a position opened at 1.1005 is 0.045 % away and matches; one
            // at 1.1020 is 0.18 % away and does not, so the loop goes on to the next position.
            if (std::fabs(p.open_price - *entry_price) / *entry_price * 100.0 < 0.1) return true;
            continue;
        }
        log("[DEBUG] Found existing position: " + p.symbol + " matches signal " + symbol, "DEBUG");
        return true;
    }
    return false;
}

int SignalTradingManager::count_symbol_positions(const std::string& symbol) {
    if (!executor_.connected()) return 0;
    return _count_positions(_positions(), symbol);
}

// Uses the same matching as _has_position but ignores the price, so the levels of a grid are
// counted together.
int SignalTradingManager::_count_positions(const std::vector<terminal::Position>& positions,
                                           const std::string& symbol) {
    const std::string resolved = executor_.resolve_symbol(symbol).value_or(symbol);
    int count = 0;
    for (const auto& p : positions)
        if (same_instrument(p.symbol, symbol, resolved)) ++count;
    return count;
}

// Gives the ask price, for buy and sell signals alike. nullopt means disconnected or no symbol
// information, and 0 means the information holds no usable price; a caller has to treat both as
// missing, as _execute_signal does.
std::optional<double> SignalTradingManager::get_current_price(const std::string& symbol) {
    if (!executor_.connected()) return std::nullopt;
    auto info = executor_.get_symbol_info(symbol);
    if (!info) return std::nullopt;
    const std::string broker = signal_text(*info, "symbol", symbol);
    if (broker != symbol) log(symbol + " -> " + broker + " (broker symbol)", "DEBUG");
    const SignalRecord* ask = signal_field(*info, "ask");
    if (!ask || !ask->is_number()) return 0.0;
    // Not finite or not above 0 is no price: it reads as a missing one, which prices nothing.
    const double price = ask->get<double>();
    return std::isfinite(price) && price > 0.0 ? price : 0.0;
}

// Passes with zeros while disconnected, so a lost connection is not reported as a wide spread;
// execution then stops at the missing price. When connected but without symbol information, the
// last member is false, which lets the caller tell "cannot read" from "too high".
SpreadCheck SignalTradingManager::check_spread(const std::string& symbol) {
    if (!executor_.connected()) return {true, 0, 0};
    auto info = executor_.get_symbol_info(symbol);
    if (!info) return {false, 0, max_spread_for(symbol), false};
    const SignalRecord* spread = signal_field(*info, "spread");
    int current = 0;
    if (spread && spread->is_number()) {
        const double points = spread->get<double>();
        // Converting a double outside the int range is undefined, so the value is clamped first.
        // Fractions are cut off: 25.9 points count as 25. A missing or non-numeric spread stays 0.
        current = points >= INT_MAX ? INT_MAX : (points <= INT_MIN ? INT_MIN : static_cast<int>(points));
    }
    int maximum = max_spread_for(symbol);
    return {current <= maximum, current, maximum};
}

// Asks the journal first and then the blocks held in memory because the journal refused to store
// them. With no journal supplied nothing is blocked; with one that failed to open, every symbol
// is.
LossBlockCheck SignalTradingManager::is_symbol_blocked_for_loss(const std::string& symbol) {
    if (!db_manager) {
        // A journal that failed to start cannot show a block: the check refuses.
        if (db_error.empty()) return {};
        return {true, "Loss protection unavailable (the trading journal did not open: " + db_error + ")"};
    }
    const std::string standard = loss_block_key(symbol);
    log("[BLOCK CHECK] " + symbol + " -> " + standard, "DEBUG");
    journal::SymbolBlockStatus status = db_manager->is_symbol_blocked(standard);
    if (status.blocked) return {status.blocked, status.message};
    // The mutex guards just the map of unstored blocks and is taken after the journal query, so a
    // slow query does not hold it.
    std::lock_guard lock(unstored_mutex_);
    auto it = unstored_blocks_.find(standard);
    if (it == unstored_blocks_.end()) return {};
    // Expired entries are removed here, when their symbol is next asked for; no timer clears them.
    if (it->second.reset_at <= get_clock().now()) {
        unstored_blocks_.erase(it);
        return {};
    }
    return {true, it->second.message};
}

// The sign of the amount does not matter: a loss passed as -25.5 is stored and shown as 25.5.
void SignalTradingManager::block_symbol_for_loss(const std::string& symbol, double loss_amount) {
    if (!db_manager && db_error.empty()) return;
    const std::string standard = loss_block_key(symbol);
    log("[BLOCK] " + symbol + " -> " + standard + " (normalized)", "DEBUG");
    const double amount = std::fabs(loss_amount);
    if (!db_manager || !db_manager->block_symbol(standard, "loss", amount)) {
        log("Failed to block " + standard + " after a loss of $" + fixed_text(amount, 2), "ERROR");
        // The block is held in memory only when a journal exists but refused it. If the journal
        // did not open at all, is_symbol_blocked_for_loss already refuses every symbol, and a
        // separate entry would change nothing.
        if (db_manager) _hold_unstored_block(standard, amount);
        return;
    }
    log("\u26d4 " + standard + " BLOCKED until 5 AM due to loss ($" + fixed_text(amount, 2) + ")", "WARNING");
}

void SignalTradingManager::_hold_unstored_block(const std::string& standard, double amount) {
    // Until the next 05:00 local time, as the journal keeps its blocks.
    const SystemTime now = get_clock().now();
    std::tm tm = to_local_tm(now);
    // At 14:30 on the 10th the block lasts until 05:00 on the 11th; at 03:00 on the 10th it ends
    // at 05:00 the same day. A loss during the hour from 05:00 already counts towards the next
    // day.
    if (tm.tm_hour >= 5) tm.tm_mday += 1;
    tm.tm_hour = 5;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // -1 leaves it open whether daylight saving applies at 05:00. The flag copied from the current
    // time could be wrong when the clocks change in between, and would shift the end by an hour.
    tm.tm_isdst = -1;
    const SystemTime reset_at = from_local_tm(tm);
    {
        // The scope ends before the log call below, so an on_log callback does not run while the
        // mutex is held.
        std::lock_guard lock(unstored_mutex_);
        auto it = unstored_blocks_.find(standard);
        // An earlier loss before the same 05:00 stays the one shown, as the journal shows it.
        if (it != unstored_blocks_.end() && it->second.reset_at > now) return;
        unstored_blocks_[standard] = {reset_at, "Symbol blocked due to loss ($" + fixed_text(amount, 2) +
                                                    "). Resets at " +
                                                    format_local(reset_at, "%Y-%m-%dT%H:%M")};
    }
    log(standard +
            ": the loss block could not be stored; its signals are refused until 5 AM while the "
            "program runs",
        "WARNING");
}

// ---------------------------------------------------------------------------------------------
// Execution

double SignalTradingManager::calculate_lot_size(const SignalRecord& signal) {
    // Every failure path gives the configured default lot instead of stopping the trade: an
    // unsuccessful account refresh, an equity that is not a positive finite number, or an
    // exception on the way.
    try {
        SignalRecord result = executor_.refresh_account_info();
        if (!result.is_object() || result.value("success", false) != true) {
            log("Failed to get account info, using default lot", "WARNING");
            return config.default_lot_size;
        }
        const SignalRecord account = result.value("account", SignalRecord::object());
        const SignalRecord* equity_field = signal_field(account, "equity");
        // A missing or non-numeric equity becomes 0 and so falls to the default lot below.
        const double equity = (equity_field && equity_field->is_number()) ? equity_field->get<double>() : 0.0;
        const std::string currency = signal_text(account, "currency", "USD");
        // Tested before the comparison with 0, because NaN compares false with everything and
        // would slip through `equity <= 0`.
        if (std::isnan(equity) || std::isinf(equity)) {
            log("Equity is not a valid number, using default lot", "WARNING");
            return config.default_lot_size;
        }
        if (equity <= 0) {
            log("Equity is 0 or negative, using default lot", "WARNING");
            return config.default_lot_size;
        }
        // The sizing works in dollars, so the rate must be dollars per unit of the account
        // currency: at a rate of 0.5, an equity of 10,000 is sized as 5,000. An account without a
        // currency field is taken as USD.
        const double equity_usd = equity * LotSizeCalculator::usd_rate(currency);
        log("Account: " + format_number(equity) + " " + currency + " = $" + format_number(equity_usd) +
            " USD");

        const std::string symbol = signal_symbol(signal);
        const double confidence = signal_lot_confidence(signal);
        const std::string grade = signal_text(signal, "grade", "C");
        const double lot =
            LotSizeCalculator::calculate(equity_usd, symbol, confidence, grade, config.max_lot_size);
        log(symbol + ": Dynamic lot - Equity=" + format_number(equity) + " " + currency + " ($" +
            format_number(equity_usd) + " USD), Confidence=" + whole_percent(confidence) +
            ", Grade=" + grade + ", Lot=" + number_text(lot));
        return lot;
    } catch (const std::exception& e) {
        log(std::string("Dynamic lot calculation error: ") + e.what(), "ERROR");
        return config.default_lot_size;
    }
}

// The outer guard around _execute_signal: exceptions are logged and become false, so one record
// that fails does not end the batch in process_signals.
bool SignalTradingManager::execute_signal(SignalRecord& signal) {
    const std::string symbol = signal_symbol(signal);
    const std::string direction = signal_direction(signal);
    const std::string source = signal_source(signal);
    const bool manual = is_manual_kind(source);
    // Read before execution overwrites `entry_price` in the record with the current price. The
    // duplicate and deviation checks need the price the signal asked for.
    const double entry_price = signal_entry_price(signal);
    const std::string label = manual ? "[" + to_upper(source) + "]" : "";
    log("Executing: " + direction + " " + symbol + " " + label, "TRADE");
    try {
        return _execute_signal(signal, symbol, direction, source, manual, entry_price);
    } catch (const std::exception& e) {
        log(std::string("Execution error: ") + e.what(), "ERROR");
    } catch (...) {
        log("Execution error: unknown error", "ERROR");
    }
    return false;
}

// The checks run from account-wide to symbol-specific and end with the price and the lot. Nothing
// is recorded in the session or the unconfirmed list until the executor has answered, so a refused
// record uses up no limit.
bool SignalTradingManager::_execute_signal(SignalRecord& signal, const std::string& symbol,
                                           const std::string& direction, const std::string& source,
                                           bool manual, double entry_price) {
    // With a guard, its lock decides. Without one, an error text means it failed to start and its
    // state is unknown, which refuses the trade; an empty text means no guard is in use.
    if (equity_guard) {
        journal::TradingLockStatus lock = equity_guard->is_trading_locked();
        if (lock.locked) {
            log("BLOCKED by Equity Guard: " + lock.reason, "ERROR");
            return false;
        }
    } else if (!equity_guard_error.empty()) {
        log("BLOCKED by Equity Guard: its state cannot be read (" + equity_guard_error + ")", "ERROR");
        return false;
    }

    LossBlockCheck block = is_symbol_blocked_for_loss(symbol);
    if (block.blocked) {
        log("\u26d4 " + symbol + ": " + block.reason.value_or(""), "WARNING");
        return false;
    }

    SpreadCheck spread = check_spread(symbol);
    // A name the broker cannot resolve explains the unreadable spread better than a spread message
    // would, so it is reported as a missing price. The next check handles a name that resolves but
    // still gives no information.
    if (!spread.readable && !executor_.resolve_symbol(symbol)) {
        // Neither priced nor checked: say why the broker cannot trade it.
        _report_missing_price(symbol);
        return false;
    }
    if (!spread.readable) {
        log("\u26a0\ufe0f " + symbol +
                ": Cannot read the symbol information to check the spread. Skipping trade.",
            "WARNING");
        return false;
    }
    if (!spread.acceptable) {
        log("\u26a0\ufe0f " + symbol + ": Spread too high (" + std::to_string(spread.current) + " > " +
                std::to_string(spread.maximum) + " points). Skipping trade.",
            "WARNING");
        return false;
    }

    // A failed read of the positions must not pass for an account without positions. The list read
    // here also serves the duplicate checks below, so that a second read failing in between cannot
    // make an open instrument look free.
    std::optional<std::vector<terminal::Position>> read = executor_.read_positions();
    // A failed read while connected refuses the trade. While disconnected the list is taken as
    // empty, and the missing price further down stops the record.
    if (!read && executor_.connected()) {
        log("Trade limit: open positions cannot be read", "WARNING");
        return false;
    }
    const std::vector<terminal::Position> positions = read.value_or(std::vector<terminal::Position>{});
    // Must run before the count. An order that the terminal now lists would otherwise be counted
    // twice, once as a position and once as unconfirmed. With 3 positions listed and 1 order still
    // unlisted, the count is 4.
    _settle_unconfirmed(positions);
    const int open_count = static_cast<int>(positions.size() + unconfirmed_.size());
    auto [allowed, reason] = session_tracker.can_trade_more(open_count);
    if (!allowed) {
        log("Trade limit: " + reason, "WARNING");
        return false;
    }
    // The cap is inclusive: with a maximum of 5, a fifth trade may open while 4 are counted, and a
    // sixth is refused.
    if (open_count >= config.max_concurrent_trades) {
        log("Max positions reached: " + std::to_string(open_count), "WARNING");
        return false;
    }

    // An order of the instrument whose position is not listed yet stands for a position that is or
    // may be open: for a service record any such order, for a manual record one sent within 0.1 %
    // of its entry price (or any, when the record has no price to compare).
    auto held_by_unconfirmed = [&](bool at_price_level) {
        // Order names are matched through the resolved broker name too, since the executor reports
        // the symbol in its own spelling, which may differ from the signal's.
        const std::string resolved = executor_.resolve_symbol(symbol).value_or(symbol);
        for (const auto& order : unconfirmed_) {
            if (!same_instrument(order.symbol, symbol, resolved)) continue;
            if (at_price_level && entry_price != 0.0 &&
                std::fabs(order.price - entry_price) / entry_price * 100.0 >= 0.1)
                continue;
            if (order.filled)
                log(symbol + (at_price_level ? ": Position already exists at this price level"
                                             : ": Position already exists"),
                    "WARNING");
            else
                log(symbol + ": An unconfirmed order (" + order.tag + ") may already be open", "WARNING");
            return true;
        }
        return false;
    };
    // Manual and grid records may add entries to an open instrument, but not at a price level
    // already taken. Service records allow one position per instrument. Both kinds look at the
    // listed positions first and then at the orders not yet listed.
    if (manual) {
        if (_has_position(positions, symbol, entry_price)) {
            log(symbol + ": Position already exists at this price level", "WARNING");
            return false;
        }
        if (held_by_unconfirmed(true)) return false;
        // Serves the log line only; the number of entries per symbol is not limited here.
        int existing = _count_positions(positions, symbol);
        if (existing > 0) log(symbol + ": Adding entry #" + std::to_string(existing + 1) + " (grid trading)");
    } else if (_has_position(positions, symbol, std::nullopt)) {
        log(symbol + ": Position already exists", "WARNING");
        return false;
    } else if (held_by_unconfirmed(false)) {
        return false;
    }

    // Fetched after the checks, close to sending, since it becomes the entry price of the order.
    std::optional<double> price = get_current_price(symbol);
    if (!price || *price == 0.0) {
        _report_missing_price(symbol);
        return false;
    }
    const double current = *price;

    const double lot = calculate_lot_size(signal);

    // The executor receives the current price as the entry, not the price the signal was created
    // with. The record belongs to the caller, who sees the new value afterwards.
    if (signal.is_object()) signal["entry_price"] = current;
    // A notice, not a refusal. With a current price of 1.1000, an entry of 1.1060 is about 0.55 %
    // off and is logged; one of 1.1040 is about 0.36 % off and is not.
    if (manual && entry_price > 0 && std::fabs(current - entry_price) / current * 100.0 >= 0.5)
        log(symbol + ": Entry price " + fixed_text(entry_price, 5) + " differs from current " +
            fixed_text(current, 5));

    terminal::TradeResult result = executor_.execute_signal(signal, lot);
    if (result.success) {
        // The executor brings the lot to the symbol's volume limits (or a fill was partial): what
        // was sent is what is reported and journaled.
        const double sent = result.volume > 0.0 && std::isfinite(result.volume) ? result.volume : lot;
        // Held until the terminal lists the position, so that the next check sees it even when the
        // list shows it late.
        unconfirmed_.push_back({result.symbol, result.comment, get_clock().now(),
                                result.price > 0.0 ? result.price : current, true, result.ticket});
        // Counted per order sent, so can_trade_more sees it before the next record of the batch.
        session_tracker.add_trade(symbol);
        // Entries of a grid are meant to follow one another on the same symbol, so manual and grid
        // trades start no cooldown.
        if (!manual) cooldown_tracker.add_cooldown(symbol);
        std::string grid_info;
        if (source == "grid")
            grid_info =
                " (Grid #" + log_text(signal, "grid_index") + "/" + log_text(signal, "grid_total") + ")";
        log("TRADE OPENED: " + symbol + " " + direction + " " + number_text(sent) + " lots @ " +
                number_text(result.price) + grid_info,
            "SUCCESS");
        if (on_trade_executed) {
            // A brace list of pairs whose first element is a string builds a JSON object. Values
            // the record does not have are sent as null, so the keys are the same for each trade.
            SignalRecord trade = {
                {"symbol", symbol},
                {"direction", direction},
                {"lot_size", sent},
                {"price", result.price},
                {"ticket", result.ticket ? SignalRecord(*result.ticket) : SignalRecord(nullptr)},
                {"sl", signal_value_or_null(signal, "stop_loss")},
                {"tp", signal_value_or_null(signal, "take_profit")},
                {"source", source},
                {"grid_index", signal_value_or_null(signal, "grid_index")},
                {"grid_total", signal_value_or_null(signal, "grid_total")},
            };
            on_trade_executed(trade);
        }
        return true;
    }

    log("Trade failed: " + result.error, "ERROR");
    SignalRecord failure{{"symbol", symbol}, {"direction", direction}, {"error", result.error}};
    // The executor could not tell whether the order went through. The trade is reported as failed
    // but held like an open one, with the current price standing in for the fill price and without
    // a ticket. The order comment goes along so that a listener can recognise the position later.
    if (result.unconfirmed) {
        // The order may be open: count it against the limits and as a position of its symbol.
        unconfirmed_.push_back(
            {result.symbol, result.comment, get_clock().now(), current, false, std::nullopt});
        session_tracker.add_trade(symbol);
        failure["unconfirmed"] = true;
        failure["order_comment"] = result.comment;
    }
    if (on_trade_failed) on_trade_failed(failure);
    return false;
}

// Explains a missing price in one of two ways. If the name resolves to a different broker symbol,
// the symbol exists but has no quote; otherwise it is reported as unavailable, and for four common
// commodity names up to 15 of the broker's own commodity symbols are listed as a hint.
void SignalTradingManager::_report_missing_price(const std::string& symbol) {
    std::optional<std::string> resolved = executor_.resolve_symbol(symbol);
    if (resolved && *resolved != symbol) {
        log(symbol + ": Symbol resolved to " + *resolved +
                ", but still cannot get price. Check MT5 Market Watch.",
            "ERROR");
        return;
    }
    log(symbol + ": Cannot get price - symbol not available on broker.", "ERROR");
    if (symbol == "USOIL" || symbol == "UKOIL" || symbol == "XAUUSD" || symbol == "XAGUSD") {
        std::vector<std::string> commodities = executor_.list_commodity_symbols();
        if (!commodities.empty()) {
            std::string names;
            for (size_t i = 0; i < commodities.size() && i < 15; ++i) {
                if (i) names += ", ";
                names += commodities[i];
            }
            log("Available commodities on broker: " + names);
        } else {
            log("No commodity symbols found. Enable them in MT5 Market Watch.", "WARNING");
        }
    }
}

// Drops an order once the terminal lists its position, recognised by the order comment or, where
// known, by the ticket. It also drops an order whose hold time has run out, so one that never
// became a position does not occupy a slot for good. Filled and unconfirmed orders have separate
// hold times.
void SignalTradingManager::_settle_unconfirmed(const std::vector<terminal::Position>& positions) {
    const SystemTime now = get_clock().now();
    std::erase_if(unconfirmed_, [&](UnconfirmedOrder& order) {
        const std::chrono::seconds hold = order.filled ? FILLED_HOLD : UNCONFIRMED_HOLD;
        if (elapsed_since(order.at, now) >= hold) return true;
        return std::any_of(positions.begin(), positions.end(), [&](const terminal::Position& p) {
            return p.comment == order.tag || (order.ticket && p.ticket == *order.ticket);
        });
    });
}

// Runs the batch from filter to execution and returns the number of trades opened. Orders whose
// outcome is unknown are not in that number, although they count against the session.
int SignalTradingManager::process_signals(std::vector<SignalRecord>& signals) {
    if (signals.empty()) return 0;
    log("Filtering signals...");
    std::vector<size_t> order = _filter_indices(signals, true);
    log("Tradeable after filter: " + std::to_string(order.size()) + "/" + std::to_string(signals.size()));
    if (order.empty()) {
        log("No tradeable signals after filtering", "WARNING");
        return 0;
    }
    // A stable sort keeps records of equal confidence in the order they were delivered. Sorting
    // the indices leaves `signals` itself as it was.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return confidence_ranks_above(signals[a], signals[b]); });

    log("Signals ready for execution:", "SUCCESS");
    for (size_t i : order) log("  -> " + log_text(signals[i], "symbol") + " " + log_direction(signals[i]));

    int executed = 0;
    for (size_t n = 0; n < order.size(); ++n) {
        SignalRecord& record = signals[order[n]];
        // Asked again before each record, because the executions of this same batch use up the
        // session. A refusal ends the loop, so the records left over are the lowest ranked ones.
        auto [allowed, reason] = session_tracker.can_trade_more();
        if (!allowed) {
            log("Cannot trade more: " + reason, "WARNING");
            break;
        }
        log("Executing: " + log_text(record, "symbol") + " " + log_direction(record) + "...", "TRADE");
        if (execute_signal(record)) {
            // The pause follows a success and is skipped after the last record: three trades
            // opened in a row wait twice, 4 seconds in total. A failed record is followed by the
            // next one at once.
            ++executed;
            // Let the terminal list the new position before the next duplicate check.
            if (n + 1 < order.size()) get_clock().sleep_for(std::chrono::milliseconds(2000));
        }
    }
    return executed;
}

}  // namespace mvx::engine
