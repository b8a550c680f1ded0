#pragma once
// An executor over a mocked terminal that plays a TestBroker, with a manual clock and a log capture.

#include <memory>

#include "mock_terminal.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

namespace mvx::test {

class ExecutorTest : public ::testing::Test {
protected:
    ExecutorTest() : api(std::make_shared<::testing::NiceMock<MockTerminal>>()) {
        play_broker(*api, broker);
        broker.account = demo_account();
        broker.terminal.connected = true;
        broker.terminal.trade_allowed = true;
        broker.terminal.path = "C:\\Terminal";
        locator.search_roots = [this] {
            ++searches;
            return roots;
        };
        locator.launch = [this](const std::filesystem::path& p) { launched.push_back(p); };
        executor = std::make_unique<MT5Executor>(api, locator);
    }

    // As after a successful connect, without the connect's own terminal calls.
    void attach() {
        executor->set_connected(true);
        executor->set_login(broker.account->login);
        executor->set_server(broker.account->server);
        executor->set_account_info(broker.account);
    }

    ScopedManualClock clock;
    LogCapture logs;
    TestBroker broker;
    std::shared_ptr<::testing::NiceMock<MockTerminal>> api;
    std::vector<std::filesystem::path> roots;
    int searches = 0;
    std::vector<std::filesystem::path> launched;
    TerminalLocator locator;
    std::unique_ptr<MT5Executor> executor;
};

}  // namespace mvx::test
