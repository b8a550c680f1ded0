/*
 * Plays a trading terminal from plain vectors and maps that a test fills and inspects. The centre
 * is order_send: it logs the request, takes one script entry, and then either fails or changes the
 * positions and books an order with its deal, which the history reads return later. Tickets of
 * positions, orders and deals come from one counter, and times come from the program's clock, so a
 * test that controls the clock controls the history ranges too.
 */
#include "support/test_broker.h"

#include <algorithm>

#include "common/clock.h"

namespace mvx::test {

SymbolInfo& TestBroker::add_symbol(const std::string& name, double bid, double ask, int digits) {
    const double point = digits == 5 ? 0.00001 : (digits == 3 ? 0.001 : (digits == 2 ? 0.01 : 0.1));
    // Adding 0.5 before the cast rounds to the nearest point: 1.10010 - 1.10000 over 0.00001 may
    // come out just under 10, and the bare cast would then give 9.
    return add_quoted_symbol(name, bid, ask, static_cast<int>((ask - bid) / point + 0.5), digits, point);
}

SymbolInfo& TestBroker::add_quoted_symbol(const std::string& name, double bid, double ask, int spread,
                                          int digits, double point) {
    std::lock_guard lock(mutex_);
    SymbolInfo s;
    s.name = name;
    s.bid = bid;
    s.ask = ask;
    s.digits = digits;
    s.point = point;
    s.spread = spread;
    s.visible = true;
    s.select = true;
    symbols.push_back(s);
    Tick t;
    t.bid = bid;
    t.ask = ask;
    // Adding a name twice replaces its quote but appends a second entry to the list, of which
    // find() returns the first.
    ticks[name] = t;
    // The reference points into the vector, so adding another symbol may leave it dangling; set
    // the extra fields before that.
    return symbols.back();
}

// Takes the lock although symbol_info, symbol_select and order_send call it with the lock held;
// this is why the mutex is recursive.
SymbolInfo* TestBroker::find(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto& s : symbols)
        if (s.name == name) return &s;
    return nullptr;
}

PositionInfo& TestBroker::add_position(const std::string& symbol, int type, double volume, double profit,
                                       const std::string& comment) {
    std::lock_guard lock(mutex_);
    PositionInfo p;
    p.ticket = next_ticket++;
    p.symbol = symbol;
    p.type = type;
    p.volume = volume;
    p.price_open = 1.1;
    p.price_current = 1.1;
    p.profit = profit;
    p.comment = comment;
    p.magic = 123456;
    p.time = 1767600000;
    // The identifier is what booked deals and orders carry as their position_id; here it equals
    // the ticket.
    p.identifier = p.ticket;
    positions.push_back(p);
    return positions.back();
}

// Returns the ticket instead of a reference, so the result stays usable when the vector grows or
// the position is closed.
unsigned long long TestBroker::open_position(const std::string& symbol, int type, double price_open,
                                             double volume, const std::string& comment) {
    std::lock_guard lock(mutex_);
    PositionInfo p;
    p.ticket = next_ticket++;
    p.symbol = symbol;
    p.type = type;
    p.price_open = price_open;
    p.price_current = price_open;
    p.volume = volume;
    p.comment = comment;
    p.identifier = p.ticket;
    positions.push_back(p);
    return p.ticket;
}

TradeDeal& TestBroker::add_deal(unsigned long long position_id, int entry, int reason, double price,
                                double profit, double volume) {
    std::lock_guard lock(mutex_);
    TradeDeal d;
    d.ticket = next_ticket++;
    d.order = d.ticket;
    d.position_id = position_id;
    d.entry = entry;
    d.reason = reason;
    d.price = price;
    d.profit = profit;
    d.volume = volume;
    // Whole seconds of the program's clock: the milliseconds below are the same moment times 1000.
    d.time = to_epoch_seconds(get_clock().now());
    d.time_msc = d.time * 1000;
    // Symbol, magic and side are copied from the position while it is still listed, so add the
    // deal before removing the position; otherwise these fields keep their defaults.
    for (const auto& p : positions)
        if (p.identifier == position_id || p.ticket == position_id) {
            d.symbol = p.symbol;
            d.magic = p.magic;
            const bool buy = p.type == POSITION_TYPE_BUY;
            // A deal that opens has the side of its position, one that closes has the opposite:
            // for a buy closed with an out entry, false == true gives a sell deal; for a sell
            // closed the same way, false == false gives a buy deal.
            d.type = (entry == DEAL_ENTRY_IN) == buy ? DEAL_TYPE_BUY : DEAL_TYPE_SELL;
        }
    deals.push_back(d);
    return deals.back();
}

void TestBroker::add_deal(const TradeDeal& deal) {
    std::lock_guard lock(mutex_);
    deals.push_back(deal);
}

std::vector<TradeRequest> TestBroker::sent_deals() const {
    std::lock_guard lock(mutex_);
    std::vector<TradeRequest> out;
    for (const auto& r : sent)
        if (r.action == TRADE_ACTION_DEAL) out.push_back(r);
    return out;
}

std::vector<TradeRequest> TestBroker::sent_orders() const {
    std::lock_guard lock(mutex_);
    return sent;
}

std::vector<PositionInfo> TestBroker::open_positions() const {
    std::lock_guard lock(mutex_);
    return positions;
}

// Writes the deal and the order that belong together by order number, position id and time. The
// caller holds the lock and has drawn the order number; the deal number is drawn here. On a fresh
// broker the first opening gives position and order 5001 and deal 5002, and its close gives order
// 5003 and deal 5004.
void TestBroker::book(const TradeRequest& req, double price, unsigned long long order,
                      unsigned long long position_id, int entry, double profit) {
    const long long now = to_epoch_seconds(get_clock().now());
    TradeDeal d;
    d.ticket = next_ticket++;
    d.order = order;
    d.time = now;
    d.time_msc = now * 1000;
    // The side is that of the request, so closing a buy with a sell request books a sell deal.
    d.type = req.type == ORDER_TYPE_BUY ? DEAL_TYPE_BUY : DEAL_TYPE_SELL;
    d.entry = entry;
    d.magic = req.magic;
    d.position_id = position_id;
    d.reason = DEAL_REASON_EXPERT;
    d.volume = req.volume;
    d.price = price;
    d.profit = profit;
    d.symbol = req.symbol;
    d.comment = req.comment;
    deals.push_back(d);
    TradeOrder o;
    o.ticket = order;
    o.time_setup = o.time_done = now;
    o.time_setup_msc = o.time_done_msc = now * 1000;
    o.type = req.type;
    o.type_filling = req.type_filling;
    o.state = ORDER_STATE_FILLED;
    o.magic = req.magic;
    o.position_id = position_id;
    o.reason = ORDER_REASON_EXPERT;
    o.volume_initial = req.volume;
    o.price_open = price;
    o.price_current = price;
    o.sl = req.sl;
    o.tp = req.tp;
    o.symbol = req.symbol;
    o.comment = req.comment;
    orders.push_back(o);
}

bool TestBroker::initialize() {
    std::lock_guard lock(mutex_);
    return initialize_ok;
}

// The parameters are ignored: initialize_ok decides both overloads.
bool TestBroker::initialize(const InitializeParams&) { return initialize(); }

// Accepts any credentials and leaves the account as the test set it; a test that needs a refusal
// or a change of account scripts login on the mock.
bool TestBroker::login(long long, const std::string&, const std::string&) { return true; }

std::pair<int, std::string> TestBroker::last_error() {
    std::lock_guard lock(mutex_);
    return error;
}

std::optional<TerminalInfo> TestBroker::terminal_info() {
    std::lock_guard lock(mutex_);
    return terminal;
}

std::optional<AccountInfo> TestBroker::account_info() {
    std::lock_guard lock(mutex_);
    if (!account_readable) return std::nullopt;
    return account;
}

std::optional<std::vector<SymbolInfo>> TestBroker::symbols_get() {
    std::lock_guard lock(mutex_);
    return symbols;
}

std::optional<SymbolInfo> TestBroker::symbol_info(const std::string& name) {
    std::lock_guard lock(mutex_);
    // A hidden symbol gives the same empty answer as an unknown one; symbol_select tells them
    // apart.
    if (!symbol_info_readable || hidden.count(name)) return std::nullopt;
    if (auto* s = find(name)) return *s;
    return std::nullopt;
}

std::optional<Tick> TestBroker::symbol_info_tick(const std::string& name) {
    std::lock_guard lock(mutex_);
    // A lookup with [] would insert a tick for a symbol that has none.
    if (auto it = ticks.find(name); it != ticks.end()) return it->second;
    return std::nullopt;
}

bool TestBroker::symbol_select(const std::string& name, bool) {
    std::lock_guard lock(mutex_);
    if (!find(name)) return false;
    hidden.erase(name);
    return true;
}

std::optional<std::vector<Bar>> TestBroker::copy_rates_from_pos(const std::string&, int, int, int) {
    return std::nullopt;
}

std::optional<OrderCheckResult> TestBroker::order_check(const TradeRequest& request) {
    std::lock_guard lock(mutex_);
    OrderCheckResult c;
    c.request = request;
    // Only the filling mode is judged, and 0 is the passing code here, not TRADE_RETCODE_DONE as
    // in order_send.
    c.retcode = fillings.count(request.type_filling) ? 0 : TRADE_RETCODE_INVALID_FILL;
    c.comment = c.retcode == 0 ? "Done" : "Unsupported filling mode";
    return c;
}

std::optional<OrderSendResult> TestBroker::order_send(const TradeRequest& req) {
    std::lock_guard lock(mutex_);
    // Logged before any fault applies, so dropped and rejected requests are counted as well.
    sent.push_back(req);
    SendScript s;
    // One entry is used up per call, even if orders_dropped or reject_retcode then overrides it.
    // With an empty script the default entry fills the order.
    if (!script.empty()) {
        s = script.front();
        script.pop_front();
    }
    if (orders_dropped || s.kind == SendScript::NoAnswer) {
        error = {RES_E_INTERNAL_FAIL_RECEIVE, "IPC recv failed"};
        return std::nullopt;
    }
    OrderSendResult r;
    r.request = req;
    // Takes precedence over the scripted code, and leaves the error pair alone because the
    // terminal did answer.
    if (reject_retcode) {
        r.retcode = reject_retcode;
        r.comment = reject_comment;
        return r;
    }
    r.retcode = s.retcode;
    r.comment = s.comment;
    // Any other code ends the call with nothing executed, so FillWithoutAnswer works only with the
    // done code.
    if (s.retcode != TRADE_RETCODE_DONE) return r;
    // A market order without a price of its own fills at the quote.
    double price = req.price;
    // A buy fills at the ask and a sell at the bid; without a quote the price stays as sent.
    if (price <= 0) {
        if (auto it = ticks.find(req.symbol); it != ticks.end())
            price = req.type == ORDER_TYPE_BUY ? it->second.ask : it->second.bid;
    }
    r.price = price;
    r.volume = req.volume;
    // A stop change touches only the position: no order or deal is booked for it.
    if (req.action == TRADE_ACTION_SLTP) {
        for (auto& p : positions)
            if (p.ticket == req.position) p.sl = req.sl, p.tp = req.tp;
    } else if (req.position != 0) {
        r.order = next_ticket++;
        for (const auto& p : positions)
            if (p.ticket == req.position) book(req, price, r.order, p.identifier, DEAL_ENTRY_OUT, p.profit);
        // book() runs only if the position was found. Comparing the order number keeps an older
        // deal from being reported as the deal of this close.
        if (!deals.empty() && deals.back().order == r.order) r.deal = deals.back().ticket;
        // Comes after the booking, which needs the position's identifier and profit. The position
        // goes as a whole, whatever volume was requested.
        std::erase_if(positions, [&](const PositionInfo& p) { return p.ticket == req.position; });
    } else {
        if (!find(req.symbol)) {
            r.retcode = TRADE_RETCODE_INVALID;
            r.comment = "Unknown symbol";
            return r;
        }
        PositionInfo p;
        p.ticket = next_ticket++;
        p.symbol = req.symbol;
        p.type = req.type == ORDER_TYPE_BUY ? POSITION_TYPE_BUY : POSITION_TYPE_SELL;
        p.volume = req.volume;
        p.price_open = price;
        p.price_current = price;
        p.sl = req.sl;
        p.tp = req.tp;
        p.magic = req.magic;
        p.comment = req.comment;
        p.time = to_epoch_seconds(get_clock().now());
        p.identifier = p.ticket;
        positions.push_back(p);
        // The opening order shares its number with the position.
        r.order = p.ticket;
        book(req, price, r.order, p.identifier, DEAL_ENTRY_IN, 0.0);
        r.deal = deals.back().ticket;
    }
    // The order has been executed and booked by now; only the answer is lost, so the caller can
    // learn of the fill from the positions or the history alone.
    if (s.kind == SendScript::FillWithoutAnswer) {
        error = {RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"};
        return std::nullopt;
    }
    return r;
}

// Called with the lock held, once per read. With position_reads_left at 2, two reads pass (2 to 1,
// 1 to 0) and the third fails; a negative value is never counted down.
bool TestBroker::position_read_fails() {
    if (position_reads_left == 0) return true;
    if (position_reads_left > 0) --position_reads_left;
    return !positions_readable;
}

// Shared by the three positions_get overloads, so all of them use up the same countdown. No value
// means the read failed; an empty vector means it worked and nothing matched.
template <class Keep>
std::optional<std::vector<PositionInfo>> TestBroker::positions_where(Keep keep) {
    std::lock_guard lock(mutex_);
    if (position_read_fails()) return std::nullopt;
    std::vector<PositionInfo> out;
    for (const auto& p : positions)
        if (keep(p)) out.push_back(p);
    return out;
}

std::optional<std::vector<PositionInfo>> TestBroker::positions_get() {
    return positions_where([](const PositionInfo&) { return true; });
}

std::optional<std::vector<PositionInfo>> TestBroker::positions_get(const std::string& symbol) {
    return positions_where([&](const PositionInfo& p) { return p.symbol == symbol; });
}

std::optional<std::vector<PositionInfo>> TestBroker::positions_get(unsigned long long ticket) {
    return positions_where([&](const PositionInfo& p) { return p.ticket == ticket; });
}

// Both ends of the range are included, in epoch seconds.
std::optional<std::vector<TradeDeal>> TestBroker::history_deals_get(long long from, long long to) {
    std::lock_guard lock(mutex_);
    if (!history_readable) return std::nullopt;
    std::vector<TradeDeal> out;
    for (const auto& d : deals)
        if (d.time >= from && d.time <= to) out.push_back(d);
    return out;
}

std::optional<std::vector<TradeDeal>> TestBroker::history_deals_get(unsigned long long position) {
    std::lock_guard lock(mutex_);
    if (!history_readable) return std::nullopt;
    std::vector<TradeDeal> out;
    for (const auto& d : deals)
        if (d.position_id == position) out.push_back(d);
    return out;
}

// Filters by the time the order was done, not by when it was set up.
std::optional<std::vector<TradeOrder>> TestBroker::history_orders_get(long long from, long long to) {
    std::lock_guard lock(mutex_);
    if (!history_readable) return std::nullopt;
    std::vector<TradeOrder> out;
    for (const auto& o : orders)
        if (o.time_done >= from && o.time_done <= to) out.push_back(o);
    return out;
}

std::optional<std::vector<TradeOrder>> TestBroker::history_orders_get(unsigned long long position) {
    std::lock_guard lock(mutex_);
    if (!history_readable) return std::nullopt;
    std::vector<TradeOrder> out;
    for (const auto& o : orders)
        if (o.position_id == position) out.push_back(o);
    return out;
}

}  // namespace mvx::test
