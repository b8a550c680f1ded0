// The signals page against the stand-in service and the simulated terminal: the cards of a batch,
// an outage and the return, trading a card through the engine and the executor, and the manual
// entries kept in their file across a restart.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/screens/signal_entry_dialogs.h"
#include "app/screens/signals_page.h"
#include "app/styles.h"
#include "common/files.h"
#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "journal/equity_guard_manager.h"
#include "service/api_client.h"
#include "shell/shell_doubles.h"
#include "shell/task_runner.h"
#include "simulator/service/web_service.h"
#include "simulator/terminal/simulated_terminal.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_prompts.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kToken = "signals-page-token";

class SignalsPageTest : public ::testing::Test {
protected:
    SignalsPageTest() {
        sim::WebServiceConfig config;
        sim::ServiceUser user;
        user.token = kToken;
        user.user = Json{{"id", 7}, {"name", "Tester"}};
        config.users.push_back(user);
        web = std::make_unique<sim::WebService>(config);
        EXPECT_TRUE(web->start()) << web->error();
        service::ApiClientOptions options;
        options.connect_timeout = Millis(500);
        options.read_timeout = Millis(2000);
        client = std::make_unique<service::MarovintexAPIClient>(web->base_url(), options);
        client->set_token(kToken);

        sim = std::make_shared<sim::SimulatedTerminal>();
        terminal::TerminalLocator locator;
        locator.search_roots = [] { return std::vector<std::filesystem::path>{}; };
        locator.launch = [](const std::filesystem::path&) {};
        executor = std::make_unique<terminal::MT5Executor>(sim, locator);
        sim->pin_price("EURUSDm", 1.10000, 1.10010);
        db = std::make_unique<journal::DatabaseManager>(dir / "trading_stats.db");
        guard = std::make_unique<journal::EquityGuardManager>(dir.path());
        engine = std::make_unique<engine::SignalTradingManager>(
            *client, *executor, std::nullopt, nullptr,
            engine::EngineServices{guard.get(), db.get(), nullptr});
    }
    ~SignalsPageTest() override {
        engine.reset();
        client.reset();  // closes the kept connection, so the service stops at once
        web->stop();
    }

    // Virtual time for the page's timers and the clock alike.
    void advance(long long ms) {
        clock->advance(std::chrono::milliseconds(ms));
        timers.advance(ms);
    }

    void connect_terminal() {
        auto r = executor->connect(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial");
        ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    }

    std::unique_ptr<SignalsPage> make_page(shell::TaskRunner* with_runner = nullptr) {
        SignalsPageServices s;
        s.api_client = client.get();
        s.engine = engine.get();
        s.executor = executor.get();
        s.notify_connection = [this](const std::string& name, bool up) {
            connections.emplace_back(name, up);
        };
        s.notify_error = [this](const std::string& title, const std::string& message) {
            errors.emplace_back(title, message);
        };
        s.manual_file = manual_path();
        return std::make_unique<SignalsPage>(s, with_runner ? *with_runner : runner, timers);
    }
    std::filesystem::path manual_path() const { return dir / engine::MANUAL_SIGNALS_FILE_NAME; }

    static QString label(QFrame* card, const char* name) { return card->findChild<QLabel*>(name)->text(); }
    static QString style(QFrame* card, const char* name) {
        return card->findChild<QLabel*>(name)->styleSheet();
    }

    // The next dialog run gets these prices typed in and its accept button pressed.
    void answer_manual(const char* symbol, const char* entry, const char* sl, const char* tp) {
        dialogs->push_handler([=](QDialog& d) {
            auto& m = dynamic_cast<ManualSignalEntryDialog&>(d);
            m.symbol_box()->setEditText(symbol);
            m.entry_input()->setText(entry);
            m.sl_input()->setText(sl);
            m.tp_input()->setText(tp);
            m.add_button()->click();
            return d.result();
        });
    }
    void answer_grid(const char* base, const char* sl, const char* tp) {
        dialogs->push_handler([=](QDialog& d) {
            auto& g = dynamic_cast<GridEntryDialog&>(d);
            g.symbol_box()->setEditText("EURUSD");
            g.base_input()->setText(base);
            g.sl_input()->setText(sl);
            g.tp_input()->setText(tp);
            g.create_button()->click();
            return d.result();
        });
    }

    test::ScopedEnv tz{"TZ", std::string("UTC")};
    test::ScopedManualClock clock;  // Monday 10:00 UTC: the market is open
    test::TempDir dir;
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    ScopedPrompts scoped_prompts{prompts};
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    ScopedDialogFactory scoped_dialogs{dialogs};
    std::unique_ptr<sim::WebService> web;
    std::unique_ptr<service::MarovintexAPIClient> client;
    std::shared_ptr<sim::SimulatedTerminal> sim;
    std::unique_ptr<terminal::MT5Executor> executor;
    std::unique_ptr<journal::DatabaseManager> db;
    std::unique_ptr<journal::EquityGuardManager> guard;
    std::unique_ptr<engine::SignalTradingManager> engine;
    shell::InlineTaskRunner runner;
    test::ManualTimers timers;
    std::vector<std::pair<std::string, bool>> connections;
    std::vector<std::pair<std::string, std::string>> errors;
};

TEST_F(SignalsPageTest, CardsOfABatchWithTheirFieldsColoursAndOrder) {
    web->set_fixed_signals(Json::array({
        {{"symbol", "EURUSD"},
         {"direction", "BUY"},
         {"grade", "A+"},
         {"confidence", "0.8"},
         {"entry_price", "1.1"},
         {"take_profit", 1.12},
         {"stop_loss", 1.09},
         {"risk_reward_ratio", 2},
         {"created_at", "2026-01-05T09:41:07.123+00:00"},
         {"extra", "caf\xC3\xA9"}},
        {{"symbol", "GBPUSD"},
         {"direction", "buy"},
         {"grade", "C+"},
         {"confidence", "high"},
         {"signal_timestamp", "2026-01-05 09:00"}},
        {{"direction", "SELL"}, {"grade", "Z"}, {"rsi", 71.25}, {"timeframe", "H4"}},
    }));
    auto page = make_page();
    EXPECT_EQ(page->last_updated_label()->text(), "Not loaded yet");
    EXPECT_EQ(page->placeholder()->text(), "Click 'Refresh Signals' to load trading signals from the server");
    advance(999);
    EXPECT_EQ(web->request_count("/api/signals/active"), 0);
    advance(1);  // the first fetch, 1 s after creation
    ASSERT_EQ(page->cards().size(), 3u);
    EXPECT_EQ(page->count_label()->text(), "3 Active Signals");
    EXPECT_EQ(page->status_label()->text(), "API: Connected");
    EXPECT_EQ(page->last_updated_label()->text(), "Updated: 10:00:01");
    EXPECT_EQ(page->placeholder(), nullptr);

    QFrame* a = page->cards()[0];
    EXPECT_EQ(label(a, "symbol"), "EURUSD");
    EXPECT_EQ(label(a, "direction"), "  BUY  ");
    EXPECT_TRUE(style(a, "direction").contains(COLORS.green_500));
    EXPECT_TRUE(style(a, "grade").contains(COLORS.green_500));
    EXPECT_EQ(label(a, "confidence"), "80%");
    EXPECT_EQ(label(a, "entry"), "Entry: 1.10000");
    EXPECT_EQ(label(a, "tp"), "TP: 1.12000");
    EXPECT_EQ(label(a, "rr"), "R:R 1:2.0");
    EXPECT_EQ(label(a, "timeframe"), "Timeframe: M15");
    EXPECT_EQ(label(a, "generated"), "Generated: 09:41");
    EXPECT_EQ(a->findChild<QLabel*>("source"), nullptr);
    EXPECT_EQ(a->findChild<QPushButton*>("deleteButton"), nullptr);
    auto* raw = a->findChild<QTextEdit*>("rawJson");
    EXPECT_TRUE(raw->isHidden());
    EXPECT_TRUE(raw->toPlainText().contains("caf\\u00e9"));
    a->findChild<QPushButton*>("rawButton")->click();
    EXPECT_FALSE(raw->isHidden());
    EXPECT_EQ(a->findChild<QPushButton*>("rawButton")->text(), "Hide Raw JSON");

    QFrame* b = page->cards()[1];
    EXPECT_TRUE(style(b, "direction").contains(COLORS.red_500)) << "only exactly BUY is green";
    EXPECT_TRUE(style(b, "grade").contains(COLORS.yellow_500));
    EXPECT_EQ(label(b, "confidence"), "0%");
    EXPECT_EQ(label(b, "generated"), "Generated: 2026-01-05 09:00");

    QFrame* c = page->cards()[2];
    EXPECT_EQ(label(c, "symbol"), "UNKNOWN");
    EXPECT_TRUE(style(c, "grade").contains(COLORS.text_muted));
    EXPECT_EQ(label(c, "rsi"), "RSI: 71.2");
    EXPECT_EQ(label(c, "timeframe"), "Timeframe: H4");
    EXPECT_EQ(c->findChild<QLabel*>("generated"), nullptr);

    // A manual entry comes after the service's signals, framed in blue, with its badge and "X".
    answer_manual("EURUSD", "1.08500", "1.08200", "1.09000");
    page->show_add_signal_dialog();
    ASSERT_EQ(page->cards().size(), 4u);
    EXPECT_EQ(page->count_label()->text(), "4 Active Signals");
    EXPECT_EQ(page->manual_count_label()->text(), "1 Manual Entries");
    QFrame* m = page->cards()[3];
    EXPECT_TRUE(m->styleSheet().contains(COLORS.blue_500));
    EXPECT_EQ(label(m, "source"), " MANUAL ");
    EXPECT_NE(m->findChild<QPushButton*>("deleteButton"), nullptr);
}

// The card's "Generated: " time is the text's hour and minute as written, for any year the text
// can name; what is not a date and time stays as it came.
TEST(SignalCardTime, HourAndMinuteAsWrittenOrTheTextUnchanged) {
    const std::pair<const char*, const char*> cases[] = {
        {"2026-01-05T09:41:07.123+00:00", "09:41"},
        {"2026-01-05T23:59:59Z", "23:59"},
        {"2300-06-01T10:00:00", "10:00"},  // beyond the clock's nanosecond range, still a time
        {"9999-12-31T18:30:00.5", "18:30"},
        {"2026-02-30T10:00:00", "2026-02-30T10:00:00"},
        {"2026-01-05T25:00:00", "2026-01-05T25:00:00"},
        {"Tomorrow", "Tomorrow"},
        {"2026-01-05 09:00", "2026-01-05 09:00"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(card_time_text(text).toStdString(), shown) << text;
}

TEST_F(SignalsPageTest, OutageAndReturnWithOneNoticeEachWay) {
    web->set_fixed_signals(Json::array({{{"symbol", "EURUSD"}, {"direction", "BUY"}}}));
    auto page = make_page();
    advance(1000);
    ASSERT_EQ(page->cards().size(), 1u);
    const int port = web->port();

    web->stop();
    advance(60000);  // the minute fetch fails: connection refused
    EXPECT_FALSE(page->is_connected());
    EXPECT_EQ(page->status_label()->text(), "API: Reconnecting...");
    EXPECT_TRUE(page->status_label()->styleSheet().contains(COLORS.yellow_500));
    EXPECT_EQ(page->last_updated_label()->text(), "Connection lost - retry 1");
    EXPECT_EQ(page->cards().size(), 1u) << "the cards of the last success stay";
    ASSERT_TRUE(page->reconnect_timer()->is_active());
    EXPECT_EQ(page->reconnect_timer()->interval_ms(), 15000);

    advance(15000);  // a reconnect attempt fails; the count stays
    EXPECT_EQ(page->retry_count(), 1);
    EXPECT_TRUE(page->last_updated_label()->text().startsWith("Retry 1 - 10:01:"))
        << page->last_updated_label()->text().toStdString();
    advance(45000 + 60000);  // two more minute fetches fail
    EXPECT_EQ(page->retry_count(), 3);
    EXPECT_EQ(connections, (std::vector<std::pair<std::string, bool>>{{"API", false}}));
    EXPECT_FALSE(page->is_fetching());

    ASSERT_TRUE(web->start(port)) << web->error();
    advance(15000);  // the next reconnect attempt succeeds
    EXPECT_TRUE(page->is_connected());
    EXPECT_EQ(page->retry_count(), 0);
    EXPECT_FALSE(page->reconnect_timer()->is_active());
    EXPECT_EQ(page->status_label()->text(), "API: Connected");
    EXPECT_TRUE(page->last_updated_label()->text().startsWith("Updated: "));
    EXPECT_EQ(connections, (std::vector<std::pair<std::string, bool>>{{"API", false}, {"API", true}}));
    advance(60000);
    EXPECT_EQ(connections.size(), 2u) << "a later success raises nothing";
    EXPECT_TRUE(page->refresh_timer()->is_active());
}

// Requests go out at once, their answers come back when the test hands them over, in any order.
class LateAnswers : public shell::TaskRunner {
public:
    void run(Work work, Done done) override {
        answers.push_back({shell::run_guarded(work), std::move(done)});
    }
    void post(std::function<void()> fn) override { fn(); }
    void deliver(size_t i) {
        auto [error, done] = std::move(answers.at(i));
        answers.erase(answers.begin() + static_cast<long>(i));
        if (done) done(error);
    }
    std::vector<std::pair<std::string, Done>> answers;
};

// Once the window shuts down the page sends nothing more, neither timed nor asked for: the exit
// waits for a request under way, and on an unresponsive service that is minutes.
TEST_F(SignalsPageTest, AStoppedPageSendsNoMoreRequests) {
    LateAnswers late;
    auto page = make_page(&late);
    web->stop();
    advance(1000);  // the first fetch: connection refused
    ASSERT_EQ(late.answers.size(), 1u);
    late.deliver(0);
    ASSERT_TRUE(page->reconnect_timer()->is_active());

    page->stop();
    advance(10 * 60000);
    page->refresh_button()->click();
    EXPECT_TRUE(late.answers.empty()) << late.answers.size() << " request(s) sent after the stop";
    EXPECT_FALSE(page->refresh_timer()->is_active());
    EXPECT_FALSE(page->reconnect_timer()->is_active());
}

// While a reconnect attempt is out, a refresh goes out later and gets through first: the older
// answer of the attempt must neither replace the newer cards nor raise a second "connected" notice.
TEST_F(SignalsPageTest, AReconnectAnswerOvertakenByANewerFetchChangesNothing) {
    LateAnswers late;
    web->set_fixed_signals(Json::array({{{"symbol", "EURUSD"}, {"direction", "BUY"}}}));
    auto page = make_page(&late);
    advance(1000);
    late.deliver(0);
    const int port = web->port();
    web->stop();
    advance(59000);
    late.deliver(0);  // connection refused
    ASSERT_FALSE(page->is_connected());

    ASSERT_TRUE(web->start(port)) << web->error();
    web->set_fixed_signals(Json::array({{{"symbol", "GBPUSD"}, {"direction", "SELL"}}}));
    advance(15000);  // the reconnect attempt asks first...
    web->set_fixed_signals(Json::array({{{"symbol", "USDJPY"}, {"direction", "BUY"}}}));
    page->refresh_button()->click();  // ...a refresh later, with the newer list
    ASSERT_EQ(late.answers.size(), 2u);
    late.deliver(1);
    late.deliver(0);

    ASSERT_EQ(page->cards().size(), 1u);
    EXPECT_EQ(label(page->cards()[0], "symbol"), "USDJPY");
    EXPECT_EQ(connections, (std::vector<std::pair<std::string, bool>>{{"API", false}, {"API", true}}));
    EXPECT_TRUE(page->is_connected());
    EXPECT_FALSE(page->reconnect_timer()->is_active());
    EXPECT_TRUE(page->last_updated_label()->text().startsWith("Updated: "));
}

TEST_F(SignalsPageTest, FailuresOtherThanTheNetwork) {
    web->set_fixed_signals(Json::array({{{"symbol", "EURUSD"}}}));
    auto page = make_page();
    advance(1000);
    ASSERT_EQ(page->cards().size(), 1u);

    page->_update_signals_ui(Json{{"success", false}, {"error", "Invalid API key"}});
    EXPECT_EQ(page->status_label()->text(), "Token Expired");
    EXPECT_EQ(page->last_updated_label()->text(), "Please re-login");
    EXPECT_TRUE(page->cards().empty());
    EXPECT_TRUE(page->placeholder()->text().startsWith("Authentication Error\n\n"));
    EXPECT_EQ(errors.back(),
              (std::pair<std::string, std::string>{"Token Expired", "Please re-login with MT5 button"}));

    page->_update_signals_ui(Json{{"success", false}, {"error", std::string(120, 'q')}});
    EXPECT_EQ(page->status_label()->text(), "API: Error");
    EXPECT_EQ(page->last_updated_label()->text(), "Error: " + QString(50, 'q') + "...");
    EXPECT_EQ(errors.back().first, "API Error");
    EXPECT_EQ(errors.back().second.size(), 100u);
    // The toast gets the first 100 characters, not bytes: a cut never splits a character.
    std::string accented;
    for (int i = 0; i < 120; ++i) accented += "\u00e9";
    page->_update_signals_ui(Json{{"success", false}, {"error", accented}});
    EXPECT_EQ(errors.back().second, accented.substr(0, 200));
    page->_update_signals_ui(std::nullopt);
    EXPECT_EQ(page->placeholder()->text(),
              "Error: Failed to fetch signals - no response\n\nClick the MT5 button in the top bar to "
              "connect your account.");

    page->_update_signals_ui(Json{{"success", false}, {"error", "Connection error - retrying..."}});
    EXPECT_EQ(page->status_label()->text(), "API: Reconnecting...");
    EXPECT_TRUE(connections.size() == 1 && !connections[0].second);

    // After the error the last good service signals return with the next manual entry.
    answer_manual("GBPUSD", "1.27", "1.26", "1.29");
    page->show_add_signal_dialog();
    EXPECT_EQ(page->cards().size(), 2u);

    // Signed out: the error state and the box, and no request.
    client->clear_token();
    const int before = web->request_count("/api/signals/active");
    advance(60000);
    EXPECT_EQ(web->request_count("/api/signals/active"), before);
    EXPECT_EQ(page->status_label()->text(), "API: Error");
    EXPECT_EQ(prompts->shown().back().title, "Not Logged In");
}

// A person away from the screen: the box stays open while the minutes pass.
class SlowPrompts : public ScriptedPrompts {
public:
    std::function<void()> while_open;
    void warning(QWidget* parent, const QString& title, const QString& text) override {
        ScriptedPrompts::warning(parent, title, text);
        if (while_open) while_open();
    }
};

TEST_F(SignalsPageTest, SignedOutBoxesDoNotPileUp) {
    client->clear_token();
    auto slow = std::make_shared<SlowPrompts>();
    ScopedPrompts scoped(slow);
    auto page = make_page();
    bool inside = false;
    slow->while_open = [&] {
        if (inside) return;
        inside = true;
        advance(5 * 60000);  // five minute fetches while the first box is open
        inside = false;
    };
    advance(1000);
    EXPECT_EQ(slow->count(Prompts::Kind::Warning), 1);
    EXPECT_EQ(page->status_label()->text(), "API: Error");
    // Closed again: the next minute fetch shows it again (the timers' virtual time went on inside
    // the box; the outer advance does not move it back).
    slow->while_open = nullptr;
    advance(6 * 60000);
    EXPECT_EQ(slow->count(Prompts::Kind::Warning), 2);
    EXPECT_EQ(web->request_count("/api/signals/active"), 0);
}

TEST_F(SignalsPageTest, TradingACardGoesThroughTheEngineToTheTerminal) {
    const Json buy = {{"symbol", "EURUSD"}, {"direction", "BUY"},  {"entry_price", 1.1},
                      {"stop_loss", 1.09},  {"take_profit", 1.12}, {"source", "api"}};
    web->set_fixed_signals(Json::array({buy}));
    auto page = make_page();
    advance(1000);
    ASSERT_EQ(page->cards().size(), 1u);
    QPushButton* trade = page->cards()[0]->findChild<QPushButton*>("tradeButton");

    trade->click();  // no terminal yet
    EXPECT_EQ(prompts->shown().back().title, "MT5 Not Connected");
    connect_terminal();

    prompts->clear();
    prompts->set_next_answer(Prompts::Answer::No);
    trade->click();
    ASSERT_EQ(prompts->shown().size(), 1u);
    EXPECT_EQ(prompts->shown()[0].title, "Confirm Trade Execution");
    EXPECT_EQ(prompts->shown()[0].text,
              "Execute BUY EURUSD?\n\nEntry: 1.10000\nTake Profit: 1.12000\nStop Loss: 1.09000\n\n"
              "This will open a real trade on your MT5 account.");
    EXPECT_TRUE(executor->read_positions().value().empty());

    prompts->clear();
    prompts->set_next_answer(Prompts::Answer::Yes);
    trade->click();
    ASSERT_EQ(prompts->shown().size(), 2u);
    EXPECT_EQ(prompts->shown()[1].title, "Trade Executed") << prompts->shown()[1].text.toStdString();
    auto positions = executor->read_positions().value();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_NEAR(positions[0].sl, 1.09, 1e-9);
    EXPECT_NEAR(positions[0].tp, 1.12, 1e-9);
    EXPECT_EQ(page->cards().size(), 1u) << "the card stays after a trade";

    // Stops the terminal would refuse are refused before anything is asked or sent.
    struct Case {
        const char* direction;
        double sl, tp;
        const char* rule;
    };
    for (const Case& c : {Case{"BUY", 1.105, 1.12, "For BUY, Stop Loss must be below Entry"},
                          Case{"BUY", 1.09, 1.095, "For BUY, Take Profit must be above Entry"},
                          Case{"SELL", 1.09, 1.08, "For SELL, Stop Loss must be above Entry"},
                          Case{"SELL", 1.12, 1.15, "For SELL, Take Profit must be below Entry"},
                          // Below 0 the terminal refuses them, and the order would go without stops.
                          Case{"BUY", -1.09, 1.12, "All prices must be positive"},
                          Case{"SELL", 1.12, -1.08, "All prices must be positive"},
                          Case{"SELL", -1.12, 1.08, "All prices must be positive"}}) {
        prompts->clear();
        prompts->set_next_answer(Prompts::Answer::Yes);
        page->execute_signal_manually(Json{
            {"symbol", "EURUSD"}, {"direction", c.direction}, {"stop_loss", c.sl}, {"take_profit", c.tp}});
        ASSERT_EQ(prompts->shown().size(), 1u) << c.rule;
        EXPECT_EQ(prompts->shown()[0].title, "Validation Error");
        EXPECT_TRUE(prompts->shown()[0].text.startsWith(c.rule)) << prompts->shown()[0].text.toStdString();
    }
    // A price that cannot be read refuses too.
    prompts->clear();
    page->execute_signal_manually(Json{{"symbol", "NOSUCHPAIR"}, {"direction", "BUY"}, {"stop_loss", 1.0}});
    EXPECT_EQ(prompts->shown().back().title, "Validation Error");
    EXPECT_EQ(executor->read_positions().value().size(), 1u);
}

// A record that names its direction only as `signal` is traded that way, and the question that
// asks for the trade and the answer after it name that direction, not a buy.
TEST_F(SignalsPageTest, TheConfirmationNamesTheDirectionThatIsTraded) {
    connect_terminal();
    auto page = make_page();
    prompts->set_next_answer(Prompts::Answer::Yes);
    page->execute_signal_manually(Json{{"symbol", "EURUSD"},
                                       {"signal", "SELL"},
                                       {"entry_price", 1.1},
                                       {"stop_loss", 1.12},
                                       {"take_profit", 1.08}});
    ASSERT_EQ(prompts->shown().size(), 2u);
    EXPECT_EQ(prompts->shown()[0].title, "Confirm Trade Execution");
    EXPECT_TRUE(prompts->shown()[0].text.startsWith("Execute SELL EURUSD?\n\n"))
        << prompts->shown()[0].text.toStdString();
    EXPECT_EQ(prompts->shown()[1].title, "Trade Executed");
    EXPECT_TRUE(prompts->shown()[1].text.startsWith("Successfully opened SELL EURUSD trade!"))
        << prompts->shown()[1].text.toStdString();
    auto positions = executor->read_positions().value();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].type, "SELL");
}

TEST_F(SignalsPageTest, ManualEntriesSurviveARestartAndDeleteExactlyTheOnePressed) {
    web->set_fixed_signals(Json::array());
    {
        auto page = make_page();
        advance(1000);
        EXPECT_TRUE(page->placeholder()->text().startsWith("No active signals available."));
        answer_manual("xauusd", "2650.5", "2645", "2660");
        page->show_add_signal_dialog();
        answer_grid("1.10000", "1.09000", "1.11000");
        page->show_grid_entry_dialog();
        ASSERT_EQ(page->manual_signals().size(), 4u);
        EXPECT_EQ(label(page->cards()[2], "source"), " GRID 2/3 ");
        dialogs->push_handler([](QDialog&) { return int(QDialog::Rejected); });
        page->show_add_signal_dialog();  // a cancel adds nothing
        EXPECT_EQ(page->manual_signals().size(), 4u);
    }
    auto page = make_page();
    EXPECT_EQ(page->manual_signals().size(), 4u);
    EXPECT_EQ(page->manual_count_label()->text(), "4 Manual Entries");
    EXPECT_TRUE(page->cards().empty()) << "shown with the next rendering";
    advance(1000);
    ASSERT_EQ(page->cards().size(), 4u);
    EXPECT_EQ(page->card_records()[0]["symbol"], "XAUUSD");

    // Grid entries made in the same second differ in their entry: "X" removes the one pressed.
    page->cards()[2]->findChild<QPushButton*>("deleteButton")->click();
    ASSERT_EQ(page->manual_signals().size(), 3u);
    EXPECT_EQ(page->manual_signals()[1]["grid_index"], 1);
    EXPECT_EQ(page->manual_signals()[2]["grid_index"], 3);
    EXPECT_EQ(engine::ManualSignalsFile(manual_path()).load().signals, page->manual_signals());

    prompts->set_next_answer(Prompts::Answer::No);
    page->clear_manual_signals();
    EXPECT_EQ(page->manual_signals().size(), 3u);
    prompts->set_next_answer(Prompts::Answer::Yes);
    page->clear_manual_signals();
    EXPECT_EQ(prompts->shown().back().text, "Are you sure you want to delete all 3 manual entries?");
    EXPECT_TRUE(page->manual_signals().empty());
    EXPECT_EQ(page->count_label()->text(), "0 Active Signals");
    EXPECT_TRUE(engine::ManualSignalsFile(manual_path()).load().signals.empty());
}

TEST_F(SignalsPageTest, ClockTicksEverySecondInTwelveHourForm) {
    auto page = make_page();
    EXPECT_EQ(page->clock_timer()->interval_ms(), 1000);
    clock->advance(std::chrono::hours(11) + std::chrono::minutes(5) + std::chrono::seconds(2));
    timers.advance(1000);  // 21:05:02 on the clock, and the tick
    EXPECT_EQ(page->time_label()->text(), "9:05:02 PM") << "one leading zero removed";
    EXPECT_EQ(page->zone_label()->text(), "UTC");
    clock->advance(std::chrono::hours(3));
    timers.advance(1000);
    EXPECT_EQ(page->time_label()->text(), "12:05:02 AM");
}

// One entry that is not a record and a file that breaks off: the rest is shown, the original is
// kept aside, and the page says what happened.
TEST_F(SignalsPageTest, DamagedFileIsKeptAsideAndThePageSaysSo) {
    const std::string damaged =
        R"({"signals": [{"symbol": "EURUSD", "source": "manual", "created_at": "2026-01-05 09:00:00"}, 7,)"
        R"( {"symbol": "GBPUSD", "source": "grid", "grid_index": 1, "grid_total": 2}, {"symbol": "USDJ)";
    ASSERT_TRUE(write_file_atomic(manual_path(), damaged));
    web->set_fixed_signals(Json::array());
    auto page = make_page();
    ASSERT_EQ(page->manual_signals().size(), 2u);
    EXPECT_FALSE(page->file_notice_label()->isHidden());
    const QString notice = page->manual_file_problem();
    EXPECT_TRUE(notice.contains("kept as")) << notice.toStdString();
    EXPECT_TRUE(
        notice.contains("2 entries were recovered; 2 that could not be read are only in the kept copy"))
        << notice.toStdString();
    std::filesystem::path kept;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("manual_signals.json.corrupt", 0) == 0) kept = e.path();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(read_file(kept).value(), damaged);
    advance(1000);
    EXPECT_EQ(page->cards().size(), 2u);

    // A restart finds the recovered entries in a sound file and has nothing to say.
    page.reset();
    page = make_page();
    EXPECT_EQ(page->manual_signals().size(), 2u);
    EXPECT_TRUE(page->file_notice_label()->isHidden());

    // A save that fails keeps the entries on the page and says so until a save succeeds.
    std::filesystem::remove(manual_path());
    std::filesystem::create_directory(manual_path());
    answer_manual("EURUSD", "1.08500", "1.08200", "1.09000");
    page->show_add_signal_dialog();
    EXPECT_EQ(page->manual_signals().size(), 3u);
    EXPECT_FALSE(page->file_notice_label()->isHidden());
    EXPECT_TRUE(page->manual_save_problem().contains("could not be saved"));
    std::filesystem::remove(manual_path());
    page->delete_manual_signal(page->manual_signals()[0]);
    EXPECT_TRUE(page->file_notice_label()->isHidden());
    EXPECT_EQ(engine::ManualSignalsFile(manual_path()).load().signals.size(), 2u);
}

}  // namespace
