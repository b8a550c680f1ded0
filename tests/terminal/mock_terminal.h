/*
 * Stands between the executor and a TestBroker. play_broker() gives every mocked method but
 * shutdown() a default action that forwards to the broker, and shutdown() does nothing unless a
 * test sets an expectation on it. An EXPECT_CALL with an action of its own replaces the forwarding
 * for the calls it matches, while one without an action still counts and forwards. demo_account()
 * makes the account record a test puts into the broker, which starts with none.
 */
#pragma once
// A gmock of TerminalApi whose default actions play the tests' one broker (support/test_broker.h),
// so a test can count and script terminal calls while the executor sees a terminal that behaves
// consistently: symbols that exist or not, ticks, positions that orders open and closes remove,
// scripted answers.

#include <gmock/gmock.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "support/test_broker.h"
#include "terminal/terminal_api.h"

namespace mvx::test {

using namespace mvx::terminal;

class MockTerminal : public TerminalApi {
public:
    MOCK_METHOD(bool, initialize, (), (override));
    MOCK_METHOD(bool, initialize, (const InitializeParams&), (override));
    MOCK_METHOD(bool, login, (long long, const std::string&, const std::string&), (override));
    // The return type stands in parentheses because its comma would otherwise split the macro's
    // arguments.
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
    // This overload and the one by ticket both take one argument, so an expectation has to name
    // the type, as in An<const std::string&>(); a bare _ would be ambiguous.
    MOCK_METHOD(std::optional<std::vector<PositionInfo>>, positions_get, (const std::string&), (override));
    MOCK_METHOD(std::optional<std::vector<PositionInfo>>, positions_get, (unsigned long long), (override));
    MOCK_METHOD(std::optional<std::vector<TradeDeal>>, history_deals_get, (long long, long long), (override));
    MOCK_METHOD(std::optional<std::vector<TradeDeal>>, history_deals_get, (unsigned long long), (override));
    MOCK_METHOD(std::optional<std::vector<TradeOrder>>, history_orders_get, (long long, long long),
                (override));
    MOCK_METHOD(std::optional<std::vector<TradeOrder>>, history_orders_get, (unsigned long long), (override));
};

// Wires the mock's default actions to the broker, so a test counts and scripts calls while the
// executor sees a broker that behaves consistently. The broker must outlive the mock's use.
inline void play_broker(MockTerminal& m, TestBroker& b) {
    using ::testing::_;
    using ::testing::An;
    using ::testing::Invoke;
    // The parameter b is itself a reference, so the capture refers to the caller's broker and
    // stays valid after this function returns. The broker's fields are read at each call: a test
    // may change them after the wiring.
    ON_CALL(m, initialize()).WillByDefault(Invoke([&] { return b.initialize(); }));
    ON_CALL(m, initialize(_)).WillByDefault(Invoke([&](const InitializeParams& p) {
        return b.initialize(p);
    }));
    // The broker accepts every login without changing its account, so tests that switch accounts
    // or refuse a login set their own action.
    ON_CALL(m, login(_, _, _))
        .WillByDefault(Invoke(
            [&](long long l, const std::string& p, const std::string& s) { return b.login(l, p, s); }));
    ON_CALL(m, last_error()).WillByDefault(Invoke([&] { return b.last_error(); }));
    ON_CALL(m, terminal_info()).WillByDefault(Invoke([&] { return b.terminal_info(); }));
    ON_CALL(m, account_info()).WillByDefault(Invoke([&] { return b.account_info(); }));
    ON_CALL(m, symbols_get()).WillByDefault(Invoke([&] { return b.symbols_get(); }));
    ON_CALL(m, symbol_info(_)).WillByDefault(Invoke([&](const std::string& n) { return b.symbol_info(n); }));
    ON_CALL(m, symbol_select(_, _)).WillByDefault(Invoke([&](const std::string& n, bool on) {
        return b.symbol_select(n, on);
    }));
    ON_CALL(m, symbol_info_tick(_)).WillByDefault(Invoke([&](const std::string& n) {
        return b.symbol_info_tick(n);
    }));
    ON_CALL(m, copy_rates_from_pos(_, _, _, _))
        .WillByDefault(Invoke([&](const std::string& n, int tf, int from, int count) {
            return b.copy_rates_from_pos(n, tf, from, count);
        }));
    ON_CALL(m, order_check(_)).WillByDefault(Invoke([&](const TradeRequest& r) { return b.order_check(r); }));
    // Scripted answers, drops and rejections are set on the broker and reach the executor through
    // this forwarding.
    ON_CALL(m, order_send(_)).WillByDefault(Invoke([&](const TradeRequest& r) { return b.order_send(r); }));
    ON_CALL(m, positions_get()).WillByDefault(Invoke([&] { return b.positions_get(); }));
    // An<> selects the overload by symbol; the next one selects the overload by ticket.
    ON_CALL(m, positions_get(An<const std::string&>())).WillByDefault(Invoke([&](const std::string& sym) {
        return b.positions_get(sym);
    }));
    ON_CALL(m, positions_get(An<unsigned long long>())).WillByDefault(Invoke([&](unsigned long long t) {
        return b.positions_get(t);
    }));
    ON_CALL(m, history_deals_get(An<long long>(), An<long long>()))
        .WillByDefault(Invoke([&](long long from, long long to) { return b.history_deals_get(from, to); }));
    // One argument selects the lookup by position, two the lookup by time range.
    ON_CALL(m, history_deals_get(An<unsigned long long>())).WillByDefault(Invoke([&](unsigned long long id) {
        return b.history_deals_get(id);
    }));
    ON_CALL(m, history_orders_get(An<long long>(), An<long long>()))
        .WillByDefault(Invoke([&](long long from, long long to) { return b.history_orders_get(from, to); }));
    ON_CALL(m, history_orders_get(An<unsigned long long>())).WillByDefault(Invoke([&](unsigned long long id) {
        return b.history_orders_get(id);
    }));
}

// An account without open positions: equity equals the balance and the margin is 0, so the free
// margin is the full balance, 10000 by default. The default login and the server name are those
// the connection tests ask for, which makes the terminal count as already logged in.
inline AccountInfo demo_account(long long login = 51234567, double balance = 10000.0) {
    AccountInfo a;
    a.login = login;
    a.name = "Demo Trader";
    a.server = "Demo-Server";
    a.company = "Demo Broker Ltd";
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
