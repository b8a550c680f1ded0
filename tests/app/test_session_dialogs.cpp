// The sign-in, terminal connection and saved-keys dialogs, driven like a user on the stand-in
// service (in process) and the simulated terminal, with a settings store on a temporary file and a
// credential store in memory, an inline runner and hand-driven timers.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "app/config_manager.h"
#include "app/credential_store.h"
#include "app/keychain_credential_store.h"
#include "app/prompts.h"
#include "app/screens/api_key_manager_dialog.h"
#include "app/screens/api_keys.h"
#include "app/screens/login_dialog.h"
#include "app/screens/mt5_connection_dialog.h"
#include "app/setting_keys.h"
#include "service/api_client.h"
#include "shell/shell_doubles.h"
#include "simulator/service/web_service.h"
#include "simulator/terminal/simulated_terminal.h"
#include "support/memory_credential_store.h"
#include "support/scripted_prompts.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;
using json = nlohmann::ordered_json;

namespace {

// Fake tokens and passwords of the stand-in's users; never printed.
const std::string LINKED_TOKEN = "tok-linked-4e7d21";
// This user has neither a name nor a terminal account, so a sign-in with it gives an empty name
// and no credentials to connect with.
const std::string OTHER_TOKEN = "tok-other-8a0b33";
const std::string PASSWORD = "Kestrel#Demo1";

// Gives each test its own settings folder, service, terminal, clock and prompts. The members are
// initialised before the constructor body runs, so the body can already use dir and store. The
// dialogs take references to these members, so a test must let its dialogs go before the fixture
// does; locals of the test body do that.
class SessionDialogs : public ::testing::Test {
protected:
    SessionDialogs() {
        sim::WebServiceConfig c;
        sim::ServiceUser linked;
        linked.token = LINKED_TOKEN;
        linked.user = json{{"name", "Demo Trader"}, {"email", "demo@example.com"}};
        linked.mt5_account = json{{"mt5_account_id", "51000101"}, {"broker", "Kestrel Trade Ltd"}};
        // What the service hands out after a sign-in with this token. The terminal dialog fills
        // its fields from it and connects by itself, so tests that want an untouched dialog leave
        // the client signed out.
        linked.mt5_credentials =
            json{{"login", 51000101}, {"server", "KestrelTrade-MT5Trial"}, {"password", PASSWORD}};
        c.users.push_back(linked);
        sim::ServiceUser other;
        other.token = OTHER_TOKEN;
        other.user = json{{"email", "nameless@example.com"}};
        c.users.push_back(other);
        service = std::make_unique<sim::WebService>(c);
        // ASSERT_* returns from the function and cannot be used in a constructor, so a failed
        // start is reported with EXPECT and the service's own error text.
        EXPECT_TRUE(service->start()) << service->error();
        client = std::make_unique<service::MarovintexAPIClient>(service->base_url());
        config = std::make_unique<ConfigManager>((dir / "marovintex_config.json").string(), store);
    }
    ~SessionDialogs() override {
        // The client goes before the service it talks to is stopped.
        client.reset();
        service->stop();
    }

    // Returns the raw text of the file, past ConfigManager, which puts secrets from the credential
    // store back into what it returns. Only the raw text can show that a token or password was not
    // written.
    std::string settings_file() const {
        std::ifstream in(config->config_file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::unique_ptr<LoginDialog> login_dialog() {
        return std::make_unique<LoginDialog>(*client, *config, timers);
    }
    std::unique_ptr<MT5ConnectionDialog> mt5_dialog() {
        return std::make_unique<MT5ConnectionDialog>(executor, *config, *client, runner, timers);
    }
    // ex may be null, which stands for a window without a terminal connection; the dialog then
    // says "Not connected".
    std::unique_ptr<APIKeyManagerDialog> key_manager(terminal::MT5Executor* ex) {
        return std::make_unique<APIKeyManagerDialog>(*client, *config, ex, timers);
    }
    // Copies the warnings out in the order they were shown, so that index 0 is the first one even
    // when questions or notices came in between.
    std::vector<ScriptedPrompts::Shown> warnings() const {
        std::vector<ScriptedPrompts::Shown> out;
        for (const auto& p : prompts->shown())
            if (p.kind == Prompts::Kind::Warning) out.push_back(p);
        return out;
    }

    // Must stay the first of these members: home and the settings path are built from it, and as
    // members are destroyed in reverse order the folder outlives whatever uses it.
    test::TempDir dir;
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    std::unique_ptr<sim::WebService> service;
    std::unique_ptr<service::MarovintexAPIClient> client;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<ConfigManager> config;
    // Not logged in at start, so every connect logs in with the password given.
    std::shared_ptr<sim::SimulatedTerminal> terminal = [] {
        sim::SimulatedTerminal::Options options;
        options.logged_in = false;
        return std::make_shared<sim::SimulatedTerminal>(options);
    }();
    terminal::MT5Executor executor{terminal};
    // Runs the work of a connect within the click, so a test can check the outcome on the next
    // line without an event loop.
    shell::InlineTaskRunner runner;
    // Time moves only when a test calls advance(), so delays are checked to the millisecond and
    // cost no waiting.
    test::ManualTimers timers;
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    // Must follow prompts, which it installs as the process-wide service for the length of the
    // test, so that no dialog opens a real box and blocks.
    ScopedPrompts prompts_scope{prompts};
};

// ---- sign-in ----

TEST_F(SessionDialogs, SignInRefusesAnEmptyTokenAndKeepsSettingsOnAFailure) {
    // A token is stored beforehand so that the checks below can tell "left as it was" from "never
    // set".
    config->set_api_token("tok-refused-before");
    auto d = login_dialog();
    EXPECT_EQ(d->token_edit()->text(), "tok-refused-before") << "pre-filled with the saved token";
    EXPECT_EQ(d->token_edit()->echoMode(), QLineEdit::Password);

    // Blanks alone trim to nothing, so the dialog answers by itself; the request count of 0 shows
    // that the service was not asked.
    d->token_edit()->setText("   ");
    d->connect_button()->click();
    EXPECT_EQ(d->status_label()->text(), "Please enter your API token");
    EXPECT_EQ(service->request_count("/api/mt5/auth"), 0);

    d->token_edit()->setText("tok-refused-again");
    d->connect_button()->click();
    EXPECT_EQ(d->status_label()->text(), "Invalid API token. Please check and try again.");
    // The button has to come back after a failure, or the user could not try again without
    // reopening the dialog.
    EXPECT_TRUE(d->connect_button()->isEnabled());
    EXPECT_EQ(d->connect_button()->text(), "Connect");
    EXPECT_EQ(config->get_api_token(), "tok-refused-before");
    EXPECT_EQ(config->get(settings::SAVED_API_KEYS, json::array()), json::array());
    // An open dialog has the result Rejected until something accepts it. A successful sign-in
    // accepts after 1000 ms, so going 2000 ms ahead shows that no such timer was started.
    timers.advance(2000);
    EXPECT_EQ(d->result(), QDialog::Rejected) << "a failure leaves the dialog open";
}

// What the user may paste and what the service may answer: each gets a clear error, the dialog
// stays open, and the saved sign-in and saved keys are as they were.
struct BadSignIn {
    // Becomes part of the test's name, so it must be unique in the list and hold only letters and
    // digits.
    const char* name;
    std::string token;
    std::optional<sim::ServiceFault> fault;  // on /api/mt5/auth
    const char* status;                      // what the dialog says; empty: any text
};

// SessionDialogs already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class SignInFailures : public SessionDialogs, public ::testing::WithParamInterface<BadSignIn> {};

TEST_P(SignInFailures, SayWhyAndStoreNothing) {
    // The sign-in in force uses another token than the one tried, so a dialog that stored the
    // token before the answer came would be caught.
    config->set_api_token(OTHER_TOKEN);
    // Without a fault LINKED_TOKEN would sign in, so in those cases the fault is the sole reason
    // for the failure.
    if (GetParam().fault) service->add_fault(*GetParam().fault);
    auto d = login_dialog();
    int successes = 0;
    QObject::connect(d.get(), &LoginDialog::login_success, [&](const json&) { ++successes; });
    d->token_edit()->setText(QString::fromStdString(GetParam().token));
    d->connect_button()->click();
    const QString status = d->status_label()->text();
    // The first character of an empty text is the terminating zero, so for "" just a non-empty
    // status is asked for; the wording of such errors is left open.
    if (*GetParam().status)
        EXPECT_EQ(status.toStdString(), GetParam().status);
    else
        EXPECT_FALSE(status.isEmpty());
    // The busy text must be gone, whatever the error is.
    EXPECT_NE(status, "Please wait...");
    EXPECT_EQ(status.indexOf(QString::fromStdString(LINKED_TOKEN)), -1) << "the token is not shown";
    EXPECT_EQ(successes, 0);
    EXPECT_TRUE(d->connect_button()->isEnabled());
    EXPECT_EQ(config->get_api_token(), OTHER_TOKEN);
    EXPECT_EQ(config->get(settings::SAVED_API_KEYS, json::array()), json::array());
    // The earlier set_api_token() stored no name, so a name found here could only come from the
    // failed attempt.
    EXPECT_TRUE(config->get(settings::USER_NAME).is_null());
    timers.advance(2000);
    EXPECT_NE(d->result(), QDialog::Accepted);
}

// Builds a fault for the sign-in path alone; other requests are answered as usual. Without a body
// the service's own answer for that status is used: auth_fault(500, false, false) sets just the
// status, while auth_fault(0, false, true) cuts the connection.
sim::ServiceFault auth_fault(int status, bool malformed, bool dropped, std::optional<std::string> body = {}) {
    sim::ServiceFault f;
    f.path = "/api/mt5/auth";
    f.status = status;
    f.malformed_json = malformed;
    f.drop_connection = dropped;
    f.body = std::move(body);
    return f;
}

// The line break sits inside the token, where trimming cannot reach it. In the answer that is not
// UTF-8, the byte 0xE9 is followed by a quote, which is no valid sequence; it must turn into
// U+FFFD while the rest of the message stays readable. The texts left empty are those whose
// wording is not fixed here.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInFailures,
    ::testing::Values(BadSignIn{"LineBreakInside", "tok-linked\n-4e7d21", std::nullopt,
                                "Invalid API token: it contains a line break or another control character"},
                      BadSignIn{"AnswerIsNotJson", LINKED_TOKEN, auth_fault(200, true, false), ""},
                      BadSignIn{
                          "AnswerIsNotUtf8", LINKED_TOKEN,
                          auth_fault(200, false, false,
                                     std::string("{\"success\": false, \"error\": \"Jeton refus\xe9\"}")),
                          "Jeton refus\uFFFD"},
                      BadSignIn{"AnswerLost", LINKED_TOKEN, auth_fault(0, false, true), ""},
                      BadSignIn{"ServiceError", LINKED_TOKEN, auth_fault(500, false, false), ""},
                      BadSignIn{"Suspended", LINKED_TOKEN,
                                auth_fault(403, false, false, std::string("{\"error\": \"Access denied\"}")),
                                "Access denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// One dialog signs in twice with the same token. Both sign-ins must be reported, but the second
// must find the saved key and add no other entry.
TEST_F(SessionDialogs, ASignInStoresTheTokenInTheCredentialStoreAndSavesTheKeyOnce) {
    auto d = login_dialog();
    std::vector<json> success;
    QObject::connect(d.get(), &LoginDialog::login_success, [&](const json& r) { success.push_back(r); });
    for (int i = 0; i < 2; ++i) {
        // The blanks around the token stand for a careless paste; the token reported and stored
        // below must be without them.
        d->token_edit()->setText("  " + QString::fromStdString(LINKED_TOKEN) + " ");
        d->connect_button()->click();
    }
    ASSERT_EQ(success.size(), 2u);
    json result = success[0];
    EXPECT_EQ(result["token"], LINKED_TOKEN);
    EXPECT_EQ(result["name"], "Demo Trader");
    EXPECT_EQ(result["email"], "demo@example.com");
    EXPECT_EQ(result["user"]["name"], "Demo Trader");
    EXPECT_EQ(d->status_label()->text(), "Welcome, Demo Trader!");
    EXPECT_EQ(config->get_api_token(), LINKED_TOKEN);
    EXPECT_EQ(config->get(settings::USER_NAME), "Demo Trader");
    json keys = config->get(settings::SAVED_API_KEYS);
    ASSERT_EQ(keys.size(), 1u) << "the same token is saved once";
    EXPECT_EQ(keys[0]["name"], "Demo Trader");
    EXPECT_EQ(settings_file().find(LINKED_TOKEN), std::string::npos) << "the token stays out of the file";

    // The two steps fix the delay at exactly 1000 ms: at 999 the welcome text is still on show,
    // and one more millisecond accepts the dialog. The clock stood still during both sign-ins, so
    // both count from the same moment.
    timers.advance(999);
    EXPECT_FALSE(d->result() == QDialog::Accepted);
    timers.advance(1);
    EXPECT_EQ(d->result(), QDialog::Accepted);
}

// Return typed in a field of a shown dialog: the key reaches the field and then the dialog, which
// presses its default button. It signs in once, never shows the terminal password, and never
// switches to a saved key other than the one typed.
TEST_F(SessionDialogs, ReturnInAFieldPressesOnlyWhatTheFieldIsFor) {
    {
        auto d = login_dialog();
        int signed_in = 0;
        QObject::connect(d.get(), &LoginDialog::login_success, [&](const json&) { ++signed_in; });
        d->show();
        d->token_edit()->setText(QString::fromStdString(LINKED_TOKEN));
        // One key press can reach both the field's own Return signal and the dialog's default
        // button; handling both would send two requests, which the counts below rule out.
        QTest::keyClick(d->token_edit(), Qt::Key_Return);
        EXPECT_EQ(signed_in, 1);
        EXPECT_EQ(service->request_count("/api/mt5/auth"), 1);
    }
    {
        auto d = mt5_dialog();
        d->show();
        // A push button in a dialog can become its default and be pressed by Return. Were that the
        // eye button, the echo mode would change to Normal and the password would be readable, so
        // it is checked after each field.
        for (QLineEdit* field : {d->login_edit(), d->password_edit(), d->server_edit()}) {
            QTest::keyClick(field, Qt::Key_Return);
            EXPECT_EQ(d->password_edit()->echoMode(), QLineEdit::Password)
                << field->objectName().toStdString();
        }
    }
    {
        // The only saved key is not the one in force, and it is selected below. If Return pressed
        // Switch instead of Add, the signal or the stored token would carry OTHER_TOKEN.
        config->set(settings::SAVED_API_KEYS, json::array({{{"token", OTHER_TOKEN}, {"name", "Other"}}}));
        auto d = key_manager(&executor);
        std::vector<QString> switched;
        QObject::connect(d.get(), &APIKeyManagerDialog::key_switched,
                         [&](const QString& token, bool) { switched.push_back(token); });
        d->show();
        d->key_list()->setCurrentRow(0);
        d->add_edit()->setText(QString::fromStdString(LINKED_TOKEN));
        QTest::keyClick(d->add_edit(), Qt::Key_Return);
        for (const QString& token : switched) EXPECT_NE(token.toStdString(), OTHER_TOKEN);
        EXPECT_NE(config->get_api_token(), OTHER_TOKEN);
    }
}

// The desktop keyring itself (a private D-Bus session with an unlocked keyring, which
// scripts/test.sh starts): what the sign-in and terminal dialogs store is found there by the next
// run of the program, and the settings file holds neither the token nor the password.
TEST_F(SessionDialogs, SecretsGoToTheDesktopKeyringAndComeBackOnTheNextRun) {
    const char* keyring = std::getenv("MVX_TEST_KEYRING");
    // Skipped unless the variable is exactly "1", so that an ordinary run never touches the user's
    // own keyring.
    if (!keyring || std::string(keyring) != "1")
        GTEST_SKIP() << "set MVX_TEST_KEYRING=1 inside a D-Bus session with a keyring";
    std::random_device rd;
    // A random service name keeps this run apart from entries left by an aborted one or made by
    // another run at the same time; a fixed name could let a stale token satisfy the checks.
    auto keychain = std::make_shared<KeychainCredentialStore>("MarovintexTest-" + std::to_string(rd()) +
                                                              std::to_string(rd()));
    const auto file = (dir / "keyring_config.json").string();
    {
        // The block is the first run of the program. Its settings and dialogs are gone before the
        // second ConfigManager is made, so what that one knows can come only from the file and the
        // keyring.
        ConfigManager settings(file, keychain);
        ASSERT_TRUE(settings.secrets_persistent());
        LoginDialog sign_in(*client, settings, timers);
        sign_in.token_edit()->setText(QString::fromStdString(LINKED_TOKEN));
        sign_in.connect_button()->click();
        ASSERT_EQ(sign_in.status_label()->text(), "Welcome, Demo Trader!");
        // The client is signed in by now, so this dialog gets its fields from the service and
        // needs no typing.
        MT5ConnectionDialog terminal_dialog(executor, settings, *client, runner, timers);
        timers.advance(500);  // the service's credentials connect by themselves
        ASSERT_EQ(terminal_dialog.status_label()->text(), "Connected & Verified");
    }
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(LINKED_TOKEN), std::string::npos);
    EXPECT_EQ(text.find(PASSWORD), std::string::npos);

    ConfigManager next_run(file, keychain);
    EXPECT_EQ(next_run.get_api_token(), LINKED_TOKEN);
    EXPECT_EQ(next_run.get_mt5_credentials()["password"], PASSWORD);
    // The saved list lives in the settings file, yet its token was not found there above; it must
    // have been put back from the keyring on reading.
    EXPECT_EQ(next_run.get(settings::SAVED_API_KEYS).at(0).at("token"), LINKED_TOKEN);
    auto again = std::make_unique<LoginDialog>(*client, next_run, timers);
    EXPECT_EQ(again->token_edit()->text().toStdString(), LINKED_TOKEN) << "pre-filled from the keyring";

    // The keyring outlives the test, unlike the temporary folder, so the entries are taken out by
    // hand. The last check also shows that setting no token deletes the entry instead of storing
    // an empty one.
    next_run.set_api_token(std::nullopt);
    next_run.set(settings::SAVED_API_KEYS, json::array());
    keychain->remove("mt5_password");
    EXPECT_EQ(keychain->read("api_token").status, CredentialStore::Status::NotFound);
}

TEST_F(SessionDialogs, PastingKeepsTheFirstFiveHundredCharactersOfTheTrimmedText) {
    auto d = login_dialog();
    // The first character differs from the rest, so keeping the last 500 would show. The two
    // leading blanks check the order of steps: cutting before trimming would leave 498 characters,
    // not 500.
    QString long_token(600, 'k');
    long_token[0] = 'a';
    QApplication::clipboard()->setText("  " + long_token + "\n");
    QMenu* menu = d->build_token_menu();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Paste");
    menu->actions()[0]->trigger();
    EXPECT_EQ(d->token_edit()->text(), long_token.left(500));
    // The second entry of the menu empties the field.
    menu->actions()[1]->trigger();
    EXPECT_TRUE(d->token_edit()->text().isEmpty());
}

TEST_F(SessionDialogs, TheDemoTokenIsOfferedOnlyForAServiceOnThisMachine) {
    {
        // The variable names the token to offer. The fixture's client points at the in-process
        // service, so the button appears; it goes away either with a remote address or without the
        // variable, and both are checked below.
        test::ScopedEnv demo(LoginDialog::DEMO_TOKEN_ENV, LINKED_TOKEN);
        auto d = login_dialog();
        ASSERT_NE(d->demo_button(), nullptr);
        EXPECT_EQ(d->demo_button()->toolTip().indexOf(QString::fromStdString(LINKED_TOKEN)), -1)
            << "only the masked form is shown";
        d->demo_button()->click();
        EXPECT_EQ(config->get_api_token(), LINKED_TOKEN);

        // No request is sent to this address; making the dialog is enough, since the button is
        // decided on from the client's address.
        service::MarovintexAPIClient remote("https://service.example.com");
        LoginDialog elsewhere(remote, *config, timers);
        EXPECT_EQ(elsewhere.demo_button(), nullptr);
    }
    EXPECT_EQ(login_dialog()->demo_button(), nullptr) << "no demo token named";
}

// ---- terminal connection ----

struct FieldCase {
    // The three fields as typed, with blanks and all, so that the trimming is part of what is
    // checked.
    const char* login;
    const char* password;
    const char* server;
    const char* title;  // the warning; empty: the connect starts
    const char* text;
};

class ConnectionFields : public SessionDialogs, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(ConnectionFields, AreCheckedBeforeAConnectStarts) {
    auto d = mt5_dialog();
    d->login_edit()->setText(GetParam().login);
    d->password_edit()->setText(GetParam().password);
    d->server_edit()->setText(GetParam().server);
    d->connect_button()->click();
    auto shown = warnings();
    // An empty title means that no warning is expected and the connect must go through.
    if (*GetParam().title) {
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, GetParam().title);
        EXPECT_EQ(shown[0].text, GetParam().text);
        EXPECT_EQ(d->status_label()->text(), "Not Connected");
        EXPECT_FALSE(executor.connected());
    } else {
        // The runner works inline, so the connect has finished by the time click() returns.
        EXPECT_TRUE(shown.empty());
        EXPECT_EQ(d->status_label()->text(), "Connected & Verified");
        EXPECT_EQ(d->connect_button()->text(), "Reconnect");
        EXPECT_EQ(executor.login(), 51000101);
    }
}

// The fourth login has a letter O in place of a zero. "-51000101" would pass a plain conversion to
// a number, so the sign has to be refused as well. The last case has blanks around login and
// server, which are dropped: the connect reaches account 51000101.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionFields,
    ::testing::Values(
        FieldCase{"", "Kestrel#Demo1", "KestrelTrade-MT5Trial", "Missing Info", "Please fill in all fields"},
        FieldCase{"51000101", "", "KestrelTrade-MT5Trial", "Missing Info", "Please fill in all fields"},
        FieldCase{"51000101", "Kestrel#Demo1", "  ", "Missing Info", "Please fill in all fields"},
        FieldCase{"5100O101", "Kestrel#Demo1", "KestrelTrade-MT5Trial", "Invalid Login",
                  "Login ID must be a number"},
        FieldCase{"-51000101", "Kestrel#Demo1", "KestrelTrade-MT5Trial", "Invalid Login",
                  "Login ID must be a number"},
        FieldCase{" 51000101 ", "Kestrel#Demo1", " KestrelTrade-MT5Trial ", "", ""}));

TEST_F(SessionDialogs, AVerifiedConnectionSavesAndSyncsTheCredentialsAndReportsTheAccount) {
    // Signing the client in lets the dialog fetch the credentials and gives the later sync an
    // account to write to.
    client->login_with_token(LINKED_TOKEN);
    auto d = mt5_dialog();
    std::vector<json> success;
    QObject::connect(d.get(), &MT5ConnectionDialog::connection_success,
                     [&](const json& a) { success.push_back(a); });
    int finished = 0;
    QObject::connect(d.get(), &MT5ConnectionDialog::connect_finished, [&] { ++finished; });
    d->password_edit()->setText(QString::fromStdString(PASSWORD));
    // Called while the clock stands still, so the automatic connect has not fired and the single
    // success belongs to this call.
    d->connect_mt5();
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(finished, 1);
    json account = success[0];
    EXPECT_EQ(account["login"], 51000101);
    EXPECT_EQ(d->account_label()->text(), "Account: Demo Trader | Balance: $10,000.00 | Leverage: 1:500");
    json saved = config->get_mt5_credentials();
    EXPECT_EQ(saved["login"], 51000101);
    EXPECT_EQ(saved["password"], PASSWORD);
    EXPECT_EQ(settings_file().find(PASSWORD), std::string::npos) << "the password stays out of the file";
    EXPECT_EQ(service->credentials_of(LINKED_TOKEN)["password"], PASSWORD) << "synced to the service";
    timers.advance(1000);
    EXPECT_EQ(d->result(), QDialog::Accepted);
}

// Holds the background work of a connect until the test lets it run, as a slow terminal would.
class HeldRunner : public shell::TaskRunner {
public:
    // Keeps the order of a real runner: first the work, then done with the error text that
    // run_guarded() returned. Both are moved into the closure because the caller's copies are gone
    // by the time it runs. done may be empty and is then left out.
    void run(Work work, Done done) override {
        held_.push_back([work = std::move(work), done = std::move(done)] {
            std::string error = shell::run_guarded(work);
            if (done) done(error);
        });
    }
    void post(std::function<void()> fn) override { held_.push_back(std::move(fn)); }
    // Each function is taken off the queue before it is called, since it may queue more itself;
    // the loop goes on until those have run too, in the order they came.
    void run_all() {
        while (!held_.empty()) {
            auto fn = std::move(held_.front());
            held_.pop_front();
            fn();
        }
    }

private:
    std::deque<std::function<void()>> held_;
};

TEST_F(SessionDialogs, TheSavedPasswordIsTheOneTheConnectWasVerifiedWith) {
    client->login_with_token(LINKED_TOKEN);
    HeldRunner held;
    // Takes the held runner in place of the fixture's inline one. held is declared first, so it
    // outlives the dialog that refers to it.
    MT5ConnectionDialog d(executor, *config, *client, held, timers);
    d.login_edit()->setText("51000101");
    d.server_edit()->setText("KestrelTrade-MT5Trial");
    d.password_edit()->setText(QString::fromStdString(PASSWORD));
    d.connect_button()->click();
    // The user types on in the password field while the terminal is still checking the account.
    d.password_edit()->setText("half-typed");
    // The check of the account and its completion run only now, after the field has changed.
    held.run_all();
    ASSERT_EQ(d.status_label()->text(), "Connected & Verified");
    // Reading the field again on completion would save "half-typed", a password the terminal never
    // accepted; the values have to be taken when the connect starts.
    EXPECT_EQ(config->get_mt5_credentials()["password"], PASSWORD);
    EXPECT_EQ(service->credentials_of(LINKED_TOKEN)["password"], PASSWORD);
}

TEST_F(SessionDialogs, APasswordIsSentAsTypedAndAFailureShowsTheMappedText) {
    auto d = mt5_dialog();
    d->login_edit()->setText("51000101");
    d->server_edit()->setText("KestrelTrade-MT5Trial");
    // Login and server are trimmed but the password is not, since a blank may belong to it.
    d->password_edit()->setText(QString::fromStdString(PASSWORD) + " ");  // the blank makes it wrong
    d->connect_button()->click();
    EXPECT_EQ(d->status_label()->text(), "Connection Failed");
    EXPECT_EQ(d->account_label()->text(), "Error: Check credentials");
    auto shown = warnings();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Connection Failed");
    EXPECT_EQ(shown[0].text,
              "Invalid login credentials. Please check your account number, password, and server name.");
    EXPECT_TRUE(d->connect_button()->isEnabled());
    // Credentials are saved only after a verified connect, so the failed ones must not appear at
    // the next start.
    EXPECT_TRUE(config->get_mt5_credentials()["login"].is_null());
}

struct ErrorCase {
    // The answer of a connect as the executor gives it; only its "error" entry is set here, or
    // nothing at all.
    json result;
    const char* shown;
};

class ConnectErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConnectErrors, MapToTheUsersWords) {
    // A static function of the answer alone, so no dialog, service or fixture is needed.
    EXPECT_EQ(MT5ConnectionDialog::error_message(GetParam().result), GetParam().shown);
}

// Unlike texts must lead to the same advice: one speaks of authorization in capitals, the other
// has just the code 10004. The server message keeps the original text inside it, and a text that
// fits no group is passed on unchanged. An object without "error" and a null answer both give
// "Unknown error" instead of failing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectErrors,
    ::testing::Values(
        ErrorCase{{{"error", "Login failed: (-6, 'Terminal: AUTHORIZATION failed')"}},
                  "Invalid login credentials. Please check your account number, password, and server name."},
        ErrorCase{{{"error", "code 10004"}},
                  "Invalid login credentials. Please check your account number, password, and server name."},
        ErrorCase{{{"error", "Network unreachable"}},
                  "Cannot connect to server. Please check your internet connection and server name."},
        ErrorCase{{{"error", "Trade server gone"}},
                  "Server error: Trade server gone\n\nPlease verify the server name is correct (e.g., "
                  "'Exness-MT5Real3')."},
        ErrorCase{{{"error", "Something else"}}, "Something else"},
        ErrorCase{json::object(), "Unknown error"}, ErrorCase{nullptr, "Unknown error"}));

TEST_F(SessionDialogs, ServiceCredentialsWinOverSavedOnesAndConnectByThemselves) {
    // The saved account differs from the service's in login, server and password, so the fields
    // show which source won.
    config->set_mt5_credentials(7700001, "HarborPoint-Demo", "Harbor!Demo1");
    client->login_with_token(LINKED_TOKEN);
    auto d = mt5_dialog();
    EXPECT_TRUE(d->auto_login());
    EXPECT_EQ(d->login_edit()->text(), "51000101");
    EXPECT_EQ(d->server_edit()->text(), "KestrelTrade-MT5Trial");
    ASSERT_NE(d->linked_note(), nullptr);
    EXPECT_EQ(d->linked_note()->text(),
              "Your API token is linked to MT5 account 51000101 (Kestrel Trade Ltd)");
    // As with the sign-in, the two steps fix the delay: nothing at 499 ms, connected at 500.
    timers.advance(499);
    EXPECT_FALSE(executor.connected());
    timers.advance(1);
    EXPECT_EQ(executor.login(), 51000101);
    EXPECT_EQ(d->status_label()->text(), "Connected & Verified");
}

// The user changes a field before the automatic connect: it is refused like a pressed Connect,
// and the status does not stay on "Auto-connecting...".
TEST_F(SessionDialogs, AnAutomaticConnectWithAFieldMadeInvalidIsRefused) {
    client->login_with_token(LINKED_TOKEN);
    auto d = mt5_dialog();
    ASSERT_TRUE(d->auto_login());
    // A letter O replaces a zero after the dialog has already planned its connect, so the check
    // has to be made when the timer fires and not when it is set.
    d->login_edit()->setText("51O00101");
    timers.advance(500);
    auto shown = warnings();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Login ID must be a number");
    EXPECT_EQ(d->status_label()->text(), "Not Connected");
    // With the button left disabled the user could not correct the field and try again.
    EXPECT_TRUE(d->connect_button()->isEnabled());
    EXPECT_FALSE(executor.connected());
}

TEST_F(SessionDialogs, ASavedPasswordWithoutAServerIsFilledButDoesNotConnect) {
    config->set_mt5_credentials(7700001, "", "Harbor!Demo1");
    // Clears the stored server as well, so that the dialog finds none from either call.
    config->set(settings::MT5_SERVER, nullptr);
    auto d = mt5_dialog();
    EXPECT_EQ(d->password_edit()->text(), "Harbor!Demo1");
    EXPECT_FALSE(d->auto_login());
    // The client is not signed in, so no linked account is known and there is no note.
    EXPECT_EQ(d->linked_note(), nullptr);
    d->eye_button()->click();
    EXPECT_EQ(d->password_edit()->echoMode(), QLineEdit::Normal);
    // While the password is readable the button shows a closed lock, the sign for hiding it again;
    // the second press does so.
    EXPECT_EQ(d->eye_button()->text(), "\U0001F512");
    d->eye_button()->click();
    EXPECT_EQ(d->password_edit()->echoMode(), QLineEdit::Password);
    // Twice the delay of an automatic connect, so one planned by mistake would have run by now.
    timers.advance(1000);
    EXPECT_FALSE(executor.connected());
}

// ---- saved keys ----

TEST(MaskKey, ShowsOnlyTheLastFourCharactersOfALongToken) {
    // Up to 8 characters nothing is shown, since four of them would give away half the token or
    // more. From 9 on the last four appear: "123456789" gives "****...6789". The stars do not tell
    // the length.
    EXPECT_EQ(mask_key(""), "****");
    EXPECT_EQ(mask_key("12345678"), "****");
    EXPECT_EQ(mask_key("123456789"), "****...6789");
    EXPECT_EQ(mask_key("tok-linked-4e7d21"), "****...7d21");
}

TEST_F(SessionDialogs, TheListShowsEveryKeyMaskedAndMarksTheCurrentOne) {
    config->set_api_token(LINKED_TOKEN);
    config->set(settings::USER_NAME, "Demo Trader");
    config->set(settings::USER_EMAIL, "demo@example.com");
    // The second entry has a null name, which must read "Unknown" in the list. The mark for the
    // current key goes by the token, not by the name.
    config->set(settings::SAVED_API_KEYS, json::array({{{"token", LINKED_TOKEN}, {"name", "Demo Trader"}},
                                                       {{"token", OTHER_TOKEN}, {"name", nullptr}}}));
    auto d = key_manager(nullptr);
    EXPECT_EQ(d->key_label()->text(), "****...7d21");
    EXPECT_EQ(d->user_label()->text(), "Demo Trader (demo@example.com)");
    ASSERT_EQ(d->key_list()->count(), 2);
    EXPECT_EQ(d->key_list()->item(0)->text(), "Demo Trader - ****...7d21 (Current)");
    EXPECT_EQ(d->key_list()->item(1)->text(), "Unknown - ****...0b33");
    EXPECT_EQ(d->account_label()->text(), "Not connected");
    EXPECT_EQ(d->broker_label()->text(), "Click MT5 button to connect");

    // Switching to the current key asks nothing of the service.
    d->key_list()->setCurrentRow(0);
    d->switch_button()->click();
    EXPECT_EQ(prompts->count(Prompts::Kind::Information), 1);
    EXPECT_EQ(prompts->shown().back().title, "Already Active");
    EXPECT_EQ(service->request_count("/api/mt5/auth"), 0);

    // Removing the current key's entry leaves it in force.
    prompts->set_next_answer(Prompts::Answer::Yes);
    // The first row is still selected, so the scripted Yes confirms the removal of the key in use.
    d->remove_button()->click();
    EXPECT_EQ(d->key_list()->count(), 1);
    EXPECT_EQ(config->get_api_token(), LINKED_TOKEN);
    EXPECT_EQ(d->key_label()->text(), "****...7d21");
}

TEST_F(SessionDialogs, SwitchingAndAddingSignInAndAskTheWindowToConnect) {
    config->set(settings::SAVED_API_KEYS, json::array({{{"token", OTHER_TOKEN}, {"name", "Other"}}}));
    auto d = key_manager(&executor);
    std::vector<std::pair<QString, bool>> switched;
    QObject::connect(
        d.get(), &APIKeyManagerDialog::key_switched,
        [&](const QString& token, bool auto_connect) { switched.emplace_back(token, auto_connect); });

    // Nothing is selected yet; each button must say so and do nothing else, which the later count
    // of one switch confirms.
    d->switch_button()->click();
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].text, "Please select an API key to switch to.");
    d->remove_button()->click();
    EXPECT_EQ(warnings()[1].text, "Please select an API key to remove.");

    d->key_list()->setCurrentRow(0);
    d->switch_button()->click();
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].first.toStdString(), OTHER_TOKEN);
    // The flag asks the receiver to connect the terminal as well; the dialog itself only signs in.
    EXPECT_TRUE(switched[0].second);
    EXPECT_EQ(d->add_status()->text(), "Switched! Connecting MT5...");
    EXPECT_EQ(config->get_api_token(), OTHER_TOKEN);
    // The service knows no name for this token. The name in force becomes empty and is not taken
    // from the saved entry, which says "Other".
    EXPECT_EQ(config->get(settings::USER_NAME), "");
    EXPECT_TRUE(d->key_list()->item(0)->text().endsWith(" (Current)"));

    // Adding a token that is already saved switches without a second entry.
    d->add_edit()->setText(" " + QString::fromStdString(OTHER_TOKEN));
    d->add_button()->click();
    // The token is already in force, yet Add signs in and reports it again, unlike Switch, which
    // stops at "Already Active".
    EXPECT_EQ(switched.size(), 2u);
    EXPECT_EQ(config->get(settings::SAVED_API_KEYS).size(), 1u);
    EXPECT_TRUE(d->add_edit()->text().isEmpty());

    // A refused token changes nothing.
    d->add_edit()->setText("tok-refused-0000");
    d->add_button()->click();
    EXPECT_EQ(d->add_status()->text(), "Error: Invalid API token. Please check and try again.");
    EXPECT_EQ(config->get_api_token(), OTHER_TOKEN);
    EXPECT_EQ(switched.size(), 2u);

    d->add_edit()->clear();
    d->add_button()->click();
    EXPECT_EQ(d->add_status()->text(), "Please enter an API key");

    // Adding a new one appends it.
    d->add_edit()->setText(QString::fromStdString(LINKED_TOKEN));
    d->add_button()->click();
    EXPECT_EQ(d->add_status()->text(), "Added & switched to Demo Trader! Connecting MT5...");
    EXPECT_EQ(config->get(settings::SAVED_API_KEYS).size(), 2u);
    EXPECT_EQ(settings_file().find(LINKED_TOKEN), std::string::npos);
    // The clock has not moved since the dialog was made, so it stayed open through all the steps
    // above; only now can the delayed accept run.
    timers.advance(1500);
    EXPECT_EQ(d->result(), QDialog::Accepted);
}

TEST_F(SessionDialogs, TheAccountLinesFollowTheExecutorAndLogoutAsksFirst) {
    // Connected through the executor and not through a dialog, so the lines below can come only
    // from the executor's account.
    ASSERT_TRUE(executor.connect(51000101, PASSWORD, "KestrelTrade-MT5Trial")["success"].get<bool>());
    auto d = key_manager(&executor);
    EXPECT_EQ(d->account_label()->text(), "#51000101 - $10,000.00");
    EXPECT_EQ(d->broker_label()->text(), "Kestrel Trade Ltd");

    int logout = 0;
    QObject::connect(d.get(), &APIKeyManagerDialog::logout_requested, [&] { ++logout; });
    d->logout_button()->click();  // No is the default
    EXPECT_EQ(logout, 0);
    prompts->set_next_answer(Prompts::Answer::Yes);
    d->logout_button()->click();
    EXPECT_EQ(logout, 1);
    // Accepted without advancing the clock: a confirmed logout closes the dialog at once, while a
    // switch waits to show its status.
    EXPECT_EQ(d->result(), QDialog::Accepted);

    QApplication::clipboard()->setText("   ");
    d->paste_button()->click();
    EXPECT_EQ(d->add_status()->text(), "Clipboard is empty - copy your API key first");
    // Twelve characters on the clipboard, ten after trimming; the count in the status is that of
    // the text that reaches the field.
    QApplication::clipboard()->setText(" abcdefghij ");
    d->paste_button()->click();
    EXPECT_EQ(d->add_status()->text(), "Pasted! (10 chars)");
    EXPECT_EQ(d->add_edit()->text(), "abcdefghij");
}

}  // namespace
