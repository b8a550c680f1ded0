#pragma once
// The engine's broker: the tests' one broker (support/test_broker.h) with an account and a connected
// terminal ready, and the set-up in the terms of the engine's tests (a symbol with a spread of its
// own, the account's equity, faults switched on and off).

#include <string>

#include "support/test_broker.h"

namespace mvx::engine_test {

using namespace mvx::terminal;

class ScriptedTerminal : public test::TestBroker {
public:
    ScriptedTerminal() {
        AccountInfo a;
        a.login = 5001;
        a.server = "Scripted-Demo";
        a.name = "Test Account";
        a.currency = "USD";
        a.balance = 1000;
        a.equity = 1000;
        account = a;
        terminal.connected = true;
        terminal.trade_allowed = true;
        terminal.name = "Scripted Terminal";
        next_ticket = 70001;
    }

    void add_symbol(const std::string& name, double bid, double ask, int spread, int digits = 5,
                    double point = 0.00001) {
        add_quoted_symbol(name, bid, ask, spread, digits, point);
    }
    void set_spread(const std::string& name, int spread) {
        if (auto* s = find(name)) s->spread = spread;
    }
    void set_equity(double equity, const std::string& currency) {
        account->equity = equity;
        account->balance = equity;
        account->currency = currency;
    }
    void fail_account_reads(bool fail) { account_readable = !fail; }
    void fail_position_reads(bool fail) {
        positions_readable = !fail;
        position_reads_left = -1;
    }
    // The next `reads` position reads answer, every one after them fails.
    void fail_position_reads_after(int reads) {
        positions_readable = true;
        position_reads_left = reads;
    }
    void fail_symbol_reads(bool fail) { symbol_info_readable = !fail; }
    void drop_orders(bool drop) { orders_dropped = drop; }
    void reject_orders(int retcode, const std::string& comment) {
        reject_retcode = retcode;
        reject_comment = comment;
    }
};

}  // namespace mvx::engine_test
