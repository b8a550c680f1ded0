// The executor against the simulated broker terminal: three brokers that name, fill and restrict
// symbols differently, and the terminal's faults (return codes, lost answers, no quotes, a lost
// account, a terminal that is not running).

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "simulator/terminal/simulated_terminal.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

namespace mvx::test {
namespace {

using namespace mvx::terminal;
using nlohmann::ordered_json;
using sim::SimulatedTerminal;

// Passes every call on to the simulated terminal and counts them by operation.
class CountingTerminal final : public TerminalApi {
public:
    // The inner terminal is shared with the fixture, so a test can script faults on it directly.
    // Such direct calls do not pass through here and are not counted.
    explicit CountingTerminal(std::shared_ptr<SimulatedTerminal> inner) : inner_(std::move(inner)) {}
    // Uses find rather than operator[], so asking for an operation that was not called gives 0 and
    // adds no entry to the map.
    int count(const std::string& op) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(op);
        return it == counts_.end() ? 0 : it->second;
    }
    // Sums the calls over all operations, so a test can show that a step made no terminal call
    // whatever, without naming the operation.
    int total() const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (auto& [op, c] : counts_) n += c;
        return n;
    }

    // The comma operator runs hit first and then returns the inner result, so a call is counted
    // even when the terminal refuses it. The two overloads have separate keys: a start by path
    // counts as "initialize_path" and leaves the "initialize" count alone.
    bool initialize() override { return hit("initialize"), inner_->initialize(); }
    bool initialize(const InitializeParams& p) override {
        return hit("initialize_path"), inner_->initialize(p);
    }
    bool login(long long l, const std::string& pw, const std::string& s) override {
        return hit("login"), inner_->login(l, pw, s);
    }
    std::pair<int, std::string> last_error() override { return hit("last_error"), inner_->last_error(); }
    void shutdown() override { hit("shutdown"), inner_->shutdown(); }
    std::optional<TerminalInfo> terminal_info() override {
        return hit("terminal_info"), inner_->terminal_info();
    }
    std::optional<AccountInfo> account_info() override { return hit("account_info"), inner_->account_info(); }
    std::optional<std::vector<SymbolInfo>> symbols_get() override {
        return hit("symbols_get"), inner_->symbols_get();
    }
    std::optional<SymbolInfo> symbol_info(const std::string& n) override {
        return hit("symbol_info"), inner_->symbol_info(n);
    }
    std::optional<Tick> symbol_info_tick(const std::string& n) override {
        return hit("symbol_info_tick"), inner_->symbol_info_tick(n);
    }
    bool symbol_select(const std::string& n, bool e) override {
        return hit("symbol_select"), inner_->symbol_select(n, e);
    }
    std::optional<std::vector<Bar>> copy_rates_from_pos(const std::string& n, int tf, int s, int c) override {
        return hit("copy_rates_from_pos"), inner_->copy_rates_from_pos(n, tf, s, c);
    }
    std::optional<OrderCheckResult> order_check(const TradeRequest& r) override {
        return hit("order_check"), inner_->order_check(r);
    }
    std::optional<OrderSendResult> order_send(const TradeRequest& r) override {
        return hit("order_send"), inner_->order_send(r);
    }
    // The three overloads share one key, so the count does not tell a full read from a read by
    // symbol or by ticket.
    std::optional<std::vector<PositionInfo>> positions_get() override {
        return hit("positions_get"), inner_->positions_get();
    }
    std::optional<std::vector<PositionInfo>> positions_get(const std::string& s) override {
        return hit("positions_get"), inner_->positions_get(s);
    }
    std::optional<std::vector<PositionInfo>> positions_get(unsigned long long t) override {
        return hit("positions_get"), inner_->positions_get(t);
    }
    std::optional<std::vector<TradeDeal>> history_deals_get(long long from, long long to) override {
        return hit("history_deals_get"), inner_->history_deals_get(from, to);
    }
    std::optional<std::vector<TradeDeal>> history_deals_get(unsigned long long position) override {
        return hit("history_deals_get"), inner_->history_deals_get(position);
    }
    std::optional<std::vector<TradeOrder>> history_orders_get(long long from, long long to) override {
        return hit("history_orders_get"), inner_->history_orders_get(from, to);
    }
    std::optional<std::vector<TradeOrder>> history_orders_get(unsigned long long position) override {
        return hit("history_orders_get"), inner_->history_orders_get(position);
    }

private:
    // The lock ends when this returns, before the call is forwarded. A slow terminal call
    // therefore does not hold up other threads that count.
    void hit(const char* op) {
        std::lock_guard lock(mutex_);
        ++counts_[op];
    }
    std::shared_ptr<SimulatedTerminal> inner_;
    // Mutable because the const readers count and total lock it too.
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
};

// The profile chooses which broker the simulator plays; the other three fields are what the tests
// hand to connect.
struct BrokerLogin {
    const char* profile;
    long long login;
    const char* password;
    const char* server;
};
const BrokerLogin KESTREL{"kestrel", 51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial"};
const BrokerLogin HARBOR{"harbor", 7700001, "Harbor!Demo1", "HarborPoint-Demo"};
const BrokerLogin AURELIA{"aurelia", 3100501, "Aurelia-Demo-1", "AureliaCapital-Demo"};

// A stop of 0 means that none is requested. The source matters to the duplicate guard: tests that
// open further positions on one symbol pass "grid" or "manual" instead of the default.
ordered_json signal(const std::string& symbol, const std::string& direction, double sl = 0, double tp = 0,
                    const std::string& source = "api") {
    return ordered_json{{"symbol", symbol},
                        {"direction", direction},
                        {"stop_loss", sl},
                        {"take_profit", tp},
                        {"source", source}};
}

// The executor reaches the simulator through the counting wrapper, while tests use sim directly to
// pin prices, script faults and read the broker's side. This keeps the call counts down to what
// the executor itself did.
class OnSimulator : public ::testing::Test {
protected:
    // Monday 2026-01-05 10:00 UTC: every market is open.
    void start(const BrokerLogin& broker, bool running = true) {
        // With running set to false the terminal exists but is not started, which is the starting
        // point of the auto-launch tests.
        SimulatedTerminal::Options o;
        o.profile = broker.profile;
        o.running = running;
        sim = std::make_shared<SimulatedTerminal>(o);
        api = std::make_shared<CountingTerminal>(sim);
        TerminalLocator locator;
        // Reads the fixture's list when it is called, not when it is installed, so a test may
        // still change the roots after start.
        locator.search_roots = [this] { return roots; };
        // Nothing is really started: the path is recorded and on_launch, if set, plays the effect
        // of the new process. Without on_launch the launch has no effect and the terminal stays
        // down.
        locator.launch = [this](const std::filesystem::path& p) {
            launched.push_back(p);
            if (on_launch) on_launch();
        };
        executor = std::make_unique<MT5Executor>(api, locator);
    }
    // Returns void because ASSERT_TRUE can stand only in a function without a return value. The
    // printed JSON shows the executor's error when the connection fails.
    void connect(const BrokerLogin& broker) {
        start(broker);
        auto r = executor->connect(broker.login, broker.password, broker.server);
        ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    }
    // Asks the simulator rather than the executor, so it checks the executor's reports against the
    // broker's own state. A failed read comes back as an empty list here; tests that care about
    // the difference use read_positions.
    std::vector<PositionInfo> raw_positions() {
        return sim->positions_get().value_or(std::vector<PositionInfo>{});
    }

    // Time is set by the tests, and the executor's waits are recorded in sleeps(), so retry and
    // launch delays can be compared exactly.
    ScopedManualClock clock;
    LogCapture logs;
    std::shared_ptr<SimulatedTerminal> sim;
    std::shared_ptr<CountingTerminal> api;
    std::unique_ptr<MT5Executor> executor;
    std::vector<std::filesystem::path> roots;
    std::vector<std::filesystem::path> launched;
    std::function<void()> on_launch;
};

TEST_F(OnSimulator, MicroSuffixBrokerTradesAndClosesUnderItsOwnNames) {
    connect(KESTREL);
    EXPECT_EQ(api->count("login"), 0);  // the terminal was already on that account
    EXPECT_EQ(executor->resolve_symbol("EURUSD"), "EURUSDm");
    EXPECT_EQ(executor->resolve_symbol("XAUUSD"), "XAUUSDm");
    EXPECT_EQ(MT5Executor::normalize_symbol("XAUUSDm"), "XAUUSD");

    auto r = executor->execute_signal(signal("EURUSD", "BUY"), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.symbol, "EURUSDm");
    auto positions = executor->get_positions();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].ticket, r.ticket);
    EXPECT_TRUE(is_order_tag(positions[0].comment)) << positions[0].comment;
    EXPECT_GT(positions[0].current_price, 0.0);
    EXPECT_EQ(executor->get_marovintex_positions().size(), 1u);

    auto closed = executor->close_position(*r.ticket);
    ASSERT_TRUE(closed.success) << closed.error;
    // read_positions returns an optional, so a failed read is distinct from an empty account. The
    // has_value check must come first, or a failed read could not be told from a completed close.
    auto after = executor->read_positions();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->empty());
}

TEST_F(OnSimulator, ConnectToAnotherBrokersAccountLogsIn) {
    // The simulator starts on the Kestrel account, so connecting to Harbor needs a real login, and
    // exactly one is expected.
    start(KESTREL);
    auto r = executor->connect(HARBOR.login, HARBOR.password, HARBOR.server);
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    EXPECT_EQ(api->count("login"), 1);
    EXPECT_EQ(r["account"]["login"], HARBOR.login);
    EXPECT_EQ(r["account"]["server"], HARBOR.server);

    // A refused login must surface the library's code and text, here -6, inside the executor's own
    // message.
    auto wrong = executor->connect(7700002, "not-the-password", HARBOR.server);
    EXPECT_EQ(wrong["error"], "Login failed: (-6, 'Terminal: Authorization failed')");
}

TEST_F(OnSimulator, IocOnlyBrokerIsCheckedOnceForAllSymbols) {
    connect(HARBOR);
    ASSERT_TRUE(executor->execute_signal(signal("EURUSD", "BUY"), 0.1).success);
    EXPECT_EQ(api->count("order_check"), 2);  // FOK refused, IOC accepted
    // The filling mode belongs to the broker, not to the symbol. After EURUSD has cost two checks,
    // USOIL and UKOIL must reuse IOC, so the count stays at 2.
    auto oil = executor->execute_signal(signal("USOIL", "SELL"), 0.1);
    ASSERT_TRUE(oil.success) << oil.error;
    EXPECT_EQ(oil.symbol, "XTIUSD");
    ASSERT_TRUE(executor->execute_signal(signal("UKOIL", "BUY"), 0.1).success);
    EXPECT_EQ(api->count("order_check"), 2);
    EXPECT_EQ(executor->filling_mode(), ORDER_FILLING_IOC);
    EXPECT_EQ(raw_positions().size(), 3u);
}

TEST_F(OnSimulator, APartialFillIsATradeAndIsNotSentAgain) {
    connect(HARBOR);  // IOC only, a book of 5 lots at the quote
    sim->pin_price("EURUSD", 1.10000);
    // The order asks for 8 lots where the book holds 5. The fill of 5.0 counts as success, and the
    // missing 3.0 must not lead to another order, so one position remains.
    auto r = executor->execute_signal(signal("EURUSD", "BUY"), 8.0);
    ASSERT_TRUE(r.success) << r.error;
    auto positions = raw_positions();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].ticket, r.ticket);
    EXPECT_LT(positions[0].volume, 8.0);
    // The result carries the filled volume, not the requested one.
    EXPECT_DOUBLE_EQ(r.volume, positions[0].volume);
    EXPECT_TRUE(logs.contains("EURUSD: partial fill, 5.0 of 8.0 lots")) << logs.all();
}

TEST_F(OnSimulator, ACloseFilledInPartClosesTheRestOfThePosition) {
    connect(HARBOR);
    sim->set_random_execution(false);
    sim->pin_price("EURUSD", 1.10000);
    // The size equals the 5 lots available at the quote, so the opening can fill whole and the
    // partial fills are left to the close.
    auto r = executor->execute_signal(signal("EURUSD", "SELL"), 5.0);
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(raw_positions().size(), 1u);
    sim->pin_price("EURUSD", 1.10000, 1.10040);  // a wide spread thins the book
    // Taken after the opening, so the difference below counts just the sends made by the close.
    // More than one shows that the remainder was sent again.
    const int sends_before = api->count("order_send");
    auto closed = executor->close_position(*r.ticket);
    ASSERT_TRUE(closed.success) << closed.error;
    EXPECT_TRUE(raw_positions().empty());
    EXPECT_GT(api->count("order_send") - sends_before, 1);
    // Adds up the closing deals of this position. A total of 5.0 shows that the pieces cover the
    // opened volume without closing too little or too much.
    double out = 0.0;
    const auto deals = sim->history_deals_get(*r.ticket).value();
    for (const auto& d : deals)
        if (d.entry == DEAL_ENTRY_OUT) out += d.volume;
    EXPECT_NEAR(out, 5.0, 1e-9);
}

TEST_F(OnSimulator, AnotherBrokersAccountLearnsItsOwnNamesAndFilling) {
    connect(HARBOR);  // plain names, IOC only
    ASSERT_TRUE(executor->execute_signal(signal("EURUSD", "BUY"), 0.1).success);
    ASSERT_EQ(executor->filling_mode(), ORDER_FILLING_IOC);

    // What was learned from Harbor must not survive the change of account. A kept name would send
    // "EURUSD" instead of "EURUSD.a", and a kept IOC mode would be refused by this broker.
    auto r = executor->connect(AURELIA.login, AURELIA.password, AURELIA.server);  // ".a" names, no IOC
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    auto order = executor->execute_signal(signal("EURUSD", "BUY"), 0.1);
    ASSERT_TRUE(order.success) << order.error;
    EXPECT_EQ(order.symbol, "EURUSD.a");
    EXPECT_EQ(executor->filling_mode(), ORDER_FILLING_FOK);
    // Positions belong to the account: the one opened at Harbor is not seen here, so the count is
    // 1 and not 2.
    EXPECT_EQ(raw_positions().size(), 1u);
}

TEST_F(OnSimulator, DiagnosticsDoNotDetachAConnectedExecutor) {
    connect(KESTREL);
    // Diagnostics probe the terminal's initialization themselves. They must leave the running
    // connection as it was, which the order below confirms.
    auto d = executor->get_diagnostics();
    EXPECT_EQ(d["can_initialize"], true);
    EXPECT_TRUE(executor->is_connected());
    auto r = executor->execute_signal(signal("EURUSD", "BUY"), 0.1);
    EXPECT_TRUE(r.success) << r.error;
}

TEST_F(OnSimulator, SecondResolveMakesNoTerminalCall) {
    connect(HARBOR);
    ASSERT_EQ(executor->resolve_symbol("USOIL"), "XTIUSD");
    // The first resolve may ask the terminal; the second has to be answered from memory. The total
    // over all operations is compared, so a call of another kind would show as well.
    const int before = api->total();
    EXPECT_EQ(executor->resolve_symbol("USOIL"), "XTIUSD");
    EXPECT_EQ(api->total(), before);
}

TEST_F(OnSimulator, DotSuffixBrokerWithOwnIndexNames) {
    connect(AURELIA);
    // Resolving goes from the common name to the broker's, and normalizing goes back: DE30 becomes
    // GER40 and GER40 becomes DE30. Positions reported under broker names can thus be matched with
    // signals.
    EXPECT_EQ(executor->resolve_symbol("EURUSD"), "EURUSD.a");
    EXPECT_EQ(executor->resolve_symbol("DE30"), "GER40");
    EXPECT_EQ(executor->resolve_symbol("USTEC"), "NAS100");
    EXPECT_EQ(executor->resolve_symbol("US500"), "SPX500");
    EXPECT_EQ(MT5Executor::normalize_symbol("GER40"), "DE30");
    EXPECT_EQ(MT5Executor::normalize_symbol("NAS100"), "USTEC");
    EXPECT_EQ(MT5Executor::normalize_symbol("SPX500"), "US500");
    // Unmapped names keep their suffix: only table names lose one.
    EXPECT_EQ(MT5Executor::normalize_symbol("EURUSD.a"), "EURUSD.A");
    EXPECT_EQ(MT5Executor::normalize_symbol("XAUUSD.a"), "XAUUSD");
    auto info = executor->get_symbol_info("USTEC");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["symbol"], "NAS100");
    EXPECT_DOUBLE_EQ((*info)["volume_min"].get<double>(), 0.1);
    // An index trades in steps of 0.1: 0.25 lots go out as 0.2.
    auto r = executor->execute_signal(signal("USTEC", "BUY"), 0.25);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_DOUBLE_EQ(r.volume, 0.2);
}

TEST_F(OnSimulator, StopsTooCloseForTheBrokerAreMovedOutAndAccepted) {
    connect(AURELIA);  // forex stops level 10 points: a minimum of 0.00015
    sim->pin_price("EURUSD.a", 1.10000, 1.10002);
    // Both stops are measured from the ask of 1.10002. The requested distances are 0.00012 and
    // 0.00008, both under 0.00015, so they move to 1.10002 - 0.00015 = 1.09987 and 1.10002 +
    // 0.00015 = 1.10017.
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09990, 1.10010), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_NEAR(r.sl, 1.09987, 1e-9);
    EXPECT_NEAR(r.tp, 1.10017, 1e-9);
    auto p = raw_positions().at(0);
    EXPECT_NEAR(p.sl, 1.09987, 1e-9);
    EXPECT_NEAR(p.tp, 1.10017, 1e-9);
    // One send means the stops were widened before the order went out, not after a refusal.
    EXPECT_EQ(sim->order_send_count(), 1u);
}

TEST_F(OnSimulator, WithoutStopsLevelThreeSpreadsAreKept) {
    connect(KESTREL);
    // The case depends on this zero: with no distance given by the broker, the executor's own
    // minimum of three spreads applies.
    ASSERT_EQ(sim->symbol_info("EURUSDm")->trade_stops_level, 0);
    sim->pin_price("EURUSDm", 1.10000, 1.10010);
    // For a sell the stop is measured from the bid. The requested 1.10010 is one spread of 0.00010
    // away, less than the three required, so it is moved.
    auto r = executor->execute_signal(signal("EURUSD", "SELL", 1.10010, 0), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_NEAR(r.sl, 1.10030, 1e-9);  // bid 1.10000 + 3 x 0.00010
    EXPECT_EQ(r.tp, 0.0);              // no take-profit stays none
    EXPECT_EQ(raw_positions().at(0).tp, 0.0);
}

TEST_F(OnSimulator, FiveRequotesThenAFill) {
    connect(KESTREL);
    // Each scripted code answers one send, so five requotes are followed by a normal sixth send.
    for (int i = 0; i < 5; ++i) sim->script_retcode(TRADE_RETCODE_REQUOTE);
    auto r = executor->execute_signal(signal("XAUUSD", "BUY"), 0.05);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(sim->order_send_count(), 6u);
    EXPECT_TRUE(logs.contains("Attempt 6/10: BUY XAUUSDm @ "));
    // One pause of 200 ms follows each requote; the successful attempt adds none.
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>(5, Millis(200)));
}

TEST_F(OnSimulator, InvalidStopsFallbackSetsTheStopsOnTheNewPosition) {
    connect(KESTREL);
    sim->pin_price("EURUSDm", 1.10000, 1.10010);
    // The refusal comes from the script, not from the prices: the stops lie 0.01010 and 0.01990
    // from the ask, far beyond three spreads of 0.00010.
    sim->script_retcode(TRADE_RETCODE_INVALID_STOPS);
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09000, 1.12000), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    // Read from the simulator, so the values are those set on the position itself, not just those
    // the executor reports.
    auto p = raw_positions().at(0);
    EXPECT_EQ(p.ticket, *r.ticket);
    EXPECT_NEAR(p.sl, 1.09000, 1e-9);
    EXPECT_NEAR(p.tp, 1.12000, 1e-9);
    EXPECT_TRUE(logs.contains("Order executed without SL/TP, will set later"));
}

TEST_F(OnSimulator, CloseOnlySymbolIsRefusedBeforeAnyOrder) {
    connect(AURELIA);
    auto r = executor->execute_signal(signal("UKOIL", "BUY"), 0.1);
    // Mode 3 is close-only. The message uses the resolved broker name, and no order has been sent
    // by then.
    EXPECT_EQ(r.error, "Trading not allowed for UKOIL.a (mode: 3)");
    EXPECT_EQ(sim->order_send_count(), 0u);
}

TEST_F(OnSimulator, DuplicateGuardAndGridException) {
    connect(HARBOR);
    ASSERT_TRUE(executor->execute_signal(signal("XAUUSD", "BUY"), 0.1).success);
    // The guard blocks a second position on a symbol already held, and reports it under the common
    // name. A grid signal is let through because it adds to a position on purpose.
    auto dup = executor->execute_signal(signal("XAUUSD", "BUY"), 0.1);
    EXPECT_EQ(dup.error, "Already has 1 open position(s) for XAUUSD");
    EXPECT_TRUE(executor->execute_signal(signal("XAUUSD", "BUY", 0, 0, "grid"), 0.1).success);
    EXPECT_EQ(raw_positions().size(), 2u);
}

TEST_F(OnSimulator, LostAnswersNeverDoubleAPosition) {
    connect(KESTREL);
    // With true the order is executed and just its answer is lost. The executor must find the new
    // position and report its ticket as success; a resend would open a second one.
    sim->script_lost_answer(true);
    auto r = executor->execute_signal(signal("GBPUSD", "SELL"), 0.3);
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(raw_positions().size(), 1u);
    EXPECT_EQ(raw_positions()[0].ticket, *r.ticket);
    EXPECT_EQ(sim->order_send_count(), 1u);

    // A send that never reached the broker cannot be told from one whose fill is late: it is
    // reported as unconfirmed and not sent again.
    sim->script_lost_answer(false);
    auto second = executor->execute_signal(signal("EURUSD", "SELL"), 0.3);
    EXPECT_TRUE(second.unconfirmed) << second.error;
    // One send for each of the two signals, so neither was repeated.
    EXPECT_EQ(sim->order_send_count(), 2u);
    EXPECT_EQ(raw_positions().size(), 1u);
}

TEST_F(OnSimulator, WithheldTicksFailWithoutWaitingOrSending) {
    connect(KESTREL);
    // The common name is given here, while the expected error names the broker's EURUSDm.
    sim->withhold_ticks("EURUSD");
    auto r = executor->execute_signal(signal("EURUSD", "BUY"), 0.1);
    EXPECT_EQ(r.error, "Order failed after 10 attempts: Cannot get tick data for EURUSDm");
    EXPECT_EQ(sim->order_send_count(), 0u);
    // The message speaks of ten attempts, yet no pause was recorded between them, so a symbol
    // without quotes does not hold up the caller.
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_EQ(executor->filling_mode(), std::nullopt);  // nothing was checked, nothing is kept
}

TEST_F(OnSimulator, CloseWhileTheMarketIsClosedThenFillingIsDetectedWhenItOpens) {
    connect(HARBOR);
    sim->script_retcode(TRADE_RETCODE_DONE);
    // A position opened outside the program, then the weekend: the first close attempt checks the
    // filling modes while every check says the market is closed.
    TradeRequest open;
    open.symbol = "EURUSD";
    open.volume = 0.1;
    open.type = ORDER_TYPE_BUY;
    open.type_filling = ORDER_FILLING_IOC;
    // The allowed deviation is made huge so that a price move cannot refuse this setup order.
    open.deviation = 1000000;
    open.price = sim->symbol_info_tick("EURUSD")->ask;
    // Sent directly through the simulator, so the executor has not yet had a reason to detect a
    // filling mode.
    auto opened = sim->order_send(open);
    ASSERT_TRUE(opened && opened->retcode == TRADE_RETCODE_DONE);
    clock->set(utc(2026, 1, 10, 12));  // Saturday
    // The opening order's number also serves as the position's ticket here.
    auto r = executor->close_position(opened->order);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Close failed: Market closed");

    clock->set(utc(2026, 1, 12, 10));  // Monday
    // Saturday's checks failed because of the market, not the mode, so their outcome must not be
    // kept. The second close detects again and finds IOC.
    auto again = executor->close_position(opened->order);
    EXPECT_TRUE(again.success) << again.error;
    EXPECT_EQ(executor->filling_mode(), ORDER_FILLING_IOC);
}

TEST_F(OnSimulator, LostAccountAndStoppedTerminal) {
    connect(KESTREL);
    ASSERT_TRUE(executor->execute_signal(signal("EURUSD", "BUY"), 0.1).success);
    sim->set_account_lost(true);
    EXPECT_FALSE(executor->is_connected());
    EXPECT_FALSE(executor->connected());
    EXPECT_EQ(executor->read_positions(), std::nullopt);  // not "no positions"
    sim->set_account_lost(false);
    // The account is back, and the position opened before the loss must be visible again after
    // reconnecting.
    EXPECT_TRUE(executor->reconnect());
    EXPECT_EQ(executor->get_positions().size(), 1u);

    // Here the terminal itself is gone, not just the account, so reconnect is expected to fail as
    // well.
    sim->set_terminal_running(false);
    EXPECT_EQ(executor->read_positions(), std::nullopt);
    EXPECT_FALSE(executor->is_connected());
    EXPECT_FALSE(executor->reconnect());
}

TEST_F(OnSimulator, CloseWithoutAnswerNamesTheLibraryError) {
    connect(KESTREL);
    auto r = executor->execute_signal(signal("EURUSD", "BUY"), 0.1);
    ASSERT_TRUE(r.success);
    // With false the request does not reach the broker, so the position must still be open after
    // the failed close.
    sim->script_lost_answer(false);
    auto closed = executor->close_position(*r.ticket);
    EXPECT_FALSE(closed.success);
    // rfind with position 0 is a prefix test. What follows the bracket is the library's error
    // pair, which the test does not fix.
    EXPECT_EQ(closed.error.rfind("Close failed: (", 0), 0u) << closed.error;
    EXPECT_EQ(raw_positions().size(), 1u);
}

TEST_F(OnSimulator, SmartCloseAllClosesLosersFirst) {
    connect(KESTREL);
    sim->pin_price("EURUSDm", 1.10000, 1.10010);
    sim->pin_price("GBPUSDm", 1.30000, 1.30010);
    auto a = executor->execute_signal(signal("EURUSD", "BUY"), 0.1);
    auto b = executor->execute_signal(signal("GBPUSD", "SELL"), 0.1);
    ASSERT_TRUE(a.success && b.success);
    // The buy opened at the ask of 1.10010 and would close at the bid of 1.10500, a gain of
    // 0.00490. The sell opened at 1.30000 and would close at 1.31010, a loss of 0.01010.
    sim->pin_price("EURUSDm", 1.10500, 1.10510);  // the buy gains
    sim->pin_price("GBPUSDm", 1.31000, 1.31010);  // the sell loses
    auto results = executor->close_all_positions();
    ASSERT_EQ(results.size(), 2u);
    // Results come in closing order, so the losing sell is first although it was opened second.
    EXPECT_EQ(results[0].ticket, b.ticket);
    EXPECT_EQ(results[1].ticket, a.ticket);
    EXPECT_TRUE(results[0].success && results[1].success);
}

// The executor is called from the GUI thread, the engine and the statistics thread at once.
TEST_F(OnSimulator, ConcurrentCallersShareOneExecutor) {
    connect(KESTREL);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            // The readers keep calling during the openings and the closings, so shared connection,
            // symbol and account state is used while trades change it.
            while (!stop.load()) {
                executor->is_connected();
                executor->get_positions();
                executor->refresh_account_info();
                executor->resolve_symbol("XAUUSD");
                executor->login();
                executor->account_info();
            }
        });
    int opened = 0;
    // Buys and sells alternate on one symbol, three against two, and must stay five separate
    // positions. The "manual" source keeps the duplicate guard from refusing the later ones.
    for (int i = 0; i < 5; ++i)
        opened +=
            executor->execute_signal(signal("EURUSD", i % 2 ? "SELL" : "BUY", 0, 0, "manual"), 0.01).success;
    auto closed = executor->close_all_positions();
    // Must come before the joins, since the readers loop until they see it. The checks wait until
    // after the joins: an ASSERT that returned earlier would destroy joinable threads and end the
    // process.
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(opened, 5);
    EXPECT_EQ(closed.size(), 5u);
    EXPECT_TRUE(raw_positions().empty());
}

// Starts from a terminal that is not running and an installation folder that the locator can find
// on disk.
class AutoLaunch : public OnSimulator {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "Harbor Point MetaTrader 5");
        // The content does not matter, the file just has to exist under the expected name. The
        // temporary stream closes at the end of the statement, before the search can begin.
        std::ofstream(dir / "Harbor Point MetaTrader 5" / "terminal64.exe") << "x";
        roots = {dir.path()};
        start(HARBOR, false);
    }
    TempDir dir;
};

TEST_F(AutoLaunch, StartsTheTerminalFromTheFoundPath) {
    auto r = executor->connect(HARBOR.login, HARBOR.password, HARBOR.server);
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    EXPECT_TRUE(logs.contains("Found MT5 terminal at: "));
    EXPECT_TRUE(logs.contains("MT5 auto-launched and initialized successfully!"));
    // The terminal came up through initialization with the found path, so the separate launch hook
    // was not needed.
    EXPECT_TRUE(launched.empty());
}

TEST_F(AutoLaunch, ManualLaunchWaitsForTheProcess) {
    // Initialization by path can no longer start the terminal, which forces the fallback to the
    // launch hook.
    sim->set_launchable(false);
    on_launch = [&] { sim->set_terminal_running(true); };  // the started process comes up
    auto r = executor->connect(HARBOR.login, HARBOR.password, HARBOR.server);
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    EXPECT_TRUE(logs.contains("Trying manual launch..."));
    EXPECT_TRUE(logs.contains("Waiting for MT5 to start... (1/30)"));
    EXPECT_FALSE(logs.contains("(2/30)"));
    // The process is up right after the launch, so the first wait of one second is enough and no
    // second one may follow.
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>{Millis(1000)});
    EXPECT_EQ(r["account"]["login"], HARBOR.login);
}

TEST_F(AutoLaunch, GivesUpAfterThirtyWaits) {
    // on_launch stays unset, so the launch is recorded but the terminal never comes up and the
    // waiting runs to its limit.
    sim->set_launchable(false);
    auto r = executor->connect(HARBOR.login, HARBOR.password, HARBOR.server);
    EXPECT_EQ(r["error"], "MT5 terminal could not be launched. Please open MetaTrader 5 manually.");
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], dir / "Harbor Point MetaTrader 5" / "terminal64.exe");
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>(30, Millis(1000)));
    // One plain attempt at the start and one after each of the 30 waits make 31. The attempt by
    // path is counted under its own key and is not part of this number.
    EXPECT_EQ(api->count("initialize"), 31);
}

}  // namespace
}  // namespace mvx::test
