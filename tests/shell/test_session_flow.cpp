// The session flow on the stand-in service (in process, 127.0.0.1) and the simulated terminal, with
// an inline runner and hand-driven timers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/signal_trading_manager.h"
#include "position_monitor_fixture.h"
#include "service/api_client.h"
#include "shell/position_monitor.h"
#include "shell/session_flow.h"
#include "shell/setting_keys.h"
#include "shell/shell.h"
#include "shell/trading_control.h"
#include "shell_doubles.h"
#include "simulator/service/web_service.h"
#include "simulator/terminal/faulty_terminal.h"
#include "simulator/terminal/simulated_terminal.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::shell;
using Line = test::RecordingView::Line;
using json = nlohmann::ordered_json;

namespace {

// Fake tokens and passwords of the stand-in's users; never printed.
const std::string KESTREL_TOKEN = "tok-kestrel-3b1f";
const std::string HARBOR_TOKEN = "tok-harbor-9c2e";
const std::string UNLINKED_TOKEN = "tok-unlinked-77aa";
const std::string NO_PASSWORD_TOKEN = "tok-nopass-1d0c";
const std::string WRONG_PASSWORD_TOKEN = "tok-wrongpw-5e5e";
const std::string KESTREL_PASSWORD = "Kestrel#Demo1";
const std::string HARBOR_PASSWORD = "Harbor!Demo1";

sim::ServiceUser user(const std::string& token, const std::string& name, json credentials,
                      json account = nullptr) {
    sim::ServiceUser u;
    u.token = token;
    u.user = json{{"name", name}, {"email", name.substr(0, name.find(' ')) + "@example.com"}};
    u.mt5_account = std::move(account);
    u.mt5_credentials = std::move(credentials);
    return u;
}

// The users differ in what the service hands out after a sign-in: two have complete credentials,
// one has none, one lacks the password and one has a password the terminal refuses. The logins
// come both as a number (51000101) and as a string ("7700001"), and tests connect with either
// form, so the session has to accept both.
sim::WebServiceConfig service_config() {
    sim::WebServiceConfig c;
    c.users.push_back(
        user(KESTREL_TOKEN, "Demo Trader",
             {{"login", 51000101}, {"server", "KestrelTrade-MT5Trial"}, {"password", KESTREL_PASSWORD}},
             {{"mt5_account_id", "51000101"}, {"broker", "Kestrel Trade Ltd"}}));
    c.users.push_back(
        user(HARBOR_TOKEN, "Paper Trader",
             {{"login", "7700001"}, {"server", "HarborPoint-Demo"}, {"password", HARBOR_PASSWORD}},
             {{"mt5_account_id", "7700001"}, {"broker", "Harbor Point Securities Pty Ltd"}}));
    c.users.push_back(user(UNLINKED_TOKEN, "Unlinked Trader", nullptr));
    // The password key is left out altogether while login and server are present. The session
    // tells this apart from null credentials and reports "Incomplete MT5 credentials" instead of
    // "No MT5 credentials from API".
    c.users.push_back(
        user(NO_PASSWORD_TOKEN, "Nopass Trader", {{"login", 51000101}, {"server", "KestrelTrade-MT5Trial"}}));
    // The service accepts this token and the credentials are complete, so the connection is
    // attempted and the refusal comes from the terminal, not from the sign-in.
    c.users.push_back(
        user(WRONG_PASSWORD_TOKEN, "Wrong Trader",
             {{"login", 51000101}, {"server", "KestrelTrade-MT5Trial"}, {"password", "not-it"}}));
    return c;
}

// Puts a Shell on a service client that talks to the in-process service and on an executor over
// the simulated terminal. Background work runs inline, so its result is there when the call
// returns; whatever the shell delays by a timer waits until the test calls timers.advance(). A
// test can therefore look at the state just before and just after a deadline. Some tests build a
// second Shell on the same view and timers to swap the runner or the terminal.
class SessionFlowTest : public ::testing::Test {
protected:
    SessionFlowTest() {
        service = std::make_unique<sim::WebService>(service_config());
        EXPECT_TRUE(service->start()) << service->error();
        client = std::make_unique<service::MarovintexAPIClient>(service->base_url());
        engine = std::make_unique<engine::SignalTradingManager>(*client, executor, engine::TradingConfig{},
                                                                &settings);
        // The last service is the trade journal, left null here, so these tests run without a
        // statistics database.
        shell = std::make_unique<Shell>(ShellServices{settings, *client, executor, *engine, nullptr}, view,
                                        runner, timers);
    }
    // Takes things down in the reverse of the order they were built: the shell was given the
    // engine and the client, the engine was given the client, and the client was pointed at the
    // service. Stopping the service earlier would leave users of its address behind.
    ~SessionFlowTest() override {
        shell.reset();
        engine.reset();
        client.reset();
        service->stop();
    }

    SessionFlow& session() { return shell->session(); }

    // Every line the user saw; secrets must never be among them.
    std::string all_lines() const {
        std::string s;
        for (const auto& l : view.lines)
            s += "[" + l.level.toStdString() + "] " + l.message.toStdString() + "\n";
        return s;
    }
    // Searches the log lines, the status text and the shown user name as one string. The search is
    // for a substring, so a token quoted inside a longer error message is found too. The failure
    // text does not print the secret itself.
    void expect_no_secret_shown() const {
        std::string lines = all_lines() + view.status.toStdString() + view.user.first.toStdString();
        for (const std::string& secret :
             {KESTREL_TOKEN, HARBOR_TOKEN, UNLINKED_TOKEN, KESTREL_PASSWORD, HARBOR_PASSWORD})
            EXPECT_EQ(lines.find(secret), std::string::npos) << "a token or password reached the screen";
    }
    // Takes the path of a program start with a stored token. With the inline runner the service
    // has answered and the sign-in is handled on return, but an automatic terminal connection it
    // started is not yet taken over: that needs timers.advance(100).
    void sign_in_saved(const std::string& token) {
        settings.set_api_token(token);
        session().check_saved_login();
    }

    test::TempDir dir;
    // Must stay below dir, because members are initialised in the order of their declaration and
    // this one builds its path from dir. HOME points into the temporary directory for the life of
    // the fixture, so code that looks up the home directory does not reach the real one.
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    std::unique_ptr<sim::WebService> service;
    MemorySettings settings;
    // Declared before executor, whose initialiser takes this pointer. Tests that need a
    // misbehaving terminal wrap this same object and build their own executor on the wrapper.
    std::shared_ptr<sim::SimulatedTerminal> terminal =
        std::make_shared<sim::SimulatedTerminal>(sim::SimulatedTerminal::Options{});
    terminal::MT5Executor executor{terminal};
    std::unique_ptr<service::MarovintexAPIClient> client;
    std::unique_ptr<engine::SignalTradingManager> engine;
    test::RecordingView view;
    InlineTaskRunner runner;
    test::ManualTimers timers;
    std::unique_ptr<Shell> shell;
};

TEST_F(SessionFlowTest, WithoutAStoredTokenTheSignInDialogOpensHalfASecondLater) {
    session().check_saved_login();
    EXPECT_EQ(view.lines.front(), (Line{"No saved login found", "INFO"}));
    EXPECT_FALSE(session().is_logged_in());
    EXPECT_EQ(view.user, (std::pair<QString, bool>{{}, false}));
    // The delay is pinned from both sides: nothing has happened after 499 ms, and one more
    // millisecond completes the 500.
    timers.advance(499);
    EXPECT_EQ(view.login_dialogs, 0);
    timers.advance(1);
    EXPECT_EQ(view.login_dialogs, 1);
    EXPECT_EQ(view.lines.back(), (Line{"Login required to use Marovintex Trading Bot", "WARNING"}))
        << "the dialog was closed without a sign-in";
    // Without a token there is nothing to check, so the service must not be asked at all.
    EXPECT_EQ(service->request_count("/api/mt5/auth"), 0);
}

TEST_F(SessionFlowTest, ARefusedSavedTokenStaysStoredAndTheDialogFollows) {
    sign_in_saved("tok-refused-0000");
    ASSERT_GE(view.lines.size(), 2u);
    EXPECT_EQ(view.lines[0], (Line{"Checking saved login...", "INFO"}));
    EXPECT_EQ(view.lines[1],
              (Line{"Login check failed: Invalid API token. Please check and try again.", "ERROR"}));
    EXPECT_FALSE(session().is_logged_in());
    EXPECT_FALSE(view.user.second);
    EXPECT_EQ(settings.get_api_token(), "tok-refused-0000") << "the dialog shows it again";
    // The dialog signs in with another token.
    view.login_dialog = [this] {
        // The dialog signs the client in itself and then hands the session the finished answer.
        // The session takes over from there without another key check, and the returned true
        // stands for a completed sign-in, which is why the "Login required" warning must be absent
        // below.
        json answer = client->login_with_token(UNLINKED_TOKEN);
        session().handle_login_dialog_success(json{{"token", UNLINKED_TOKEN}, {"user", answer["user"]}});
        return true;
    };
    timers.advance(500);
    EXPECT_EQ(view.login_dialogs, 1);
    EXPECT_TRUE(session().is_logged_in());
    EXPECT_EQ(view.user, (std::pair<QString, bool>{"Unlinked Trader", true}));
    EXPECT_TRUE(view.logged("No MT5 credentials from API - click MT5 button to connect"));
    EXPECT_FALSE(view.logged("Login required to use Marovintex Trading Bot"));
}

TEST_F(SessionFlowTest, ASavedSignInConnectsTheLinkedAccountAndUploadsItsData) {
    sign_in_saved(KESTREL_TOKEN);
    EXPECT_TRUE(session().is_logged_in());
    EXPECT_TRUE(view.logged("Logged in as: Demo Trader"));
    EXPECT_EQ(view.status, "Logged in as Demo@example.com");
    EXPECT_EQ(settings.get(settings::USER_NAME), "Demo Trader");
    // The connection has been started but its result not taken, so this is still the last line.
    // The success lines can only follow once the poll has run.
    EXPECT_EQ(view.lines.back(), (Line{"Auto-connecting to MT5 (Account: 51000101)...", "INFO"}));

    // The worker has answered; the GUI thread sees it at the next 100 ms poll.
    EXPECT_TRUE(session().auto_connect_running());
    EXPECT_FALSE(session().is_mt5_connected());
    // One poll interval. The inline runner finished the login earlier, so this first poll finds an
    // answer and does the rest in one go: state, badges, position monitor, saved credentials and
    // uploads.
    timers.advance(100);
    EXPECT_FALSE(session().auto_connect_running());
    ASSERT_TRUE(session().is_mt5_connected()) << all_lines();
    EXPECT_TRUE(executor.connected());
    EXPECT_EQ(executor.login(), 51000101);
    EXPECT_EQ(executor.server(), "KestrelTrade-MT5Trial");
    EXPECT_TRUE(view.logged("MT5 Auto-Connected: Demo Trader"));
    EXPECT_TRUE(view.logged("    Balance: USD 10,000.00"));
    EXPECT_EQ(view.status, "MT5 Connected: Demo Trader");
    EXPECT_EQ(view.mt5_strip, (std::pair<bool, QString>{true, "Demo Trader"}));
    EXPECT_TRUE(view.mt5_button_green);
    // The account number is shown as text, and the broker is the part of "KestrelTrade-MT5Trial"
    // before the dash because no known broker name matches it.
    EXPECT_EQ(view.badges, (std::pair<QString, QString>{"51000101", "KestrelTrade"}));
    EXPECT_TRUE(shell->positions().running());

    // The credentials went to the settings store's credential accessors.
    json saved = settings.get_mt5_credentials();
    EXPECT_EQ(saved["login"], 51000101);
    EXPECT_EQ(saved["server"], "KestrelTrade-MT5Trial");
    EXPECT_EQ(saved["password"], KESTREL_PASSWORD);
    EXPECT_TRUE(settings.get("mt5_password").is_null()) << "the password is not a plain setting";

    // The upload: account data from the flat map (company and server included) and the symbols.
    auto accounts = service->account_uploads();
    ASSERT_EQ(accounts.size(), 1u);
    json info = accounts[0]["account_info"];
    // The terminal's numeric login goes out as a string under the service's own key, while
    // leverage below stays a number.
    EXPECT_EQ(info["mt5_account_id"], "51000101");
    EXPECT_EQ(info["server"], "KestrelTrade-MT5Trial");
    EXPECT_EQ(info["company"], "Kestrel Trade Ltd");
    EXPECT_EQ(info["currency"], "USD");
    EXPECT_EQ(info["leverage"], 500);
    auto symbols = service->symbol_uploads();
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0]["mt5_account_id"], "51000101");
    ASSERT_FALSE(symbols[0]["symbols"].empty());
    // Checks the uploaded batch against the filter's rules: full trading access and at most 100
    // pips of spread. The exact edges of that filter are tested on hand-made symbols further down.
    for (const auto& s : symbols[0]["symbols"]) {
        EXPECT_LE(s["spread_pips"].get<double>(), 100.0);
        EXPECT_EQ(s["trade_mode_str"], "FULL");
    }
    // The number in the log lines is compared with the size of the batch the service received, so
    // a count taken before filtering would fail here.
    const QString n = QString::number(symbols[0]["symbols"].size());
    for (const char* line : {"Uploading MT5 account info to website...", "Account info uploaded to website",
                             "Syncing MT5 symbols to website..."})
        EXPECT_TRUE(view.logged(line)) << line;
    EXPECT_TRUE(view.logged("Uploading " + n + " tradeable symbols..."));
    EXPECT_TRUE(view.logged("Synced " + n + " symbols to website"));
    expect_no_secret_shown();
}

// The token is held by address. The token strings live in this file for the whole run, so the
// pointer stays valid for as long as the parameter is used.
struct NoAutoConnect {
    const std::string* token;
    const char* line;
};

class CredentialsThatDoNotConnect : public SessionFlowTest,
                                    public ::testing::WithParamInterface<NoAutoConnect> {};

TEST_P(CredentialsThatDoNotConnect, SayWhyAndLeaveTheTerminalAlone) {
    sign_in_saved(*GetParam().token);
    EXPECT_TRUE(session().is_logged_in());
    EXPECT_EQ(view.lines.back(), (Line{GetParam().line, "INFO"}));
    // No attempt may be under way at all, which is more than not being connected. The 1000 ms that
    // follow are ten poll intervals, enough for a wrongly started attempt to show itself.
    EXPECT_FALSE(session().auto_connect_running());
    timers.advance(1000);
    EXPECT_FALSE(session().is_mt5_connected());
    EXPECT_FALSE(executor.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialsThatDoNotConnect,
    ::testing::Values(
        NoAutoConnect{&NO_PASSWORD_TOKEN, "Incomplete MT5 credentials - click MT5 button to connect"},
        NoAutoConnect{&UNLINKED_TOKEN, "No MT5 credentials from API - click MT5 button to connect"}));

TEST_F(SessionFlowTest, ARefusedAutomaticConnectionPointsToTheManualOne) {
    sign_in_saved(WRONG_PASSWORD_TOKEN);
    timers.advance(100);
    EXPECT_FALSE(session().is_mt5_connected());
    EXPECT_FALSE(executor.connected());
    ASSERT_GE(view.lines.size(), 2u);
    // The failure is reported in two lines, the reason and then the hint, so the reason is the
    // last but one. The size check above keeps this index from wrapping round on a nearly empty
    // log.
    const Line& failed = view.lines[view.lines.size() - 2];
    EXPECT_TRUE(failed.message.startsWith("MT5 auto-connect failed: ")) << failed.message.toStdString();
    EXPECT_TRUE(failed.message.contains("Authorization failed")) << failed.message.toStdString();
    EXPECT_EQ(failed.level, "WARNING");
    EXPECT_EQ(view.lines.back(), (Line{"Click MT5 button to connect manually", "INFO"}));
    // With nothing stored, the credentials still read as an object whose login is null. Saving
    // belongs after a successful connection, so a password that was refused must not end up here.
    EXPECT_TRUE(settings.get_mt5_credentials()["login"].is_null()) << "nothing is saved from a failure";
    EXPECT_EQ(service->account_uploads().size(), 0u);
}

// The terminal fails on the automatic path: the connection is not taken for made, nothing is
// saved, and the user is pointed at the manual connection.
struct TerminalFault {
    const char* name;
    void (*inject)(sim::FaultyTerminal&);
    const char* error;  // what "MT5 auto-connect failed: " is followed by
};

class AutomaticConnectionFaults : public SessionFlowTest,
                                  public ::testing::WithParamInterface<TerminalFault> {};

TEST_P(AutomaticConnectionFaults, LeaveTheTerminalDisconnected) {
    auto faulty = std::make_shared<sim::FaultyTerminal>(terminal);
    GetParam().inject(*faulty);
    // A second executor and shell run on the wrapped terminal, while the fixture's own shell stays
    // idle. They share view, timers, settings and client with it, so the usual checks still apply.
    // The locals are destroyed in reverse, the shell before the executor it refers to.
    terminal::MT5Executor faulty_executor{faulty};
    Shell faulty_shell(ShellServices{settings, *client, faulty_executor, *engine, nullptr}, view, runner,
                       timers);
    settings.set_api_token(KESTREL_TOKEN);
    faulty_shell.session().check_saved_login();
    timers.advance(100);
    EXPECT_FALSE(faulty_shell.session().is_mt5_connected());
    EXPECT_FALSE(faulty_shell.session().auto_connect_running());
    EXPECT_FALSE(faulty_executor.connected());
    ASSERT_GE(view.lines.size(), 2u);
    const Line& failed = view.lines[view.lines.size() - 2];
    EXPECT_EQ(failed.level, "WARNING");
    EXPECT_TRUE(failed.message.startsWith(QString("MT5 auto-connect failed: ") + GetParam().error))
        << failed.message.toStdString();
    EXPECT_EQ(view.lines.back(), (Line{"Click MT5 button to connect manually", "INFO"}));
    // The flags and the visible state have to agree: a half-finished connection could leave the
    // button green or the position monitor running although the executor is disconnected.
    EXPECT_FALSE(view.mt5_button_green);
    EXPECT_TRUE(settings.get_mt5_credentials()["login"].is_null());
    EXPECT_FALSE(faulty_shell.positions().running());
    EXPECT_EQ(service->account_uploads().size(), 0u);
    expect_no_secret_shown();
}

// The first case breaks the terminal before the login, the second breaks a single read after it,
// so a login alone must not count as a connection. The last argument names each test after its
// case; GoogleTest needs these names to be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutomaticConnectionFaults,
    ::testing::Values(TerminalFault{"TerminalDown", [](sim::FaultyTerminal& t) { t.set_disconnected(true); },
                                    "MT5 initialization failed"},
                      // The login is accepted and the account read right after it gives no answer.
                      TerminalFault{"AccountReadFailsAfterLogin",
                                    [](sim::FaultyTerminal& t) { t.fail_next_reads(1); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The account read fails right after the connection was made: the upload stops before it says
// anything it did not do.
TEST_F(SessionFlowTest, TheUploadStopsSilentlyWhenTheAccountCannotBeRead) {
    auto faulty = std::make_shared<sim::FaultyTerminal>(terminal);
    terminal::MT5Executor faulty_executor{faulty};
    // Connects through the executor directly, so the session logs nothing and the view is still
    // empty when the upload is called.
    ASSERT_TRUE(
        faulty_executor.connect(51000101, KESTREL_PASSWORD, "KestrelTrade-MT5Trial")["success"].get<bool>());
    Shell faulty_shell(ShellServices{settings, *client, faulty_executor, *engine, nullptr}, view, runner,
                       timers);
    // The client is signed in so that a missing sign-in cannot be the reason why nothing is
    // uploaded.
    client->login_with_token(KESTREL_TOKEN);
    // Armed after connect(), which reads the account itself and would otherwise use up the one
    // failing read.
    faulty->fail_next_reads(1);
    faulty_shell.session().upload_mt5_data_to_website();
    EXPECT_TRUE(view.lines.empty()) << all_lines();
    EXPECT_EQ(service->account_uploads().size(), 0u);
    EXPECT_EQ(service->symbol_uploads().size(), 0u);
}

// The poll waits while the worker has not answered, then takes the result.
class SlowRunner : public TaskRunner {
public:
    // Keeps the job instead of running it, which stands for a worker that has not answered yet.
    // The test decides when the work runs and when its outcome is delivered, and it can do the two
    // separately by taking a pair out of pending.
    void run(Work work, Done done) override { pending.emplace_back(std::move(work), std::move(done)); }
    void post(std::function<void()> fn) override { fn(); }
    void finish_all() {
        // The queue is moved out before the loop because a done callback may call run() again, for
        // example to start the uploads. Such new jobs land in the emptied pending and wait for the
        // next finish_all(), and they cannot invalidate the iteration.
        auto jobs = std::move(pending);
        for (auto& [work, done] : jobs) {
            std::string error = run_guarded(work);
            if (done) done(error);
        }
    }
    std::vector<std::pair<Work, Done>> pending;
};

TEST_F(SessionFlowTest, TheAutomaticConnectionIsPolledUntilTheWorkerAnswers) {
    SlowRunner slow;
    Shell slow_shell(shell->services(), view, slow, timers);
    // Signing in on the client directly keeps that request out of the runner, so the one pending
    // job after on_login_success() is the terminal connection.
    client->login_with_token(KESTREL_TOKEN);
    slow_shell.session().on_login_success(client->user_data());
    ASSERT_EQ(slow.pending.size(), 1u);
    // Ten poll intervals pass without an answer. The poll has to queue itself again after finding
    // nothing, yet without piling up, hence exactly one pending shot.
    timers.advance(1000);
    EXPECT_FALSE(slow_shell.session().is_mt5_connected());
    EXPECT_EQ(timers.pending_shots(), 1u) << "one poll waits at a time";
    slow_shell.session().try_auto_connect_mt5();
    EXPECT_EQ(slow.pending.size(), 1u) << "a second attempt does not start while one runs";
    slow.finish_all();
    // The worker has answered, but its answer counts only once the poll on the GUI side reads it,
    // up to 100 ms later.
    EXPECT_FALSE(slow_shell.session().is_mt5_connected());
    timers.advance(100);
    EXPECT_TRUE(slow_shell.session().is_mt5_connected());
    slow.finish_all();  // the upload
}

// The window closes while the automatic connection's worker is still logging in: its answer, read by
// the poll that is still queued, must not start the position monitor, the uploads or the statistics
// sync again after the shutdown.
TEST_F(SessionFlowTest, AnAutomaticConnectionAnsweredAfterShutdownConnectsNothing) {
    SlowRunner slow;
    Shell slow_shell(shell->services(), view, slow, timers);
    client->login_with_token(KESTREL_TOKEN);
    slow_shell.session().on_login_success(client->user_data());
    ASSERT_EQ(slow.pending.size(), 1u);
    // The order is the point: shut down first, then let the worker answer, then let the time of
    // the queued poll pass. The login itself may succeed in between; what must not happen is that
    // the shell acts on it.
    slow_shell.shutdown();
    slow.finish_all();
    timers.advance(1000);
    EXPECT_FALSE(slow_shell.session().is_mt5_connected());
    EXPECT_FALSE(slow_shell.session().auto_connect_running());
    EXPECT_FALSE(view.logged("MT5 Auto-Connected: Demo Trader")) << all_lines();
    EXPECT_FALSE(slow_shell.positions().running());
    EXPECT_TRUE(slow.pending.empty()) << "no upload was started";
}

// The automatic connection and a connection from the terminal dialog run side by side: the
// account the user connected through the dialog stays the connection, whichever of the two workers
// answered first, and an answer for another account than the one asked for connects nothing.
struct RacedConnect {
    const char* name;
    bool worker_first;     // the automatic connection's worker ran before the dialog connected
    bool dialog_connects;  // the user connects another account through the dialog meanwhile
    bool other_account;    // the terminal's account read after the automatic login names another
};

class AutomaticConnectionRace : public SessionFlowTest, public ::testing::WithParamInterface<RacedConnect> {};

TEST_P(AutomaticConnectionRace, NeverTakesAnAccountItDidNotGet) {
    const RacedConnect& c = GetParam();
    // The gate passes calls on to the fixture's terminal and offers a hook that changes the
    // account it reports. That lets a login for 51000101 succeed while the account read afterwards
    // says 51000103.
    auto gate = std::make_shared<test::HistoryGate>(terminal);
    terminal::MT5Executor gated{gate};
    SlowRunner slow;
    Shell slow_shell(ShellServices{settings, *client, gated, *engine, nullptr}, view, slow, timers);
    client->login_with_token(KESTREL_TOKEN);
    slow_shell.session().on_login_success(client->user_data());
    ASSERT_EQ(slow.pending.size(), 1u);
    if (c.other_account) gate->garble_account = [](terminal::AccountInfo& a) { a.login = 51000103; };
    // Runs the connection job to its end, work and then callback. The job leaves the queue before
    // it runs, so jobs added meanwhile do not mix with it, and the hook is removed afterwards so
    // that later reads see the true account.
    auto run_worker = [&] {
        auto job = std::move(slow.pending.front());
        slow.pending.erase(slow.pending.begin());
        job.second(run_guarded(job.first));
        gate->garble_account = nullptr;
    };
    // Does what the dialog does, in its order: connect through the executor, save the credentials,
    // then tell the session. It goes around the runner because the dialog has its own path to the
    // terminal.
    auto dialog_connects = [&] {
        json connected = gated.connect(7700001, HARBOR_PASSWORD, "HarborPoint-Demo");
        ASSERT_TRUE(connected["success"].get<bool>()) << connected.dump();
        settings.set_mt5_credentials(7700001, "HarborPoint-Demo", HARBOR_PASSWORD);  // as the dialog does
        slow_shell.session().on_mt5_connected(connected["account"]);
    };
    // At most one of the two run_worker() calls is taken, so the worker runs exactly once, either
    // before or after the dialog. The poll comes last in both orders and finds an answer that the
    // dialog's connection may have overtaken.
    if (c.worker_first) run_worker();
    if (c.dialog_connects) dialog_connects();
    if (!c.worker_first) run_worker();
    timers.advance(100);
    EXPECT_FALSE(slow_shell.session().auto_connect_running());
    EXPECT_FALSE(view.logged("MT5 Auto-Connected: Demo Trader")) << all_lines();
    // The automatic path turns the button green and the dialog's path leaves it alone, so a green
    // button would show that the overtaken answer was used after all.
    EXPECT_FALSE(view.mt5_button_green);
    if (c.dialog_connects) {
        EXPECT_TRUE(slow_shell.session().is_mt5_connected());
        EXPECT_EQ(gated.login(), 7700001);
        EXPECT_EQ(gated.server(), "HarborPoint-Demo");
        EXPECT_EQ(settings.get_mt5_credentials()["login"], 7700001);
    } else {
        EXPECT_FALSE(slow_shell.session().is_mt5_connected());
        // The login went through, but to an account nobody asked for. The executor must be
        // disconnected again, otherwise orders could go to account 51000103.
        EXPECT_FALSE(gated.connected());
        EXPECT_TRUE(settings.get_mt5_credentials()["login"].is_null()) << "nothing is saved from a failure";
        EXPECT_TRUE(
            view.logged("MT5 auto-connect failed: the terminal is logged in to account 51000103, "
                        "not 51000101"))
            << all_lines();
        EXPECT_EQ(view.lines.back(), (Line{"Click MT5 button to connect manually", "INFO"}));
    }
    slow.finish_all();  // the upload
}

// The flags are worker_first, dialog_connects and other_account. In the last case no dialog
// connects, so the order flag makes no difference there.
INSTANTIATE_TEST_SUITE_P(
    Orders, AutomaticConnectionRace,
    ::testing::Values(RacedConnect{"WorkerAnsweredBeforeTheDialogConnected", true, true, false},
                      RacedConnect{"DialogConnectedBeforeTheWorkerRan", false, true, false},
                      RacedConnect{"TerminalAnswersAnotherAccount", true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A sign-in whose answer reaches the window after the user signed out (or chose another key) is
// dropped: it neither signs the window in again nor connects the terminal or stores its user.
TEST_F(SessionFlowTest, ASignInAnsweredAfterASignOutOrANewerSignInIsDropped) {
    SlowRunner slow;
    Shell slow_shell(shell->services(), view, slow, timers);
    // The oldest request is answered by the service now; the window takes the answer when the
    // returned call runs.
    auto answer_now = [&slow] {
        // Splits a job in two: the service's part runs here, and the returned call delivers the
        // outcome to the window. Calling the result at once, as in answer_now()(), does both;
        // keeping it lets answers be delivered in another order than they were made.
        auto job = std::move(slow.pending.front());
        slow.pending.erase(slow.pending.begin());
        std::string error = run_guarded(job.first);
        return [job = std::move(job), error] { job.second(error); };
    };

    // The sign-out comes between the request and its answer. The service knows this token and
    // accepts it, so nothing but the session's own check can drop the answer.
    settings.set_api_token(KESTREL_TOKEN);
    slow_shell.session().check_saved_login();
    slow_shell.session().on_api_logout_requested();
    answer_now()();  // the service took the token after the sign-out had cleared it
    EXPECT_FALSE(slow_shell.session().is_logged_in());
    EXPECT_FALSE(view.user.second);
    // The client had just been signed in by the late answer, so dropping it must also reset the
    // client, not merely skip the window's update.
    EXPECT_FALSE(client->is_authenticated());
    EXPECT_TRUE(settings.get(settings::USER_NAME, "User").is_null());
    EXPECT_FALSE(view.logged("Logged in as: Demo Trader"));
    EXPECT_FALSE(slow_shell.session().auto_connect_running());
    EXPECT_TRUE(slow.pending.empty()) << "no terminal connection started";

    // Two switches in a row, the first answered last: the key chosen last stays.
    slow_shell.session().on_api_key_switched(UNLINKED_TOKEN, false);
    slow_shell.session().on_api_key_switched(HARBOR_TOKEN, false);
    // Each call takes the front of the queue, so the first is the switch to the unlinked user and
    // the second the switch to the other key. Both are answered in the order they were asked; the
    // delivery below is reversed, so the older one arrives last and must change nothing.
    auto first = answer_now();
    auto second = answer_now();
    second();
    first();
    EXPECT_TRUE(slow_shell.session().is_logged_in());
    EXPECT_EQ(view.user, (std::pair<QString, bool>{"Paper Trader", true}));
    EXPECT_EQ(settings.get(settings::USER_NAME), "Paper Trader");
    EXPECT_FALSE(view.logged("Switched to API key: Unlinked Trader"));
}

// The service client keeps the state of the sign-in it answered last. A sign-in that was overtaken
// but answered by the service after the newer one must not leave the client on its key: requests
// would carry the old token and the terminal dialog would offer the old account's credentials.
TEST_F(SessionFlowTest, AnOvertakenSignInAnsweredLastLeavesTheClientOnTheChosenKey) {
    SlowRunner slow;
    Shell slow_shell(shell->services(), view, slow, timers);
    // Takes a job out without running it. Later indexes move down by one, which is why two take(0)
    // calls in a row give the first and then the second job.
    auto take = [&slow](std::size_t index) {
        auto job = std::move(slow.pending.at(index));
        slow.pending.erase(slow.pending.begin() + static_cast<std::ptrdiff_t>(index));
        return job;
    };
    // Checks client and window together, since they can drift apart: the window may show the
    // chosen user while the client still carries the other key. The is_object() test comes first
    // because value() throws on a JSON value that is not an object, and a user without a linked
    // account has null credentials.
    auto expect_client_on_harbor = [&](const char* when) {
        EXPECT_EQ(client->api_token(), HARBOR_TOKEN) << when;
        json credentials = client->mt5_credentials();
        EXPECT_EQ(credentials.is_object() ? credentials.value("server", "") : "", "HarborPoint-Demo") << when;
        EXPECT_EQ(view.user, (std::pair<QString, bool>{"Paper Trader", true})) << when;
    };

    // The start-up sign-in with the saved key is still under way when the user signs in with
    // another key in the sign-in dialog; the service answers the saved sign-in last.
    settings.set_api_token(KESTREL_TOKEN);
    slow_shell.session().check_saved_login();
    auto saved = take(0);
    json dialog = client->login_with_token(HARBOR_TOKEN);  // the dialog signs in on the GUI thread
    ASSERT_TRUE(dialog.value("success", false));
    settings.set_api_token(HARBOR_TOKEN);
    slow_shell.session().handle_login_dialog_success(
        json{{"token", HARBOR_TOKEN}, {"name", "Paper Trader"}, {"email", ""}, {"user", dialog["user"]}});
    // The work now signs the client in with the older token, replacing the state the dialog had
    // set up. The callback then has to notice that this sign-in was overtaken and put the client
    // back on the chosen key.
    saved.second(run_guarded(saved.first));
    slow.finish_all();
    expect_client_on_harbor("after the saved sign-in answered last");

    // Two key switches; the service answers the one chosen first after the one chosen last.
    slow.pending.clear();
    settings.set_api_token(UNLINKED_TOKEN);
    slow_shell.session().on_api_key_switched(UNLINKED_TOKEN, false);
    settings.set_api_token(HARBOR_TOKEN);
    slow_shell.session().on_api_key_switched(HARBOR_TOKEN, false);
    auto first = take(0);
    auto second = take(0);
    // Here the service itself answers in reverse, unlike the previous test where just the delivery
    // was reversed. After both calls the client holds the state of the first key, chosen earlier
    // but answered last, and the callbacks must bring it back to the second.
    std::string second_error = run_guarded(second.first);
    std::string first_error = run_guarded(first.first);
    second.second(second_error);
    first.second(first_error);
    slow.finish_all();
    expect_client_on_harbor("after the first switch answered last");
    expect_no_secret_shown();
}

struct BrokerCase {
    const char* server;
    const char* badge;
};

// Needs neither service nor shell, because broker_display_name() is called without an object.
class BrokerBadge : public ::testing::TestWithParam<BrokerCase> {};

TEST_P(BrokerBadge, FollowsTheServerName) {
    EXPECT_EQ(SessionFlow::broker_display_name(GetParam().server), GetParam().badge);
}

// Known names are looked for anywhere in the server name, ignoring case, and the first rule that
// matches decides. If none matches, the part before the dash is used. A name without a dash is cut
// to ten characters, so "HarborPointDemo1" becomes "HarborPoin" and "Short" stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerBadge,
    ::testing::Values(BrokerCase{"ICMarketsSC-Demo", "IC Markets"}, BrokerCase{"Exness-MT5Real3", "Exness"},
                      BrokerCase{"LiteFinance-MT5-Live", "LiteFinance"},
                      BrokerCase{"FoxMarkets-Live", "XM"},  // "xm" inside a word
                      BrokerCase{"FBS-Real", "FBS"},
                      BrokerCase{"exness-lite-xm", "Exness"},  // the first rule wins
                      BrokerCase{"KestrelTrade-MT5Trial", "KestrelTrade"},
                      BrokerCase{"HarborPointDemo1", "HarborPoin"},  // 16 characters, no dash
                      BrokerCase{"Short", "Short"}));

TEST(SymbolUpload, KeepsVisibleFullAccessSymbolsWithAtMostAHundredPipsOfSpread) {
    // By default a symbol passes the visibility and trade mode checks, so a case that is left out
    // of the result fails for the one property it sets differently.
    auto symbol = [](const char* name, int digits, int spread, bool visible = true,
                     int mode = terminal::SYMBOL_TRADE_MODE_FULL) {
        terminal::SymbolInfo s;
        s.name = name;
        s.digits = digits;
        s.spread = spread;
        s.visible = visible;
        s.trade_mode = mode;
        return s;
    };
    // The spread is given in points and compared in pips. With 5 or 3 digits ten points make a
    // pip, so 1000 points are 100 pips and are kept while 1001 are 100.1 and are not. With 2
    // digits a point counts as a pip, so 100 points already reach the limit.
    std::vector<terminal::SymbolInfo> symbols = {
        symbol("EURUSD", 5, 12),         // 1.2 pips
        symbol("EDGE5", 5, 1000),        // 100 pips: kept
        symbol("WIDE5", 5, 1001),        // 100.1 pips
        symbol("XAUUSD", 2, 100),        // 100 pips: kept
        symbol("BTCUSD", 2, 2000),       // 2000 pips
        symbol("USDJPY", 3, 15),         // 1.5 pips
        symbol("HIDDEN", 5, 10, false),  // not in Market Watch
        symbol("CLOSEONLY", 5, 10, true, terminal::SYMBOL_TRADE_MODE_CLOSEONLY),
    };
    json records = SessionFlow::symbol_upload_records(symbols);
    std::vector<std::string> kept;
    for (const auto& r : records) kept.push_back(r["symbol"]);
    EXPECT_EQ(kept, (std::vector<std::string>{"EURUSD", "EDGE5", "XAUUSD", "USDJPY"}));
    // The indexes refer to the kept records, not to the input: EDGE5 is 1, XAUUSD is 2 and USDJPY
    // is 3. The comparison with 1.2 is exact, so a result carrying a rounding residue would fail.
    EXPECT_EQ(records[0]["spread_pips"], 1.2);
    EXPECT_EQ(records[2]["spread_pips"], 100.0);
    EXPECT_EQ(records[3]["spread_pips"], 1.5);
    EXPECT_EQ(records[0]["is_visible"], true);
}

// A terminal text in a code page of its own (Latin-1 here) goes out with U+FFFD in place of the
// bytes that are not UTF-8; the record is kept and the batch can be sent.
TEST(SymbolUpload, TextsThatAreNotUtf8DoNotSinkTheBatch) {
    terminal::SymbolInfo latin;
    latin.name = "EURUSD";
    // A hex escape takes in every hex digit that follows it. It ends here because "r" is not one;
    // a letter from a to f in that place would become part of the escape.
    latin.description = "Euro vs Dollar am\xe9ricain";
    latin.path = "Forex\\Majors\xff";
    latin.digits = 5;
    latin.spread = 10;
    latin.visible = true;
    latin.trade_mode = terminal::SYMBOL_TRADE_MODE_FULL;
    json records = SessionFlow::symbol_upload_records({latin});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["description"], "Euro vs Dollar am\uFFFDricain");
    // nlohmann::json stores a string without checking it and by default throws in dump() when it
    // meets bytes that are not UTF-8. One such text would therefore stop the whole batch at
    // sending time, long after the record was made.
    EXPECT_NO_THROW((void)records.dump());

    json account = SessionFlow::account_upload_record(
        json{{"login", 51000101}, {"company", "Soci\xe9t\xe9 Kestrel"}, {"server", "Kestrel-\xe9"}});
    EXPECT_EQ(account["company"], "Soci\uFFFDt\uFFFD Kestrel");
    EXPECT_EQ(account["mt5_account_id"], "51000101");
    EXPECT_NO_THROW((void)account.dump());
}

TEST_F(SessionFlowTest, UploadFailuresAreReportedAndNotRetried) {
    // The two faults cover both sources of the message: the 400 carries a JSON body whose error
    // text is shown, and the 401 has no body set here and is reported as "Not authenticated".
    sim::ServiceFault account_fault;
    account_fault.path = "/api/mt5/account-info";
    account_fault.status = 400;
    account_fault.body = R"({"error":"bad account"})";
    service->add_fault(account_fault);
    sim::ServiceFault symbols_fault;
    symbols_fault.path = "/api/mt5/symbols";
    symbols_fault.status = 401;
    service->add_fault(symbols_fault);
    sign_in_saved(KESTREL_TOKEN);
    timers.advance(100);
    // The uploads come after the connection and their failure does not undo it. The symbols are
    // also still tried after the account upload has failed, as the second message shows.
    ASSERT_TRUE(session().is_mt5_connected());
    EXPECT_TRUE(view.logged("Account info upload failed: bad account")) << all_lines();
    EXPECT_TRUE(view.logged("Symbol sync failed: Not authenticated")) << all_lines();
    EXPECT_EQ(service->request_count("/api/mt5/account-info"), 1);
}

TEST_F(SessionFlowTest, TheManualConnectionShowsTheAccountAndTheBrokerFromTheExecutor) {
    // A user without credentials, so the sign-in starts no automatic connection that could get in
    // the way of the manual one.
    sign_in_saved(UNLINKED_TOKEN);
    json connected = executor.connect(7700001, HARBOR_PASSWORD, "HarborPoint-Demo");
    ASSERT_TRUE(connected["success"].get<bool>());
    session().on_mt5_connected(connected["account"]);
    EXPECT_TRUE(session().is_mt5_connected());
    EXPECT_EQ(view.badges, (std::pair<QString, QString>{"7700001", "HarborPoint"}));
    EXPECT_TRUE(view.logged("Broker detected: HarborPoint"));
    EXPECT_TRUE(view.logged("MT5 Connected: Paper Trader"));
    EXPECT_FALSE(view.mt5_button_green) << "the dialog's path leaves the button as it is";
    EXPECT_TRUE(shell->positions().running());
    EXPECT_EQ(service->account_uploads().size(), 1u);

    // Without a server name the broker is the first word of the account's company.
    executor.set_server(std::nullopt);
    // Recomputes the badge from what the executor holds now. The server name has priority, and the
    // company is a fallback that gives a shorter text for the same account: "Harbor" instead of
    // "HarborPoint".
    session()._update_broker_status();
    EXPECT_EQ(view.badges.second, "Harbor");
}

TEST_F(SessionFlowTest, AKeySwitchSignsInConnectsAndStartsTradingThroughStart) {
    sign_in_saved(UNLINKED_TOKEN);
    ASSERT_FALSE(session().is_mt5_connected());
    session().on_api_key_switched(HARBOR_TOKEN, true);
    EXPECT_TRUE(view.logged("Switched to API key: Paper Trader"));
    EXPECT_EQ(view.user, (std::pair<QString, bool>{"Paper Trader", true}));
    EXPECT_EQ(settings.get(settings::USER_NAME), "Paper Trader");
    EXPECT_EQ(view.lines.back(), (Line{"Auto-connecting MT5...", "INFO"}));
    // A key switch connects from a single 500 ms delay, not through the 100 ms polling of the
    // automatic connection, so nothing may have happened one millisecond before.
    timers.advance(499);
    EXPECT_FALSE(session().is_mt5_connected());
    timers.advance(1);
    ASSERT_TRUE(session().is_mt5_connected()) << all_lines();
    EXPECT_EQ(executor.login(), 7700001) << "the new key's service credentials";
    EXPECT_TRUE(view.logged("MT5 connected successfully"));
    EXPECT_TRUE(view.logged("Enabling all symbols in Market Watch..."));
    // The number of symbols depends on the simulated broker, so just the words around it are
    // compared.
    EXPECT_TRUE(std::any_of(view.lines.begin(), view.lines.end(), [](const Line& l) {
        return l.message.startsWith("Enabled ") && l.message.endsWith(" symbols");
    }));
    EXPECT_TRUE(view.logged("Starting Algo trading..."));
    EXPECT_TRUE(view.logged("Starting trading bot...")) << "the same start operation as START";
    EXPECT_TRUE(shell->trading().auto_trade_enabled());
    EXPECT_EQ(view.lines.back(), (Line{"Algo trading enabled!", "SUCCESS"}));

    // A second switch while connected and trading.
    session().on_api_key_switched(KESTREL_TOKEN, true);
    // The new key belongs to another account, yet the flow checks for an existing connection
    // before it looks at credentials. Account 7700001 stays connected, and trading, already
    // running, is not started twice.
    timers.advance(500);
    EXPECT_TRUE(view.logged("MT5 already connected"));
    EXPECT_EQ(view.lines.back(), (Line{"Algo already running", "INFO"}));
    EXPECT_EQ(executor.login(), 7700001) << "a connected terminal is not switched";
    expect_no_secret_shown();
}

TEST_F(SessionFlowTest, AKeyWithoutServiceCredentialsConnectsWithTheSavedOnes) {
    sign_in_saved(UNLINKED_TOKEN);
    session().on_api_key_switched(UNLINKED_TOKEN, true);
    timers.advance(500);
    // The service has no credentials for this user and none are saved yet. The flow ends there,
    // and trading must not be started without a terminal.
    EXPECT_EQ(view.lines.back(), (Line{"Failed to connect MT5", "ERROR"})) << "nothing to connect with";
    EXPECT_FALSE(shell->trading().auto_trade_enabled());

    settings.set_mt5_credentials(7700001, "HarborPoint-Demo", HARBOR_PASSWORD);
    // The same switch again, with saved credentials as the one difference. They are the fallback;
    // when the service supplies credentials for the key, those are used, as the previous test
    // shows.
    session().on_api_key_switched(UNLINKED_TOKEN, true);
    timers.advance(500);
    EXPECT_TRUE(session().is_mt5_connected()) << all_lines();
    EXPECT_EQ(executor.login(), 7700001);
}

// Every way a terminal account gets connected tells the statistics page which account's figures it
// shows; the automatic ones used to leave it on all accounts until a live update came by.
TEST_F(SessionFlowTest, EveryConnectionNamesTheAccountToTheStatisticsPage) {
    sign_in_saved(KESTREL_TOKEN);  // the automatic connection of a saved sign-in
    timers.advance(100);
    ASSERT_TRUE(session().is_mt5_connected()) << all_lines();
    // The whole list is compared, so the account must be named exactly once and as text, although
    // the login is a number.
    EXPECT_EQ(view.statistics_accounts, std::vector<std::string>{"51000101"});

    // The connection dialog's account map; one without a login names none.
    view.statistics_accounts.clear();
    session().on_mt5_connected(json{{"name", "Paper Trader"}, {"login", 7700001}});
    session().on_mt5_connected(json{{"name", "Paper Trader"}});
    // Two connections were reported but a single entry is expected: the map without a login adds
    // nothing, not even an empty name.
    EXPECT_EQ(view.statistics_accounts, std::vector<std::string>{"7700001"});
}

TEST_F(SessionFlowTest, AKeySwitchThatConnectsNamesTheAccountToTheStatisticsPage) {
    sign_in_saved(UNLINKED_TOKEN);
    session().on_api_key_switched(HARBOR_TOKEN, true);
    timers.advance(500);
    ASSERT_TRUE(session().is_mt5_connected()) << all_lines();
    EXPECT_EQ(view.statistics_accounts, std::vector<std::string>{"7700001"});
}

TEST_F(SessionFlowTest, ARefusedKeySwitchChangesNothing) {
    sign_in_saved(UNLINKED_TOKEN);
    // The log length is remembered because a refused switch must stay silent. The 1000 ms below
    // run past the 500 ms after which an accepted switch would start connecting.
    size_t lines = view.lines.size();
    session().on_api_key_switched("tok-refused-0000", true);
    timers.advance(1000);
    EXPECT_EQ(view.lines.size(), lines);
    EXPECT_EQ(settings.get(settings::USER_NAME), "Unlinked Trader");
    // The refused token was tried on the same client, so the client has to be back on the earlier
    // one for its next requests.
    EXPECT_EQ(client->api_token(), UNLINKED_TOKEN);
}

TEST_F(SessionFlowTest, SignOutClearsTheSignInButLeavesTheTerminalConnected) {
    sign_in_saved(KESTREL_TOKEN);
    timers.advance(100);
    ASSERT_TRUE(session().is_mt5_connected());
    session().on_api_logout_requested();
    EXPECT_FALSE(session().is_logged_in());
    EXPECT_EQ(settings.get_api_token(), std::nullopt);
    // The default "User" would come back if the key were missing, so a null answer proves that
    // null was stored.
    EXPECT_TRUE(settings.get(settings::USER_NAME, "User").is_null()) << "stored as null, not absent";
    EXPECT_TRUE(settings.get(settings::USER_EMAIL, "").is_null());
    EXPECT_FALSE(client->is_authenticated());
    EXPECT_FALSE(view.user.second);
    EXPECT_EQ(view.lines.back(), (Line{"Logged out successfully", "INFO"}));
    EXPECT_TRUE(session().is_mt5_connected());
    EXPECT_TRUE(executor.connected());
    // The dialog count is compared with its value just after the sign-out, so the test checks that
    // the sign-out itself leads to one new dialog 500 ms later, whatever was counted before.
    int before = view.login_dialogs;
    timers.advance(500);
    EXPECT_EQ(view.login_dialogs, before + 1);
}

}  // namespace
