/*
 * Wraps another terminal and forwards calls to it, unless a fault makes the call fail, changes its
 * answer or hides a fresh position. Faults are either scripted by the setters or drawn at random
 * from a seeded generator, and scripted ones go first. Reads pass through read_fails(), connection
 * calls check only the link, and order_send() chooses a fault of its own. The shared state is
 * guarded by mutex_, which is released before the inner terminal is called. own_error_ records
 * whether the latest failure was injected, so that last_error() knows which side must answer.
 */
#include "simulator/terminal/faulty_terminal.h"

#include <algorithm>

namespace mvx::sim {

using namespace mvx::terminal;

FaultyTerminal::FaultyTerminal(std::shared_ptr<TerminalApi> inner, std::shared_ptr<Clock> clock)
    : inner_(std::move(inner)), clock_(std::move(clock)) {}

// Without a clock of its own it asks for the global one again at each call.
Clock& FaultyTerminal::clock() const { return clock_ ? *clock_ : get_clock(); }

void FaultyTerminal::delay_fills(Millis delay) {
    std::lock_guard lock(mutex_);
    fill_delay_ = delay;
}

void FaultyTerminal::list_positions_twice(int n) {
    std::lock_guard lock(mutex_);
    doubled_lists_ = n;
}

// Replaces what is left of an earlier count; 0 cancels it.
void FaultyTerminal::fail_next_reads(int n) {
    std::lock_guard lock(mutex_);
    failing_reads_ = n;
}

// The second number stays in force until the next call here: it is applied after each lost answer,
// randomly lost ones included.
void FaultyTerminal::lose_next_answers(int n, int failing_reads_after) {
    std::lock_guard lock(mutex_);
    losing_answers_ = n;
    reads_failing_after_loss_ = failing_reads_after;
}

void FaultyTerminal::drop_next_sends(int n) {
    std::lock_guard lock(mutex_);
    dropping_sends_ = n;
}

// Codes queue up, unlike the counters: each answers one send, oldest first.
void FaultyTerminal::answer_next(int retcode, const std::string& comment) {
    std::lock_guard lock(mutex_);
    codes_.push_back({retcode, comment});
}

void FaultyTerminal::set_disconnected(bool disconnected) {
    std::lock_guard lock(mutex_);
    disconnected_ = disconnected;
}

void FaultyTerminal::on_deal(std::function<void(const TradeRequest&)> observer) {
    std::lock_guard lock(mutex_);
    deal_observer_ = std::move(observer);
}

// Seeding restarts the sequence, so the same seed with the same order of calls gives the same
// faults. Threads that interleave differently break that.
void FaultyTerminal::set_random_faults(const Rates& rates, std::uint64_t seed, SystemTime from) {
    std::lock_guard lock(mutex_);
    random_ = true;
    random_from_ = from;
    rates_ = rates;
    rng_.seed(seed);
}

// Resetting the time also ends a random outage in progress. Scripted faults, set_disconnected()
// and fills already hidden are left as they are.
void FaultyTerminal::stop_random_faults() {
    std::lock_guard lock(mutex_);
    random_ = false;
    outage_until_ = SystemTime{};
}

FaultyTerminal::Figures FaultyTerminal::figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
}

std::vector<TradeRequest> FaultyTerminal::executed_deals() const {
    std::lock_guard lock(mutex_);
    return executed_;
}

// The caller must hold mutex_. When the link is down the error is already recorded, so the caller
// only has to return its failure value.
bool FaultyTerminal::link_down_locked() {
    const SystemTime now = clock().now();
    // Drawn only while no outage is running, so outages do not stack. With an outage of 5 s, a
    // link lost at 12:00:00 is back at 12:00:05. A rate of 0 skips the draw and leaves the
    // generator untouched.
    if (random_on_locked() && now >= outage_until_ && rates_.disconnect > 0.0 &&
        std::bernoulli_distribution(rates_.disconnect)(rng_)) {
        outage_until_ = now + rates_.outage;
        ++figures_.outages;
    }
    if (!disconnected_ && now >= outage_until_) return false;
    error_ = {RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"};
    own_error_ = true;
    return true;
}

// Call it once per read, since each call can use up a scripted failure or advance the generator.
bool FaultyTerminal::read_fails() {
    std::lock_guard lock(mutex_);
    // A lost link uses up no scripted failure: after fail_next_reads(2), reads during an outage
    // leave the count at 2.
    if (link_down_locked()) return true;
    bool fails = false;
    if (failing_reads_ > 0) {
        --failing_reads_;
        fails = true;
    } else if (random_on_locked() && rates_.read_failure > 0.0) {
        fails = std::bernoulli_distribution(rates_.read_failure)(rng_);
    }
    if (fails) {
        ++figures_.failed_reads;
        error_ = {RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"};
        own_error_ = true;
        return true;
    }
    // The call will now go through, so last_error() must report the inner terminal's state again.
    own_error_ = false;
    return false;
}

// Removes fills still within their delay. A missing list passes unchanged, so a failed read is not
// mistaken for having no positions.
std::optional<std::vector<PositionInfo>> FaultyTerminal::visible(
    std::optional<std::vector<PositionInfo>> list) {
    if (!list) return list;
    std::lock_guard lock(mutex_);
    const SystemTime now = clock().now();
    std::erase_if(*list, [&](const PositionInfo& p) {
        auto it = hidden_until_.find(p.ticket);
        // The end of the delay is exclusive: a position hidden until 10:00:01.500 is listed at
        // that very instant.
        return it != hidden_until_.end() && now < it->second;
    });
    return list;
}

// The inner block releases the lock before forwarding, so a slow call does not hold up other
// threads. Scripted read failures are not spent here.
bool FaultyTerminal::initialize() {
    {
        std::lock_guard lock(mutex_);
        if (link_down_locked()) return false;
        own_error_ = false;
    }
    return inner_->initialize();
}

bool FaultyTerminal::initialize(const InitializeParams& params) {
    {
        std::lock_guard lock(mutex_);
        if (link_down_locked()) return false;
        own_error_ = false;
    }
    return inner_->initialize(params);
}

bool FaultyTerminal::login(long long login, const std::string& password, const std::string& server) {
    {
        std::lock_guard lock(mutex_);
        if (link_down_locked()) return false;
        own_error_ = false;
    }
    return inner_->login(login, password, server);
}

std::pair<int, std::string> FaultyTerminal::last_error() {
    {
        std::lock_guard lock(mutex_);
        // The inner terminal knows nothing of an injected fault and would report its own last
        // result.
        if (own_error_) return error_;
    }
    return inner_->last_error();
}

// Goes through even while the link is down, and changes no fault settings.
void FaultyTerminal::shutdown() { inner_->shutdown(); }

std::optional<TerminalInfo> FaultyTerminal::terminal_info() {
    if (read_fails()) return std::nullopt;
    return inner_->terminal_info();
}

std::optional<AccountInfo> FaultyTerminal::account_info() {
    if (read_fails()) return std::nullopt;
    return inner_->account_info();
}

std::optional<std::vector<SymbolInfo>> FaultyTerminal::symbols_get() {
    if (read_fails()) return std::nullopt;
    return inner_->symbols_get();
}

std::optional<SymbolInfo> FaultyTerminal::symbol_info(const std::string& name) {
    if (read_fails()) return std::nullopt;
    return inner_->symbol_info(name);
}

std::optional<Tick> FaultyTerminal::symbol_info_tick(const std::string& name) {
    if (read_fails()) return std::nullopt;
    return inner_->symbol_info_tick(name);
}

bool FaultyTerminal::symbol_select(const std::string& name, bool enable) {
    {
        std::lock_guard lock(mutex_);
        if (link_down_locked()) return false;
        own_error_ = false;
    }
    return inner_->symbol_select(name, enable);
}

std::optional<std::vector<Bar>> FaultyTerminal::copy_rates_from_pos(const std::string& name, int timeframe,
                                                                    int start_pos, int count) {
    if (read_fails()) return std::nullopt;
    return inner_->copy_rates_from_pos(name, timeframe, start_pos, count);
}

std::optional<OrderCheckResult> FaultyTerminal::order_check(const TradeRequest& request) {
    if (read_fails()) return std::nullopt;
    return inner_->order_check(request);
}

std::optional<OrderSendResult> FaultyTerminal::order_send(const TradeRequest& request) {
    SendFault fault = SendFault::None;
    Scripted code;
    Millis delay{0};
    std::function<void(const TradeRequest&)> observer;
    {
        std::lock_guard lock(mutex_);
        // Counted before the link check, so the figure includes sends that got nowhere.
        ++figures_.sends;
        // Copied under the lock and called after its release, so the observer can use this
        // terminal and on_deal() can replace it meanwhile.
        observer = deal_observer_;
        if (link_down_locked()) return std::nullopt;
        own_error_ = false;
        // A send gets at most one fault. A queued code goes before a drop and a drop before a lost
        // answer; those passed over wait for later sends.
        if (!codes_.empty()) {
            fault = SendFault::Code;
            code = codes_.front();
            codes_.pop_front();
        } else if (dropping_sends_ > 0) {
            --dropping_sends_;
            fault = SendFault::Dropped;
        } else if (losing_answers_ > 0) {
            --losing_answers_;
            fault = SendFault::Lost;
        } else if (random_on_locked()) {
            std::uniform_real_distribution<double> u(0.0, 1.0);
            // One draw is split into adjoining bands. With rates of 0.1, 0.2 and 0.05, x = 0.05
            // drops the send, 0.25 loses the answer, 0.32 requotes and 0.6 goes through.
            const double x = u(rng_);
            if (x < rates_.dropped_send)
                fault = SendFault::Dropped;
            else if (x < rates_.dropped_send + rates_.lost_answer)
                fault = SendFault::Lost;
            else if (x < rates_.dropped_send + rates_.lost_answer + rates_.requote)
                fault = SendFault::Code, code = {TRADE_RETCODE_REQUOTE, "Requote"};
        }
        delay = fill_delay_;
        // The random delay replaces the fixed one, even when it comes out as 0.
        if (random_on_locked() && rates_.max_fill_delay.count() > 0)
            delay = Millis(std::uniform_int_distribution<long long>(0, rates_.max_fill_delay.count())(rng_));
        // Returns before the inner terminal is reached, so no deal exists. The caller gets nullopt
        // as for a lost answer; only the error tells the two apart.
        if (fault == SendFault::Dropped) {
            ++figures_.dropped_sends;
            error_ = {RES_E_INTERNAL_FAIL_SEND, "IPC send failed"};
            own_error_ = true;
            return std::nullopt;
        }
        // The order goes no further here either, but the caller gets a proper result, so
        // own_error_ stays false.
        if (fault == SendFault::Code) {
            ++figures_.injected_codes;
            OrderSendResult r;
            r.retcode = code.retcode;
            r.comment = code.comment.empty() ? "Requote" : code.comment;
            r.request = request;
            return r;
        }
    }

    // The send reaches the broker; a fill it opens is hidden for the delay.
    if (observer && request.action == TRADE_ACTION_DEAL) observer(request);
    // Taken before the send, so the time spent in the inner terminal counts towards the delay.
    const SystemTime sent_at = clock().now();
    auto result = inner_->order_send(request);
    std::lock_guard lock(mutex_);
    // A deal that names a position acts on an existing one, so it leaves no new position to hide.
    const bool opens = request.action == TRADE_ACTION_DEAL && request.position == 0;
    if (result && result->retcode == TRADE_RETCODE_DONE && request.action == TRADE_ACTION_DEAL) {
        ++figures_.deals_executed;
        executed_.push_back(request);
        // The order number is also the ticket of the position it opens, which is the key visible()
        // looks up.
        if (opens && delay.count() > 0) hidden_until_[result->order] = sent_at + delay;
    }
    // The inner terminal has already acted and a completed deal is on record, yet the caller sees
    // a failure. The failing reads are added to those pending: 1 left plus 2 makes 3.
    if (fault == SendFault::Lost) {
        ++figures_.lost_answers;
        failing_reads_ += reads_failing_after_loss_;
        error_ = {RES_E_INTERNAL_FAIL_RECEIVE, "IPC recv failed"};
        own_error_ = true;
        return std::nullopt;
    }
    return result;
}

std::optional<std::vector<PositionInfo>> FaultyTerminal::positions_get() {
    if (read_fails()) return std::nullopt;
    auto list = visible(inner_->positions_get());
    std::lock_guard lock(mutex_);
    // Only a list that arrived uses up a count, even an empty one. Positions A, B come back as A,
    // B, A, B.
    if (list && doubled_lists_ > 0) {
        --doubled_lists_;
        // The copy is required: a vector cannot insert a range of its own elements, since growing
        // invalidates the iterators.
        const std::vector<PositionInfo> once = *list;
        list->insert(list->end(), once.begin(), once.end());
    }
    return list;
}

// Hides fresh fills like the full list, but does not double them.
std::optional<std::vector<PositionInfo>> FaultyTerminal::positions_get(const std::string& symbol) {
    if (read_fails()) return std::nullopt;
    return visible(inner_->positions_get(symbol));
}

// History is not filtered, so a deal can show up here while its position is still hidden.
std::optional<std::vector<TradeDeal>> FaultyTerminal::history_deals_get(long long date_from,
                                                                        long long date_to) {
    if (read_fails()) return std::nullopt;
    return inner_->history_deals_get(date_from, date_to);
}

std::optional<std::vector<TradeDeal>> FaultyTerminal::history_deals_get(unsigned long long position) {
    if (read_fails()) return std::nullopt;
    return inner_->history_deals_get(position);
}

std::optional<std::vector<TradeOrder>> FaultyTerminal::history_orders_get(long long date_from,
                                                                          long long date_to) {
    if (read_fails()) return std::nullopt;
    return inner_->history_orders_get(date_from, date_to);
}

std::optional<std::vector<TradeOrder>> FaultyTerminal::history_orders_get(unsigned long long position) {
    if (read_fails()) return std::nullopt;
    return inner_->history_orders_get(position);
}

// If the only match is still hidden, the result is an empty list and not nullopt: the caller sees
// no position, not a failed read.
std::optional<std::vector<PositionInfo>> FaultyTerminal::positions_get(unsigned long long ticket) {
    if (read_fails()) return std::nullopt;
    return visible(inner_->positions_get(ticket));
}

}  // namespace mvx::sim
