/*
 * Plays a trading terminal and its broker in memory: quotes come from a market model, while
 * accounts, positions, orders and deals are kept here and can be saved to disk. A public call
 * holds the lock through a Call object, reads the clock and, where account figures or orders
 * matter, first settles the account so that stops and stop-outs reached since the last look are
 * booked before the answer is made. Orders then pass from order_send through execute_locked and
 * check_locked to the booking helpers. Tickets for orders, deals and positions come from one
 * rising counter, on which the history journal relies: its lines are appended first, and saving
 * the state file afterwards commits them. Helpers named with _locked expect the lock to be held
 * already.
 */
#include "simulator/terminal/simulated_terminal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/files.h"

namespace mvx::sim {

using namespace mvx::terminal;

namespace {

constexpr int kBuild = 4755;
// Serves both as the figure reported by terminal_info and as the cap on how many bars one
// copy_rates_from_pos call computes, so the two stay in agreement.
constexpr int kMaxBars = 100000;
constexpr long long kDay = 86400;
constexpr std::size_t kCommentLength = 31;  // the platform keeps at most this much of a comment
// Written into the state file and compared on load; a file with another number is treated as
// damaged and set aside, so raising it makes existing files unreadable to this code.
constexpr int kStateFormat = 1;

// Gives string literals, so the pointer stays valid for the whole run. A code without its own
// entry reads as a rejection, which means a newly used code needs a case here to get its own text.
const char* retcode_comment(int code) {
    switch (code) {
        case TRADE_RETCODE_REQUOTE:
            return "Requote";
        case TRADE_RETCODE_REJECT:
            return "Request rejected";
        case TRADE_RETCODE_CANCEL:
            return "Request canceled by trader";
        case TRADE_RETCODE_PLACED:
            return "Order placed";
        case TRADE_RETCODE_DONE:
            return "Request executed";
        case TRADE_RETCODE_DONE_PARTIAL:
            return "Request executed partially";
        case TRADE_RETCODE_ERROR:
            return "Request processing error";
        case TRADE_RETCODE_TIMEOUT:
            return "Request canceled by timeout";
        case TRADE_RETCODE_INVALID:
            return "Invalid request";
        case TRADE_RETCODE_INVALID_VOLUME:
            return "Invalid volume";
        case TRADE_RETCODE_INVALID_PRICE:
            return "Invalid price";
        case TRADE_RETCODE_INVALID_STOPS:
            return "Invalid stops";
        case TRADE_RETCODE_TRADE_DISABLED:
            return "Trade disabled";
        case TRADE_RETCODE_MARKET_CLOSED:
            return "Market closed";
        case TRADE_RETCODE_NO_MONEY:
            return "No money";
        case TRADE_RETCODE_PRICE_CHANGED:
            return "Prices changed";
        case TRADE_RETCODE_PRICE_OFF:
            return "No prices";
        case TRADE_RETCODE_TOO_MANY_REQUESTS:
            return "Too many requests";
        case TRADE_RETCODE_NO_CHANGES:
            return "No changes";
        case TRADE_RETCODE_CLIENT_DISABLES_AT:
            return "AutoTrading disabled by client";
        case TRADE_RETCODE_INVALID_FILL:
            return "Unsupported filling mode";
        case TRADE_RETCODE_CONNECTION:
            return "No connection";
        case TRADE_RETCODE_POSITION_CLOSED:
            return "Position already closed";
        case TRADE_RETCODE_LIMIT_POSITIONS:
            return "Positions limit reached";
        case TRADE_RETCODE_CLOSE_ONLY:
            return "Only position closing is allowed";
        default:
            return "Request rejected";
    }
}

// Halves go away from zero: round_to(0.125, 2) gives 0.13 and round_to(-0.125, 2) gives -0.13.
// Money is brought to 2 digits after each booking and volumes to 8, which keeps binary residue
// from building up over many deals.
double round_to(double value, int digits) {
    double p = std::pow(10.0, digits);
    return std::round(value * p) / p;
}

// A price as the platform writes it in comments: fixed digits, a decimal point whatever the locale.
std::string price_text(double value, int digits) {
    // The precision is held between 0 and 10 digits. A value too long for the buffer makes
    // to_chars report an error, and the text is then empty instead of cut off. With 5 digits, 1.1
    // becomes "1.10000".
    char buf[64];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, std::clamp(digits, 0, 10));
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

// ---- history records in the history journal (one JSON object per line) ----
nlohmann::ordered_json deal_json(const TradeDeal& d) {
    // The keys must match those that deal_from_json asks for, since a missing key makes the whole
    // line count as damaged on the next load.
    return {{"ticket", d.ticket},   {"order", d.order},
            {"time", d.time},       {"time_msc", d.time_msc},
            {"type", d.type},       {"entry", d.entry},
            {"magic", d.magic},     {"position_id", d.position_id},
            {"reason", d.reason},   {"volume", d.volume},
            {"price", d.price},     {"commission", d.commission},
            {"swap", d.swap},       {"profit", d.profit},
            {"fee", d.fee},         {"symbol", d.symbol},
            {"comment", d.comment}, {"external_id", d.external_id}};
}

nlohmann::ordered_json order_json(const TradeOrder& o) {
    // As with deals, the keys are the ones order_from_json requires. Both tickets and times are
    // written as JSON integers, because the reader refuses a floating-point number there.
    return {{"ticket", o.ticket},
            {"time_setup", o.time_setup},
            {"time_setup_msc", o.time_setup_msc},
            {"time_done", o.time_done},
            {"time_done_msc", o.time_done_msc},
            {"type", o.type},
            {"type_time", o.type_time},
            {"type_filling", o.type_filling},
            {"state", o.state},
            {"magic", o.magic},
            {"position_id", o.position_id},
            {"reason", o.reason},
            {"volume_initial", o.volume_initial},
            {"volume_current", o.volume_current},
            {"price_open", o.price_open},
            {"sl", o.sl},
            {"tp", o.tp},
            {"price_current", o.price_current},
            {"symbol", o.symbol},
            {"comment", o.comment}};
}

// One line of the history journal: plain ASCII, bytes that are not UTF-8 (a comment cut in the
// middle of a character, say) replaced.
std::string history_line(const nlohmann::ordered_json& entry) {
    // An indent of -1 gives the compact form, and line breaks inside a comment are escaped, so a
    // record can't spread over two lines; the loader depends on that when it reads line by line.
    // With the replacing error handler, bad UTF-8 costs a character instead of throwing in the
    // middle of a booking.
    return entry.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads a field of a journal record; throws with the field's name when it is missing or of the
// wrong kind.
struct FieldReader {
    // Only a reference is kept, so the reader must not outlive the JSON it reads. Each method
    // calls contains before indexing, because indexing a const JSON object with an absent key is
    // undefined; for a value that is no object contains is false, and the result is the same "bad
    // ..." error.
    const nlohmann::json& j;
    double number(const char* key) const {
        // Integers are accepted too, since a JSON number need not carry a decimal point. Values
        // that are not finite are refused because one of them would spread through later sums.
        if (!j.contains(key) || !j[key].is_number() || !std::isfinite(j[key].get<double>()))
            throw std::runtime_error(std::string("bad ") + key);
        return j[key].get<double>();
    }
    long long integer(const char* key) const {
        if (!j.contains(key) || !j[key].is_number_integer())
            throw std::runtime_error(std::string("bad ") + key);
        return j[key].get<long long>();
    }
    unsigned long long ticket(const char* key) const {
        // The parser stores a non-negative integer as unsigned, so this test turns away negative
        // tickets instead of letting them wrap to huge ones.
        if (!j.contains(key) || !j[key].is_number_unsigned())
            throw std::runtime_error(std::string("bad ") + key);
        return j[key].get<unsigned long long>();
    }
    int small(const char* key) const {
        long long v = integer(key);
        // Bounds the enumeration-like fields before the narrowing cast, so a large number in the
        // file can't turn into a plausible small code. It checks the range only, not whether the
        // code is a known one.
        if (v < 0 || v > 1000) throw std::runtime_error(std::string("bad ") + key);
        return static_cast<int>(v);
    }
    std::string text(const char* key) const {
        if (!j.contains(key) || !j[key].is_string()) throw std::runtime_error(std::string("bad ") + key);
        return j[key].get<std::string>();
    }
};

TradeDeal deal_from_json(const nlohmann::json& j) {
    // Fields are read one after another and the first bad one throws, so the caller gets either a
    // complete deal or none at all.
    FieldReader f{j};
    TradeDeal d;
    d.ticket = f.ticket("ticket");
    d.order = f.ticket("order");
    d.time = f.integer("time");
    d.time_msc = f.integer("time_msc");
    d.type = f.small("type");
    d.entry = f.small("entry");
    d.magic = f.integer("magic");
    d.position_id = f.ticket("position_id");
    d.reason = f.small("reason");
    d.volume = f.number("volume");
    d.price = f.number("price");
    d.commission = f.number("commission");
    d.swap = f.number("swap");
    d.profit = f.number("profit");
    d.fee = f.number("fee");
    d.symbol = f.text("symbol");
    d.comment = f.text("comment");
    d.external_id = f.text("external_id");
    return d;
}

TradeOrder order_from_json(const nlohmann::json& j) {
    // Works like the reading of a deal: an exception abandons the record, and the loader's
    // per-line handler decides what becomes of it.
    FieldReader f{j};
    TradeOrder o;
    o.ticket = f.ticket("ticket");
    o.time_setup = f.integer("time_setup");
    o.time_setup_msc = f.integer("time_setup_msc");
    o.time_done = f.integer("time_done");
    o.time_done_msc = f.integer("time_done_msc");
    o.type = f.small("type");
    o.type_time = f.small("type_time");
    o.type_filling = f.small("type_filling");
    o.state = f.small("state");
    o.magic = f.integer("magic");
    o.position_id = f.ticket("position_id");
    o.reason = f.small("reason");
    o.volume_initial = f.number("volume_initial");
    o.volume_current = f.number("volume_current");
    o.price_open = f.number("price_open");
    o.sl = f.number("sl");
    o.tp = f.number("tp");
    o.price_current = f.number("price_current");
    o.symbol = f.text("symbol");
    o.comment = f.text("comment");
    return o;
}

// Scrambles 64 bits so that neighbouring inputs give unrelated outputs. Adding a constant, xor
// with a right shift and multiplying by an odd number can each be undone, so different inputs
// never meet in the same output. Unsigned overflow wraps and is intended.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Keeps the upper 53 bits, as many as a double holds exactly, and scales them by 2 to the power of
// -53. The largest result is therefore just below 1, so a comparison with a rate of 0 is never
// true and with a rate of 1 always is.
double unit_of(std::uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }  // [0, 1)

// The records of a history list that a filter keeps, in their order.
template <class Record, class Keep>
std::vector<Record> pick(const std::vector<Record>& all, Keep keep) {
    // Copies the kept records, so the answer stays valid after the lock is released and the
    // account's own lists grow.
    std::vector<Record> out;
    for (const auto& r : all)
        if (keep(r)) out.push_back(r);
    return out;
}

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// Whether epoch seconds lie within what the clock can give, its edges included (the terminal
// books times at the edge when the clock stands there).
bool clock_time(long long seconds) {
    // The loader applies this to times from the state file, since settling and swap counting walk
    // forward from them.
    return seconds >= to_epoch_seconds(SystemTime::min()) && seconds <= to_epoch_seconds(SystemTime::max());
}

bool on_step(double volume, double step) {
    // A step of zero or less means no step rule. Otherwise the volume is compared with the nearest
    // multiple, with a tolerance that grows with the volume: 0.3 at a step of 0.1 passes in spite
    // of binary rounding, while 0.015 at a step of 0.01 is half a step off and fails.
    if (step <= 0.0) return true;
    double n = std::round(volume / step);
    return std::fabs(n * step - volume) <= 1e-7 * std::max(1.0, volume);
}

// Swap nights between two times: the roll at 17:00 New York time of each weekday night (22:00 UTC,
// 21:00 UTC in the American summer), Wednesday's counting three times for the weekend; crypto
// rolls every night, once.
int swap_nights(InstrumentKind kind, long long from, long long to) {
    // The interval excludes its start and includes its end: a roll at the very second of opening
    // is not charged, one at the very second asked for is.
    if (to <= from) return 0;
    int nights = 0;
    // Starts one day early because integer division rounds toward zero: for a time shortly before
    // 1970 the quotient is 0 although the day is -1. The extra day costs nothing otherwise, since
    // rolls at or before the start are skipped below.
    for (long long day = from / kDay - 1; day <= to / kDay; ++day) {
        long long roll = day * kDay + 21 * 3600;
        if (!new_york_summer_time(from_epoch_seconds(roll))) roll += 3600;
        if (roll <= from || roll > to) continue;
        // Day 0, 1 January 1970, was a Thursday, so adding 4 makes Sunday 0 and Wednesday 3; the
        // second modulo keeps the result non-negative for days before 1970. A position held from
        // Wednesday noon to Thursday noon UTC crosses only Wednesday's roll and so counts three
        // nights, or one for crypto.
        int weekday = static_cast<int>(((day + 4) % 7 + 7) % 7);
        if (kind == InstrumentKind::Crypto)
            nights += 1;
        else if (weekday >= 1 && weekday <= 5)
            nights += weekday == 3 ? 3 : 1;
    }
    return nights;
}

// Stops of a position of the given direction against a quote: stop-loss and take-profit on the
// right side of the closing price and at least the stops level away from it.
bool stops_valid(int type, double sl, double tp, const Quote& q, int stops_level, double point) {
    if (!finite_non_negative(sl) || !finite_non_negative(tp)) return false;
    // Half a point of slack absorbs rounding in the subtraction. With a bid of 1.10000, a point of
    // 0.00001 and a level of 10 the distance must be 0.00010: a buy's stop-loss at 1.09990 passes
    // and one at 1.09995 fails. With a level of 0 the second comparison still demands that the
    // stop lies on the right side by half a point. A stop of 0 means none and is not compared.
    const double eps = point / 2.0;
    const double min_distance = stops_level * point;
    if (type == POSITION_TYPE_BUY) {
        if (sl > 0.0 && (q.bid - sl < min_distance - eps || q.bid - sl < eps)) return false;
        if (tp > 0.0 && (tp - q.bid < min_distance - eps || tp - q.bid < eps)) return false;
    } else {
        if (sl > 0.0 && (sl - q.ask < min_distance - eps || sl - q.ask < eps)) return false;
        if (tp > 0.0 && (q.ask - tp < min_distance - eps || q.ask - tp < eps)) return false;
    }
    return true;
}

}  // namespace

// Holds the terminal's lock for one call; log lines queued during the call are written after the
// lock is released.
class SimulatedTerminal::Call {
public:
    // The const_cast lets const getters use the same guard, which has to empty the queue of log
    // lines when it finishes. The mutex is not recursive, so a method that holds a Call must not
    // call a public method of the same object.
    explicit Call(const SimulatedTerminal& t) : t_(const_cast<SimulatedTerminal&>(t)), lock_(t.mutex_) {}
    ~Call() { release(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    void release() {
        // Makes a second release harmless: copy_rates_from_pos lets go of the lock early, and the
        // destructor comes through here again.
        if (!lock_.owns_lock()) return;
        // The queue is taken over while the lock is still held, so lines queued by the next caller
        // can't be mixed in or lost. Writing after the unlock keeps a slow log target from holding
        // up other users of the terminal.
        auto logs = std::move(t_.pending_logs_);
        t_.pending_logs_.clear();
        lock_.unlock();
        for (auto& [level, message] : logs) get_logger("sim_terminal").log(level, message);
    }

private:
    SimulatedTerminal& t_;
    std::unique_lock<std::mutex> lock_;
};

SimulatedTerminal::SimulatedTerminal() : SimulatedTerminal(Options{}) {}

SimulatedTerminal::SimulatedTerminal(Options options) {
    // The guard is needed even here, because it is what writes the log lines that loading and
    // settling queue up; they come out when the constructor ends.
    Call call(*this);
    clock_ = options.clock;
    // The model must exist before the settlement below, which walks its ticks, and the default
    // profile must be known before a loaded session is compared with it.
    model_ = std::make_shared<MarketModel>(options.seed, options.volatility, options.trends);
    default_profile_ = find_broker_profile(options.profile);
    if (!default_profile_) {
        log_later(LogLevel::Warning, "Unknown broker profile '" + options.profile + "', using '" +
                                         broker_profiles().front().key + "'");
        default_profile_ = &broker_profiles().front();
    }
    state_file_ = options.state_file;
    running_ = options.running;
    random_execution_ = options.random_execution;
    const long long t = now_locked();
    // May bring back accounts, the ticket counter and the last session, or leave all of them
    // untouched if there is no usable file. What follows works from either outcome.
    load_state_locked();
    // The terminal starts on the default broker: a remembered session of another broker gives way
    // to the default broker's first account (its own state stays in the file).
    if (session_login_ && accounts_.at(*session_login_).profile != default_profile_) session_login_.reset();
    if (!session_login_ && options.logged_in) {
        const BrokerAccount& first = default_profile_->accounts.front();
        // Creates the account only if the file did not hold it, so a remembered balance and its
        // positions are kept instead of starting over.
        account_locked(*default_profile_, first, t);
        session_login_ = first.login;
    }
    // Catches up on the time the program was not running: ticks since the saved settlement mark
    // are walked, and a stop reached in the meantime closes its position at the time of that tick.
    if (Account* a = session_locked()) settle_locked(*a, t);
    // Comes after the session is chosen because the symbol list belongs to the session's broker.
    reset_market_watch_locked();
    save_state_locked();
}

SimulatedTerminal::~SimulatedTerminal() {
    // Closing the descriptor gives up the file lock, after which another terminal can take over
    // the state file.
    if (state_lock_ >= 0) ::close(state_lock_);
}

// ---------------------------------------------------------------------------------------------
// Helpers (mutex_ held)

long long SimulatedTerminal::now_locked() const {
    // Without an injected clock the process clock is used. Time is cut to whole seconds, so two
    // calls within the same second see the same quotes.
    return to_epoch_seconds(clock_ ? clock_->now() : get_clock().now());
}

void SimulatedTerminal::set_error(int code, std::string message) { last_error_ = {code, std::move(message)}; }

void SimulatedTerminal::log_later(LogLevel level, std::string message) {
    pending_logs_.emplace_back(level, std::move(message));
}

bool SimulatedTerminal::attached_locked() {
    // A terminal that has stopped loses its attachment for good: after it runs again, callers get
    // this error until they initialize once more. The method writes the error itself, so callers
    // only have to return; on success the last error is left as it was.
    if (!running_) attached_ = false;
    if (!attached_) set_error(RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection");
    return attached_;
}

SimulatedTerminal::Account* SimulatedTerminal::session_locked() {
    // A lost account hides the session without forgetting it, so the same account is back as soon
    // as the loss is lifted.
    if (!session_login_ || account_lost_) return nullptr;
    auto it = accounts_.find(*session_login_);
    return it == accounts_.end() ? nullptr : &it->second;
}

SimulatedTerminal::Account* SimulatedTerminal::logged_in_locked() {
    Account* a = session_locked();
    if (!a) set_error(RES_E_FAIL, "Terminal: Not logged in to a trade account");
    return a;
}

const BrokerProfile& SimulatedTerminal::profile_locked() const {
    // Ignores whether the account is lost on purpose of continuity: symbols, filling modes and
    // company still come from the session's broker while nobody counts as logged in.
    if (session_login_) {
        auto it = accounts_.find(*session_login_);
        if (it != accounts_.end()) return *it->second.profile;
    }
    return *default_profile_;
}

const BrokerSymbol* SimulatedTerminal::find_symbol_locked(const std::string& name) const {
    return profile_locked().symbol(name);
}

std::string SimulatedTerminal::canonical_of_locked(const std::string& name) const {
    // The session broker's own name wins, then the model's name, then a name used by any other
    // broker; an unknown name gives an empty string. Pins and withheld ticks are stored under this
    // canonical name, so they stay in force when the session moves to a broker that names the
    // instrument differently.
    if (const BrokerSymbol* s = find_symbol_locked(name)) return s->canonical;
    if (model_->instrument(name)) return name;
    for (const auto& p : broker_profiles())
        if (const BrokerSymbol* s = p.symbol(name)) return s->canonical;
    return {};
}

bool SimulatedTerminal::visible_locked(const BrokerSymbol& s) const {
    return market_watch_.count(s.name) != 0;
}

std::optional<Quote> SimulatedTerminal::quote_locked(const std::string& canonical, long long t) const {
    // A pin replaces the model at whatever time is asked for and takes no notice of trading hours;
    // callers that trade check is_open separately.
    auto pin = pins_.find(canonical);
    if (pin != pins_.end()) {
        const InstrumentSpec* instr = model_->instrument(canonical);
        Quote q;
        q.bid = pin->second.bid;
        q.ask = pin->second.ask;
        q.time = from_epoch_seconds(t);
        // The spread is counted in whole points: with a point of 0.00001, a bid of 1.10000 and an
        // ask of 1.10012 give 12. Rounding is needed because the quotient may come out just below
        // the whole number.
        q.spread = instr ? static_cast<int>(std::lround((q.ask - q.bid) / instr->point)) : 0;
        return q;
    }
    return model_->quote(canonical, from_epoch_seconds(t));
}

double SimulatedTerminal::rate_locked(const std::string& from, const std::string& to, long long t) const {
    // Walks the conversion instrument by instrument at mid prices. With a mid of 150 and the
    // divide flag set, 3000 units become 20; without the flag the amount is multiplied instead.
    // The prices come through quote_locked, so pinning a currency pair also moves the value of
    // profits and margins converted through it.
    auto legs = model_->conversion_legs(from, to);
    if (!legs) return 1.0;  // every currency the brokers use is related; never reached for them
    double rate = 1.0;
    for (const auto& leg : *legs) {
        auto q = quote_locked(leg.instrument, t);
        if (!q) return 1.0;
        double mid = (q->bid + q->ask) / 2.0;
        rate = leg.divide ? rate / mid : rate * mid;
    }
    return rate;
}

double SimulatedTerminal::contract_of(const BrokerSymbol& s, const InstrumentSpec& instr) const {
    // A broker's own contract size takes precedence, and zero or less means that the instrument's
    // usual size applies.
    return s.contract_size > 0.0 ? s.contract_size : instr.contract_size;
}

double SimulatedTerminal::position_profit_locked(const Account& a, const Position& p, double close_price,
                                                 long long t) const {
    const BrokerSymbol* s = a.profile->symbol(p.symbol);
    const InstrumentSpec* instr = s ? model_->instrument(s->canonical) : nullptr;
    if (!instr) return 0.0;
    // A buy gains when the price rises, a sell when it falls. Half a lot of 100000 units bought at
    // 1.1000 and valued at 1.1020 earns 100 in the profit currency, which is then converted. The
    // result is left unrounded so that a partial close can take its share before rounding.
    double direction = p.type == POSITION_TYPE_BUY ? 1.0 : -1.0;
    double in_profit_currency = direction * (close_price - p.price_open) * contract_of(*s, *instr) * p.volume;
    return in_profit_currency * rate_locked(instr->profit_currency, a.info->currency, t);
}

double SimulatedTerminal::position_swap_locked(const Account& a, const Position& p, long long t) const {
    const BrokerSymbol* s = a.profile->symbol(p.symbol);
    const InstrumentSpec* instr = s ? model_->instrument(s->canonical) : nullptr;
    if (!instr) return 0.0;
    // Swap is worked out anew from the opening time at each call and is not accrued anywhere, so
    // asking twice can't charge twice.
    int nights = swap_nights(instr->kind, p.time, t);
    if (nights == 0) return 0.0;
    double points = p.type == POSITION_TYPE_BUY ? instr->swap_long : instr->swap_short;
    // Three nights at -7 points with a point of 0.00001, 100000 units and one lot come to -21 in
    // the profit currency, before conversion.
    double in_profit_currency = nights * points * instr->point * contract_of(*s, *instr) * p.volume;
    return in_profit_currency * rate_locked(instr->profit_currency, a.info->currency, t);
}

double SimulatedTerminal::position_margin_locked(const Account& a, const BrokerSymbol& s, double volume,
                                                 double price, long long t) const {
    const InstrumentSpec* instr = model_->instrument(s.canonical);
    if (!instr) return 0.0;
    const double units = volume * contract_of(s, *instr);
    // At least 1, so that an account entry with no leverage does not divide by zero.
    const double leverage = std::max(1, a.info->leverage);
    switch (instr->calc_mode) {
        case SYMBOL_CALC_MODE_FOREX:
            // Forex margin is reckoned in units of the margin currency and needs no price: 0.1 lot
            // of 100000 units at a leverage of 100 takes 100. The other modes use the price and
            // work in the profit currency, and the last one replaces leverage by the instrument's
            // own rate.
            return units / leverage * rate_locked(instr->margin_currency, a.info->currency, t);
        case SYMBOL_CALC_MODE_CFDLEVERAGE:
            return units * price / leverage * rate_locked(instr->profit_currency, a.info->currency, t);
        default:
            return units * price * instr->margin_rate *
                   rate_locked(instr->profit_currency, a.info->currency, t);
    }
}

SimulatedTerminal::Figures SimulatedTerminal::figures_locked(const Account& a, long long t,
                                                             const Position* opening) const {
    Figures f;
    // Margin per symbol and side; a broker that charges hedged positions by their larger leg
    // takes the larger side of each symbol only.
    std::map<std::string, std::pair<double, double>> sides;  // buys, sells
    // Margin is charged at the opening price, so it does not follow the market, though its
    // conversion into the account currency does. With 300 on the buy side and 200 on the sell side
    // of a symbol, the total is 300 for a broker that charges the larger leg and 500 otherwise.
    auto add_margin = [&](const Position& p) {
        if (const BrokerSymbol* s = a.profile->symbol(p.symbol)) {
            auto& side = sides[p.symbol];
            (p.type == POSITION_TYPE_BUY ? side.first : side.second) +=
                position_margin_locked(a, *s, p.volume, p.price_open, t);
        }
    };
    for (const auto& p : a.positions) {
        terminal::PositionInfo record = position_record_locked(a, p, t);
        // Adds the already rounded figures of the position records, so that the account's profit
        // equals the sum of what positions_get shows.
        f.profit += record.profit + record.swap;
        add_margin(p);
    }
    // A trial position counts toward margin but not toward profit; comparing the totals with and
    // without it shows what an order would tie up.
    if (opening) add_margin(*opening);
    for (const auto& [symbol, side] : sides)
        f.margin +=
            a.profile->hedged_larger_leg ? std::max(side.first, side.second) : side.first + side.second;
    f.margin = round_to(f.margin, 2);
    f.profit = round_to(f.profit, 2);
    return f;
}

terminal::PositionInfo SimulatedTerminal::position_record_locked(const Account& a, const Position& p,
                                                                 long long t) const {
    PositionInfo r;
    r.ticket = p.ticket;
    r.time = p.time;
    r.type = p.type;
    r.magic = p.magic;
    r.identifier = p.identifier;
    r.volume = p.volume;
    r.price_open = p.price_open;
    r.sl = p.sl;
    r.tp = p.tp;
    r.symbol = p.symbol;
    r.comment = p.comment;
    const BrokerSymbol* s = a.profile->symbol(p.symbol);
    std::optional<Quote> q = s ? quote_locked(s->canonical, t) : std::nullopt;
    // A buy is valued at the bid and a sell at the ask, the prices at which they would close.
    // Without a quote the opening price stands in, which makes the profit zero. Withheld ticks are
    // not consulted here, so positions keep being valued while the tick calls answer nothing.
    r.price_current = q ? (p.type == POSITION_TYPE_BUY ? q->bid : q->ask) : p.price_open;
    r.profit = round_to(position_profit_locked(a, p, r.price_current, t), 2);
    r.swap = round_to(position_swap_locked(a, p, t), 2);
    return r;
}

terminal::SymbolInfo SimulatedTerminal::symbol_record_locked(const BrokerSymbol& s, long long t) const {
    SymbolInfo r;
    const InstrumentSpec* instr = model_->instrument(s.canonical);
    r.name = s.name;
    r.description = s.description;
    r.path = s.path;
    // Both flags come from the same Market Watch set, so they can't disagree.
    r.visible = r.select = visible_locked(s);
    r.trade_mode = s.trade_mode;
    r.trade_stops_level = s.stops_level;
    r.volume_min = s.volume_min;
    r.volume_max = s.volume_max;
    r.volume_step = s.volume_step;
    r.filling_mode = 0;
    for (int mode : profile_locked().filling_modes) {
        if (mode == ORDER_FILLING_FOK) r.filling_mode |= SYMBOL_FILLING_FOK;
        if (mode == ORDER_FILLING_IOC) r.filling_mode |= SYMBOL_FILLING_IOC;
    }
    // Without an instrument behind the symbol only the broker's own fields are filled, and the
    // rest keep their defaults.
    if (!instr) return r;
    r.digits = instr->digits;
    r.point = instr->point;
    r.spread_float = true;
    r.trade_calc_mode = instr->calc_mode;
    r.trade_contract_size = contract_of(s, *instr);
    r.trade_tick_size = instr->point;
    r.swap_long = instr->swap_long;
    r.swap_short = instr->swap_short;
    r.currency_base = instr->base_currency;
    r.currency_profit = instr->profit_currency;
    r.currency_margin = instr->margin_currency;
    // While ticks are withheld, bid and ask keep their defaults and the spread is the instrument's
    // usual one, so the symbol can still be described without giving away a price.
    bool withheld = withhold_all_ || withheld_.count(s.canonical) != 0;
    auto q = withheld ? std::nullopt : quote_locked(s.canonical, t);
    if (q) {
        r.bid = q->bid;
        r.ask = q->ask;
        r.spread = q->spread;
    } else {
        r.spread = static_cast<int>(std::lround(instr->spread_points));
    }
    std::string currency = "USD";
    if (session_login_) {
        auto it = accounts_.find(*session_login_);
        if (it != accounts_.end()) currency = it->second.info->currency;
    }
    // What one point is worth for one lot, in account currency: a point of 0.00001 on 100000 units
    // is 1 in the profit currency, then converted. The currency is found even for a lost account,
    // and USD is used when there is no session.
    r.trade_tick_value =
        instr->point * r.trade_contract_size * rate_locked(instr->profit_currency, currency, t);
    return r;
}

SimulatedTerminal::Account& SimulatedTerminal::account_locked(const BrokerProfile& profile,
                                                              const BrokerAccount& info, long long t) {
    auto it = accounts_.find(info.login);
    // An existing account is handed back unchanged. Since std::map does not move its elements, the
    // reference stays valid when other accounts are added later.
    if (it != accounts_.end()) return it->second;
    Account a;
    // Profile and account entry are held by address and not copied, so both must outlive the
    // account.
    a.profile = &profile;
    a.info = &info;
    a.balance = info.balance;
    // Starts the settlement mark at the present, so nothing before the account's creation is
    // looked at.
    a.checked_at = t;
    Account& created = accounts_.emplace(info.login, std::move(a)).first->second;
    TradeDeal deposit;
    deposit.time = t;
    deposit.time_msc = t * 1000;
    deposit.type = DEAL_TYPE_BALANCE;
    deposit.entry = DEAL_ENTRY_IN;
    deposit.profit = info.balance;
    deposit.comment = "Initial deposit";
    // Records the deposit in the history only; the balance was set above and booking a deal
    // doesn't change it. With no ticket set, the deal draws the next one.
    book_deal_locked(created, deposit);
    return created;
}

void SimulatedTerminal::reset_market_watch_locked() {
    // Drops all symbols picked by hand, which is why callers do it only at the start and when the
    // broker changes.
    market_watch_.clear();
    for (const auto& s : profile_locked().symbols)
        if (!s.hidden) market_watch_.insert(s.name);
}

double SimulatedTerminal::commission_locked(const Account& a, double volume) const {
    // Negative because it is added to the balance: at 3.50 per lot, 0.1 lot gives -0.35. It is
    // charged on the opening deal and again on the closing one.
    return -round_to(a.profile->commission_per_lot * volume, 2);
}

OrderSendResult SimulatedTerminal::close_position_locked(Account& a, std::size_t index, double price,
                                                         double volume, long long t, int reason,
                                                         const TradeRequest* request,
                                                         const std::string& broker_comment) {
    // The index must be valid, and after a full close pointers and references to this or later
    // positions no longer are. The request is null when the broker itself closes, in which case
    // magic comes from the position and the comment from the argument. Saving the state is left to
    // the caller.
    Position& p = a.positions[index];
    const bool whole = volume >= p.volume - 1e-9;
    // Profit and swap are worked out for the full volume and then shared out: closing 0.4 of 1.0
    // lot with a swap of -6.00 books -2.40, and the remaining 0.6 lot, keeping its opening time,
    // later yields the other -3.60. The small tolerance makes a volume that differs only by
    // rounding count as a full close, which leaves no sliver behind.
    const double share = whole ? 1.0 : volume / p.volume;
    const double closed = whole ? p.volume : volume;
    double profit = round_to(position_profit_locked(a, p, price, t) * share, 2);
    double swap = round_to(position_swap_locked(a, p, t) * share, 2);
    double commission = commission_locked(a, closed);
    a.balance = round_to(a.balance + profit + swap + commission, 2);

    const int type = p.type == POSITION_TYPE_BUY ? ORDER_TYPE_SELL : ORDER_TYPE_BUY;
    TradeOrder o;
    // The ticket is drawn before anything is booked because the deal has to name its order.
    o.ticket = next_ticket_++;
    o.time_setup = o.time_done = t;
    o.time_setup_msc = o.time_done_msc = t * 1000;
    o.type = type;
    o.type_filling = request ? request->type_filling : ORDER_FILLING_FOK;
    o.magic = request ? request->magic : p.magic;
    o.position_id = p.identifier;
    o.reason = reason;
    // With 1.0 asked for and 0.6 filled, the order shows an initial volume of 1.0, a current one
    // of 0.4 and the state cancelled. Without a request the closed volume is used for both sides,
    // leaving nothing over.
    o.volume_initial = request ? request->volume : closed;
    // What the book did not fill of an IOC close is cancelled, as with an opening.
    o.volume_current = std::max(0.0, round_to(o.volume_initial - closed, 8));
    o.state = o.volume_current > 1e-9 ? ORDER_STATE_CANCELED : ORDER_STATE_FILLED;
    o.price_open = request ? request->price : price;
    o.price_current = price;
    o.symbol = p.symbol;
    o.comment = request ? request->comment.substr(0, kCommentLength) : broker_comment;

    TradeDeal d;
    d.order = o.ticket;
    d.time = t;
    d.time_msc = t * 1000;
    d.type = type == ORDER_TYPE_BUY ? DEAL_TYPE_BUY : DEAL_TYPE_SELL;
    d.entry = DEAL_ENTRY_OUT;
    d.magic = o.magic;
    d.position_id = p.identifier;
    d.reason = reason;
    d.volume = closed;
    d.price = price;
    d.commission = commission;
    d.swap = swap;
    d.profit = profit;
    d.symbol = p.symbol;
    d.comment = o.comment;

    if (whole) {
        // Comes after both records are filled in, since p refers into this vector and erasing ends
        // its validity.
        a.positions.erase(a.positions.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
        p.volume = round_to(p.volume - volume, 8);
    }
    // The order goes first so that the journal lists it ahead of its deal, in the order of their
    // tickets.
    book_order_locked(a, o);
    book_deal_locked(a, d);

    OrderSendResult res;
    res.order = o.ticket;
    // The ticket is read back from the list because booking works on its own copy of the deal and
    // numbers that one.
    res.deal = a.deals.back().ticket;
    res.volume = closed;
    res.price = price;
    return res;
}

void SimulatedTerminal::book_deal_locked(Account& a, TradeDeal deal) {
    // Zero means not numbered yet. The journal line is written before the deal joins the list, and
    // a failed write doesn't stop the deal from being booked in memory.
    if (deal.ticket == 0) deal.ticket = next_ticket_++;
    append_history_locked(a.info->login, {{"deal", deal_json(deal)}});
    a.deals.push_back(std::move(deal));
}

void SimulatedTerminal::book_order_locked(Account& a, TradeOrder order) {
    // An order that already took its ticket, as when a position had to be named after it, keeps
    // that number; drawing another would break the link to its deal.
    if (order.ticket == 0) order.ticket = next_ticket_++;
    append_history_locked(a.info->login, {{"order", order_json(order)}});
    a.orders.push_back(std::move(order));
}

// Closes the positions whose stop-loss or take-profit the price reached since the last settlement.
void SimulatedTerminal::settle_locked(Account& a, long long t) {
    // Time moving on walks the ticks in between; a pinned price is checked as it stands.
    const bool forward = t > a.checked_at;
    // When the clock stands still or has been set back, no ticks are walked and the mark moves to
    // the present time, so a later settlement starts from there.
    if (!forward) a.checked_at = t;
    bool changed = false;
    // The index moves on only for positions that stay. Closing one shifts the next into the same
    // place, and stepping on would leave it unexamined.
    for (std::size_t i = 0; i < a.positions.size();) {
        Position& p = a.positions[i];
        const BrokerSymbol* s = a.profile->symbol(p.symbol);
        const InstrumentSpec* instr = s ? model_->instrument(s->canonical) : nullptr;
        if ((p.sl <= 0.0 && p.tp <= 0.0) || !instr) {
            ++i;
            continue;
        }
        const bool buy = p.type == POSITION_TYPE_BUY;
        auto closing_price = [&](const Quote& q) { return buy ? q.bid : q.ask; };
        // Returns the level that was reached and not the price that reached it: for a buy with a
        // stop-loss of 1.0950 a bid of 1.0940 gives 1.0950. The stop-loss is tested first. A level
        // is positive by construction, which frees 0 to mean no hit.
        auto hit_level = [&](const Quote& q) -> double {  // 0: not hit
            double price = closing_price(q);
            if (p.sl > 0.0 && (buy ? price <= p.sl : price >= p.sl)) return p.sl;
            if (p.tp > 0.0 && (buy ? price >= p.tp : price <= p.tp)) return p.tp;
            return 0.0;
        };
        std::optional<double> fill;
        long long fill_time = t;
        const char* reason = "";
        if (pins_.count(s->canonical)) {
            // A pinned price is a jump: it fills at the pinned price, once the market trades.
            if (!model_->is_open(s->canonical, from_epoch_seconds(t))) {
                ++i;
                continue;
            }
            Quote q = *quote_locked(s->canonical, t);
            if (double level = hit_level(q); level > 0.0) {
                // The stop level gives way to the pin: with a buy's stop at 1.0950 and a bid
                // pinned at 1.0900 the position closes at 1.0900.
                fill = closing_price(q);
                reason = level == p.sl ? "stop loss" : "take profit";
            }
        } else if (forward) {
            // Takes the later of the last settlement and the opening, so a position can't be
            // closed by a tick from before it existed.
            const long long from = std::max(a.checked_at, p.time);
            // Ticks are assumed to lie on multiples of this step. From second 125 at a step of 60
            // the last settled tick is 120; from second -5 it is -60, where plain division would
            // give 0.
            const long long step = instr->tick_seconds;
            // The last tick already settled (floored: times before 1970 are negative).
            long long previous = (from / step - (from % step < 0 ? 1 : 0)) * step;
            model_->ticks(s->canonical, from_epoch_seconds(from), from_epoch_seconds(t), [&](const Quote& q) {
                long long when = to_epoch_seconds(q.time);
                double level = hit_level(q);
                if (level > 0.0) {
                    // A tick exactly one step after the previous one means trading ran on, so the
                    // price passed through the level and the fill is at the level. After a gap,
                    // such as a weekend, the price jumped, and the fill is at the first price
                    // after it, even when that is worse than the stop.
                    bool continuous = when - previous == step;
                    if (continuous) {
                        // Crossed between two ticks of running trading: filled at the level, unless
                        // the price was already beyond it (after a pinned price was released).
                        auto before = model_->quote(s->canonical, from_epoch_seconds(previous));
                        continuous = before && hit_level(*before) == 0.0;
                    }
                    fill = continuous ? level : closing_price(q);
                    fill_time = when;
                    reason = level == p.sl ? "stop loss" : "take profit";
                    // The first tick to reach a level decides; false asks the walk to end so that
                    // later ticks can't overwrite the fill.
                    return false;
                }
                previous = when;
                return true;
            });
        }
        if (!fill) {
            ++i;
            continue;
        }
        // The text is built now because p is gone after the closing below.
        log_later(LogLevel::Info, "Position " + std::to_string(p.ticket) + " " + p.symbol + " closed by " +
                                      reason + " at " + std::to_string(*fill));
        const bool by_sl = std::string(reason) == "stop loss";
        const std::string comment =
            std::string(by_sl ? "[sl " : "[tp ") + price_text(by_sl ? p.sl : p.tp, instr->digits) + "]";
        // Booked at the time of the deciding tick, not at the time of the call, so swap nights and
        // currency conversion stop there as well.
        close_position_locked(a, i, *fill, p.volume, fill_time, by_sl ? DEAL_REASON_SL : DEAL_REASON_TP,
                              nullptr, comment);
        changed = true;
    }
    // Set after the loop and not inside it, since all positions of the account need the same
    // starting point for their walk.
    a.checked_at = t;
    if (stop_out_locked(a, t)) changed = true;
    // One save commits the journal lines of all closings at once. A settlement that closed nothing
    // is not saved here, so after a restart the same stretch may be walked again from the older
    // mark.
    if (changed) save_state_locked();
}

// Closes the account's largest losing position while the margin level stands at or below the
// broker's stop-out level, and warns once each time it falls to the margin call level.
bool SimulatedTerminal::stop_out_locked(Account& a, long long t) {
    const BrokerProfile& broker = *a.profile;
    bool closed_any = false;
    for (;;) {
        // Figures are taken afresh on each pass, because a closing changes both the balance and
        // the margin. The loop ends at the latest when nothing is left to close, as each further
        // pass has one position fewer.
        Figures f = figures_locked(a, t);
        // Without margin there is no level to compare and nothing to divide by. The margin call is
        // also made ready to sound again.
        if (f.margin <= 0.0) {
            a.margin_called = false;
            return closed_any;
        }
        const double equity = round_to(a.balance + f.profit, 2);
        // Equity of 450 against a margin of 1000 is a level of 45%. A broker in money mode
        // compares the 450 itself with its thresholds instead, while log and comment show the
        // percentage either way.
        const double level = equity / f.margin * 100.0;
        const bool money = broker.margin_so_mode == ACCOUNT_STOPOUT_MODE_MONEY;
        const double measure = money ? equity : level;
        if (measure > broker.margin_call) a.margin_called = false;
        if (measure <= broker.margin_call && !a.margin_called) {
            // Stays set until the measure climbs above the margin call level again, so repeated
            // settlements at a low level warn once. The flag is not part of the saved state.
            a.margin_called = true;
            log_later(LogLevel::Warning, "Margin call on account " + std::to_string(a.info->login) +
                                             ": margin level " + price_text(level, 2) + "%");
        }
        if (measure > broker.stop_out) return closed_any;
        // The worst position among those whose market trades now.
        std::optional<std::size_t> worst;
        double worst_profit = 0.0;
        for (std::size_t i = 0; i < a.positions.size(); ++i) {
            const BrokerSymbol* s = broker.symbol(a.positions[i].symbol);
            // A position whose market is closed can't be dealt in, so the next worst tradable one
            // is taken, and if there is none the account stays below the level for now.
            if (!s || !model_->is_open(s->canonical, from_epoch_seconds(t))) continue;
            PositionInfo record = position_record_locked(a, a.positions[i], t);
            const double result = record.profit + record.swap;
            if (!worst || result < worst_profit) {
                worst = i;
                worst_profit = result;
            }
        }
        // Only a losing position is closed: realising a profit would not stop the loss, so with
        // none losing the loop gives up even below the stop-out level.
        if (!worst || worst_profit >= 0.0) return closed_any;
        const Position& p = a.positions[*worst];
        PositionInfo record = position_record_locked(a, p, t);
        // Reads, for example, "[so 45.00%, 450.00/1000.00]": level, equity and margin as they
        // stood before this closing.
        const std::string comment = "[so " + price_text(level, 2) + "%, " + price_text(equity, 2) + "/" +
                                    price_text(f.margin, 2) + "]";
        log_later(LogLevel::Warning, "Stop out on account " + std::to_string(a.info->login) +
                                         " at margin level " + price_text(level, 2) + "%: position " +
                                         std::to_string(p.ticket) + " " + p.symbol + " closed at " +
                                         std::to_string(record.price_current));
        close_position_locked(a, *worst, record.price_current, p.volume, t, DEAL_REASON_SO, nullptr,
                              comment.substr(0, kCommentLength));
        closed_any = true;
    }
}

SimulatedTerminal::Check SimulatedTerminal::check_locked(const TradeRequest& r, long long t,
                                                         double slip_points) {
    Check c;
    // Returns everything gathered so far along with the code, so a refusal that comes after the
    // quote was read still carries bid and ask to the answer. A code of 0 means accepted. The
    // sequence of the tests decides which code a request with several faults receives.
    auto fail = [&](int code) {
        c.retcode = code;
        c.comment = retcode_comment(code);
        return c;
    };
    // Being without a session is told before anything about the request itself, and the code below
    // may rely on the account being there.
    Account* a = session_locked();
    if (!a) return fail(TRADE_RETCODE_CONNECTION);
    if (!algo_trading_) return fail(TRADE_RETCODE_CLIENT_DISABLES_AT);
    if (r.action != TRADE_ACTION_DEAL && r.action != TRADE_ACTION_SLTP) return fail(TRADE_RETCODE_INVALID);

    // The pointer leads into the account's own vector and holds only until a position is added or
    // erased. Callers use it before they change the list.
    auto find_position = [&](unsigned long long ticket) -> Position* {
        for (auto& p : a->positions)
            if (p.ticket == ticket) return &p;
        return nullptr;
    };
    auto quote_of = [&](const BrokerSymbol& s) -> std::optional<Quote> {
        if (withhold_all_ || withheld_.count(s.canonical)) return std::nullopt;
        return quote_locked(s.canonical, t);
    };

    // A change of stops takes its own path: volume, filling mode, price and margin play no part,
    // but the market must be open and quoted.
    if (r.action == TRADE_ACTION_SLTP) {
        if (r.position == 0) return fail(TRADE_RETCODE_INVALID);
        Position* p = find_position(r.position);
        if (!p) return fail(TRADE_RETCODE_POSITION_CLOSED);
        if (!r.symbol.empty() && r.symbol != p->symbol) return fail(TRADE_RETCODE_INVALID);
        c.symbol = a->profile->symbol(p->symbol);
        c.instr = c.symbol ? model_->instrument(c.symbol->canonical) : nullptr;
        if (!c.instr) return fail(TRADE_RETCODE_INVALID);
        if (c.symbol->trade_mode == SYMBOL_TRADE_MODE_DISABLED) return fail(TRADE_RETCODE_TRADE_DISABLED);
        if (!model_->is_open(c.symbol->canonical, from_epoch_seconds(t)))
            return fail(TRADE_RETCODE_MARKET_CLOSED);
        auto q = quote_of(*c.symbol);
        if (!q) return fail(TRADE_RETCODE_PRICE_OFF);
        c.quote = *q;
        if (!stops_valid(p->type, r.sl, r.tp, *q, c.symbol->stops_level, c.instr->point))
            return fail(TRADE_RETCODE_INVALID_STOPS);
        // Stops that differ by less than half a point from the present ones count as the same, and
        // the request is answered with no changes only if that holds for both.
        const double eps = c.instr->point / 2.0;
        if (std::fabs(r.sl - p->sl) < eps && std::fabs(r.tp - p->tp) < eps)
            return fail(TRADE_RETCODE_NO_CHANGES);
        c.closing = p;
        return c;
    }

    c.symbol = find_symbol_locked(r.symbol);
    c.instr = c.symbol ? model_->instrument(c.symbol->canonical) : nullptr;
    if (!c.instr) return fail(TRADE_RETCODE_INVALID);
    if (r.type != ORDER_TYPE_BUY && r.type != ORDER_TYPE_SELL) return fail(TRADE_RETCODE_INVALID);
    // A position number turns the deal into a closing. A ticket that is no longer in the list is
    // answered as already closed, which is also what a caller sees whose position was just taken
    // out by the settlement before this check.
    if (r.position != 0) {
        c.closing = find_position(r.position);
        if (!c.closing) return fail(TRADE_RETCODE_POSITION_CLOSED);
        // A position is closed by the opposite deal on its own symbol.
        if (c.closing->symbol != r.symbol || c.closing->type == r.type) return fail(TRADE_RETCODE_INVALID);
    }
    const int mode = c.symbol->trade_mode;
    if (mode == SYMBOL_TRADE_MODE_DISABLED) return fail(TRADE_RETCODE_TRADE_DISABLED);
    // Restrictions on direction apply to openings only, so a position opened earlier can still be
    // closed when the symbol becomes close-only, long-only or short-only.
    if (!c.closing) {
        if (mode == SYMBOL_TRADE_MODE_CLOSEONLY) return fail(TRADE_RETCODE_CLOSE_ONLY);
        if ((mode == SYMBOL_TRADE_MODE_LONGONLY && r.type == ORDER_TYPE_SELL) ||
            (mode == SYMBOL_TRADE_MODE_SHORTONLY && r.type == ORDER_TYPE_BUY))
            return fail(TRADE_RETCODE_TRADE_DISABLED);
    }
    if (!model_->is_open(c.symbol->canonical, from_epoch_seconds(t)))
        return fail(TRADE_RETCODE_MARKET_CLOSED);
    auto q = quote_of(*c.symbol);
    if (!q) return fail(TRADE_RETCODE_PRICE_OFF);
    c.quote = *q;

    // The tests for finite and positive come first, as comparisons with NaN are false and would
    // let it slip past the limits. A small tolerance keeps volumes such as the exact minimum from
    // failing through binary rounding.
    const double v = r.volume;
    const double vol_eps = 1e-9;
    if (!std::isfinite(v) || v <= 0.0 || v < c.symbol->volume_min - vol_eps ||
        v > c.symbol->volume_max + vol_eps || !on_step(v, c.symbol->volume_step))
        return fail(TRADE_RETCODE_INVALID_VOLUME);
    // A closing may take part of a position but not more than all of it, so it can't turn into an
    // opening the other way.
    if (c.closing && v > c.closing->volume + vol_eps) return fail(TRADE_RETCODE_INVALID_VOLUME);

    const auto& fillings = a->profile->filling_modes;
    if (std::find(fillings.begin(), fillings.end(), r.type_filling) == fillings.end())
        return fail(TRADE_RETCODE_INVALID_FILL);

    // A price of 0 is accepted and means that none was asked for, which also switches off the
    // requote test below.
    if (!std::isfinite(r.price) || r.price < 0.0) return fail(TRADE_RETCODE_INVALID_PRICE);
    const double quoted = r.type == ORDER_TYPE_BUY ? q->ask : q->bid;
    // Positive slip works against the trader in both directions: 3 points move a buy from 1.10012
    // to 1.10015 and a sell from 1.10000 to 1.09997. Under instant execution with a deviation of 5
    // and a price asked of 1.10012, a fill at 1.10017 still passes thanks to the half point of
    // slack, and one at 1.10018 is requoted.
    const double market = round_to(
        quoted + (r.type == ORDER_TYPE_BUY ? slip_points : -slip_points) * c.instr->point, c.instr->digits);
    // Instant execution: a fill that would leave the price asked for by more than the allowed
    // deviation is requoted. Market execution fills at the market wherever it went.
    if (!a->profile->market_execution && r.price > 0.0 &&
        std::fabs(r.price - market) > std::max(0, r.deviation) * c.instr->point + c.instr->point / 2.0)
        return fail(TRADE_RETCODE_REQUOTE);
    c.price = market;

    // Closings skip stops and margin: the stops of a position that is being closed don't matter,
    // and closing must stay possible when no margin is free.
    if (!c.closing) {
        if (!stops_valid(r.type, r.sl, r.tp, *q, c.symbol->stops_level, c.instr->point))
            return fail(TRADE_RETCODE_INVALID_STOPS);
        // Free margin after the new position, by the broker's way of charging hedged positions.
        Position opening;
        // Only what the margin sum reads is filled in. The trial position lives on the stack and
        // never enters the account.
        opening.symbol = c.symbol->name;
        opening.type = r.type == ORDER_TYPE_BUY ? POSITION_TYPE_BUY : POSITION_TYPE_SELL;
        opening.volume = v;
        opening.price_open = market;
        Figures f = figures_locked(*a, t);
        const double margin_after = figures_locked(*a, t, &opening).margin;
        // The difference can be zero: where only the larger leg is charged, a sell of 200 against
        // an existing buy side of 300 adds nothing.
        c.new_margin = margin_after - f.margin;
        // Free margin of exactly zero is still accepted. The commission of the opening is not part
        // of this sum.
        if (a->balance + f.profit - margin_after < 0.0) return fail(TRADE_RETCODE_NO_MONEY);
    }
    return c;
}

// Draws of the execution, a pure function of the market's seed, the broker and the request: the
// same orders on the same seed meet the same fills.
std::uint64_t SimulatedTerminal::draw_locked(std::uint64_t salt, unsigned int request_id) const {
    // Salts tell apart the draws made for one request: 1 decides on a requote, 2 which code it
    // gets, 3 the slippage. The request number is shifted by 8 bits, so salts below 256 can't run
    // into it. Reusing a salt would tie two decisions together.
    std::uint64_t h = mix(model_->seed() ^ 0x5bd1e9955bd1e995ULL);
    // Read as unsigned char, so that a byte above 127 isn't sign-extended and gives the same
    // result on each platform.
    for (unsigned char ch : profile_locked().key) h = mix(h ^ ch);
    return mix(h ^ (static_cast<std::uint64_t>(request_id) << 8) ^ salt);
}

// Points the fill moves against the trader: up to the profile's number of typical tick moves of
// the instrument, times how much wider than usual the spread is (a fast or thin market).
double SimulatedTerminal::random_slip_locked(const Check& c, unsigned int request_id) const {
    const double ticks = profile_locked().slippage_ticks;
    if (ticks <= 0.0 || !c.instr) return 0.0;
    const double price = (c.quote.bid + c.quote.ask) / 2.0;
    // The size of a daily move in points, brought down to one tick by the square root of the ticks
    // in a day. A daily volatility of 0.006 at a price of 1.1 and a point of 0.00001 is 660
    // points; with a tick each 60 seconds that is divided by about 37.9 and leaves about 17
    // points.
    const double tick_move = c.instr->daily_volatility * price / c.instr->point /
                             std::sqrt(86400.0 / std::max(1, c.instr->tick_seconds));
    // A spread of 30 points where 10 are usual gives a factor of 3; a narrower spread than usual
    // doesn't reduce the slip, as the factor stays at 1 or more.
    const double wide = std::max(1.0, c.quote.spread / std::max(1.0, c.instr->spread_points));
    // Stretches the draw from 0 up to 1 onto -1 up to 1, so the result can be negative as well,
    // which is a fill in the trader's favour. It is rounded to whole points.
    const double u = unit_of(draw_locked(3, request_id)) * 2.0 - 1.0;
    return std::round(u * ticks * tick_move * wide);
}

// Lots the book holds at the quote: the profile's depth, thinner when the spread is wider than usual.
double SimulatedTerminal::book_depth_locked(const Check& c) const {
    const double lots = profile_locked().book_lots;
    // No depth set means an unlimited book, and infinity lets the caller's comparison work without
    // a special case.
    if (lots <= 0.0 || !c.instr) return std::numeric_limits<double>::infinity();
    const double wide = std::max(1.0, c.quote.spread / std::max(1.0, c.instr->spread_points));
    // A depth of 50 lots at twice the usual spread leaves 25.
    return lots / wide;
}

std::optional<OrderSendResult> SimulatedTerminal::execute_locked(const TradeRequest& r, long long t) {
    OrderSendResult res;
    res.request = r;
    // Each request takes a number here whether it is accepted or not, and the random draws depend
    // on it. Skipping the count for refusals would change the fills of the orders that follow.
    res.request_id = next_request_id_++;
    // The first check runs without slippage; only a deal that would be accepted goes on to draw
    // any.
    Check c = check_locked(r, t);
    if (c.retcode == 0 && r.action == TRADE_ACTION_DEAL) {
        // Market execution: the fill slips from the quote, a fast market requotes.
        double slip = 0.0;
        // Scripted slippage has precedence over the random kind and is used up one entry per deal
        // that passed the first check. A refused deal leaves the queue alone, and so does a change
        // of stops.
        if (!slippage_script_.empty()) {
            slip = slippage_script_.front();
            slippage_script_.pop_front();
        } else if (random_execution_) {
            if (unit_of(draw_locked(1, res.request_id)) < session_locked()->profile->requote_rate) {
                // The second draw splits these refusals evenly between the two codes. No position
                // has changed up to this point, so turning back needs no undoing.
                c.retcode = unit_of(draw_locked(2, res.request_id)) < 0.5 ? TRADE_RETCODE_REQUOTE
                                                                          : TRADE_RETCODE_PRICE_CHANGED;
                c.comment = retcode_comment(c.retcode);
            } else {
                slip = random_slip_locked(c, res.request_id);
            }
        }
        // The whole check is repeated at the slipped price, since the allowed deviation and the
        // free margin depend on it. It also renews the pointer to the position being closed.
        if (c.retcode == 0 && slip != 0.0) c = check_locked(r, t, slip);
    }
    // Filled in for refusals too, though they hold only defaults when the check failed before it
    // reached the quote.
    res.bid = c.quote.bid;
    res.ask = c.quote.ask;
    if (c.retcode != 0) {
        res.retcode = c.retcode;
        res.comment = c.comment;
        return res;
    }
    // The dereference relies on the check, which refuses each request made without a session.
    Account& a = *session_locked();
    int retcode = TRADE_RETCODE_DONE;
    if (r.action == TRADE_ACTION_SLTP) {
        // Both stops are overwritten together, so a request that means to change one has to repeat
        // the other; a 0 removes the stop.
        c.closing->sl = r.sl;
        c.closing->tp = r.tp;
    } else {
        double volume = round_to(std::round(r.volume / c.symbol->volume_step) * c.symbol->volume_step, 8);
        // Kept to tell afterwards how much of the order stayed unfilled.
        const double asked = volume;
        if (r.type_filling == ORDER_FILLING_IOC) {
            // Immediate or cancel: what the book holds at the price is filled, the rest cancelled.
            const double depth = book_depth_locked(c);
            if (volume > depth + 1e-9) {
                const double step = c.symbol->volume_step > 0.0 ? c.symbol->volume_step : 0.01;
                // Rounds the depth down to whole steps, but not below the smallest volume of the
                // symbol. Asking for 30 lots with a depth of 25 and a step of 0.01 fills 25 and
                // answers as partial. The small addition keeps a depth that is a whole number of
                // steps from losing one to rounding.
                volume = round_to(std::max(c.symbol->volume_min, std::floor(depth / step + 1e-9) * step), 8);
                if (volume < asked - 1e-9) retcode = TRADE_RETCODE_DONE_PARTIAL;
            }
        }
        if (c.closing) {
            // Turns the pointer from the check into an index. This holds because nothing was added
            // to or erased from the list since the last check.
            auto index = static_cast<std::size_t>(c.closing - a.positions.data());
            OrderSendResult closed =
                close_position_locked(a, index, c.price, volume, t, DEAL_REASON_EXPERT, &r);
            res.order = closed.order;
            res.deal = closed.deal;
        } else {
            // One number serves as order ticket, position ticket and lasting identifier, and it is
            // how later deals and history queries find their way back to the opening.
            const unsigned long long order = next_ticket_++;
            Position p;
            p.ticket = order;
            p.identifier = order;
            p.symbol = c.symbol->name;
            p.type = r.type;
            p.volume = volume;
            p.price_open = c.price;
            p.sl = r.sl;
            p.tp = r.tp;
            p.time = t;
            p.magic = r.magic;
            p.comment = r.comment.substr(0, kCommentLength);
            // The position is copied in, so p stays usable for the order and deal records built
            // from it below.
            a.positions.push_back(p);

            TradeOrder o;
            o.ticket = order;
            o.time_setup = o.time_done = t;
            o.time_setup_msc = o.time_done_msc = t * 1000;
            o.type = r.type;
            o.type_time = r.type_time;
            o.type_filling = r.type_filling;
            // The unfilled rest of a partly filled order is cancelled, and the order carries that
            // state although its filled part opened a position.
            o.state = retcode == TRADE_RETCODE_DONE_PARTIAL ? ORDER_STATE_CANCELED : ORDER_STATE_FILLED;
            o.magic = r.magic;
            o.position_id = p.identifier;
            o.reason = ORDER_REASON_EXPERT;
            // The order keeps what was asked for, while deal and position carry what was filled:
            // 30 asked and 25 filled give 30 here, 5 as the current volume and 25 in the deal.
            o.volume_initial = r.volume;
            o.volume_current = round_to(asked - volume, 8);
            o.price_open = r.price;
            o.sl = r.sl;
            o.tp = r.tp;
            o.price_current = c.price;
            o.symbol = p.symbol;
            o.comment = p.comment;
            book_order_locked(a, o);

            TradeDeal d;
            d.order = order;
            d.time = t;
            d.time_msc = t * 1000;
            d.type = r.type == ORDER_TYPE_BUY ? DEAL_TYPE_BUY : DEAL_TYPE_SELL;
            d.entry = DEAL_ENTRY_IN;
            d.magic = r.magic;
            d.position_id = p.identifier;
            d.reason = DEAL_REASON_EXPERT;
            d.volume = volume;
            d.price = c.price;
            d.commission = commission_locked(a, volume);
            d.symbol = p.symbol;
            d.comment = p.comment;
            // Opening costs only the commission; profit and swap float until the position is
            // closed.
            a.balance = round_to(a.balance + d.commission, 2);
            book_deal_locked(a, d);
            res.order = order;
            res.deal = a.deals.back().ticket;
        }
        res.volume = volume;
        res.price = c.price;
    }
    res.retcode = retcode;
    res.comment = retcode_comment(retcode);
    // Must come after the bookings: the saved ticket counter is what marks their journal lines as
    // committed. Saving first and then stopping would leave a position without its history.
    save_state_locked();
    return res;
}

// ---------------------------------------------------------------------------------------------
// State file

void SimulatedTerminal::load_state_locked() {
    // An empty path means that the accounts live in memory only. Clearing the path further down
    // has the same effect and also silences the journal, whose name is derived from it.
    if (state_file_.empty()) return;
    std::error_code ec;
    // Two terminals on one file (the program started twice) would each save their own accounts
    // over the other's and hand out the same tickets: the second keeps its accounts in memory. A
    // lock that cannot be made at all leaves the file to this terminal, whose saves report their
    // own failures.
    if (state_file_.has_parent_path()) std::filesystem::create_directories(state_file_.parent_path(), ec);
    // The lock sits on a file of its own, so it stays in place when the state file is replaced or
    // set aside.
    const std::string lock_path = state_file_.string() + ".lock";
    state_lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Asks without waiting, so a second terminal starts at once instead of hanging. The lock lasts
    // as long as the descriptor stays open, and the system drops it when the process ends.
    if (state_lock_ >= 0 && ::flock(state_lock_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because the close that follows may overwrite errno, and the next decision
        // depends on it.
        const int error = errno;
        ::close(state_lock_);
        state_lock_ = -1;
        if (error == EWOULDBLOCK) {
            log_later(LogLevel::Error, "Simulated terminal state file " + state_file_.string() +
                                           " is in use by another terminal; accounts will not be saved");
            state_file_.clear();
            return;
        }
    }
    // A history without the state that commits it belongs to accounts that are gone.
    auto set_history_aside = [&] {
        // Looks for a journal whose state is gone. If it can't be moved away, appending is
        // switched off, because new lines would otherwise mix with those of accounts that no
        // longer exist and carry the same tickets.
        const std::filesystem::path history = history_file_locked();
        if (!std::filesystem::exists(history, ec)) return;
        if (auto aside = keep_aside(history))
            log_later(LogLevel::Warning, "Simulated terminal history " + history.string() +
                                             " has no state beside it; kept aside as " + aside->string());
        else
            history_broken_ = true;
    };
    if (!std::filesystem::exists(state_file_, ec)) {
        // An error from the lookup is not the same as a missing file, which sets none.
        if (ec) {
            // It may be there: writing over it would lose what it holds.
            log_later(LogLevel::Error, "Simulated terminal state file " + state_file_.string() +
                                           " could not be looked for (" + ec.message() +
                                           "); accounts will not be saved");
            state_file_.clear();
            return;
        }
        set_history_aside();
        return;
    }
    const std::filesystem::path path = state_file_;
    auto text = read_file(path);
    auto damaged = [&](const std::string& reason) {
        // The journal goes first, as its path is derived from the state path that may be cleared a
        // few lines further down.
        set_history_aside();
        if (auto aside = keep_aside(path)) {
            log_later(LogLevel::Error, "Simulated terminal state file " + path.string() + " is damaged (" +
                                           reason + "); kept aside as " + aside->string() +
                                           ", starting with fresh accounts");
        } else {
            // Writing over it would lose what it holds: keep the accounts in memory only.
            log_later(LogLevel::Error, "Simulated terminal state file " + path.string() + " is damaged (" +
                                           reason +
                                           ") and could not be kept aside; accounts will not be saved");
            state_file_.clear();
        }
    };
    if (!text) {
        // A file that can't be read is not called damaged and is not moved; it may be whole, so it
        // is left where it is and nothing is written.
        log_later(LogLevel::Error, "Simulated terminal state file " + path.string() +
                                       " could not be read; accounts will not be saved");
        state_file_.clear();
        return;
    }
    try {
        // Everything is built in local variables and handed to the members only at the end. An
        // error anywhere leaves the terminal without accounts instead of with half of them.
        auto j = nlohmann::json::parse(*text);
        auto need = [](bool ok, const std::string& what) {
            if (!ok) throw std::runtime_error(what);
        };
        need(j.is_object(), "not a JSON object");
        need(
            j.contains("format") && j["format"].is_number_integer() && j["format"].get<int>() == kStateFormat,
            "unknown format");
        need(j.contains("next_ticket") && j["next_ticket"].is_number_unsigned() &&
                 j["next_ticket"].get<unsigned long long>() > 0,
             "bad next_ticket");
        need(j.contains("accounts") && j["accounts"].is_array(), "bad accounts");
        unsigned long long next_ticket = j["next_ticket"].get<unsigned long long>();
        std::map<long long, Account> accounts;
        for (const auto& ja : j["accounts"]) {
            need(ja.is_object() && ja.contains("login") && ja["login"].is_number_integer(),
                 "bad account login");
            long long login = ja["login"].get<long long>();
            const BrokerProfile* profile = nullptr;
            const BrokerAccount* info = nullptr;
            // The login alone identifies the account, searched over all brokers; server and
            // currency in the file are written for the reader and not used here. An account that
            // no broker knows makes the whole file count as damaged.
            for (const auto& p : broker_profiles())
                if (const BrokerAccount* acc = p.account(login)) {
                    profile = &p;
                    info = acc;
                }
            need(info != nullptr, "unknown account " + std::to_string(login));
            need(ja.contains("balance") && ja["balance"].is_number() &&
                     std::isfinite(ja["balance"].get<double>()),
                 "bad balance of account " + std::to_string(login));
            // Times the clock cannot hold would have settling and swap walk from them for ever.
            need(ja.contains("checked_at") && ja["checked_at"].is_number_integer() &&
                     clock_time(ja["checked_at"].get<long long>()),
                 "bad checked_at");
            need(ja.contains("positions") && ja["positions"].is_array(), "bad positions");
            Account a;
            a.profile = profile;
            a.info = info;
            a.balance = ja["balance"].get<double>();
            a.checked_at = ja["checked_at"].get<long long>();
            for (const auto& jp : ja["positions"]) {
                const std::string where = "position of account " + std::to_string(login);
                need(jp.is_object(), "bad " + where);
                auto num = [&](const char* key) {
                    need(jp.contains(key) && jp[key].is_number() && std::isfinite(jp[key].get<double>()),
                         std::string("bad ") + key + " of " + where);
                    return jp[key].get<double>();
                };
                auto integer = [&](const char* key) {
                    need(jp.contains(key) && jp[key].is_number_integer(),
                         std::string("bad ") + key + " of " + where);
                    return jp[key].get<long long>();
                };
                auto text_of = [&](const char* key) {
                    need(jp.contains(key) && jp[key].is_string(), std::string("bad ") + key + " of " + where);
                    return jp[key].get<std::string>();
                };
                Position p;
                need(jp.contains("ticket") && jp["ticket"].is_number_unsigned(), "bad ticket of " + where);
                p.ticket = jp["ticket"].get<unsigned long long>();
                p.symbol = text_of("symbol");
                // A position needs a symbol known to its broker, as otherwise profit, margin and
                // stops could not be worked out for it.
                need(profile->symbol(p.symbol) != nullptr, "unknown symbol " + p.symbol + " of " + where);
                p.type = static_cast<int>(integer("type"));
                // Other code treats whatever is not a buy as a sell, so a stray value has to be
                // caught here.
                need(p.type == POSITION_TYPE_BUY || p.type == POSITION_TYPE_SELL, "bad type of " + where);
                p.volume = num("volume");
                need(p.volume > 0.0, "bad volume of " + where);
                p.price_open = num("price_open");
                need(p.price_open > 0.0, "bad price_open of " + where);
                p.sl = num("sl");
                p.tp = num("tp");
                need(p.sl >= 0.0 && p.tp >= 0.0, "bad stops of " + where);
                p.time = integer("time");
                need(clock_time(p.time), "bad time of " + where);
                p.magic = integer("magic");
                p.comment = text_of("comment");
                p.identifier = jp.contains("identifier") && jp["identifier"].is_number_unsigned()
                                   ? jp["identifier"].get<unsigned long long>()
                                   : p.ticket;
                // Lifts the counter above the tickets in use: with 10 in the file and a position
                // numbered 15 it becomes 16, so a new order can't share a number with an open
                // position.
                next_ticket = std::max(next_ticket, p.ticket + 1);
                a.positions.push_back(p);
            }
            // A second entry for the same login is refused, since keeping either of the two would
            // silently drop the other's balance and positions.
            need(accounts.emplace(login, std::move(a)).second, "account " + std::to_string(login) + " twice");
        }
        std::optional<long long> session;
        if (j.contains("session") && !j["session"].is_null()) {
            need(j["session"].is_object() && j["session"].contains("login") &&
                     j["session"]["login"].is_number_integer(),
                 "bad session");
            long long login = j["session"]["login"].get<long long>();
            // Saving and the constructor look the session's account up with at(), which throws if
            // it is missing.
            need(accounts.count(login) != 0, "session of an unknown account");
            session = login;
        }
        accounts_ = std::move(accounts);
        next_ticket_ = next_ticket;
        session_login_ = session;
    } catch (const std::exception& e) {
        damaged(e.what());
        return;
    }
    // Needs the accounts in place to hang the records on, and the counter as the boundary between
    // committed and uncommitted lines.
    load_history_locked(next_ticket_);
}

void SimulatedTerminal::save_state_locked() {
    if (state_file_.empty()) return;
    nlohmann::ordered_json j;
    j["format"] = kStateFormat;
    j["next_ticket"] = next_ticket_;
    // A lost account is still written as the session, since the loss is a passing condition that
    // isn't saved.
    if (session_login_)
        j["session"] = {{"login", *session_login_}, {"server", accounts_.at(*session_login_).info->server}};
    else
        j["session"] = nullptr;
    j["accounts"] = nlohmann::ordered_json::array();
    // Writes all accounts and not just the current one. Orders and deals are left to the journal,
    // so this file stays small as the history grows.
    for (const auto& [login, a] : accounts_) {
        nlohmann::ordered_json ja;
        ja["login"] = login;
        ja["server"] = a.info->server;
        ja["currency"] = a.info->currency;
        ja["balance"] = a.balance;
        ja["checked_at"] = a.checked_at;
        ja["positions"] = nlohmann::ordered_json::array();
        for (const auto& p : a.positions) {
            ja["positions"].push_back({{"ticket", p.ticket},
                                       {"symbol", p.symbol},
                                       {"type", p.type},
                                       {"volume", p.volume},
                                       {"price_open", p.price_open},
                                       {"sl", p.sl},
                                       {"tp", p.tp},
                                       {"time", p.time},
                                       {"magic", p.magic},
                                       {"comment", p.comment},
                                       {"identifier", p.identifier}});
        }
        j["accounts"].push_back(std::move(ja));
    }
    std::error_code ec;
    if (state_file_.has_parent_path()) std::filesystem::create_directories(state_file_.parent_path(), ec);
    // A failure is reported but doesn't undo anything: the accounts in memory remain ahead of the
    // file until a later save succeeds.
    WriteResult written = write_json_file(state_file_, j);
    if (!written)
        log_later(LogLevel::Error, "Could not save the simulated terminal state to " + state_file_.string() +
                                       ": " + written.error);
}

// ---------------------------------------------------------------------------------------------
// History journal: beside the state file, one line per order and deal, appended as they are
// booked, so a growing history costs nothing per order. The state file is saved after the lines of
// an operation are appended and commits them: lines whose ticket the saved state has not reached
// yet (a crash between the two writes) are dropped on load.

std::filesystem::path SimulatedTerminal::history_file_locked() const {
    if (state_file_.empty()) return {};
    return std::filesystem::path(state_file_.string() + ".history");
}

void SimulatedTerminal::append_history_locked(long long login, const nlohmann::ordered_json& entry) {
    const std::filesystem::path path = history_file_locked();
    if (path.empty() || history_broken_) return;
    nlohmann::ordered_json line = {{"login", login}};
    // Puts the login in front of the record, giving an object with "login" and either "deal" or
    // "order", which is how the loader tells the two apart.
    for (const auto& [key, value] : entry.items()) line[key] = value;
    // The line break is part of the same text; a file that does not end in one shows the loader
    // that its last line is incomplete.
    const std::string text = history_line(line) + "\n";
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    // A write may take only part of the text, so it goes on from where it stopped. An interruption
    // by a signal is tried again, while any other error or a write of nothing ends the loop as a
    // failure.
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // Forces the line to disk before the state file can name its ticket as used. Otherwise a power
    // cut could leave a committed ticket without its line.
    if (ok) ok = ::fdatasync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
        const std::string reason = std::error_code(errno, std::generic_category()).message();
        log_later(LogLevel::Error, "Could not append to the simulated terminal history " + path.string() +
                                       ": " + reason + "; later orders and deals are kept in memory only");
        // Stops further appending, since a half-written line followed by another would run the two
        // together. The history in memory stays complete.
        history_broken_ = true;
    }
}

void SimulatedTerminal::rewrite_history_locked() {
    const std::filesystem::path path = history_file_locked();
    if (path.empty()) return;
    // Orders and deals are stored in separate lists for each account, so the common sequence has
    // to be put together again by ticket, for instance order 7, deal 8, order 9. Tickets rise in
    // the order of booking, which makes the sorted lines match the appended ones.
    std::vector<std::pair<unsigned long long, std::string>> lines;
    for (const auto& [login, a] : accounts_) {
        for (const auto& o : a.orders)
            lines.emplace_back(o.ticket, history_line({{"login", login}, {"order", order_json(o)}}));
        for (const auto& d : a.deals)
            lines.emplace_back(d.ticket, history_line({{"login", login}, {"deal", deal_json(d)}}));
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string text;
    for (const auto& [ticket, line] : lines) text += line + "\n";
    // The new text takes the place of the old file as a whole, so an interruption should not leave
    // a shortened history.
    WriteResult written = write_file_atomic(path, text);
    if (!written)
        log_later(LogLevel::Error,
                  "Could not write the simulated terminal history " + path.string() + ": " + written.error);
}

void SimulatedTerminal::load_history_locked(unsigned long long committed) {
    const std::filesystem::path path = history_file_locked();
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return;
    auto text = read_file(path);
    if (!text) {
        log_later(LogLevel::Error, "Simulated terminal history " + path.string() +
                                       " could not be read; the history will not be saved");
        // Prevents lines from being appended to a file whose contents are unknown; trading goes on
        // without saved history.
        history_broken_ = true;
        return;
    }
    bool rewrite = false;
    std::string damage;
    std::size_t number = 0;
    std::istringstream in(*text);
    std::string line;
    const bool torn = !text->empty() && text->back() != '\n';
    // Counts the unfinished last line as well: "a\nb" has one line break but two lines. Only the
    // last line can be torn this way, so the number is compared with the total.
    std::size_t lines_total =
        static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) + (torn ? 1 : 0);
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        if (torn && number == lines_total) {
            // The last line was being written when the terminal stopped; its operation was never
            // committed by the state file.
            rewrite = true;
            break;
        }
        // Each line is tried by itself, so a bad one costs only its own record and reading goes
        // on.
        try {
            auto j = nlohmann::json::parse(line);
            if (!j.is_object() || !j.contains("login") || !j["login"].is_number_integer())
                throw std::runtime_error("bad login");
            auto account = accounts_.find(j["login"].get<long long>());
            const bool is_deal = j.contains("deal");
            if (!is_deal && !j.contains("order")) throw std::runtime_error("neither a deal nor an order");
            unsigned long long ticket = 0;
            if (is_deal) {
                TradeDeal d = deal_from_json(j["deal"]);
                ticket = d.ticket;
                // With 120 as the saved counter, an order 120 and a deal 121 were appended but
                // never committed, so both are dropped. The next order will use 120 again, and
                // keeping them would put the number into the history twice.
                if (ticket >= committed) {
                    rewrite = true;
                    continue;
                }
                // Tested only after the ticket, because an uncommitted line may belong to an
                // account whose first save never took place; that is an interruption and not
                // damage.
                if (account == accounts_.end()) throw std::runtime_error("unknown account");
                account->second.deals.push_back(std::move(d));
            } else {
                TradeOrder o = order_from_json(j["order"]);
                ticket = o.ticket;
                if (ticket >= committed) {
                    rewrite = true;
                    continue;
                }
                if (account == accounts_.end()) throw std::runtime_error("unknown account");
                account->second.orders.push_back(std::move(o));
            }
        } catch (const std::exception& e) {
            // The message names the first bad line only; the later ones still trigger the rewrite.
            if (damage.empty()) damage = "line " + std::to_string(number) + ": " + e.what();
            rewrite = true;
        }
    }
    if (!damage.empty()) {
        // The original is set aside before the rewrite, which would otherwise destroy the
        // unreadable lines for good. If that fails the file is left untouched, while the records
        // already read stay available in memory.
        auto aside = keep_aside(path);
        if (!aside) {
            log_later(LogLevel::Error, "Simulated terminal history " + path.string() + " is damaged (" +
                                           damage +
                                           ") and could not be kept aside; the history will not be saved");
            history_broken_ = true;
            return;
        }
        log_later(LogLevel::Error, "Simulated terminal history " + path.string() + " is damaged (" + damage +
                                       "); kept aside as " + aside->string() + ", its readable entries kept");
    }
    if (rewrite) rewrite_history_locked();
}

// ---------------------------------------------------------------------------------------------
// The terminal interface

bool SimulatedTerminal::initialize() {
    Call call(*this);
    // This form only attaches to a terminal that runs already; starting one takes the form with a
    // path. The session is left as it is, so attaching can succeed with nobody logged in.
    if (!running_) {
        set_error(RES_E_INTERNAL_FAIL_INIT, "IPC initialize failed, MetaTrader 5 x64 not found");
        return false;
    }
    attached_ = true;
    set_error(RES_S_OK, "Success");
    return true;
}

bool SimulatedTerminal::initialize(const InitializeParams& params) {
    Call call(*this);
    if (!running_) {
        // Starting needs both a path and permission to launch. Once started, the terminal stays
        // running even if the login below fails.
        if (params.path.empty() || !launchable_) {
            set_error(RES_E_INTERNAL_FAIL_INIT, "IPC initialize failed, MetaTrader 5 x64 not found");
            return false;
        }
        running_ = true;
        log_later(LogLevel::Info, "Simulated terminal started from " + params.path);
    }
    attached_ = true;
    if (params.login) {
        const long long t = now_locked();
        const BrokerProfile* p = profile_for_server(params.server);
        const BrokerAccount* acc = p ? p->account(*params.login) : nullptr;
        if (!acc || acc->server != params.server || acc->password != params.password) {
            // A failed login here also detaches the caller, unlike login(), which leaves the
            // attachment alone. The earlier session is kept in both cases.
            attached_ = false;
            set_error(RES_E_AUTH_FAILED, "Terminal: Authorization failed");
            log_later(LogLevel::Warning, "Authorization failed for account " + std::to_string(*params.login) +
                                             " on " + params.server);
            return false;
        }
        // Has to be remembered before the session changes, as the lookup goes by the session.
        const BrokerProfile* before = &profile_locked();
        session_login_ = acc->login;
        account_lost_ = false;
        // Fetches or creates the account and catches up on the ticks since it was last settled, so
        // stops reached while another account was in use are booked now.
        settle_locked(account_locked(*p, *acc, t), t);
        if (before != p) reset_market_watch_locked();
        save_state_locked();
    }
    set_error(RES_S_OK, "Success");
    return true;
}

bool SimulatedTerminal::login(long long login, const std::string& password, const std::string& server) {
    Call call(*this);
    // The error is set already when the attachment is missing.
    if (!attached_locked()) return false;
    const long long t = now_locked();
    const BrokerProfile* p = profile_for_server(server);
    const BrokerAccount* acc = p ? p->account(login) : nullptr;
    // All of server, login and password must fit. The answer is the same whichever is wrong, and
    // the current session is still in place after a failure.
    if (!acc || acc->server != server || acc->password != password) {
        set_error(RES_E_AUTH_FAILED, "Terminal: Authorization failed");
        log_later(LogLevel::Warning,
                  "Authorization failed for account " + std::to_string(login) + " on " + server);
        return false;
    }
    const BrokerProfile* before = &profile_locked();
    session_login_ = login;
    account_lost_ = false;
    settle_locked(account_locked(*p, *acc, t), t);
    // A switch between two accounts of the same broker keeps the symbols chosen by hand.
    if (before != p) reset_market_watch_locked();
    save_state_locked();
    set_error(RES_S_OK, "Success");
    return true;
}

std::pair<int, std::string> SimulatedTerminal::last_error() {
    Call call(*this);
    // Reading leaves the error in place, so asking twice gives the same answer.
    return last_error_;
}

void SimulatedTerminal::shutdown() {
    Call call(*this);
    // Detaches the caller only: terminal, session and positions carry on and are there again at
    // the next initialize.
    attached_ = false;
    set_error(RES_S_OK, "Success");
}

std::optional<TerminalInfo> SimulatedTerminal::terminal_info() {
    Call call(*this);
    if (!attached_locked()) return std::nullopt;
    const BrokerProfile& p = profile_locked();
    TerminalInfo info;
    // Reports whether an account is reachable, so it turns false when the account is lost while
    // the call itself still succeeds.
    info.connected = session_locked() != nullptr;
    info.trade_allowed = algo_trading_;
    info.tradeapi_disabled = false;
    info.build = kBuild;
    info.maxbars = kMaxBars;
    info.ping_last = 18500;
    info.company = p.company;
    info.name = p.terminal_name;
    info.language = "English";
    info.path = "C:\\Program Files\\" + p.terminal_name;
    info.data_path = state_file_.empty() ? info.path : state_file_.parent_path().string();
    set_error(RES_S_OK, "Success");
    return info;
}

std::optional<AccountInfo> SimulatedTerminal::account_info() {
    Call call(*this);
    if (!attached_locked()) return std::nullopt;
    Account* a = logged_in_locked();
    if (!a) return std::nullopt;
    const long long t = now_locked();
    // Comes before the figures, so a stop reached since the last call shows up as balance and no
    // longer as floating profit.
    settle_locked(*a, t);
    Figures f = figures_locked(*a, t);
    AccountInfo info;
    info.login = a->info->login;
    info.trade_mode = a->info->server == a->profile->servers.front() ? 0 : 2;  // demo or real
    info.leverage = a->info->leverage;
    info.limit_orders = 200;
    info.margin_so_mode = a->profile->margin_so_mode;
    info.margin_so_call = a->profile->margin_call;
    info.margin_so_so = a->profile->stop_out;
    info.trade_allowed = true;
    info.trade_expert = algo_trading_;
    info.margin_mode = ACCOUNT_MARGIN_MODE_RETAIL_HEDGING;
    info.currency_digits = 2;
    info.balance = a->balance;
    info.credit = 0.0;
    info.profit = f.profit;
    // A balance of 10000 with a floating loss of 50 gives an equity of 9950; with a margin of 500
    // that leaves 9450 free and a level of 1990%. Without open margin the level is reported as 0
    // and not as infinite.
    info.equity = round_to(a->balance + f.profit, 2);
    info.margin = f.margin;
    info.margin_free = round_to(info.equity - f.margin, 2);
    info.margin_level = f.margin > 0.0 ? round_to(info.equity / f.margin * 100.0, 2) : 0.0;
    info.name = a->info->name;
    info.server = a->info->server;
    info.currency = a->info->currency;
    info.company = a->profile->company;
    set_error(RES_S_OK, "Success");
    return info;
}

std::optional<std::vector<SymbolInfo>> SimulatedTerminal::symbols_get() {
    Call call(*this);
    if (!attached_locked()) return std::nullopt;
    const long long t = now_locked();
    std::vector<SymbolInfo> out;
    // Lists hidden symbols too; whether one is in Market Watch can be told from its visible flag.
    for (const auto& s : profile_locked().symbols) out.push_back(symbol_record_locked(s, t));
    set_error(RES_S_OK, "Success");
    return out;
}

std::optional<SymbolInfo> SimulatedTerminal::symbol_info(const std::string& name) {
    Call call(*this);
    if (!attached_locked()) return std::nullopt;
    // A symbol outside Market Watch is described all the same, with visible and select false.
    const BrokerSymbol* s = find_symbol_locked(name);
    if (!s) {
        set_error(RES_E_NOT_FOUND, "Terminal: Symbol not found");
        return std::nullopt;
    }
    set_error(RES_S_OK, "Success");
    return symbol_record_locked(*s, now_locked());
}

std::optional<Tick> SimulatedTerminal::symbol_info_tick(const std::string& name) {
    Call call(*this);
    if (!attached_locked()) return std::nullopt;
    const BrokerSymbol* s = find_symbol_locked(name);
    // Unlike symbol_info, a tick is given only for a symbol in Market Watch, so callers have to
    // select it first. A symbol outside it gets the same answer as an unknown one.
    if (!s || !visible_locked(*s)) {
        set_error(RES_E_NOT_FOUND, "Terminal: Symbol not found");
        return std::nullopt;
    }
    auto q = (withhold_all_ || withheld_.count(s->canonical)) ? std::nullopt
                                                              : quote_locked(s->canonical, now_locked());
    if (!q) {
        set_error(RES_E_NOT_FOUND, "Terminal: No ticks");
        return std::nullopt;
    }
    Tick tick;
    tick.time = to_epoch_seconds(q->time);
    // Derived from whole seconds, so the last three digits are always zero.
    tick.time_msc = tick.time * 1000;
    tick.bid = q->bid;
    tick.ask = q->ask;
    tick.flags = 6;  // bid and ask changed
    set_error(RES_S_OK, "Success");
    return tick;
}

bool SimulatedTerminal::symbol_select(const std::string& name, bool enable) {
    Call call(*this);
    if (!attached_locked()) return false;
    const BrokerSymbol* s = find_symbol_locked(name);
    if (!s) {
        set_error(RES_E_NOT_FOUND, "Terminal: Symbol not found");
        return false;
    }
    if (enable) {
        // Adding a symbol that is there already changes nothing, so selecting twice is fine. The
        // choice is not saved and is made again from the profile at the next start.
        market_watch_.insert(s->name);
    } else {
        // A symbol with open positions stays in Market Watch.
        if (Account* a = session_locked())
            for (const auto& p : a->positions)
                if (p.symbol == s->name) {
                    set_error(RES_E_FAIL, "Terminal: Symbol has open positions");
                    return false;
                }
        market_watch_.erase(s->name);
    }
    set_error(RES_S_OK, "Success");
    return true;
}

std::optional<std::vector<Bar>> SimulatedTerminal::copy_rates_from_pos(const std::string& name, int timeframe,
                                                                       int start_pos, int count) {
    Call call(*this);
    if (!attached_locked()) return std::nullopt;
    const BrokerSymbol* s = find_symbol_locked(name);
    if (!s) {
        set_error(RES_E_NOT_FOUND, "Terminal: Symbol not found");
        return std::nullopt;
    }
    if (start_pos < 0 || count <= 0 || MarketModel::timeframe_seconds(timeframe) == 0) {
        set_error(RES_E_INVALID_PARAMS, "Terminal: Invalid params");
        return std::nullopt;
    }
    // Asking for history puts the symbol into Market Watch, as the platform does.
    market_watch_.insert(s->name);
    // Everything the computation needs is copied before the lock goes. The shared pointer keeps
    // this model alive even if set_seed puts another one in its place meanwhile.
    const std::string canonical = s->canonical;
    const long long t = now_locked();
    std::optional<Pin> pin;
    if (auto it = pins_.find(canonical); it != pins_.end()) pin = it->second;
    std::shared_ptr<const MarketModel> model = model_;
    set_error(RES_S_OK, "Success");
    // The error is set before this point, since members must not be touched any more once the lock
    // is released.
    call.release();  // long series are computed without the lock

    // Counted wide: a start and a count near the int range would overflow their sum.
    const int wanted =
        static_cast<int>(std::min<long long>(kMaxBars, static_cast<long long>(start_pos) + count));
    // The bars are fetched back from the present and the newest start_pos are cut off the end: a
    // start of 2 and a count of 3 fetches 5 and keeps the oldest 3. The cap counts both together,
    // so a start at or beyond it leaves nothing.
    std::vector<Bar> bars = model->bars(canonical, timeframe, from_epoch_seconds(t), wanted);
    const auto drop = std::min(bars.size(), static_cast<std::size_t>(start_pos));
    bars.erase(bars.end() - static_cast<std::ptrdiff_t>(drop), bars.end());
    // The pin belongs to the running bar only, and that bar is in the answer only for a start of
    // 0. Its high and low are widened where needed so that the close stays within them.
    if (pin && start_pos == 0 && !bars.empty()) {
        Bar& last = bars.back();
        last.close = pin->bid;
        last.high = std::max(last.high, pin->bid);
        last.low = std::min(last.low, pin->bid);
    }
    return bars;
}

std::optional<OrderCheckResult> SimulatedTerminal::order_check(const TradeRequest& request) {
    Call call(*this);
    if (!attached_locked()) return std::nullopt;
    const long long t = now_locked();
    Account* a = session_locked();
    // Settled first so that the verdict matches what order_send would find at the same second.
    if (a) settle_locked(*a, t);
    // Checked without slippage and without drawing a request number, so asking doesn't alter how
    // later orders are filled.
    Check c = check_locked(request, t);
    OrderCheckResult res;
    res.request = request;
    res.retcode = c.retcode;
    res.comment = c.retcode == 0 ? "Done" : c.comment;
    if (a) {
        Figures f = figures_locked(*a, t);
        res.balance = a->balance;
        res.profit = f.profit;
        res.equity = round_to(a->balance + f.profit, 2);
        // For an accepted request this is the margin as it would stand afterwards, for a refused
        // one the present margin. Balance and profit are those of now in both cases.
        res.margin = round_to(f.margin + (c.retcode == 0 ? c.new_margin : 0.0), 2);
        res.margin_free = round_to(res.equity - res.margin, 2);
        res.margin_level = res.margin > 0.0 ? round_to(res.equity / res.margin * 100.0, 2) : 0.0;
    }
    set_error(RES_S_OK, "Success");
    return res;
}

std::optional<OrderSendResult> SimulatedTerminal::order_send(const TradeRequest& request) {
    Call call(*this);
    if (!attached_locked()) return std::nullopt;
    // Counts each send that reaches an attached terminal, including those that are refused or
    // whose answer is lost.
    ++sends_;
    const long long t = now_locked();
    // Done before the script is consulted, so a stop that closed the position in the meantime is
    // already booked when the request is judged.
    if (Account* a = session_locked()) settle_locked(*a, t);
    // One scripted answer is used up per send, whatever the request is for.
    if (!script_.empty()) {
        Scripted next = script_.front();
        script_.pop_front();
        switch (next.kind) {
            case Scripted::LostExecuted:
                // The outcome is thrown away and may itself be a refusal. From the missing answer
                // the caller can't tell whether the order went through and has to look at the
                // positions.
                execute_locked(request, t);
                set_error(RES_E_INTERNAL_FAIL_RECEIVE, "IPC recv failed");
                return std::nullopt;
            case Scripted::LostNotExecuted:
                set_error(RES_E_INTERNAL_FAIL_SEND, "IPC send failed");
                return std::nullopt;
            case Scripted::Retcode:
                // A scripted success leaves the switch and goes through normal execution, so there
                // is a real position behind the answer; the scripted comment isn't used then.
                if (next.retcode == TRADE_RETCODE_DONE) break;
                // Declared without braces of its own, which compiles only because no case label
                // follows. A new case would have to go above this one or the block be given
                // braces.
                OrderSendResult res;
                res.request = request;
                res.request_id = next_request_id_++;
                res.retcode = next.retcode;
                res.comment = next.comment.empty() ? retcode_comment(next.retcode) : next.comment;
                if (const BrokerSymbol* s = find_symbol_locked(request.symbol))
                    if (auto q = quote_locked(s->canonical, t)) {
                        res.bid = q->bid;
                        res.ask = q->ask;
                    }
                set_error(RES_S_OK, "Success");
                return res;
        }
    }
    auto res = execute_locked(request, t);
    // The call counts as successful even when the broker refused; the refusal is in the answer's
    // return code.
    set_error(RES_S_OK, "Success");
    return res;
}

std::optional<std::vector<PositionInfo>> SimulatedTerminal::positions_get() {
    Call call(*this);
    if (!attached_locked()) return std::nullopt;
    Account* a = logged_in_locked();
    if (!a) return std::nullopt;
    const long long t = now_locked();
    settle_locked(*a, t);
    std::vector<PositionInfo> out;
    for (const auto& p : a->positions) out.push_back(position_record_locked(*a, p, t));
    set_error(RES_S_OK, "Success");
    return out;
}

std::optional<std::vector<PositionInfo>> SimulatedTerminal::positions_get(const std::string& symbol) {
    // Calls the public form before taking any lock, as it locks for itself and the mutex can't be
    // taken twice by one thread.
    auto all = positions_get();
    // No answer is passed on as no answer. It must stay distinct from an empty list, which says
    // that there is no such position.
    if (!all) return all;
    std::vector<PositionInfo> out;
    for (auto& p : *all)
        if (p.symbol == symbol) out.push_back(std::move(p));
    return out;
}

std::optional<std::vector<PositionInfo>> SimulatedTerminal::positions_get(unsigned long long ticket) {
    auto all = positions_get();
    // The same distinction as for a symbol: a failed read isn't proof that the position is closed.
    // At most one position carries a ticket.
    if (!all) return all;
    std::vector<PositionInfo> out;
    for (auto& p : *all)
        if (p.ticket == ticket) out.push_back(std::move(p));
    return out;
}

SimulatedTerminal::Account* SimulatedTerminal::history_account_locked() {
    // Expects the caller to hold the lock. The checks run from attachment to login to settlement,
    // so a position closed by its stop a moment ago is already in the history that is returned.
    if (!attached_locked()) return nullptr;
    Account* a = logged_in_locked();
    if (!a) return nullptr;
    settle_locked(*a, now_locked());
    set_error(RES_S_OK, "Success");
    return a;
}

std::optional<std::vector<TradeDeal>> SimulatedTerminal::history_deals_get(long long date_from,
                                                                           long long date_to) {
    Call call(*this);
    Account* a = history_account_locked();
    if (!a) return std::nullopt;
    // Both ends belong to the range. A stop is booked at the time of its tick, so a deal can
    // appear with a time earlier than answers already given.
    return pick(a->deals, [&](const TradeDeal& d) { return d.time >= date_from && d.time <= date_to; });
}

std::optional<std::vector<TradeDeal>> SimulatedTerminal::history_deals_get(unsigned long long position) {
    Call call(*this);
    Account* a = history_account_locked();
    if (!a) return std::nullopt;
    // Asking for position 0 gives nothing instead of the records that belong to no position, such
    // as the initial deposit.
    return pick(a->deals, [&](const TradeDeal& d) { return position != 0 && d.position_id == position; });
}

std::optional<std::vector<TradeOrder>> SimulatedTerminal::history_orders_get(long long date_from,
                                                                             long long date_to) {
    Call call(*this);
    Account* a = history_account_locked();
    if (!a) return std::nullopt;
    // Goes by the time an order was done and not by when it was set up, though orders booked here
    // have both at the same second.
    return pick(a->orders,
                [&](const TradeOrder& o) { return o.time_done >= date_from && o.time_done <= date_to; });
}

std::optional<std::vector<TradeOrder>> SimulatedTerminal::history_orders_get(unsigned long long position) {
    Call call(*this);
    Account* a = history_account_locked();
    if (!a) return std::nullopt;
    // Finds the opening order and each closing one, since they all carry the identifier of the
    // position.
    return pick(a->orders, [&](const TradeOrder& o) { return position != 0 && o.position_id == position; });
}

// ---------------------------------------------------------------------------------------------
// Controls

void SimulatedTerminal::set_clock(std::shared_ptr<Clock> clock) {
    Call call(*this);
    // A null clock goes back to the process clock. If the new time lies before the old one, the
    // next settlement walks no ticks and restarts from the new time.
    clock_ = std::move(clock);
}

std::uint64_t SimulatedTerminal::seed() const {
    Call call(*this);
    return model_->seed();
}

void SimulatedTerminal::set_seed(std::uint64_t seed) {
    double volatility = 1.0;
    std::vector<std::string> trends;
    {
        Call call(*this);
        volatility = model_->volatility();
        trends = model_->trending();
    }
    // Built between two short locks, so other calls aren't held up by it. Volatility and trends
    // are taken over from the present model; positions and pins stay and are valued by the new
    // prices from then on.
    auto model = std::make_shared<MarketModel>(seed, volatility, std::move(trends));
    Call call(*this);
    model_ = std::move(model);
}

std::shared_ptr<const MarketModel> SimulatedTerminal::market() const {
    Call call(*this);
    // The caller shares ownership, so the model remains usable after the seed has been changed,
    // although it is then no longer the one in force.
    return model_;
}

std::string SimulatedTerminal::profile_key() const {
    Call call(*this);
    return profile_locked().key;
}

std::optional<long long> SimulatedTerminal::current_login() const {
    Call call(*this);
    // Answers as a client would see it: while the account is lost nobody is logged in, although
    // the session is remembered.
    if (!session_login_ || account_lost_) return std::nullopt;
    return session_login_;
}

void SimulatedTerminal::script_retcode(int retcode, const std::string& comment) {
    Call call(*this);
    // Stays off after the script has run out or was cleared; set_random_execution has to turn it
    // on again.
    random_execution_ = false;  // a scripted terminal answers only as scripted
    script_.push_back({Scripted::Retcode, retcode, comment});
}

void SimulatedTerminal::script_lost_answer(bool executed) {
    Call call(*this);
    random_execution_ = false;  // a scripted terminal answers only as scripted
    // Lost answers share one queue with scripted codes, so they come in the order in which they
    // were added.
    script_.push_back({executed ? Scripted::LostExecuted : Scripted::LostNotExecuted, 0, {}});
}

void SimulatedTerminal::script_slippage(double points) {
    Call call(*this);
    random_execution_ = false;  // a scripted terminal answers only as scripted
    // Kept apart from the scripted answers: each entry waits for the next accepted deal and not
    // for the next send. Positive points worsen the fill.
    slippage_script_.push_back(points);
}

void SimulatedTerminal::set_random_execution(bool on) {
    Call call(*this);
    random_execution_ = on;
}

void SimulatedTerminal::clear_script() {
    Call call(*this);
    script_.clear();
    // Empties both queues but leaves pins, withheld ticks and the random execution switch as they
    // are.
    slippage_script_.clear();
}

std::size_t SimulatedTerminal::scripted_left() const {
    Call call(*this);
    // Counts the scripted answers only; slippage entries still waiting are not included.
    return script_.size();
}

void SimulatedTerminal::pin_price(const std::string& symbol, double bid, std::optional<double> ask) {
    Call call(*this);
    const std::string canonical = canonical_of_locked(symbol);
    const InstrumentSpec* instr = model_->instrument(canonical);
    if (!instr) {
        log_later(LogLevel::Warning, "Cannot pin the price of unknown symbol " + symbol);
        return;
    }
    // Without an ask the usual spread is laid on top, rounded to whole points: a bid of 1.10000
    // with a usual spread of 12.4 points of 0.00001 gives 1.10012. An ask that was passed in is
    // taken as it stands.
    double a = ask ? *ask : round_to(bid + std::round(instr->spread_points) * instr->point, instr->digits);
    // Replaces an earlier pin. Nothing is closed right away; stops are compared with the new price
    // at the next call that settles.
    pins_[canonical] = {bid, a};
}

void SimulatedTerminal::unpin_price(const std::string& symbol) {
    Call call(*this);
    // Erasing a name that isn't pinned does nothing. From here on the model's price applies again,
    // and settling treats a level that was already passed under it as a jump.
    pins_.erase(canonical_of_locked(symbol));
}

void SimulatedTerminal::withhold_ticks(const std::string& symbol, bool withheld) {
    Call call(*this);
    // No symbol means all of them. Lifting the general hold also clears the individual ones, while
    // setting it leaves them in place.
    if (symbol.empty()) {
        withhold_all_ = withheld;
        if (!withheld) withheld_.clear();
        return;
    }
    const std::string canonical = canonical_of_locked(symbol);
    if (canonical.empty()) return;
    // An individual release has no visible effect while the general hold is on, as either of the
    // two is enough to hold back a tick.
    if (withheld)
        withheld_.insert(canonical);
    else
        withheld_.erase(canonical);
}

void SimulatedTerminal::set_terminal_running(bool running) {
    Call call(*this);
    running_ = running;
    // Starting again does not attach the caller, who has to initialize first. Accounts and session
    // outlast the stop.
    if (!running) attached_ = false;
}

void SimulatedTerminal::set_account_lost(bool lost) {
    Call call(*this);
    // Keeps the session, so lifting the loss restores it without a login; a successful login lifts
    // it as well.
    account_lost_ = lost;
}

void SimulatedTerminal::set_algo_trading(bool allowed) {
    Call call(*this);
    // With this off, both checks and sends are refused, closings included, but reads still work.
    // The broker's own closings by stop or stop-out don't pass through that check and go on.
    algo_trading_ = allowed;
}

void SimulatedTerminal::set_launchable(bool launchable) {
    Call call(*this);
    // Matters only while the terminal is stopped: it decides whether an initialize with a path may
    // start it.
    launchable_ = launchable;
}

std::size_t SimulatedTerminal::order_send_count() const {
    Call call(*this);
    return sends_;
}

}  // namespace mvx::sim
