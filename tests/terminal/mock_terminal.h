#pragma once
// A gmock of TerminalApi whose default actions play a small in-memory broker, so a test can count
// and script terminal calls while the executor sees a terminal that behaves consistently: symbols
// that exist or not, ticks, positions that orders open and closes remove, scripted answers.

#include <gmock/gmock.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "terminal/terminal_api.h"

namespace mvx::test {

using namespace mvx::terminal;

class MockTerminal : public TerminalApi {
public:
    MOCK_METHOD(bool, initialize, (), (override));
    MOCK_METHOD(bool, initialize, (const InitializeParams&), (override));
    MOCK_METHOD(bool, login, (long long, const std::string&, const std::string&), (override));
    MOCK_METHOD((std::pair<int, std::string>), last_error, (), (override));
    MOCK_METHOD(void, shutdown, (), (override));
    MOCK_METHOD(std::optional<TerminalInfo>, terminal_info, (), (override));
    MOCK_METHOD(std::optional<AccountInfo>, account_info, (), (override));
    MOCK_METHOD(std::optional<std::vector<SymbolInfo>>, symbols_get, (), (override));
    MOCK_METHOD(std::optional<SymbolInfo>, symbol_info, (const std::string&), (override));
    MOCK_METHOD(std::optional<Tick>, symbol_info_tick, (const std::string&), (override));
    MOCK_METHOD(bool, symbol_select, (const std::string&, bool), (override));
    MOCK_METHOD(std::optional<std::vector<Bar>>, copy_rates_from_pos, (const std::string&, int, int, int),
                (override));
    MOCK_METHOD(std::optional<OrderCheckResult>, order_check, (const TradeRequest&), (override));
    MOCK_METHOD(std::optional<OrderSendResult>, order_send, (const TradeRequest&), (override));
    MOCK_METHOD(std::optional<std::vector<PositionInfo>>, positions_get, (), (override));
    MOCK_METHOD(std::optional<std::vector<PositionInfo>>, positions_get, (const std::string&), (override));
    MOCK_METHOD(std::optional<std::vector<PositionInfo>>, positions_get, (unsigned long long), (override));
    MOCK_METHOD(std::optional<std::vector<TradeDeal>>, history_deals_get, (long long, long long), (override));
    MOCK_METHOD(std::optional<std::vector<TradeDeal>>, history_deals_get, (unsigned long long), (override));
    MOCK_METHOD(std::optional<std::vector<TradeOrder>>, history_orders_get, (long long, long long),
                (override));
    MOCK_METHOD(std::optional<std::vector<TradeOrder>>, history_orders_get, (unsigned long long), (override));
};

// One scripted answer of order_send.
struct SendScript {
    enum Kind { Answer, NoAnswer, FillWithoutAnswer };
    Kind kind = Answer;
    int retcode = TRADE_RETCODE_DONE;
    std::string comment = "Request executed";
};

// The broker behind the mock's default actions.
struct FakeBroker {
    std::vector<SymbolInfo> symbols;    // in broker order
    std::set<std::string> hidden;       // need symbol_select before symbol_info answers
    std::map<std::string, Tick> ticks;  // symbols without a tick have no quote
    std::vector<PositionInfo> positions;
    std::vector<TradeDeal> deals;  // the history: a deal in per opening, a deal out per close
    std::vector<TradeOrder> orders;
    bool history_readable = true;
    std::optional<AccountInfo> account;
    TerminalInfo terminal;
    bool initialize_ok = true;
    bool positions_readable = true;
    std::set<int> fillings = {ORDER_FILLING_FOK, ORDER_FILLING_IOC, ORDER_FILLING_RETURN};
    std::deque<SendScript> script;
    std::vector<TradeRequest> sent;
    std::pair<int, std::string> error{RES_S_OK, "Success"};
    unsigned long long next_ticket = 5001;

    SymbolInfo& add_symbol(const std::string& name, double bid = 1.10000, double ask = 1.10010,
                           int digits = 5) {
        SymbolInfo s;
        s.name = name;
        s.bid = bid;
        s.ask = ask;
        s.digits = digits;
        s.point = digits == 5 ? 0.00001 : (digits == 3 ? 0.001 : (digits == 2 ? 0.01 : 0.1));
        s.spread = static_cast<int>((ask - bid) / s.point + 0.5);
        s.visible = true;
        symbols.push_back(s);
        Tick t;
        t.bid = bid;
        t.ask = ask;
        ticks[name] = t;
        return symbols.back();
    }
    SymbolInfo* find(const std::string& name) {
        for (auto& s : symbols)
            if (s.name == name) return &s;
        return nullptr;
    }
    PositionInfo& add_position(const std::string& symbol, int type, double volume, double profit,
                               const std::string& comment = "Marovintex") {
        PositionInfo p;
        p.ticket = next_ticket++;
        p.symbol = symbol;
        p.type = type;
        p.volume = volume;
        p.price_open = 1.1;
        p.profit = profit;
        p.comment = comment;
        p.magic = 123456;
        p.time = 1767600000;
        p.identifier = p.ticket;
        positions.push_back(p);
        return positions.back();
    }
    // A deal of the history, as a close by the broker (stop loss, take profit, stop out) books it.
    TradeDeal& add_deal(unsigned long long position_id, int entry, int reason, double price, double profit,
                        double volume = 0.01) {
        TradeDeal d;
        d.ticket = next_ticket++;
        d.order = d.ticket;
        d.position_id = position_id;
        d.entry = entry;
        d.reason = reason;
        d.price = price;
        d.profit = profit;
        d.volume = volume;
        d.time = to_epoch_seconds(get_clock().now());
        d.time_msc = d.time * 1000;
        for (const auto& p : positions)
            if (p.identifier == position_id || p.ticket == position_id) {
                d.symbol = p.symbol;
                d.magic = p.magic;
                const bool buy = p.type == POSITION_TYPE_BUY;
                d.type = (entry == DEAL_ENTRY_IN) == buy ? DEAL_TYPE_BUY : DEAL_TYPE_SELL;
            }
        deals.push_back(d);
        return deals.back();
    }
    void book(const TradeRequest& req, unsigned long long order, unsigned long long position_id, int entry,
              double profit) {
        const long long now = to_epoch_seconds(get_clock().now());
        TradeDeal d;
        d.ticket = next_ticket++;
        d.order = order;
        d.time = now;
        d.time_msc = now * 1000;
        d.type = req.type == ORDER_TYPE_BUY ? DEAL_TYPE_BUY : DEAL_TYPE_SELL;
        d.entry = entry;
        d.magic = req.magic;
        d.position_id = position_id;
        d.reason = DEAL_REASON_EXPERT;
        d.volume = req.volume;
        d.price = req.price;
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
        o.price_open = req.price;
        o.price_current = req.price;
        o.sl = req.sl;
        o.tp = req.tp;
        o.symbol = req.symbol;
        o.comment = req.comment;
        orders.push_back(o);
    }
    std::vector<TradeRequest> sent_deals() const {
        std::vector<TradeRequest> out;
        for (const auto& r : sent)
            if (r.action == TRADE_ACTION_DEAL) out.push_back(r);
        return out;
    }

    std::optional<OrderSendResult> send(const TradeRequest& req) {
        sent.push_back(req);
        SendScript s;
        if (!script.empty()) {
            s = script.front();
            script.pop_front();
        }
        if (s.kind == SendScript::NoAnswer) {
            error = {RES_E_INTERNAL_FAIL_RECEIVE, "IPC recv failed"};
            return std::nullopt;
        }
        OrderSendResult r;
        r.retcode = s.retcode;
        r.comment = s.comment;
        r.request = req;
        if (s.retcode != TRADE_RETCODE_DONE) return r;
        r.price = req.price;
        r.volume = req.volume;
        if (req.action == TRADE_ACTION_SLTP) {
            for (auto& p : positions)
                if (p.ticket == req.position) p.sl = req.sl, p.tp = req.tp;
        } else if (req.position != 0) {
            r.order = next_ticket++;
            for (const auto& p : positions)
                if (p.ticket == req.position) book(req, r.order, p.identifier, DEAL_ENTRY_OUT, p.profit);
            if (!deals.empty() && deals.back().order == r.order) r.deal = deals.back().ticket;
            std::erase_if(positions, [&](const PositionInfo& p) { return p.ticket == req.position; });
        } else {
            PositionInfo p;
            p.ticket = next_ticket++;
            p.symbol = req.symbol;
            p.type = req.type == ORDER_TYPE_BUY ? POSITION_TYPE_BUY : POSITION_TYPE_SELL;
            p.volume = req.volume;
            p.price_open = req.price;
            p.sl = req.sl;
            p.tp = req.tp;
            p.magic = req.magic;
            p.comment = req.comment;
            p.time = to_epoch_seconds(get_clock().now());
            p.identifier = p.ticket;
            positions.push_back(p);
            r.order = p.ticket;
            book(req, r.order, p.identifier, DEAL_ENTRY_IN, 0.0);
            r.deal = deals.back().ticket;
        }
        if (s.kind == SendScript::FillWithoutAnswer) {
            error = {RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"};
            return std::nullopt;
        }
        return r;
    }
};

// Wires the mock's default actions to the broker. The broker must outlive the mock's use.
inline void play_broker(MockTerminal& m, FakeBroker& b) {
    using ::testing::_;
    using ::testing::An;
    using ::testing::Invoke;
    ON_CALL(m, initialize()).WillByDefault(Invoke([&] { return b.initialize_ok; }));
    ON_CALL(m, initialize(_)).WillByDefault(Invoke([&](const InitializeParams&) { return b.initialize_ok; }));
    ON_CALL(m, login(_, _, _)).WillByDefault(::testing::Return(true));
    ON_CALL(m, last_error()).WillByDefault(Invoke([&] { return b.error; }));
    ON_CALL(m, terminal_info()).WillByDefault(Invoke([&]() -> std::optional<TerminalInfo> {
        return b.terminal;
    }));
    ON_CALL(m, account_info()).WillByDefault(Invoke([&] { return b.account; }));
    ON_CALL(m, symbols_get()).WillByDefault(Invoke([&]() -> std::optional<std::vector<SymbolInfo>> {
        return b.symbols;
    }));
    ON_CALL(m, symbol_info(_)).WillByDefault(Invoke([&](const std::string& n) -> std::optional<SymbolInfo> {
        if (b.hidden.count(n)) return std::nullopt;
        if (auto* s = b.find(n)) return *s;
        return std::nullopt;
    }));
    ON_CALL(m, symbol_select(_, _)).WillByDefault(Invoke([&](const std::string& n, bool) {
        if (!b.find(n)) return false;
        b.hidden.erase(n);
        return true;
    }));
    ON_CALL(m, symbol_info_tick(_)).WillByDefault(Invoke([&](const std::string& n) -> std::optional<Tick> {
        if (auto it = b.ticks.find(n); it != b.ticks.end()) return it->second;
        return std::nullopt;
    }));
    ON_CALL(m, order_check(_))
        .WillByDefault(Invoke([&](const TradeRequest& r) -> std::optional<OrderCheckResult> {
            OrderCheckResult c;
            c.retcode = b.fillings.count(r.type_filling) ? 0 : TRADE_RETCODE_INVALID_FILL;
            c.comment = c.retcode == 0 ? "Done" : "Unsupported filling mode";
            return c;
        }));
    ON_CALL(m, order_send(_)).WillByDefault(Invoke([&](const TradeRequest& r) { return b.send(r); }));
    ON_CALL(m, positions_get()).WillByDefault(Invoke([&]() -> std::optional<std::vector<PositionInfo>> {
        if (!b.positions_readable) return std::nullopt;
        return b.positions;
    }));
    ON_CALL(m, positions_get(An<const std::string&>()))
        .WillByDefault(Invoke([&](const std::string& sym) -> std::optional<std::vector<PositionInfo>> {
            if (!b.positions_readable) return std::nullopt;
            std::vector<PositionInfo> out;
            for (auto& p : b.positions)
                if (p.symbol == sym) out.push_back(p);
            return out;
        }));
    ON_CALL(m, positions_get(An<unsigned long long>()))
        .WillByDefault(Invoke([&](unsigned long long t) -> std::optional<std::vector<PositionInfo>> {
            if (!b.positions_readable) return std::nullopt;
            std::vector<PositionInfo> out;
            for (auto& p : b.positions)
                if (p.ticket == t) out.push_back(p);
            return out;
        }));
    ON_CALL(m, history_deals_get(An<long long>(), An<long long>()))
        .WillByDefault(Invoke([&](long long from, long long to) -> std::optional<std::vector<TradeDeal>> {
            if (!b.history_readable) return std::nullopt;
            std::vector<TradeDeal> out;
            for (auto& d : b.deals)
                if (d.time >= from && d.time <= to) out.push_back(d);
            return out;
        }));
    ON_CALL(m, history_deals_get(An<unsigned long long>()))
        .WillByDefault(Invoke([&](unsigned long long id) -> std::optional<std::vector<TradeDeal>> {
            if (!b.history_readable) return std::nullopt;
            std::vector<TradeDeal> out;
            for (auto& d : b.deals)
                if (d.position_id == id) out.push_back(d);
            return out;
        }));
    ON_CALL(m, history_orders_get(An<long long>(), An<long long>()))
        .WillByDefault(Invoke([&](long long from, long long to) -> std::optional<std::vector<TradeOrder>> {
            if (!b.history_readable) return std::nullopt;
            std::vector<TradeOrder> out;
            for (auto& o : b.orders)
                if (o.time_done >= from && o.time_done <= to) out.push_back(o);
            return out;
        }));
    ON_CALL(m, history_orders_get(An<unsigned long long>()))
        .WillByDefault(Invoke([&](unsigned long long id) -> std::optional<std::vector<TradeOrder>> {
            if (!b.history_readable) return std::nullopt;
            std::vector<TradeOrder> out;
            for (auto& o : b.orders)
                if (o.position_id == id) out.push_back(o);
            return out;
        }));
}

inline AccountInfo demo_account(long long login = 51234567, double balance = 10000.0) {
    AccountInfo a;
    a.login = login;
    a.name = "Demo Trader";
    a.server = "Demo-Server";
    a.currency = "USD";
    a.leverage = 100;
    a.balance = balance;
    a.equity = balance;
    a.margin = 0.0;
    a.margin_free = balance;
    a.profit = 0.0;
    return a;
}

}  // namespace mvx::test
