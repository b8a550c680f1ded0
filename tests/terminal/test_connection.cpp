// Connecting, logging in, starting a terminal, liveness, reconnection and the account maps.

#include <fstream>

#include "common/text.h"
#include "executor_fixture.h"

namespace mvx::test {
namespace {

using ::testing::_;
using ::testing::Return;

// Starts with a terminal that answers and is logged in to the demo account, with no symbols and no
// folders to search for an installation.
class Connect : public ExecutorTest {
protected:
    // The default login of demo_account(), so asking for it on Demo-Server needs no login call.
    static constexpr long long LOGIN = 51234567;
};

TEST_F(Connect, TerminalAlreadyOnTheAccountConnectsWithoutLogin) {
    broker.add_symbol("EURUSD");
    broker.add_symbol("GBPUSD");
    // The broker would accept a login, so only this expectation shows that none was sent.
    EXPECT_CALL(*api, login(_, _, _)).Times(0);
    auto result = executor->connect(LOGIN, "pw", "Demo-Server");
    ASSERT_TRUE(result["success"].get<bool>()) << result.dump();
    EXPECT_TRUE(logs.contains("Already logged in to account 51234567"));
    EXPECT_TRUE(executor->connected());
    EXPECT_EQ(executor->login(), LOGIN);
    EXPECT_EQ(executor->server(), "Demo-Server");
    std::vector<std::string> keys;
    for (auto& [k, v] : result["account"].items()) keys.push_back(k);
    // Checks the order of the keys as well as their names. The account's margin_free appears here
    // as free_margin.
    EXPECT_EQ(keys, (std::vector<std::string>{"login", "name", "server", "balance", "equity", "margin",
                                              "free_margin", "currency", "leverage"}));
    EXPECT_EQ(result["account"]["free_margin"], 10000.0);
    EXPECT_TRUE(logs.contains("Algo Trading is ENABLED (green button)"));
    // Connecting also selects the broker's symbols; both of those added above are counted.
    EXPECT_TRUE(logs.contains("Symbols enabled: 2, Failed: 0"));
}

TEST_F(Connect, OtherAccountLogsInThenReportsTheAccount) {
    // A terminal on account 777 forces the login.
    broker.account = demo_account(777);
    // The action moves the broker to the asked account, which the broker's own login would not do.
    EXPECT_CALL(*api, login(LOGIN, "pw", "Demo-Server")).WillOnce([&](long long, auto&, auto&) {
        broker.account = demo_account(LOGIN);
        return true;
    });
    auto result = executor->connect(LOGIN, "pw", "Demo-Server");
    ASSERT_TRUE(result["success"].get<bool>());
    EXPECT_TRUE(logs.contains("Connected to MT5: Demo Trader (51234567)"));
    EXPECT_TRUE(logs.contains("No symbols available from broker"));
    // The password must not reach the log, in any message.
    EXPECT_FALSE(logs.contains("pw"));
}

// The terminal accepts the login but stays on (or lands on) another account: whatever it then
// trades is not the account the user asked for.
TEST_F(Connect, LoginThatLeavesTheTerminalOnAnotherAccountFails) {
    // A first good connection gives the executor a login and a server that the failed attempt must
    // leave in place.
    ASSERT_TRUE(executor->connect(LOGIN, "pw", "Demo-Server")["success"].get<bool>());
    broker.account = demo_account(777);
    // Login reports success while the account stays 777, so only reading the account afterwards
    // reveals the mismatch.
    EXPECT_CALL(*api, login(888, "pw", "Other-Server")).WillOnce(Return(true));
    // The refused terminal is let go exactly once.
    EXPECT_CALL(*api, shutdown()).Times(1);
    auto result = executor->connect(888, "pw", "Other-Server");
    EXPECT_FALSE(result["success"].get<bool>()) << result.dump();
    EXPECT_EQ(result["error"], "Login failed: the terminal is logged in to account 777, not 888");
    EXPECT_FALSE(executor->connected());
    EXPECT_EQ(executor->account_info(), std::nullopt);
    // The remembered login is still the last good one, not 888 and not 777.
    EXPECT_EQ(executor->login(), LOGIN);
    EXPECT_EQ(executor->server(), "Demo-Server");
}

// The same account number on another server is another account: only a terminal on the asked
// server (its name compared without case or surrounding blanks) skips the login.
TEST_F(Connect, SameLoginOnAnotherServerIsNotAlreadyLoggedIn) {
    // An empty server name on the terminal's side counts as a different server, so that case logs
    // in.
    struct Case {
        const char* terminal_server;
        const char* asked_server;
        bool logs_in;
    } cases[] = {
        {"Demo-Server", "Live-Server", true},
        {"", "Demo-Server", true},
        {"Demo-Server", "demo-server", false},
        {"Demo-Server", " Demo-Server ", false},
    };
    // All cases share one mock, so its expectations are verified and cleared at the end of each
    // pass; otherwise those of one case would still stand in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.terminal_server) + " / " + c.asked_server);
        // A new executor per case, so that no login or server is remembered from the case before.
        MT5Executor fresh(api, locator);
        broker.account = demo_account(LOGIN);
        broker.account->server = c.terminal_server;
        if (c.logs_in)
            EXPECT_CALL(*api, login(LOGIN, "pw", std::string(c.asked_server)))
                .WillOnce([&](long long, auto&, const std::string& server) {
                    // From here on the terminal reports the asked server, as after a real login.
                    broker.account->server = trim(server);
                    return true;
                });
        else
            EXPECT_CALL(*api, login(_, _, _)).Times(0);
        auto result = fresh.connect(LOGIN, "pw", c.asked_server);
        EXPECT_TRUE(result["success"].get<bool>()) << result.dump();
        ::testing::Mock::VerifyAndClearExpectations(api.get());
    }
}

TEST_F(Connect, RefusedLoginDetachesAndReportsTheErrorPair) {
    // Without an account the terminal cannot count as already logged in, so the login is tried.
    broker.account.reset();
    EXPECT_CALL(*api, login(_, _, _)).WillOnce([&](long long, auto&, auto&) {
        // Set inside the login call, so the reported pair can only have been read after the
        // refusal.
        broker.error = {RES_E_AUTH_FAILED, "Terminal: Authorization failed"};
        return false;
    });
    EXPECT_CALL(*api, shutdown()).Times(1);
    auto result = executor->connect(LOGIN, "pw", "Demo-Server");
    EXPECT_FALSE(result["success"].get<bool>());
    // The error pair is written as (code, 'message'), and -6 is the number behind
    // RES_E_AUTH_FAILED.
    EXPECT_EQ(result["error"], "Login failed: (-6, 'Terminal: Authorization failed')");
    EXPECT_FALSE(executor->connected());
    // No connection ever succeeded here, so the refused login must not be remembered.
    EXPECT_EQ(executor->login(), std::nullopt);
}

// The broker's login succeeds but there is still no account to read, so the failure comes from the
// step after the login.
TEST_F(Connect, MissingAccountAfterLoginDetaches) {
    broker.account.reset();
    EXPECT_CALL(*api, shutdown()).Times(1);
    auto result = executor->connect(LOGIN, "pw", "Demo-Server");
    EXPECT_EQ(result["error"], "Failed to get account info");
}

TEST_F(Connect, FailedLoginToAnotherAccountLeavesTheExecutorDetached) {
    // Needed for the checks at the end: without a good connection there would be no account to
    // keep.
    ASSERT_TRUE(executor->connect(LOGIN, "pw", "Demo-Server")["success"].get<bool>());
    EXPECT_CALL(*api, login(777, _, _)).WillOnce([&](long long, auto&, auto&) {
        broker.error = {RES_E_AUTH_FAILED, "Terminal: Authorization failed"};
        return false;
    });
    EXPECT_CALL(*api, shutdown()).Times(1);
    auto result = executor->connect(777, "wrong", "Other-Server");
    EXPECT_FALSE(result["success"].get<bool>());
    // The terminal was let go: nothing may still believe it is attached.
    EXPECT_FALSE(executor->connected());
    EXPECT_EQ(executor->account_info(), std::nullopt);
    // The last good account stays for a reconnect.
    EXPECT_EQ(executor->login(), LOGIN);
    EXPECT_EQ(executor->server(), "Demo-Server");
}

TEST_F(Connect, WithoutLibraryTellsTheUserToInstallTheTerminal) {
    // A null terminal stands for a missing library; the third argument is the reason, which is
    // appended to the message in parentheses.
    MT5Executor none(nullptr, locator, "no terminal here");
    auto result = none.connect(LOGIN, "pw", "s");
    EXPECT_FALSE(result["success"].get<bool>());
    const std::string error = result["error"];
    EXPECT_NE(error.find("install"), std::string::npos);
    EXPECT_NE(error.find(" (no terminal here)"), std::string::npos);
    // None of these calls may touch the null terminal.
    EXPECT_FALSE(none.is_connected());
    EXPECT_FALSE(none.reconnect());
    // Without a library the diagnostics hold just these three keys; nothing is probed.
    EXPECT_EQ(none.get_diagnostics(),
              (nlohmann::ordered_json{
                  {"module_available", false}, {"import_error", "no terminal here"}, {"connected", false}}));
}

TEST_F(Connect, AutoLaunchOffReportsIpcFailureWithoutSearching) {
    broker.initialize_ok = false;
    broker.error = {RES_E_INTERNAL_FAIL_INIT, "IPC initialize failed, MetaTrader 5 x64 not found"};
    // The last argument turns the automatic launch off.
    auto result = executor->connect(LOGIN, "pw", "s", false);
    EXPECT_EQ(result["error"], "MT5 terminal could not be launched. Please open MetaTrader 5 manually.");
    // The fixture counts each request for the search roots, so 0 means that the search did not
    // even begin.
    EXPECT_EQ(searches, 0);
    EXPECT_TRUE(launched.empty());
}

TEST_F(Connect, AutoLaunchWithNoInstallationFound) {
    broker.initialize_ok = false;
    broker.error = {RES_E_INTERNAL_FAIL_SEND, "IPC send failed"};
    // Automatic launch is on by default. The fixture's roots are empty, so one search runs and
    // finds nothing.
    auto result = executor->connect(LOGIN, "pw", "s");
    EXPECT_EQ(result["error"],
              "MT5 terminal not found. Please install MetaTrader 5 from your broker or open it manually.");
    EXPECT_EQ(searches, 1);
    EXPECT_TRUE(logs.contains("MT5 terminal not running, attempting auto-launch..."));
}

// Adds an installation that the search can find and a terminal that does not answer, so connect()
// goes on to the launch.
class ConnectLaunch : public Connect {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "Some MetaTrader 5");
        // Nothing runs this one-byte file: the fixture's launch only records the path.
        std::ofstream(dir / "Some MetaTrader 5" / "terminal64.exe") << "x";
        roots = {dir.path()};
        broker.initialize_ok = false;
    }
    TempDir dir;
};

TEST_F(ConnectLaunch, LaunchWithPathInitializesAndLogsIn) {
    // Only the overload with parameters succeeds; the plain initialize() keeps failing through the
    // broker, so the connection has to come from the path that was found.
    EXPECT_CALL(*api, initialize(::testing::A<const InitializeParams&>()))
        .WillOnce([&](const InitializeParams& p) {
            EXPECT_EQ(p.path, (dir / "Some MetaTrader 5" / "terminal64.exe").string());
            EXPECT_EQ(p.login, LOGIN);
            EXPECT_EQ(p.timeout, 60000);
            EXPECT_FALSE(p.portable);
            return true;
        });
    broker.error = {RES_E_INTERNAL_FAIL_INIT, "IPC initialize failed"};
    auto result = executor->connect(LOGIN, "pw", "Demo-Server");
    EXPECT_TRUE(result["success"].get<bool>()) << result.dump();
    EXPECT_TRUE(logs.contains("MT5 auto-launched and initialized successfully!"));
    // Initializing with the path was enough, so the separate launch must not run.
    EXPECT_TRUE(launched.empty());
}

// Here initializing with the path fails too, through initialize_ok, and the executor starts the
// terminal itself and polls it.
TEST_F(ConnectLaunch, ManualLaunchWaitsUntilTheTerminalAnswers) {
    broker.error = {RES_E_INTERNAL_FAIL_INIT, "IPC initialize failed"};
    int calls = 0;
    // True on the fifth call only: the first attempt and three polls fail, and the fourth poll
    // succeeds.
    EXPECT_CALL(*api, initialize()).WillRepeatedly([&] { return ++calls == 5; });  // 1 before, 4 waits
    auto result = executor->connect(LOGIN, "pw", "Demo-Server");
    EXPECT_TRUE(result["success"].get<bool>()) << result.dump();
    ASSERT_EQ(launched.size(), 1u);
    // One pause of 1000 ms per poll, taken on the manual clock, so the test does not really wait.
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>(4, Millis(1000)));
    EXPECT_TRUE(logs.contains("Waiting for MT5 to start... (4/30)"));
    EXPECT_FALSE(logs.contains("(5/30)"));
}

// Code and message of the first failed initialize, and the error text that connect() must give for
// them.
struct GiveUpCase {
    int code;
    const char* message;
    const char* error;
};

class ConnectGiveUp : public ConnectLaunch, public ::testing::WithParamInterface<GiveUpCase> {};

// The terminal never answers, so every poll is used up, and the kind of the first failure picks
// the text.
TEST_P(ConnectGiveUp, AfterThirtyWaitsReportsByTheFirstFailure) {
    broker.error = {GetParam().code, GetParam().message};
    // Later failures say something else: the report follows the first.
    ON_CALL(*api, initialize(::testing::A<const InitializeParams&>()))
        .WillByDefault([&](const InitializeParams&) {
            broker.error = {RES_E_FAIL, "later failure"};
            return false;
        });
    auto result = executor->connect(LOGIN, "pw", "s");
    EXPECT_EQ(result["error"], GetParam().error);
    // 30 pauses of one second each on the manual clock.
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>(30, Millis(1000)));
    EXPECT_TRUE(logs.contains("Waiting for MT5 to start... (30/30)"));
    // The terminal is started once, not again at each poll.
    EXPECT_EQ(launched.size(), 1u);
}

// The second and third cases share a code and differ only in the message: with "IPC" in it the
// report says that the launch failed, without it that no terminal was found. The last case has
// another code, and its message alone leads to the launch report.
INSTANTIATE_TEST_SUITE_P(
    Codes, ConnectGiveUp,
    ::testing::Values(GiveUpCase{RES_E_INTERNAL_FAIL_INIT, "init",
                                 "MT5 terminal could not be launched. Please open MetaTrader 5 manually."},
                      GiveUpCase{RES_E_INTERNAL_FAIL_SEND, "send failed",
                                 "MT5 terminal not found. Please install MetaTrader 5 from your broker."},
                      GiveUpCase{RES_E_INTERNAL_FAIL_SEND, "IPC send failed",
                                 "MT5 terminal could not be launched. Please open MetaTrader 5 manually."},
                      GiveUpCase{-1, "IPC broken",
                                 "MT5 terminal could not be launched. Please open MetaTrader 5 manually."}));

TEST_F(Connect, OtherInitializeFailureNamesTheMessageWithoutLaunching) {
    broker.initialize_ok = false;
    // Not a failure to reach the terminal, so no launch is tried although it is on by default; the
    // message is passed on to the user.
    broker.error = {RES_E_INVALID_PARAMS, "Invalid params"};
    auto result = executor->connect(LOGIN, "pw", "s");
    EXPECT_EQ(result["error"], "Cannot connect to MT5: Invalid params. Make sure MT5 is installed.");
    EXPECT_EQ(searches, 0);
}

TEST_F(Connect, ExceptionFromTheTerminalIsReportedAsFailure) {
    // connect() must catch the exception and return its text as the error instead of letting it
    // reach the caller.
    EXPECT_CALL(*api, initialize()).WillOnce([]() -> bool { throw std::runtime_error("pipe broken"); });
    auto result = executor->connect(LOGIN, "pw", "s");
    EXPECT_EQ(result["error"], "pipe broken");
    EXPECT_TRUE(logs.contains("MT5 connection error: pipe broken"));
}

TEST(TerminalSearch, FindsInstallationsByPatternAndSkipsMissingRoots) {
    TempDir dir;
    // The executable lies two folders below the root, which shows that the search goes deeper than
    // the root's direct folders.
    std::filesystem::create_directories(dir / "Vendor" / "Vendor MetaTrader Pro");
    std::ofstream(dir / "Vendor" / "Vendor MetaTrader Pro" / "terminal64.exe") << "x";
    std::filesystem::create_directories(dir / "MetaTrader empty");  // no executable inside
    TerminalLocator locator;
    // The missing root comes first, so an error on it would keep the search from ever reaching the
    // good one.
    locator.search_roots = [&] { return std::vector<std::filesystem::path>{dir / "missing", dir.path()}; };
    // Searching needs no terminal, only the locator.
    MT5Executor executor(nullptr, locator);
    EXPECT_EQ(executor.find_mt5_terminal(), dir / "Vendor" / "Vendor MetaTrader Pro" / "terminal64.exe");

    // Now two installations match, and the result must change from the nested one to this one.
    std::filesystem::create_directories(dir / "XM MT5");
    std::ofstream(dir / "XM MT5" / "terminal64.exe") << "x";
    EXPECT_EQ(executor.find_mt5_terminal(), dir / "XM MT5" / "terminal64.exe");  // direct folders come first
}

TEST(TerminalSearch, DefaultSearchFindsNothingHere) {
    // No locator is passed, so this searches the machine's real default places and holds only
    // where they contain no installation.
    MT5Executor executor(nullptr);
    EXPECT_EQ(executor.find_mt5_terminal(), std::nullopt);
}

// Most of these tests begin with attach(), which sets the connected state directly, so
// expectations see no calls of a connect.
class Liveness : public ExecutorTest {};

TEST_F(Liveness, LostAccountClearsConnectedUntilReconnect) {
    attach();
    EXPECT_TRUE(executor->is_connected());
    broker.account.reset();
    // The check itself clears the flag that connected() reads next.
    EXPECT_FALSE(executor->is_connected());
    EXPECT_FALSE(executor->connected());
    broker.account = demo_account();
    EXPECT_FALSE(executor->is_connected());  // stays down: nobody reconnected
    // A reconnect takes over a terminal that is already on the account and sends no login.
    EXPECT_CALL(*api, login(_, _, _)).Times(0);
    EXPECT_TRUE(executor->reconnect());
    EXPECT_TRUE(executor->is_connected());
    EXPECT_TRUE(logs.contains("Reconnected to MT5: 51234567"));
}

TEST_F(Liveness, ReconnectAfterDisconnectKeepsLoginAndServer) {
    // A real connect, so that the login and server kept below were stored by the executor itself.
    ASSERT_TRUE(executor->connect(51234567, "pw", "Demo-Server")["success"].get<bool>());
    EXPECT_CALL(*api, shutdown()).Times(1);
    executor->disconnect();
    EXPECT_TRUE(logs.contains("Disconnected from MT5"));
    EXPECT_FALSE(executor->connected());
    // disconnect() drops the account record but keeps the login and server, which are all that
    // reconnect() needs; it then reads the record anew.
    EXPECT_EQ(executor->account_info(), std::nullopt);
    EXPECT_EQ(executor->login(), 51234567);
    EXPECT_TRUE(executor->reconnect());
    EXPECT_TRUE(executor->connected());
    EXPECT_TRUE(executor->account_info().has_value());
}

// A terminal that came back logged in to another account is not the connection that was lost: the
// orders, the journal and the equity guard would all go to an account nobody connected.
TEST_F(Liveness, ReconnectRefusesATerminalLoggedInToAnotherAccount) {
    attach();
    broker.account.reset();
    EXPECT_FALSE(executor->is_connected());
    // Both the number and the balance differ, so this record cannot be mistaken for the connected
    // account's.
    broker.account = demo_account(60000001, 250.0);
    EXPECT_FALSE(executor->reconnect());
    EXPECT_FALSE(executor->connected());
    EXPECT_EQ(executor->login(), 51234567);
    // The lost connection and the refused reconnect both leave the stored record alone; the
    // foreign account must not replace it.
    EXPECT_EQ(executor->account_info()->login, 51234567);
    EXPECT_TRUE(
        logs.contains("Reconnect failed: the terminal is logged in to account 60000001, not 51234567"));
    // The refusal is not final: once the terminal is back on the account, the same call succeeds.
    broker.account = demo_account();
    EXPECT_TRUE(executor->reconnect());
}

// The terminal switched to another account while the executor was connected (by hand, in the
// terminal): the positions of the connected account would all look closed and the other account's
// would be traded and journaled under the wrong number. The connection counts as lost, and the
// reconnect refuses it until the terminal is back on the account.
TEST_F(Liveness, TerminalSwitchedToAnotherAccountIsNotTheConnection) {
    attach();
    broker.add_symbol("EURUSD");
    broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 5.0);
    // Confirms the connection before the switch, so the failure below is due to the changed
    // account alone.
    ASSERT_TRUE(executor->is_connected());
    broker.account = demo_account(60000001, 250.0);
    EXPECT_FALSE(executor->is_connected());
    EXPECT_FALSE(executor->connected());
    // No value instead of an empty list: an empty list would read as if every position had been
    // closed.
    EXPECT_EQ(executor->read_positions(), std::nullopt);
    EXPECT_TRUE(
        logs.contains("Connection check failed: the terminal is logged in to account 60000001, not "
                      "51234567"));
    EXPECT_FALSE(executor->reconnect());
    broker.account = demo_account();
    EXPECT_TRUE(executor->reconnect());
    EXPECT_TRUE(executor->is_connected());
}

TEST_F(Liveness, ReconnectNeedsLoginAndServer) {
    // There was no attach(), so login and server are unset and reconnect() must give up before it
    // touches the terminal.
    EXPECT_CALL(*api, initialize()).Times(0);
    EXPECT_FALSE(executor->reconnect());
}

TEST_F(Liveness, TerminalExceptionCountsAsNotConnected) {
    attach();
    // Throws on a single call; the check must swallow the exception and clear the flag as for a
    // lost account.
    EXPECT_CALL(*api, terminal_info()).WillOnce([]() -> std::optional<TerminalInfo> {
        throw std::runtime_error("gone");
    });
    EXPECT_FALSE(executor->is_connected());
    EXPECT_FALSE(executor->connected());
}

class AccountMaps : public ExecutorTest {};

TEST_F(AccountMaps, RefreshAndFlatMapsCarryTheirOwnKeys) {
    // Unconnected, the two readers fail in their own ways: one returns a map with an error, the
    // other no value.
    EXPECT_EQ(executor->refresh_account_info()["error"], "Not connected");
    EXPECT_EQ(executor->get_account_info(), std::nullopt);
    attach();
    // Changed after attach() stored its copy, which still holds 0.0, so the -12.5 below proves a
    // new read.
    broker.account->profit = -12.5;
    auto refreshed = executor->refresh_account_info();
    ASSERT_TRUE(refreshed["success"].get<bool>());
    std::vector<std::string> keys;
    for (auto& [k, v] : refreshed["account"].items()) keys.push_back(k);
    // This map says free_margin where the flat one below says margin_free; callers depend on the
    // difference, so the two must not be unified.
    EXPECT_EQ(keys, (std::vector<std::string>{"login", "balance", "equity", "margin", "free_margin", "profit",
                                              "currency"}));
    auto flat = executor->get_account_info();
    ASSERT_TRUE(flat);
    keys.clear();
    for (auto& [k, v] : flat->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"login", "balance", "equity", "margin", "margin_free", "profit",
                                              "currency", "leverage", "company", "server"}));
    EXPECT_EQ((*flat)["profit"], -12.5);
    EXPECT_EQ((*flat)["company"], broker.account->company);
    EXPECT_EQ((*flat)["server"], broker.account->server);
}

TEST_F(AccountMaps, NullRecordReplacesTheStoredOne) {
    attach();
    broker.account.reset();
    EXPECT_EQ(executor->refresh_account_info()["error"], "Failed to get account info");
    // A failed refresh also clears the stored record, so no old balance stays in use.
    EXPECT_EQ(executor->account_info(), std::nullopt);
    // With no account, and a symbol the broker does not have, the lot size falls back to 0.01.
    EXPECT_EQ(executor->calculate_lot_size("EURUSD"), 0.01);
}

TEST_F(AccountMaps, AlgoTradingCheckAndSymbolEnabling) {
    attach();
    broker.terminal.trade_allowed = false;
    EXPECT_FALSE(executor->_enable_algo_trading());
    EXPECT_TRUE(logs.contains("Algo Trading is DISABLED! Please enable it in MT5:"));
    EXPECT_TRUE(logs.contains("  Or click the 'Algo Trading' button in MT5 toolbar to make it GREEN"));

    broker.add_symbol("EURUSD");
    broker.add_symbol("BROKEN");
    // gmock tries the newest expectation first: BROKEN goes to the one below, and other names fall
    // back to this one, which forwards to the broker. Without it, selecting EURUSD would fail the
    // test as an unexpected call.
    EXPECT_CALL(*api, symbol_select(_, _)).Times(::testing::AnyNumber());
    EXPECT_CALL(*api, symbol_select("BROKEN", true)).WillOnce([](auto&, bool) -> bool {
        throw std::runtime_error("x");
    });
    // The exception for one symbol counts as a failure and does not stop the others; the return
    // value counts the successes.
    EXPECT_EQ(executor->enable_all_symbols(), 1);
    EXPECT_TRUE(logs.contains("Enabling 2 available symbols in Market Watch..."));
    EXPECT_TRUE(logs.contains("Symbols enabled: 1, Failed: 1"));
    // The list still names the symbol that could not be enabled, in broker order.
    EXPECT_EQ(executor->get_all_available_symbols(), (std::vector<std::string>{"EURUSD", "BROKEN"}));
}

TEST_F(AccountMaps, DiagnosticsReportInitializeFailure) {
    broker.initialize_ok = false;
    broker.error = {RES_E_INTERNAL_FAIL_INIT, "IPC initialize failed"};
    auto d = executor->get_diagnostics();
    EXPECT_EQ(d["can_initialize"], false);
    EXPECT_EQ(d["init_error_code"], RES_E_INTERNAL_FAIL_INIT);
    EXPECT_EQ(d["init_error_msg"], "IPC initialize failed");

    // Each call probes the terminal again, so the same executor now reports success.
    broker.initialize_ok = true;
    d = executor->get_diagnostics();
    EXPECT_EQ(d["can_initialize"], true);
    EXPECT_EQ(d["terminal_path"], "C:\\Terminal");
    EXPECT_EQ(d["terminal_trade_allowed"], true);
}

TEST_F(AccountMaps, DiagnosticsDetachOnlyWhatTheyAttached) {
    EXPECT_CALL(*api, shutdown()).Times(1);  // not connected: the probe's own attachment ends
    EXPECT_EQ(executor->get_diagnostics()["can_initialize"], true);
    ::testing::Mock::VerifyAndClearExpectations(api.get());

    // Clearing the expectations left the default actions in place, so this connect still plays the
    // broker.
    ASSERT_TRUE(executor->connect(51234567, "pw", "Demo-Server")["success"].get<bool>());
    // The probe initializes a terminal that is in use here, and shutting it down would cut the
    // live connection.
    EXPECT_CALL(*api, shutdown()).Times(0);
    auto d = executor->get_diagnostics();
    EXPECT_EQ(d["can_initialize"], true);
    EXPECT_EQ(d["connected"], true);
    EXPECT_TRUE(executor->connected());
}

TEST(InstalledTerminal, ProcessWideExecutorFollowsTheInstalledTerminal) {
    // The installed terminal is state of the whole process, so this holds only if no earlier test
    // left one installed.
    EXPECT_FALSE(mt5_available());
    EXPECT_TRUE(mt5_import_error().has_value());
    auto api = std::make_shared<::testing::NiceMock<MockTerminal>>();
    install_terminal_api(api);
    EXPECT_TRUE(mt5_available());
    EXPECT_EQ(mt5_import_error(), std::nullopt);
    EXPECT_EQ(installed_terminal_api(), api);
    EXPECT_TRUE(get_executor().is_available());
    // Each call returns the same executor, so callers share one connection state.
    EXPECT_EQ(&get_executor(), &get_executor());
    // Takes the mock out again, so that tests running later in this process find no terminal.
    install_terminal_api(nullptr);
}

}  // namespace
}  // namespace mvx::test
