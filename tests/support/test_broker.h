#pragma once
// The one hand-set broker of the tests: a TerminalApi whose symbols, quotes, account, positions and
// history a test sets up exactly, with switches for the faults a test needs (reads that fail, orders
// dropped or refused, scripted answers of order_send). Orders fill at once; each booked as an order
// and a deal in the history, as the real terminal does.
//
// Tests of the executor wrap it in a gmock (tests/terminal/mock_terminal.h) to count and script
// calls; the engine's tests use it directly; FaultyTerminal (simulator/terminal/faulty_terminal.h) wraps any
// terminal, this one or the simulated one, for seeded faults. The fields are for set-up and inspection from
// the test's own thread; every TerminalApi call takes the broker's lock, so the code under test may call it
// from any thread.

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "terminal/terminal_api.h"

namespace mvx::test {

using namespace mvx::terminal;

// One scripted answer of order_send.
struct SendScript {
    enum Kind { Answer, NoAnswer, FillWithoutAnswer };
    Kind kind = Answer;
    int retcode = TRADE_RETCODE_DONE;
    std::string comment = "Request executed";
};

class TestBroker : public TerminalApi {
public:
    // ---- the broker's state ----
    std::vector<SymbolInfo> symbols;    // in broker order
    std::set<std::string> hidden;       // need symbol_select before symbol_info answers
    std::map<std::string, Tick> ticks;  // symbols without a tick have no quote
    std::vector<PositionInfo> positions;
    std::vector<TradeDeal> deals;  // the history: a deal in per opening, a deal out per close
    std::vector<TradeOrder> orders;
    std::optional<AccountInfo> account;
    TerminalInfo terminal;
    std::set<int> fillings = {ORDER_FILLING_FOK, ORDER_FILLING_IOC, ORDER_FILLING_RETURN};
    std::deque<SendScript> script;  // answers of the next order_send calls, then plain fills
    std::vector<TradeRequest> sent;
    std::pair<int, std::string> error{RES_S_OK, "Success"};
    unsigned long long next_ticket = 5001;

    // ---- faults ----
    bool initialize_ok = true;
    bool positions_readable = true;
    bool history_readable = true;
    bool account_readable = true;
    bool symbol_info_readable = true;  // symbol_info only; the list and ticks still answer
    bool orders_dropped = false;       // order_send answers nothing and executes nothing
    int reject_retcode = 0;            // order_send answers this code and executes nothing
    std::string reject_comment;
    // The next `n` position reads answer, every one after them fails (-1: no countdown).
    int position_reads_left = -1;

    // ---- set-up ----
    // A visible symbol with a quote; the spread follows the quote.
    SymbolInfo& add_symbol(const std::string& name, double bid = 1.10000, double ask = 1.10010,
                           int digits = 5);
    // A visible symbol with a quote and a spread of its own, in points.
    SymbolInfo& add_quoted_symbol(const std::string& name, double bid, double ask, int spread, int digits = 5,
                                  double point = 0.00001);
    SymbolInfo* find(const std::string& name);
    // A position of the program's (magic 123456) opened at 1.1 earlier.
    PositionInfo& add_position(const std::string& symbol, int type, double volume, double profit,
                               const std::string& comment = "Marovintex");
    // A position opened at the given price by hand or by another program (magic 0).
    unsigned long long open_position(const std::string& symbol, int type, double price_open,
                                     double volume = 0.01, const std::string& comment = "");
    // A deal of the history, as a close by the broker (stop loss, take profit, stop out) books it.
    TradeDeal& add_deal(unsigned long long position_id, int entry, int reason, double price, double profit,
                        double volume = 0.01);
    // A deal of the history exactly as given (a close by the broker, a balance operation).
    void add_deal(const TradeDeal& deal);
    // The market orders among the requests sent (no stop changes).
    std::vector<TradeRequest> sent_deals() const;
    std::vector<TradeRequest> sent_orders() const;
    std::vector<PositionInfo> open_positions() const;

    // ---- TerminalApi ----
    bool initialize() override;
    bool initialize(const InitializeParams&) override;
    bool login(long long, const std::string&, const std::string&) override;
    std::pair<int, std::string> last_error() override;
    void shutdown() override {}
    std::optional<TerminalInfo> terminal_info() override;
    std::optional<AccountInfo> account_info() override;
    std::optional<std::vector<SymbolInfo>> symbols_get() override;
    std::optional<SymbolInfo> symbol_info(const std::string& name) override;
    std::optional<Tick> symbol_info_tick(const std::string& name) override;
    bool symbol_select(const std::string& name, bool enable) override;
    std::optional<std::vector<Bar>> copy_rates_from_pos(const std::string&, int, int, int) override;
    std::optional<OrderCheckResult> order_check(const TradeRequest& request) override;
    std::optional<OrderSendResult> order_send(const TradeRequest& request) override;
    std::optional<std::vector<PositionInfo>> positions_get() override;
    std::optional<std::vector<PositionInfo>> positions_get(const std::string& symbol) override;
    std::optional<std::vector<PositionInfo>> positions_get(unsigned long long ticket) override;
    std::optional<std::vector<TradeDeal>> history_deals_get(long long from, long long to) override;
    std::optional<std::vector<TradeDeal>> history_deals_get(unsigned long long position) override;
    std::optional<std::vector<TradeOrder>> history_orders_get(long long from, long long to) override;
    std::optional<std::vector<TradeOrder>> history_orders_get(unsigned long long position) override;

private:
    void book(const TradeRequest& req, double price, unsigned long long order, unsigned long long position_id,
              int entry, double profit);
    bool position_read_fails();
    template <class Keep>
    std::optional<std::vector<PositionInfo>> positions_where(Keep keep);

    mutable std::recursive_mutex mutex_;
};

}  // namespace mvx::test
