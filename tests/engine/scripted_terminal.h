#pragma once
// A terminal whose broker, account and positions a test sets up exactly: which symbol names the
// broker lists, their quotes and spreads, the account's equity and currency, and positions opened at
// chosen prices. Orders fill at once at the current quote.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "terminal/terminal_api.h"

namespace mvx::engine_test {

using namespace mvx::terminal;

class ScriptedTerminal : public TerminalApi {
public:
    ScriptedTerminal() {
        account_.login = 5001;
        account_.server = "Scripted-Demo";
        account_.name = "Test Account";
        account_.currency = "USD";
        account_.balance = 1000;
        account_.equity = 1000;
    }

    // ---- set-up ----
    void add_symbol(const std::string& name, double bid, double ask, int spread, int digits = 5,
                    double point = 0.00001) {
        std::lock_guard lock(mutex_);
        SymbolInfo s;
        s.name = name;
        s.bid = bid;
        s.ask = ask;
        s.spread = spread;
        s.digits = digits;
        s.point = point;
        s.visible = true;
        s.select = true;
        symbols_.push_back(s);
    }
    void set_spread(const std::string& name, int spread) {
        std::lock_guard lock(mutex_);
        if (auto* s = find(name)) s->spread = spread;
    }
    void set_equity(double equity, const std::string& currency) {
        std::lock_guard lock(mutex_);
        account_.equity = equity;
        account_.balance = equity;
        account_.currency = currency;
    }
    void fail_account_reads(bool fail) {
        std::lock_guard lock(mutex_);
        fail_account_ = fail;
    }
    void fail_position_reads(bool fail) {
        std::lock_guard lock(mutex_);
        fail_positions_ = fail;
        reads_left_ = -1;
    }
    // The next `reads` position reads answer, every one after them fails.
    void fail_position_reads_after(int reads) {
        std::lock_guard lock(mutex_);
        fail_positions_ = false;
        reads_left_ = reads;
    }
    // symbol_info answers nothing (the symbol list and ticks still answer).
    void fail_symbol_reads(bool fail) {
        std::lock_guard lock(mutex_);
        fail_symbols_ = fail;
    }
    // order_send answers nothing and executes nothing.
    void drop_orders(bool drop) {
        std::lock_guard lock(mutex_);
        drop_orders_ = drop;
    }
    void reject_orders(int retcode, const std::string& comment) {
        std::lock_guard lock(mutex_);
        reject_retcode_ = retcode;
        reject_comment_ = comment;
    }
    unsigned long long open_position(const std::string& symbol, int type, double price_open,
                                     double volume = 0.01, const std::string& comment = "") {
        std::lock_guard lock(mutex_);
        PositionInfo p;
        p.ticket = next_ticket_++;
        p.symbol = symbol;
        p.type = type;
        p.price_open = price_open;
        p.price_current = price_open;
        p.volume = volume;
        p.comment = comment;
        p.identifier = p.ticket;
        positions_.push_back(p);
        return p.ticket;
    }
    std::vector<PositionInfo> positions() const {
        std::lock_guard lock(mutex_);
        return positions_;
    }
    // A deal of the history exactly as given (a close by the broker, a balance operation).
    void add_deal(const TradeDeal& deal) {
        std::lock_guard lock(mutex_);
        deals_.push_back(deal);
    }
    std::vector<TradeRequest> sent_orders() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    // ---- TerminalApi ----
    bool initialize() override { return true; }
    bool initialize(const InitializeParams&) override { return true; }
    bool login(long long, const std::string&, const std::string&) override { return true; }
    std::pair<int, std::string> last_error() override { return {RES_S_OK, "Success"}; }
    void shutdown() override {}
    std::optional<TerminalInfo> terminal_info() override {
        TerminalInfo t;
        t.connected = true;
        t.trade_allowed = true;
        t.name = "Scripted Terminal";
        return t;
    }
    std::optional<AccountInfo> account_info() override {
        std::lock_guard lock(mutex_);
        if (fail_account_) return std::nullopt;
        return account_;
    }
    std::optional<std::vector<SymbolInfo>> symbols_get() override {
        std::lock_guard lock(mutex_);
        return symbols_;
    }
    std::optional<SymbolInfo> symbol_info(const std::string& name) override {
        std::lock_guard lock(mutex_);
        if (fail_symbols_) return std::nullopt;
        if (auto* s = find(name)) return *s;
        return std::nullopt;
    }
    std::optional<Tick> symbol_info_tick(const std::string& name) override {
        std::lock_guard lock(mutex_);
        auto* s = find(name);
        if (!s) return std::nullopt;
        Tick t;
        t.bid = s->bid;
        t.ask = s->ask;
        return t;
    }
    bool symbol_select(const std::string& name, bool) override {
        std::lock_guard lock(mutex_);
        return find(name) != nullptr;
    }
    std::optional<std::vector<Bar>> copy_rates_from_pos(const std::string&, int, int, int) override {
        return std::nullopt;
    }
    std::optional<OrderCheckResult> order_check(const TradeRequest& request) override {
        OrderCheckResult r;
        r.retcode = 0;
        r.request = request;
        return r;
    }
    std::optional<OrderSendResult> order_send(const TradeRequest& request) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(request);
        if (drop_orders_) return std::nullopt;
        OrderSendResult r;
        r.request = request;
        if (reject_retcode_) {
            r.retcode = reject_retcode_;
            r.comment = reject_comment_;
            return r;
        }
        auto* s = find(request.symbol);
        if (!s) {
            r.retcode = TRADE_RETCODE_INVALID;
            r.comment = "Unknown symbol";
            return r;
        }
        r.retcode = TRADE_RETCODE_DONE;
        r.price = request.type == ORDER_TYPE_BUY ? s->ask : s->bid;
        r.volume = request.volume;
        if (request.action == TRADE_ACTION_DEAL && request.position == 0) {
            PositionInfo p;
            p.ticket = next_ticket_++;
            p.symbol = request.symbol;
            p.type = request.type == ORDER_TYPE_BUY ? POSITION_TYPE_BUY : POSITION_TYPE_SELL;
            p.price_open = r.price;
            p.price_current = r.price;
            p.volume = request.volume;
            p.sl = request.sl;
            p.tp = request.tp;
            p.magic = request.magic;
            p.comment = request.comment;
            p.identifier = p.ticket;
            positions_.push_back(p);
            r.order = p.ticket;
            r.deal = p.ticket;
            TradeDeal d;
            d.ticket = r.deal;
            d.order = r.order;
            d.type = request.type == ORDER_TYPE_BUY ? DEAL_TYPE_BUY : DEAL_TYPE_SELL;
            d.entry = DEAL_ENTRY_IN;
            d.magic = request.magic;
            d.position_id = p.identifier;
            d.reason = DEAL_REASON_EXPERT;
            d.volume = request.volume;
            d.price = r.price;
            d.symbol = request.symbol;
            d.comment = request.comment;
            deals_.push_back(d);
        }
        r.comment = "Request executed";
        return r;
    }
    std::optional<std::vector<PositionInfo>> positions_get() override {
        std::lock_guard lock(mutex_);
        if (position_read_fails()) return std::nullopt;
        return positions_;
    }
    std::optional<std::vector<PositionInfo>> positions_get(const std::string& symbol) override {
        std::lock_guard lock(mutex_);
        if (position_read_fails()) return std::nullopt;
        std::vector<PositionInfo> out;
        for (const auto& p : positions_)
            if (p.symbol == symbol) out.push_back(p);
        return out;
    }
    std::optional<std::vector<PositionInfo>> positions_get(unsigned long long ticket) override {
        std::lock_guard lock(mutex_);
        if (position_read_fails()) return std::nullopt;
        std::vector<PositionInfo> out;
        for (const auto& p : positions_)
            if (p.ticket == ticket) out.push_back(p);
        return out;
    }

    std::optional<std::vector<TradeDeal>> history_deals_get(long long from, long long to) override {
        std::lock_guard lock(mutex_);
        std::vector<TradeDeal> out;
        for (const auto& d : deals_)
            if (d.time >= from && d.time <= to) out.push_back(d);
        return out;
    }
    std::optional<std::vector<TradeDeal>> history_deals_get(unsigned long long position) override {
        std::lock_guard lock(mutex_);
        std::vector<TradeDeal> out;
        for (const auto& d : deals_)
            if (d.position_id == position) out.push_back(d);
        return out;
    }
    std::optional<std::vector<TradeOrder>> history_orders_get(long long, long long) override {
        return std::vector<TradeOrder>{};
    }
    std::optional<std::vector<TradeOrder>> history_orders_get(unsigned long long) override {
        return std::vector<TradeOrder>{};
    }

private:
    bool position_read_fails() {
        if (reads_left_ == 0) fail_positions_ = true;
        if (reads_left_ > 0) --reads_left_;
        return fail_positions_;
    }
    SymbolInfo* find(const std::string& name) {
        for (auto& s : symbols_)
            if (s.name == name) return &s;
        return nullptr;
    }

    mutable std::mutex mutex_;
    AccountInfo account_;
    std::vector<SymbolInfo> symbols_;
    std::vector<PositionInfo> positions_;
    std::vector<TradeRequest> sent_;
    std::vector<TradeDeal> deals_;
    unsigned long long next_ticket_ = 70001;
    bool fail_account_ = false;
    bool fail_symbols_ = false;
    bool drop_orders_ = false;
    bool fail_positions_ = false;
    int reads_left_ = -1;  // -1: no countdown
    int reject_retcode_ = 0;
    std::string reject_comment_;
};

}  // namespace mvx::engine_test
