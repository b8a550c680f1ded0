// Order placement, positions and closing.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "common/logging.h"
#include "common/text.h"
#include "terminal/executor_format.h"
#include "terminal/mt5_executor.h"

namespace mvx::terminal {

using nlohmann::ordered_json;

namespace {

Logger& log() { return get_logger("mt5_executor"); }

// A text field of a signal record; missing or null gives the default.
std::string json_text(const ordered_json& j, const char* key, const std::string& def = "") {
    if (!j.is_object()) return def;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return def;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// A numeric field that may arrive as a number or as numeric text; anything else reads as 0.
double json_real(const ordered_json& j, const char* key) {
    if (!j.is_object()) return 0.0;
    auto it = j.find(key);
    if (it == j.end()) return 0.0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return parse_decimal(it->get_ref<const std::string&>()).value_or(0.0);
    return 0.0;
}

double round_to(double value, int digits) {
    // A count outside what a double can hold is no precision (a broken symbol record): rounded to
    // it, a stop would become 0 (none) or not a number.
    if (digits < 0 || digits > 15) return value;
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

// Whole number of steps, halves to the even step (the default rounding mode).
double round_half_even(double value) { return std::nearbyint(value); }

const char* filling_name(int mode) {
    switch (mode) {
        case ORDER_FILLING_IOC:
            return "IOC";
        case ORDER_FILLING_RETURN:
            return "RETURN";
        default:
            return "FOK";
    }
}

TradeResult failed(const std::string& error, const std::string& symbol = "") {
    TradeResult r;
    r.success = false;
    r.error = error;
    r.symbol = symbol;
    return r;
}

}  // namespace

// ---- symbol information and sizing ----

std::optional<ordered_json> MT5Executor::get_symbol_info(const std::string& symbol) {
    if (!is_available() || !connected_.load()) return std::nullopt;
    try {
        auto resolved = resolve_symbol(symbol);
        if (!resolved) {
            log().warning("Could not resolve symbol: " + symbol);
            return std::nullopt;
        }
        auto info = api_->symbol_info(*resolved);
        if (!info) {
            api_->symbol_select(*resolved, true);
            info = api_->symbol_info(*resolved);
            if (!info) return std::nullopt;
        }
        return ordered_json{{"symbol", *resolved},
                            {"original_symbol", symbol},
                            {"bid", info->bid},
                            {"ask", info->ask},
                            {"spread", info->spread},
                            {"digits", info->digits},
                            {"point", info->point},
                            {"volume_min", info->volume_min},
                            {"volume_max", info->volume_max},
                            {"volume_step", info->volume_step},
                            {"trade_mode", info->trade_mode}};
    } catch (const std::exception& e) {
        log().error("Error getting symbol info for " + symbol + ": " + e.what());
        return std::nullopt;
    }
}

double MT5Executor::calculate_lot_size(const std::string& symbol, double risk_percent,
                                       double stop_loss_pips) {
    try {
        auto account = account_info();
        if (!connected_.load() || !account) return 0.01;
        auto info = get_symbol_info(symbol);
        if (!info) return 0.01;

        const double risk_amount = account->balance * risk_percent / 100.0;
        const int digits = (*info)["digits"].get<int>();
        const double point = (*info)["point"].get<double>();
        const double pip_size = (digits == 3 || digits == 5) ? point * 10.0 : point;
        const double divisor = stop_loss_pips * pip_size * 100000.0;
        if (divisor == 0.0) throw std::domain_error("division by zero");
        double lots = risk_amount / divisor;

        const double step = (*info)["volume_step"].get<double>();
        if (step == 0.0) throw std::domain_error("division by zero");
        lots = round_half_even(lots / step) * step;
        // Limits that are not numbers, or a minimum above the maximum, leave no volume to clamp to.
        const double volume_min = (*info)["volume_min"].get<double>();
        const double volume_max = (*info)["volume_max"].get<double>();
        if (!(volume_min <= volume_max))
            throw std::domain_error("the symbol's volume limits leave no volume");
        lots = std::clamp(lots, volume_min, volume_max);
        if (!std::isfinite(lots)) throw std::domain_error("lot size is not a number");
        return lots;
    } catch (const std::exception& e) {
        log().error(std::string("Error calculating lot size: ") + e.what());
        return 0.01;
    }
}

double MT5Executor::validate_and_adjust_volume(double volume, const SymbolInfo& symbol_info) {
    try {
        if (!std::isfinite(volume)) throw std::domain_error("volume is not a number");
        double v = std::max(symbol_info.volume_min, std::min(volume, symbol_info.volume_max));
        if (symbol_info.volume_step > 0)
            v = round_half_even(v / symbol_info.volume_step) * symbol_info.volume_step;
        v = round_to(v, 2);
        if (!std::isfinite(v) || v <= 0.0)
            throw std::domain_error("the symbol's volume limits give no volume");
        return v;
    } catch (const std::exception& e) {
        log().warning(std::string("Volume validation error: ") + e.what() + ", using default 0.01");
        return 0.01;
    }
}

std::pair<double, double> MT5Executor::validate_stops_distance(const std::string& symbol,
                                                               const std::string& direction, double price,
                                                               double sl, double tp) {
    try {
        auto info = api_ ? api_->symbol_info(symbol) : std::nullopt;
        if (!info) return {sl, tp};

        double min_distance = info->trade_stops_level * info->point * 1.5;
        if (min_distance == 0.0) {
            if (auto tick = api_->symbol_info_tick(symbol)) min_distance = 3.0 * (tick->ask - tick->bid);
        }

        // A stop of 0 means "no stop" and is never moved.
        if (to_upper(direction) == "BUY") {
            if (sl != 0.0 && price - sl < min_distance) {
                sl = price - min_distance;
                log().info(symbol + ": Adjusted SL to " + format_fixed(sl, info->digits) + " (min distance)");
            }
            if (tp != 0.0 && tp - price < min_distance) {
                tp = price + min_distance;
                log().info(symbol + ": Adjusted TP to " + format_fixed(tp, info->digits) + " (min distance)");
            }
        } else {
            if (sl != 0.0 && sl - price < min_distance) {
                sl = price + min_distance;
                log().info(symbol + ": Adjusted SL to " + format_fixed(sl, info->digits) + " (min distance)");
            }
            if (tp != 0.0 && price - tp < min_distance) {
                tp = price - min_distance;
                log().info(symbol + ": Adjusted TP to " + format_fixed(tp, info->digits) + " (min distance)");
            }
        }
        return {round_to(sl, info->digits), round_to(tp, info->digits)};
    } catch (const std::exception& e) {
        log().warning(std::string("Stops validation error: ") + e.what());
        return {sl, tp};
    }
}

int MT5Executor::_get_filling_mode(const std::string& symbol) {
    if (!is_available()) return 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state_mutex_);
        if (filling_mode_) return *filling_mode_;
        generation = account_generation_;
    }

    // Kept only while the account it was checked on is still the current one.
    auto remember = [this, generation](int mode) {
        std::lock_guard lock(state_mutex_);
        if (generation != account_generation_) return mode;
        if (!filling_mode_) filling_mode_ = mode;
        return *filling_mode_;
    };

    // Only a mode the broker accepted is kept. When nothing could be checked (no quote, the market
    // closed) FOK serves this one request and the next order checks again, so that a broker that
    // refuses FOK is not refused every order for the rest of the session.
    log().info("Auto-detecting filling mode for " + symbol + "...");
    auto tick = api_->symbol_info_tick(symbol);
    auto info = api_->symbol_info(symbol);
    if (!tick || !info) {
        log().warning("Cannot get tick/symbol info, defaulting to FOK");
        return ORDER_FILLING_FOK;
    }

    TradeRequest request;
    request.action = TRADE_ACTION_DEAL;
    request.symbol = symbol;
    request.volume = info->volume_min;
    request.type = ORDER_TYPE_BUY;
    request.price = tick->ask;
    request.deviation = ORDER_DEVIATION;
    request.magic = ORDER_MAGIC;
    request.comment = "FillingTest";
    request.type_time = ORDER_TIME_GTC;
    for (int mode : {ORDER_FILLING_FOK, ORDER_FILLING_IOC, ORDER_FILLING_RETURN}) {
        request.type_filling = mode;
        auto check = api_->order_check(request);
        if (check && check->retcode == 0) {
            log().info(std::string("Filling mode ") + filling_name(mode) + " is supported");
            return remember(mode);
        }
    }
    log().warning("No filling mode passed check, defaulting to FOK");
    return ORDER_FILLING_FOK;
}

// ---- order placement ----

TradeResult MT5Executor::execute_signal(const ordered_json& signal, std::optional<double> lot_size,
                                        double risk_percent) {
    try {
        return execute_signal_impl(signal, lot_size, risk_percent);
    } catch (const std::exception& e) {
        log().error(std::string("Error executing signal: ") + e.what());
        return failed(e.what());
    }
}

TradeResult MT5Executor::execute_signal_impl(const ordered_json& signal, std::optional<double> lot_size,
                                             double risk_percent) {
    if (!is_available() || !connected_.load()) return failed("Not connected to MT5");

    const std::string requested = json_text(signal, "symbol");
    std::string direction = json_text(signal, "direction");
    if (direction.empty()) direction = json_text(signal, "signal");
    if (direction.empty()) direction = "BUY";
    const double entry = json_real(signal, "entry_price");
    const double signal_sl = json_real(signal, "stop_loss");
    const double signal_tp = json_real(signal, "take_profit");
    const std::string source = json_text(signal, "source");

    auto resolved = resolve_symbol(requested);
    if (!resolved) return failed("Symbol " + requested + " not available on broker", requested);
    const std::string symbol = *resolved;

    log().info("Executing trade: " + requested + " -> " + symbol + " " + direction);
    log().info("  Entry: " + format_fixed(entry, 5) + ", SL: " + format_fixed(signal_sl, 5) +
               ", TP: " + format_fixed(signal_tp, 5));

    if (!api_->symbol_select(symbol, true)) return failed("Failed to select symbol " + symbol, symbol);
    auto record = api_->symbol_info(symbol);
    if (!record) return failed("Symbol " + symbol + " not found", symbol);
    if (record->trade_mode != SYMBOL_TRADE_MODE_FULL)
        return failed(
            "Trading not allowed for " + symbol + " (mode: " + std::to_string(record->trade_mode) + ")",
            symbol);
    if (!get_symbol_info(requested)) return failed("Symbol " + symbol + " info not available", symbol);

    double lots = 0.0;
    if (lot_size) {
        lots = *lot_size;
    } else {
        double stop_pips = record->point != 0.0 ? std::fabs(entry - signal_sl) / record->point : 0.0;
        if (record->digits == 3 || record->digits == 5) stop_pips /= 10.0;
        lots = calculate_lot_size(requested, risk_percent, stop_pips);
    }
    lots = validate_and_adjust_volume(lots, *record);
    log().info("  Lot size (validated): " + format_real(lots));

    const bool is_buy = to_upper(direction) == "BUY";
    const int order_type = is_buy ? ORDER_TYPE_BUY : ORDER_TYPE_SELL;
    const int filling = _get_filling_mode(symbol);
    // The positions already open on the symbol: the duplicate guard reads them, and a position that
    // carries a new order's tag but was there before the send cannot be its fill.
    const bool manual_kind = source == "manual" || source == "grid";
    auto existing = api_->positions_get(symbol);
    if (!manual_kind && !existing) {
        // A list that cannot be read cannot rule out a position the symbol already has.
        log().warning(symbol + ": BLOCKED - cannot read the open positions");
        return failed("Cannot read the open positions of " + symbol + ": not sent", symbol);
    }
    if (!manual_kind && !existing->empty()) {
        const std::string n = std::to_string(existing->size());
        log().warning(symbol + ": BLOCKED - Already has " + n + " position(s)");
        return failed("Already has " + n + " open position(s) for " + symbol, symbol);
    }
    std::vector<unsigned long long> known_tickets;
    if (existing)
        for (const auto& p : *existing) known_tickets.push_back(p.ticket);

    auto succeed = [&](unsigned long long ticket, double price, double sl, double tp,
                       const std::string& tag) {
        log().info("Trade executed: " + symbol + " " + direction + " " + format_real(lots) + " lots @ " +
                   format_real(price));
        TradeResult r;
        r.success = true;
        r.ticket = ticket;
        r.symbol = symbol;
        r.order_type = direction;
        r.volume = lots;
        r.price = price;
        r.sl = sl;
        r.tp = tp;
        r.comment = tag;
        return r;
    };
    // A send that gave no answer may have filled, and the fill may show only later or not be
    // readable for a while: it is looked for by its tag, and never sent again. What cannot be
    // proven is reported as unconfirmed; the position monitor takes up the position if it exists.
    auto after_lost_answer = [&](const std::string& tag, const std::string& error, double sl, double tp,
                                 bool stopless) {
        FillSearch search = find_unanswered_fill(*api_, symbol, tag, known_tickets);
        if (search.fill) {
            log().warning("The order " + tag + " was filled although no answer came (position " +
                          std::to_string(search.fill->ticket) + ")");
            if (stopless) set_stops_after_fill(search.fill->ticket, symbol, sl, tp);
            return succeed(search.fill->ticket, search.fill->price_open, sl, tp, tag);
        }
        const std::string seconds = std::to_string(FILL_SEARCH_WINDOW.count() / 1000);
        TradeResult r = failed(
            "Order unconfirmed: " + error +
                (search.read_failed ? "; the open positions could not be read to look for \"" + tag + "\""
                                    : "; no position \"" + tag + "\" appeared within " + seconds + " s") +
                ". Not sent again: check the terminal",
            symbol);
        r.unconfirmed = true;
        r.order_type = direction;
        r.volume = lots;
        r.sl = sl;
        r.tp = tp;
        r.comment = tag;
        log().error(symbol + ": " + r.error);
        return r;
    };

    // The price a fill was made at. An answer without one (0, as some brokers answer market
    // execution, or no number) is taken from the position it opened, else from the price sent: a
    // trade must not be reported, journaled and notified as entered at 0.
    auto fill_price = [&](const OrderSendResult& answer, const TradeRequest& sent) {
        if (std::isfinite(answer.price) && answer.price > 0.0) return answer.price;
        if (answer.order != 0) {
            auto opened = api_->positions_get(answer.order);
            if (opened && !opened->empty() && std::isfinite(opened->front().price_open) &&
                opened->front().price_open > 0.0)
                return opened->front().price_open;
        }
        return sent.price;
    };

    std::string last_error;
    for (int attempt = 1; attempt <= MAX_ORDER_ATTEMPTS; ++attempt) {
        const std::string k = std::to_string(attempt);
        auto tick = api_->symbol_info_tick(symbol);
        // A tick without a price for this side (none yet after selecting the symbol) is no quote:
        // an order at it, and stops measured from it, would be nonsense.
        const double price = tick ? (is_buy ? tick->ask : tick->bid) : 0.0;
        if (!tick || !std::isfinite(price) || price <= 0.0) {
            last_error = "Cannot get tick data for " + symbol;
            log().warning("Attempt " + k + ": " + last_error);
            continue;
        }
        auto [sl, tp] = validate_stops_distance(symbol, direction, price, signal_sl, signal_tp);

        TradeRequest request;
        request.action = TRADE_ACTION_DEAL;
        request.symbol = symbol;
        request.volume = lots;
        request.type = order_type;
        request.price = price;
        request.sl = sl;
        request.tp = tp;
        request.deviation = ORDER_DEVIATION;
        request.magic = ORDER_MAGIC;
        request.comment = next_order_tag();
        request.type_time = ORDER_TIME_GTC;
        request.type_filling = filling;
        log().info("Attempt " + k + "/" + std::to_string(MAX_ORDER_ATTEMPTS) + ": " + direction + " " +
                   symbol + " @ " + format_fixed(price, 5));

        auto result = api_->order_send(request);
        if (!result) {
            last_error = "order_send returned no result: " + last_error_text();
            log().warning("Attempt " + k + ": " + last_error);
            return after_lost_answer(request.comment, last_error, sl, tp, false);
        }
        if (result->retcode == TRADE_RETCODE_DONE)
            return succeed(result->order, fill_price(*result, request), sl, tp, request.comment);
        if (result->retcode == TRADE_RETCODE_DONE_PARTIAL) {
            // Part filled, the rest cancelled (an IOC order beyond the book): the position is
            // open, and sending again would open a second one.
            log().warning(symbol + ": partial fill, " + format_real(result->volume) + " of " +
                          format_real(lots) + " lots");
            if (result->volume > 0.0) lots = result->volume;
            return succeed(result->order, fill_price(*result, request), sl, tp, request.comment);
        }

        last_error = result->comment + " (code: " + std::to_string(result->retcode) + ")";
        if (result->retcode == TRADE_RETCODE_PLACED) {
            // Accepted, and filled by the broker on its own a moment later (exchange execution):
            // sending again would open a second position.
            log().warning("Attempt " + k + ": " + last_error + ", looking for the fill");
            return after_lost_answer(request.comment, last_error, sl, tp, false);
        }
        log().warning("Attempt " + k + ": Order failed - " + last_error);
        if (result->retcode == TRADE_RETCODE_REQUOTE) {
            get_clock().sleep_for(Millis(200));
            continue;
        }
        if (result->retcode == TRADE_RETCODE_PRICE_OFF) {
            get_clock().sleep_for(Millis(300));
            continue;
        }
        if (result->retcode == TRADE_RETCODE_INVALID_STOPS ||
            result->retcode == TRADE_RETCODE_INVALID_PRICE) {
            log().info("Trying order without SL/TP...");
            TradeRequest bare = request;
            bare.sl = 0.0;
            bare.tp = 0.0;
            bare.comment = next_order_tag();
            auto second = api_->order_send(bare);
            if (second &&
                (second->retcode == TRADE_RETCODE_DONE || second->retcode == TRADE_RETCODE_DONE_PARTIAL)) {
                if (second->retcode == TRADE_RETCODE_DONE_PARTIAL && second->volume > 0.0)
                    lots = second->volume;
                log().info("Order executed without SL/TP, will set later");
                get_clock().sleep_for(Millis(500));
                set_stops_after_fill(second->order, symbol, sl, tp);
                return succeed(second->order, fill_price(*second, bare), sl, tp, bare.comment);
            }
            if (!second) {
                const std::string lost = "order_send returned no result: " + last_error_text();
                log().warning("Attempt " + k + ": " + lost);
                return after_lost_answer(bare.comment, lost, sl, tp, true);
            }
            if (second->retcode == TRADE_RETCODE_PLACED) {
                const std::string placed =
                    second->comment + " (code: " + std::to_string(second->retcode) + ")";
                log().warning("Attempt " + k + ": " + placed + ", looking for the fill");
                return after_lost_answer(bare.comment, placed, sl, tp, true);
            }
        }
        get_clock().sleep_for(Millis(300));
    }
    return failed("Order failed after " + std::to_string(MAX_ORDER_ATTEMPTS) + " attempts: " + last_error,
                  symbol);
}

std::string MT5Executor::next_order_tag() {
    // Six base-36 digits: a per-executor random start stepped by an odd number, so that the tags of
    // one run never repeat within 36^6 orders and two runs are unlikely to meet.
    constexpr std::uint64_t SPACE = 36ull * 36 * 36 * 36 * 36 * 36;
    std::uint64_t n = (tag_base_ + tags_issued_.fetch_add(1) * 1000003ull) % SPACE;
    std::string digits(6, '0');
    for (int i = 5; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
        n /= 36;
    }
    return std::string(ORDER_COMMENT) + " #" + digits;
}

bool is_order_tag(const std::string& comment) {
    const std::string prefix = std::string(ORDER_COMMENT) + " #";
    if (comment.size() != prefix.size() + 6 || comment.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(comment.begin() + static_cast<std::ptrdiff_t>(prefix.size()), comment.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

FillSearch find_unanswered_fill(TerminalApi& api, const std::string& symbol, const std::string& tag,
                                const std::vector<unsigned long long>& known_tickets) {
    FillSearch search;
    const SystemTime deadline = get_clock().now() + FILL_SEARCH_WINDOW;
    // The looks the window holds also bound it: a clock set back meanwhile does not stretch it.
    for (long long look = 0; look < FILL_SEARCH_LOOKS && get_clock().now() < deadline; ++look) {
        get_clock().sleep_for(FILL_SEARCH_INTERVAL);
        std::optional<std::vector<PositionInfo>> positions;
        try {
            positions = api.positions_get(symbol);
        } catch (const std::exception& e) {
            log().warning(std::string("Reading positions failed: ") + e.what());
        }
        if (!positions) {
            search.read_failed = true;
            continue;
        }
        for (const auto& p : *positions) {
            if (p.comment != tag) continue;
            if (std::find(known_tickets.begin(), known_tickets.end(), p.ticket) != known_tickets.end())
                continue;
            search.fill = p;
            return search;
        }
    }
    return search;
}

void MT5Executor::set_stops_after_fill(unsigned long long ticket, const std::string& symbol, double sl,
                                       double tp) {
    if (sl == 0.0 && tp == 0.0) return;
    // The new position may show in the list only a moment later, or a read may fail: keep trying
    // for a while, and only on that position, never on another one of the symbol.
    const SystemTime deadline = get_clock().now() + FILL_SEARCH_WINDOW;
    for (long long look = 0;; ++look) {
        auto found = api_->positions_get(ticket);
        if (found && !found->empty() && send_sltp(ticket, symbol, sl, tp)) return;
        if (look == FILL_SEARCH_LOOKS || get_clock().now() >= deadline) break;
        get_clock().sleep_for(FILL_SEARCH_INTERVAL);
    }
    log().error(symbol + ": stops could not be set on position " + std::to_string(ticket) +
                ": set SL=" + format_fixed(sl, 5) + ", TP=" + format_fixed(tp, 5) + " in the terminal");
}

bool MT5Executor::_set_position_sltp(unsigned long long ticket, const std::string& symbol, double sl,
                                     double tp) {
    try {
        auto positions = api_->positions_get(ticket);
        if (!positions || positions->empty()) positions = api_->positions_get(symbol);
        if (!positions || positions->empty()) {
            log().warning("Position not found for SL/TP modification");
            return false;
        }
        return send_sltp(positions->back().ticket, symbol, sl, tp);
    } catch (const std::exception& e) {
        log().error(std::string("Error setting SL/TP: ") + e.what());
        return false;
    }
}

bool MT5Executor::send_sltp(unsigned long long ticket, const std::string& symbol, double sl, double tp) {
    try {
        TradeRequest request;
        request.action = TRADE_ACTION_SLTP;
        request.symbol = symbol;
        request.position = ticket;
        request.sl = sl;
        request.tp = tp;
        auto result = api_->order_send(request);
        if (result && result->retcode == TRADE_RETCODE_DONE) {
            log().info("SL/TP set: SL=" + format_fixed(sl, 5) + ", TP=" + format_fixed(tp, 5));
            return true;
        }
        log().warning("Failed to set SL/TP: " + (result ? result->comment : std::string("no result")));
        return false;
    } catch (const std::exception& e) {
        log().error(std::string("Error setting SL/TP: ") + e.what());
        return false;
    }
}

// ---- positions ----

std::optional<std::vector<Position>> MT5Executor::read_positions() {
    if (!is_available() || !connected_.load()) return std::nullopt;
    try {
        auto raw = api_->positions_get();
        if (!raw) return std::nullopt;
        std::vector<Position> out;
        out.reserve(raw->size());
        // A ticket the terminal lists twice is one position, as its first entry gives it: counted
        // twice it would double its profit in every total and be closed a second time.
        std::set<unsigned long long> listed;
        for (const auto& p : *raw) {
            if (!listed.insert(p.ticket).second) continue;
            Position pos;
            pos.ticket = p.ticket;
            pos.symbol = p.symbol;
            pos.type = p.type == POSITION_TYPE_BUY ? "BUY" : "SELL";
            pos.volume = p.volume;
            pos.open_price = p.price_open;
            if (auto info = get_symbol_info(p.symbol))
                pos.current_price = (*info)[p.type == POSITION_TYPE_BUY ? "ask" : "bid"].get<double>();
            pos.sl = p.sl;
            pos.tp = p.tp;
            pos.profit = p.profit;
            pos.swap = p.swap;
            pos.comment = p.comment;
            pos.magic = p.magic;
            pos.time = from_epoch_seconds(p.time);
            out.push_back(std::move(pos));
        }
        return out;
    } catch (const std::exception& e) {
        log().error(std::string("Error getting positions: ") + e.what());
        return std::nullopt;
    }
}

std::vector<Position> MT5Executor::get_positions() {
    return read_positions().value_or(std::vector<Position>{});
}

std::vector<Position> MT5Executor::get_marovintex_positions() {
    std::vector<Position> own;
    for (auto& p : get_positions())
        if (is_own_comment(p.comment)) own.push_back(std::move(p));
    return own;
}

TradeResult MT5Executor::close_position(unsigned long long ticket) {
    if (!is_available() || !connected_.load()) return failed("Not connected");
    try {
        auto found = api_->positions_get(ticket);
        if (!found || found->empty()) return failed("Position " + std::to_string(ticket) + " not found");
        const PositionInfo position = found->front();
        auto info = get_symbol_info(position.symbol);
        if (!info) return failed("Symbol " + position.symbol + " not found", position.symbol);

        const bool closing_buy = position.type == POSITION_TYPE_BUY;
        TradeRequest request;
        request.action = TRADE_ACTION_DEAL;
        request.symbol = position.symbol;
        request.volume = position.volume;
        request.type = closing_buy ? ORDER_TYPE_SELL : ORDER_TYPE_BUY;
        request.position = ticket;
        request.price = (*info)[closing_buy ? "bid" : "ask"].get<double>();
        request.deviation = CLOSE_DEVIATION;
        request.magic = ORDER_MAGIC;
        request.comment = CLOSE_COMMENT;
        request.type_time = ORDER_TIME_GTC;
        request.type_filling = _get_filling_mode(position.symbol);

        auto closed = [&](double price) {
            log().info("Position " + std::to_string(ticket) + " closed at " + format_real(price));
            TradeResult r;
            r.success = true;
            r.ticket = ticket;
            r.symbol = position.symbol;
            r.price = price;
            return r;
        };
        // A close whose answer is lost may still have gone through. Only a position list that
        // answered without the position proves it; otherwise it is the failure it may be. It is
        // never sent again from here.
        auto answer_lost = [&]() {
            const std::string error = last_error_text();
            auto left = api_->positions_get(ticket);
            if (!left || !left->empty()) return failed("Close failed: " + error, position.symbol);
            log().warning("Position " + std::to_string(ticket) +
                          " is gone although the close got no answer (" + error + ")");
            auto deal = read_closing_deal(ticket).deal;
            return closed(deal ? deal->price : request.price);
        };

        auto result = api_->order_send(request);
        if (!result) return answer_lost();
        // An IOC close beyond the book closes only part of the position: what is left is closed by
        // further orders at fresh prices, so a close never leaves a remnant behind.
        for (int more = 1; result->retcode == TRADE_RETCODE_DONE_PARTIAL && more < MAX_ORDER_ATTEMPTS;
             ++more) {
            auto left = api_->positions_get(ticket);
            if (!left) return failed("Close failed: " + result->comment, position.symbol);
            if (left->empty()) break;
            request.volume = left->front().volume;
            if (auto tick = api_->symbol_info_tick(position.symbol))
                request.price = closing_buy ? tick->bid : tick->ask;
            log().warning("Position " + std::to_string(ticket) + " partly closed, " +
                          format_real(request.volume) + " lots left");
            result = api_->order_send(request);
            if (!result) return answer_lost();
        }
        if (result->retcode != TRADE_RETCODE_DONE && result->retcode != TRADE_RETCODE_DONE_PARTIAL)
            return failed("Close failed: " + result->comment, position.symbol);
        if (result->retcode == TRADE_RETCODE_DONE_PARTIAL) {
            auto left = api_->positions_get(ticket);
            if (!left || !left->empty()) return failed("Close failed: " + result->comment, position.symbol);
        }

        return closed(result->price);
    } catch (const std::exception& e) {
        log().error(std::string("Error closing position: ") + e.what());
        return failed(e.what());
    }
}

std::vector<TradeResult> MT5Executor::close_all_positions(bool smart_order) {
    std::vector<TradeResult> results;
    auto positions = get_positions();
    if (positions.empty()) return results;
    if (smart_order) {
        // A profit that is no number cannot be ranked: it goes last (compared as it is, it would
        // break the ordering and scramble the others).
        std::stable_sort(positions.begin(), positions.end(), [](const Position& a, const Position& b) {
            if (std::isnan(a.profit) || std::isnan(b.profit))
                return !std::isnan(a.profit) && std::isnan(b.profit);
            return a.profit < b.profit;
        });
        log().info("Smart close order: " + std::to_string(positions.size()) + " positions (losers first)");
    }
    for (const auto& p : positions) results.push_back(close_position(p.ticket));
    return results;
}

double MT5Executor::get_total_profit() {
    double total = 0.0;
    for (const auto& p : get_positions()) total += p.profit;
    return total;
}

std::optional<ClosingDeal> MT5Executor::find_closing_deal(unsigned long long position_id) {
    return read_closing_deal(position_id).deal;
}

ClosingDealRead MT5Executor::read_closing_deal(unsigned long long position_id) {
    ClosingDealRead read;
    if (!is_available() || !connected_.load()) return read;
    try {
        auto deals = api_->history_deals_get(position_id);
        if (!deals) return read;
        // The amounts of every deal of the position (the opening deal's commission included), the
        // price and reason of the last closing one.
        ClosingDeal sum;
        bool closed = false;
        long long last_close_msc = 0;
        double opened = 0.0, closed_volume = 0.0;
        bool reversed = false;  // a netting reversal closes and opens in one deal: volumes do not add up
        std::set<unsigned long long> seen;  // a deal listed twice is one deal
        for (const TradeDeal& d : *deals) {
            if (d.position_id != position_id) continue;
            if (d.ticket != 0 && !seen.insert(d.ticket).second) continue;
            const double parts[] = {d.price, d.profit, d.swap, d.commission, d.fee};
            if (!std::all_of(std::begin(parts), std::end(parts), [](double v) { return std::isfinite(v); })) {
                log().warning("Deal " + std::to_string(d.ticket) + " of position " +
                              std::to_string(position_id) + " has an amount that is not a number");
                return read;
            }
            sum.profit += d.profit;
            sum.swap += d.swap;
            sum.commission += d.commission + d.fee;
            if (d.entry == DEAL_ENTRY_IN) opened += d.volume;
            if (d.entry == DEAL_ENTRY_INOUT) reversed = true;
            if (d.entry == DEAL_ENTRY_OUT || d.entry == DEAL_ENTRY_OUT_BY || d.entry == DEAL_ENTRY_INOUT) {
                closed_volume += d.volume;
                // The latest close gives the price, reason and time, whatever order the history
                // comes in; among equal times the one listed last.
                const long long msc = d.time_msc > 0                       ? d.time_msc
                                      : d.time > 0 && d.time < (1LL << 52) ? d.time * 1000
                                                                           : 0;
                if (closed && msc < last_close_msc) continue;
                closed = true;
                last_close_msc = msc;
                sum.price = d.price;
                sum.reason = d.reason;
                sum.time = d.time > 0 ? checked_epoch_seconds(d.time) : std::nullopt;
            }
        }
        // Part of a close made in parts (its last deal not in the history yet) is not the close.
        if (closed && !reversed && opened > 0.0 && std::isfinite(opened) && std::isfinite(closed_volume) &&
            closed_volume < opened - 1e-8) {
            log().warning("The history holds " + format_real(closed_volume) + " of the " +
                          format_real(opened) + " lots of position " + std::to_string(position_id) +
                          " closed");
            return read;
        }
        read.answered = true;
        if (closed) read.deal = sum;
        return read;
    } catch (const std::exception& e) {
        log().error("Error reading the deals of position " + std::to_string(position_id) + ": " + e.what());
        return read;
    }
}

TradeResult MT5Executor::modify_position(unsigned long long ticket, std::optional<double> sl,
                                         std::optional<double> tp) {
    if (!is_available() || !connected_.load()) return failed("Not connected");
    try {
        auto found = api_->positions_get(ticket);
        if (!found || found->empty()) return failed("Position " + std::to_string(ticket) + " not found");
        const PositionInfo& position = found->front();
        TradeRequest request;
        request.action = TRADE_ACTION_SLTP;
        request.symbol = position.symbol;
        request.position = ticket;
        request.sl = sl.value_or(position.sl);
        request.tp = tp.value_or(position.tp);
        auto result = api_->order_send(request);
        if (!result) return failed("Modify failed: " + last_error_text(), position.symbol);
        if (result->retcode != TRADE_RETCODE_DONE)
            return failed("Modify failed: " + result->comment, position.symbol);
        TradeResult r;
        r.success = true;
        r.ticket = ticket;
        r.symbol = position.symbol;
        r.sl = request.sl;
        r.tp = request.tp;
        return r;
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

}  // namespace mvx::terminal
