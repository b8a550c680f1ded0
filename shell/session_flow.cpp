/*
 * Takes the user from sign-in to a connected terminal and keeps the window in step with both. A
 * sign-in by saved token or dialog leads to an automatic connection with the credentials the API
 * client holds; a key switch follows its own path, which can end by starting trading. Automatic
 * and manual connections meet in after_connection(), which reconciles the journal, starts the
 * monitor and the statistics and uploads account data. Sign-in, connect and upload calls run on
 * the shell's runner, and the answers that change state are handled on the GUI thread. Sign-ins
 * and sign-outs share one running number, by which an overtaken answer is recognised.
 */
#include "shell/session_flow.h"

#include <QStringList>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "common/logging.h"
#include "common/money.h"
#include "common/settings.h"
#include "common/text.h"
#include "notify/notification_manager.h"
#include "service/api_client.h"
#include "shell/journal_reconciler.h"
#include "shell/json_text.h"
#include "shell/position_monitor.h"
#include "shell/role_based_control.h"
#include "shell/setting_keys.h"
#include "shell/shell.h"
#include "shell/trading_control.h"
#include "strategy/role_based_trader.h"
#include "terminal/mt5_executor.h"

namespace mvx::shell {

using json = nlohmann::ordered_json;

namespace {

Logger& log() { return get_logger("marovintex_app"); }

// Gives an exception's text the shape of a refused call, so the handlers deal with one kind of
// failure.
json failure(const std::string& error) { return json{{"success", false}, {"error", error}}; }

bool succeeded(const json& result) {
    return result.is_object() && result.value("success", json(false)).is_boolean() &&
           result["success"].get<bool>();
}

// A login number as the service or the settings give it: a whole number, or its decimal text.
std::optional<long long> login_number(const json& v) {
    // Whole numbers are taken as they are, including negative ones; the text form below accepts
    // digits alone.
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 12345678.0 gives 12345678, while 12.5, NaN and infinity give nothing. The bound lies
        // just under 2^53, about 9.007e15, up to which a double holds each whole number exactly.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    const std::string& s = v.get_ref<const std::string&>();
    // Eighteen digits fit in a long long, whose largest value has nineteen, so stoll cannot
    // overflow. Signs, spaces and an empty text are refused: "00123" gives 123, "-5" gives
    // nothing.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(s);
}

// A member as text when it is a non-empty string; numbers are written as numbers.
std::string member_text(const json& map, const char* key) {
    // A floating-point number, a boolean or null gives the same empty text as a missing member,
    // which callers read as not given.
    if (!map.is_object()) return {};
    auto it = map.find(key);
    if (it == map.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return {};
}

// The fallback stands in for a missing member, for one that is not a number, such as the text
// "100", and for NaN or infinity, so the result is finite whenever the fallback is.
double member_number(const json& map, const char* key, double fallback) {
    if (!map.is_object()) return fallback;
    auto it = map.find(key);
    if (it == map.end() || !it->is_number()) return fallback;
    double d = it->get<double>();
    return std::isfinite(d) ? d : fallback;
}

QString error_text(const json& result, const char* fallback) { return json_text(result, "error", fallback); }

}  // namespace

// The automatic connection's result, written by the worker and read by the GUI thread's poll once
// the runner has reported (the runner's done runs on the GUI thread after the work returned).
struct SessionFlow::AutoConnect {
    // The attempt keeps what was asked for, so that the answer can be checked against it and the
    // same credentials saved on success.
    long long login = 0;
    std::string server;
    std::string password;
    // Set last, after the error text; until then result and error are not to be read.
    bool ready = false;
    json result;
    std::string error;  // what the work threw
};

SessionFlow::SessionFlow(Shell& shell) : shell_(shell) {}

SessionFlow::~SessionFlow() = default;

// ---- the sign-in ----

void SessionFlow::check_saved_login() {
    ShellView& view = shell_.view();
    std::optional<std::string> token = shell_.services().settings.get_api_token();
    // An empty token counts as none, so no request is made with it.
    if (!token || token->empty()) {
        view.add_log("No saved login found", "INFO");
        logged_in_ = false;
        view.show_user({}, false);
        // Running the dialog returns the user's decision, so it blocks; the timer lets this method
        // finish first.
        shell_.timers().single_shot(LOGIN_DIALOG_DELAY_MS, [this] { show_login_dialog(); });
        return;
    }
    view.add_log("Checking saved login...", "INFO");
    view.show_user_connecting();
    service::MarovintexAPIClient& client = shell_.services().api_client;
    // Each sign-in takes the next number and its answer compares. If this one holds 1 and a dialog
    // sign-in raises the number to 2 meanwhile, the answer finds 1 against 2 and is dropped.
    const unsigned long long generation = ++sign_in_generation_;
    run_for<json>(
        shell_.runner(), [&client, t = *token] { return client.login_with_token(t); },
        [this, generation](std::optional<json> result, const std::string& error) {
            if (generation != sign_in_generation_) {
                drop_overtaken_sign_in();
                return;
            }
            // When the work threw, result is empty and error holds the text; both forms go through
            // the same handler.
            handle_saved_login(result ? *result : failure(error));
        });
}

// Leaving the overtaken answer unused is not enough, because the login call may already have
// changed what the client holds. The client is brought back to the newest state: signed out, or
// signed in with the saved key.
void SessionFlow::drop_overtaken_sign_in() {
    log().info("A sign-in answer came after a newer sign-in or a sign-out and is not used");
    service::MarovintexAPIClient& client = shell_.services().api_client;
    // Equal numbers mean nobody has signed in since the last sign-out. With sign-in 4 under way, a
    // sign-out sets both to 5; answer 4 then finds 5 and 5 and clears the token. After a further
    // sign-in 6 they differ, and the steps below apply.
    if (signed_out_generation_ == sign_in_generation_) {
        client.clear_token();
        return;
    }
    // The service may have answered this sign-in after the newer one, so the client now holds this
    // sign-in's token, user and terminal credentials: it signs in again with the key chosen last.
    std::optional<std::string> chosen = shell_.services().settings.get_api_token();
    // There is nothing to restore without a saved key, or when the client already holds that key.
    if (!chosen || chosen->empty() || client.api_token() == chosen) return;
    client.set_token(*chosen);
    // The number is read, not raised: this request repairs the client for the current sign-in,
    // whose own answer may still be on its way and must stay valid.
    const unsigned long long generation = sign_in_generation_;
    run_for<json>(
        shell_.runner(), [&client, t = *chosen] { return client.login_with_token(t); },
        [this, generation](std::optional<json>, const std::string&) {
            // The answer itself is not needed, as the call is made for what it leaves in the
            // client. If yet another sign-in or sign-out came in between, the check is made again.
            if (generation != sign_in_generation_) drop_overtaken_sign_in();
        });
}

void SessionFlow::handle_saved_login(const json& result) {
    try {
        if (!succeeded(result)) {
            _handle_login_error(error_text(result, "Login failed"));
            return;
        }
        json user = result.value("user", json::object());
        // The user is stored before the success handler runs, so the settings hold the name and
        // email even if a later step there fails.
        store_user(user, "User");
        on_login_success(user);
    } catch (const std::exception& e) {
        _handle_login_error(e.what());
    }
}

// Ends in the login dialog, as a missing token does. The saved token is not touched here.
void SessionFlow::_handle_login_error(const QString& error) {
    shell_.view().add_log("Login check failed: " + error, "ERROR");
    logged_in_ = false;
    shell_.view().show_user({}, false);
    shell_.timers().single_shot(LOGIN_DIALOG_DELAY_MS, [this] { show_login_dialog(); });
}

void SessionFlow::show_login_dialog() {
    bool accepted = shell_.view().run_login_dialog();
    // The warning is meant for a user who cancels while signed out; cancelling while a sign-in is
    // in force logs nothing.
    if (!accepted && !logged_in_)
        shell_.view().add_log("Login required to use Marovintex Trading Bot", "WARNING");
}

void SessionFlow::handle_login_dialog_success(const json& result) {
    ++sign_in_generation_;  // a saved sign-in still under way is overtaken
    // The dialog's result may carry a "user" object or have name and email at its top level. In
    // the second case a user object is built from them, so the success handler sees one shape.
    json user = result.is_object() ? result.value("user", json::object()) : json::object();
    if (!user.is_object() || user.empty()) {
        user = json::object();
        user["name"] = json_text(result, "name", "User").toStdString();
        user["email"] = json_text(result, "email", "").toStdString();
    }
    on_login_success(user);
}

// The default name covers a record without a name; a missing email is stored as an empty text.
void SessionFlow::store_user(const json& user, const char* default_name) {
    SettingsProvider& settings = shell_.services().settings;
    settings.set(settings::USER_NAME, json_text(user, "name", default_name).toStdString());
    settings.set(settings::USER_EMAIL, json_text(user, "email", "").toStdString());
}

void SessionFlow::on_login_success(const json& user) {
    ShellView& view = shell_.view();
    try {
        // Set before anything that can throw: an error in the view, the notifications or the
        // connection attempt is logged below and does not undo the sign-in.
        logged_in_ = true;
        QString name = json_text(user, "name", "User");
        QString email = json_text(user, "email", "");
        view.add_log("Logged in as: " + name, "SUCCESS");
        view.show_user(name, true);
        view.show_status("Logged in as " + email);
        // Notifications are optional, and the pointer is null when the shell has none.
        if (notify::NotificationManager* notifications = shell_.services().notifications) {
            notify::NotificationStatus status = notifications->get_status();
            if (status.sound_available)
                view.add_log("Sound system ready (" + QString::number(status.sounds_loaded) + " sounds)",
                             "INFO");
            if (status.toast_available) view.add_log("Toast notifications enabled", "INFO");
        }
        try_auto_connect_mt5();
    } catch (const std::exception& e) {
        view.add_log(QString("Login success handler error: ") + e.what(), "ERROR");
    }
}

// ---- the automatic terminal connection ----

void SessionFlow::try_auto_connect_mt5() {
    ShellView& view = shell_.view();
    // auto_connect_ is set from the start of an attempt until its poll takes the answer, so a
    // second sign-in in that time does not send a second login to the terminal.
    if (mt5_connected_ || auto_connect_) return;
    try {
        json credentials = shell_.services().api_client.mt5_credentials();
        if (!credentials.is_object()) {
            view.add_log("No MT5 credentials from API - click MT5 button to connect", "INFO");
            return;
        }
        std::string login_text = member_text(credentials, "login");
        std::string server = member_text(credentials, "server");
        std::string password = member_text(credentials, "password");
        if (login_text.empty() || server.empty() || password.empty()) {
            view.add_log("Incomplete MT5 credentials - click MT5 button to connect", "INFO");
            return;
        }
        // The checks above ask whether a login is given at all, this one whether it can be used:
        // "12a" passes there, fails here and ends in the handler below.
        std::optional<long long> login = login_number(credentials["login"]);
        if (!login) throw std::runtime_error("the MT5 login is not a whole number");

        view.add_log("Auto-connecting to MT5 (Account: " + QString::number(*login) + ")...", "INFO");
        // Shared by the work, its completion and this object. If the window closes and
        // auto_connect_ is reset, the worker still writes into memory that exists.
        auto state = std::make_shared<AutoConnect>();
        state->login = *login;
        state->server = server;
        state->password = password;
        auto_connect_ = state;
        terminal::MT5Executor& executor = shell_.services().executor;
        shell_.runner().run(
            [state, &executor] {
                state->result = executor.login_terminal(state->login, state->password, state->server);
            },
            [state](const std::string& error) {
                // The error is empty when the work returned normally. This step just records the
                // outcome; the poll decides whether it still counts, since the window may have
                // closed or another connection been made.
                state->error = error;
                state->ready = true;
            });
        shell_.timers().single_shot(AUTO_CONNECT_POLL_MS, [this] { poll_auto_connect(); });
    } catch (const std::exception& e) {
        // Without the reset a failed set-up would look like an attempt under way and block later
        // ones.
        auto_connect_.reset();
        view.add_log(QString("Auto-connect error: ") + e.what(), "ERROR");
    }
}

void SessionFlow::poll_auto_connect() {
    // The local copy keeps the attempt alive after the member is reset below. With no attempt the
    // method returns without arming a timer, which ends the polling.
    std::shared_ptr<AutoConnect> state = auto_connect_;
    if (!state) return;
    if (shell_.shut_down()) {
        // The window closed meanwhile: its answer would start the monitors and the uploads again.
        auto_connect_.reset();
        return;
    }
    try {
        if (!state->ready) {
            // Each poll arms the next one, so an attempt has one timer pending at a time.
            shell_.timers().single_shot(AUTO_CONNECT_POLL_MS, [this] { poll_auto_connect(); });
            return;
        }
        // Cleared before the answer is handled, so that after a refusal try_auto_connect_mt5() can
        // begin again.
        auto_connect_.reset();
        if (mt5_connected_) {
            // The terminal dialog connected an account while this one was under way: that is the
            // connection now, and this answer must not put its login in place of it.
            log().info("The automatic connection to account " + std::to_string(state->login) +
                       " answered after another connection was made and is not used");
            return;
        }
        // What the work threw takes precedence, because the result was then not filled in.
        json result = state->error.empty() ? state->result : failure(state->error);
        handle_auto_connect_result(result, state->login, state->server, state->password);
    } catch (const std::exception& e) {
        auto_connect_.reset();
        shell_.view().add_log(QString("Auto-connect check error: ") + e.what(), "ERROR");
    }
}

void SessionFlow::handle_auto_connect_result(const json& result, long long login, const std::string& server,
                                             const std::string& password) {
    ShellView& view = shell_.view();
    try {
        if (!succeeded(result)) {
            view.add_log("MT5 auto-connect failed: " + error_text(result, "Unknown error"), "WARNING");
            view.add_log("Click MT5 button to connect manually", "INFO");
            return;
        }
        json account = result.value("account", json::object());
        // The terminal may have been logged in elsewhere between the login and the account read
        // (another connection on another worker): an account that is not the one asked for is not
        // this connection.
        if (std::optional<long long> got = login_number(account.value("login", json()));
            !got || *got != login) {
            // If 1001 was asked for and the terminal reports 2002, the line names both. The check
            // comes before any change of state, so the flag, the executor and the saved
            // credentials keep their values.
            view.add_log("MT5 auto-connect failed: " +
                             (got ? "the terminal is logged in to account " + QString::number(*got) +
                                        ", not " + QString::number(login)
                                  : QString("the terminal did not name the account it is logged in to")),
                         "WARNING");
            view.add_log("Click MT5 button to connect manually", "INFO");
            return;
        }
        const ShellServices& services = shell_.services();
        mt5_connected_ = true;
        // The executor's record must be complete before after_connection() below, because the
        // upload started there gives up when the executor is not marked as connected.
        services.executor.set_login(login);
        services.executor.set_server(server);
        services.executor.set_connected(true);
        // Saved once the account is confirmed; a later key switch falls back on these when the
        // service supplies no complete set.
        services.settings.set_mt5_credentials(login, server, password);

        QString name = json_text(account, "name", "");
        // An account without a name is shown by its number, such as "Account 1001".
        if (name.isEmpty()) name = "Account " + QString::number(login);
        view.show_mt5_connected(true, name);
        view.show_mt5_button_connected();
        // The terminal's own server name is preferred, and the one asked for stands in when the
        // account does not give it.
        QString account_server = json_text(account, "server", server.c_str());
        _update_broker_display(account_server, QString::number(login));

        QString currency = json_text(account, "currency", "");
        QString balance = QString::fromStdString(format_number(member_number(account, "balance", 0.0)));
        view.add_log("MT5 Auto-Connected: " + name, "SUCCESS");
        view.add_log("    Balance: " + currency + " " + balance, "INFO");
        view.show_status("MT5 Connected: " + name);
        notify_connection();
        after_connection(std::to_string(login));
    } catch (const std::exception& e) {
        view.add_log(QString("Auto-connect result handler error: ") + e.what(), "ERROR");
    }
}

void SessionFlow::notify_connection() {
    // A notification that fails is logged and goes no further, so the rest of the connection
    // handling still runs.
    try {
        if (notify::NotificationManager* notifications = shell_.services().notifications)
            notifications->notify_connection("MT5", true);
    } catch (const std::exception& e) {
        log().error(std::string("Connection notification error: ") + e.what());
    }
}

// Each group of steps has its own handler, so that one failing does not keep the others from
// running. The first two share one: when reconciling throws, the monitor is not started by this
// call.
void SessionFlow::after_connection(const std::string& login) {
    try {
        shell_.reconciler().reconcile();
        shell_.positions().start();
    } catch (const std::exception& e) {
        shell_.view().add_log(QString("Position monitor error: ") + e.what(), "WARNING");
    }
    // The home controls' figures of the day belong to the account now connected.
    try {
        shell_.trading().show_today_figures();
    } catch (const std::exception& e) {
        log().error(std::string("Today's figures error: ") + e.what());
    }
    // A manual connection may come with an account that does not name its login; the statistics
    // page then keeps the account it shows.
    if (!login.empty()) {
        try {
            shell_.view().show_statistics_account(login);
        } catch (const std::exception& e) {
            log().error(std::string("Statistics page account error: ") + e.what());
        }
    }
    try {
        shell_.start_stats_syncer();
    } catch (const std::exception& e) {
        log().error(std::string("Stats syncer error: ") + e.what());
    }
    try {
        // Returns as soon as the work is queued. The handler here covers the queuing, while errors
        // of the upload itself are caught and logged inside the work.
        upload_mt5_data_to_website();
    } catch (const std::exception& e) {
        shell_.view().add_log(QString("MT5 data upload error: ") + e.what(), "ERROR");
    }
}

// ---- the manual connection ----

void SessionFlow::on_mt5_connected(const json& account) {
    // Expects the executor to be connected already, because the broker badge and the upload read
    // the account from it. The dialog's account record supplies the name and the login.
    ShellView& view = shell_.view();
    mt5_connected_ = true;
    QString name = json_text(account, "name", "Connected");
    view.add_log("MT5 Connected: " + name, "SUCCESS");
    notify_connection();
    view.show_status("MT5 Connected: " + name);
    view.show_mt5_connected(true, json_text(account, "name", ""));
    _update_broker_status();
    after_connection(member_text(account, "login"));
}

void SessionFlow::on_mt5_lost() {
    // With the flag cleared, the next sign-in or key switch may connect again instead of taking
    // the terminal as connected.
    mt5_connected_ = false;
    shell_.view().show_mt5_connected(false, {});
}

void SessionFlow::_update_broker_status() {
    const ShellServices& services = shell_.services();
    try {
        QString broker;
        if (auto server = services.executor.server(); server && !server->empty()) {
            // The part before the first dash is taken: "Broker-Demo" gives "Broker". The
            // terminal's company name and then the service's record are consulted just when the
            // step before left the name empty.
            broker = QString::fromStdString(*server).section('-', 0, 0);
        }
        // Read even when the server has already given the broker, because the login badge comes
        // from it.
        std::optional<json> flat = services.executor.get_account_info();
        if (broker.isEmpty() && flat) {
            QString company = json_text(*flat, "company", "").trimmed();
            // Empty sections are skipped, so extra spaces do not count as words: "Example  Markets
            // Ltd" gives "Example".
            broker = company.section(' ', 0, 0, QString::SectionSkipEmpty);
        }
        if (broker.isEmpty()) broker = json_text(services.api_client.mt5_account_info(), "broker", "");
        QString login = flat ? QString::fromStdString(member_text(*flat, "login")) : QString();
        shell_.view().show_account_badges(login, broker);
        if (!broker.isEmpty()) shell_.view().add_log("Broker detected: " + broker, "INFO");
    } catch (const std::exception& e) {
        // Both badges are emptied on an error, so they do not go on showing an earlier account.
        shell_.view().show_account_badges({}, {});
        log().error(std::string("Error updating broker status: ") + e.what());
    }
}

QString SessionFlow::broker_display_name(const QString& server) {
    // Matching ignores case, and the first hit in this order wins, so a new entry's place matters
    // when its text can occur within another server's name.
    QString lower = server.toLower();
    if (lower.contains("exness")) return "Exness";
    if (lower.contains("icmarket")) return "IC Markets";
    if (lower.contains("lite")) return "LiteFinance";
    if (lower.contains("xm")) return "XM";
    if (lower.contains("fbs")) return "FBS";
    // For names not listed, "Example-Demo" gives "Example"; with no dash the first ten characters
    // are used, so "ExampleServer01" becomes "ExampleSer".
    int dash = server.indexOf('-');
    return dash >= 0 ? server.left(dash) : server.left(10);
}

void SessionFlow::_update_broker_display(const QString& server, const QString& login) {
    shell_.view().show_account_badges(login, broker_display_name(server));
}

// ---- the upload of account data and symbols ----

// The terminal's texts (an account's company, a symbol's description) may be in a code page of
// their own: every byte that is not UTF-8 goes out as U+FFFD, so one such text cannot sink the
// upload that carries it.
json SessionFlow::account_upload_record(const json& flat) {
    // Each member is written whatever the terminal gave, so the record has a fixed shape: missing
    // texts are empty, missing numbers 0.
    json r = json::object();
    r["mt5_account_id"] = to_valid_utf8(member_text(flat, "login"));
    r["account_name"] = to_valid_utf8(member_text(flat, "name"));
    r["server"] = to_valid_utf8(member_text(flat, "server"));
    r["company"] = to_valid_utf8(member_text(flat, "company"));
    // Just a whole number is accepted: 500 goes out as 500, while 500.0 or "500" goes out as 0.
    r["leverage"] = flat.contains("leverage") && flat["leverage"].is_number_integer()
                        ? flat["leverage"].get<long long>()
                        : 0;
    std::string currency = to_valid_utf8(member_text(flat, "currency"));
    // An account without a currency is sent as USD.
    r["currency"] = currency.empty() ? "USD" : currency;
    // A missing or non-boolean value is sent as not allowed.
    r["trade_allowed"] = flat.contains("trade_allowed") && flat["trade_allowed"].is_boolean()
                             ? flat["trade_allowed"].get<bool>()
                             : false;
    r["balance"] = member_number(flat, "balance", 0.0);
    r["equity"] = member_number(flat, "equity", 0.0);
    return r;
}

json SessionFlow::symbol_upload_records(const std::vector<terminal::SymbolInfo>& symbols) {
    json records = json::array();
    for (const auto& s : symbols) {
        // Symbols hidden in Market Watch or not open to full trading are left out, which is why
        // the record below can state the visible, tradeable and "FULL" members as constants.
        if (!s.visible || s.trade_mode != terminal::SYMBOL_TRADE_MODE_FULL) continue;
        double pips = strategy::RoleBasedTrader::spread_in_pips(static_cast<double>(s.spread), s.digits);
        // Rounds to two decimals: 1.234 becomes 123.4, then 123, then 1.23. The limit is applied
        // to the rounded value, so 100.004 becomes 100.0 and stays, while 100.006 becomes 100.01
        // and is left out.
        pips = std::round(pips * 100.0) / 100.0;
        if (!std::isfinite(pips) || pips > 100.0) continue;
        records.push_back(json{{"symbol", to_valid_utf8(s.name)},
                               {"description", to_valid_utf8(s.description)},
                               {"path", to_valid_utf8(s.path)},
                               {"digits", s.digits},
                               {"spread", s.spread},
                               {"spread_pips", pips},
                               {"point", s.point},
                               {"trade_mode", s.trade_mode},
                               {"trade_mode_str", "FULL"},
                               {"min_volume", s.volume_min},
                               {"max_volume", s.volume_max},
                               {"volume_step", s.volume_step},
                               {"is_visible", true},
                               {"is_tradeable", true},
                               {"currency_base", to_valid_utf8(s.currency_base)},
                               {"currency_profit", to_valid_utf8(s.currency_profit)},
                               {"contract_size", s.trade_contract_size}});
    }
    return records;
}

// Queues the whole upload as one piece of work and returns. The account goes first, then the
// symbols under that account's id.
void SessionFlow::upload_mt5_data_to_website() {
    const ShellServices& services = shell_.services();
    terminal::MT5Executor& executor = services.executor;
    service::MarovintexAPIClient& client = services.api_client;
    TaskRunner& runner = shell_.runner();
    ShellView& view = shell_.view();
    // Every line goes to the GUI thread.
    auto say = [&runner, &view](QString message, const char* level) {
        // The message moves into the closure, but the level is kept as a bare pointer: callers
        // must pass a string literal, or text that outlives the queued line.
        runner.post([&view, message = std::move(message), level] { view.add_log(message, level); });
    };
    runner.run([&executor, &client, say] {
        try {
            // Tested when the work runs, not when it was queued, so a disconnect or sign-out in
            // between ends it here without a log line.
            if (!executor.connected() || !client.is_authenticated()) return;
            std::optional<json> flat = executor.get_account_info();
            if (!flat) return;

            say("Uploading MT5 account info to website...", "INFO");
            json account = account_upload_record(*flat);
            json answer = client.upload_mt5_account_info(account);
            // A refused account upload is reported and the symbols are still sent.
            if (succeeded(answer))
                say("Account info uploaded to website", "SUCCESS");
            else
                say("Account info upload failed: " + error_text(answer, "Unknown"), "WARNING");

            say("Syncing MT5 symbols to website...", "INFO");
            auto symbols = executor.get_all_symbol_info();
            if (!symbols) return;
            json records = symbol_upload_records(*symbols);
            // A list that could not be read has already ended the work quietly; this case is a
            // list from which the filter left nothing.
            if (records.empty()) {
                say("No tradeable symbols found", "WARNING");
                return;
            }
            QString n = QString::number(records.size());
            say("Uploading " + n + " tradeable symbols...", "INFO");
            // The id comes from the record sent above and is not read from the terminal again, so
            // both uploads name the same account even if the terminal has changed accounts since.
            json uploaded = client.upload_mt5_symbols(account["mt5_account_id"], records);
            if (succeeded(uploaded))
                say("Synced " + n + " symbols to website", "SUCCESS");
            else
                say("Symbol sync failed: " + error_text(uploaded, "Unknown"), "WARNING");
        } catch (const std::exception& e) {
            say(QString("MT5 data upload error: ") + e.what(), "ERROR");
        }
    });
}

// ---- saved keys and sign-out ----

void SessionFlow::on_api_key_switched(const std::string& token, bool auto_connect) {
    service::MarovintexAPIClient& client = shell_.services().api_client;
    // A quick change from one key to another gives the first switch 7 and the second 8; whichever
    // answer comes first, the one holding 7 is not used.
    const unsigned long long generation = ++sign_in_generation_;
    run_for<json>(
        shell_.runner(), [&client, token] { return client.login_with_token(token); },
        [this, auto_connect, generation](std::optional<json> result, const std::string& error) {
            ShellView& view = shell_.view();
            if (generation != sign_in_generation_) {
                drop_overtaken_sign_in();
                return;
            }
            // On a refusal or an error the flag, the stored user and the shown name stay as they
            // were before the switch.
            if (!result || !succeeded(*result)) {
                if (!error.empty()) log().error("Key switch sign-in error: " + error);
                return;
            }
            json user = result->value("user", json::object());
            store_user(user, "User");
            logged_in_ = true;
            QString name = json_text(user, "name", "User");
            view.show_user(name, true);
            view.add_log("Switched to API key: " + name, "SUCCESS");
            if (auto_connect) {
                view.add_log("Auto-connecting MT5...", "INFO");
                // The connection step runs from a timer, after this completion callback has
                // returned.
                shell_.timers().single_shot(SWITCH_CONNECT_DELAY_MS,
                                            [this] { _auto_connect_mt5_after_switch(); });
            }
        });
}

// After a key switch: connect when not connected (the new key's service credentials, else the
// terminal credentials of the settings store), put every symbol into Market Watch, and start
// trading through the same start operation as START.
void SessionFlow::_auto_connect_mt5_after_switch() {
    ShellView& view = shell_.view();
    const ShellServices& services = shell_.services();
    try {
        // The existing terminal connection is kept across the key switch, and the method goes
        // straight on to the symbols and trading.
        if (mt5_connected_) {
            view.add_log("MT5 already connected", "INFO");
            enable_symbols_and_start_trading();
            return;
        }
        json credentials = services.api_client.mt5_credentials();
        auto complete = [](const json& c) {
            // Besides being present, the login must parse as a whole number; this is what allows
            // the login to be dereferenced below without another test.
            return c.is_object() && login_number(c.value("login", json())) &&
                   !member_text(c, "server").empty() && !member_text(c, "password").empty();
        };
        // The two sources are not mixed: if the service's set lacks even one part, the whole set
        // is taken from the settings and tested again.
        if (!complete(credentials)) credentials = services.settings.get_mt5_credentials();
        if (!complete(credentials)) {
            view.add_log("Failed to connect MT5", "ERROR");
            return;
        }
        long long login = *login_number(credentials["login"]);
        std::string server = member_text(credentials, "server");
        std::string password = member_text(credentials, "password");
        terminal::MT5Executor& executor = services.executor;
        // Both closures own copies of the credentials, the work to connect and the completion to
        // save them, because this method has returned by then.
        run_for<json>(
            shell_.runner(),
            [&executor, login, server, password] { return executor.connect(login, password, server); },
            [this, login, server, password](std::optional<json> result, const std::string& error) {
                ShellView& v = shell_.view();
                // The outer handler is gone when this callback runs, so it needs its own.
                try {
                    if (!result || !succeeded(*result)) {
                        if (!error.empty()) log().error("Connect after a key switch: " + error);
                        v.add_log("Failed to connect MT5", "ERROR");
                        return;
                    }
                    // Saved after the connection has succeeded, so credentials that were refused
                    // do not replace the stored ones.
                    shell_.services().settings.set_mt5_credentials(login, server, password);
                    v.add_log("MT5 connected successfully", "SUCCESS");
                    // The connection is recorded first: this sets mt5_connected_ and starts the
                    // monitor before trading is started below.
                    on_mt5_connected(result->value("account", json::object()));
                    enable_symbols_and_start_trading();
                } catch (const std::exception& e) {
                    v.add_log(QString("Auto-connect error: ") + e.what(), "ERROR");
                }
            });
    } catch (const std::exception& e) {
        view.add_log(QString("Auto-connect error: ") + e.what(), "ERROR");
    }
}

void SessionFlow::enable_symbols_and_start_trading() {
    shell_.view().add_log("Enabling all symbols in Market Watch...", "INFO");
    terminal::MT5Executor& executor = shell_.services().executor;
    run_for<int>(
        shell_.runner(), [&executor] { return executor.enable_all_symbols(); },
        [this](std::optional<int> enabled, const std::string& error) {
            ShellView& view = shell_.view();
            try {
                // Trading is started whether or not the symbols could be enabled; an error here is
                // just a warning in the log.
                if (enabled)
                    view.add_log("Enabled " + QString::number(*enabled) + " symbols", "SUCCESS");
                else
                    view.add_log("Error enabling symbols: " + QString::fromStdString(error), "WARNING");
                TradingControl& trading = shell_.trading();
                // Either mode runs: role-based trading keeps its own flag, and a second start would
                // stop it as a failed start (or run the signal mode beside it).
                if (trading.auto_trade_enabled() || shell_.role_based().started()) {
                    view.add_log("Algo already running", "INFO");
                    return;
                }
                view.add_log("Starting Algo trading...", "INFO");
                trading.start_trading();
                // start_trading() is not asked for a result, so the flag tells whether the start
                // took effect. A role-based start that still waits for its selection is not
                // announced as enabled.
                if (trading.auto_trade_enabled()) view.add_log("Algo trading enabled!", "SUCCESS");
            } catch (const std::exception& e) {
                view.add_log(QString("Auto-connect error: ") + e.what(), "ERROR");
            }
        });
}

void SessionFlow::on_api_logout_requested() {
    SettingsProvider& settings = shell_.services().settings;
    // The key is removed from the settings and from the client, so neither the next launch nor a
    // later request uses it. The terminal connection is left as it is.
    settings.set_api_token(std::nullopt);
    settings.set(settings::USER_NAME, nullptr);
    settings.set(settings::USER_EMAIL, nullptr);
    shell_.services().api_client.clear_token();
    // Both numbers become equal, which marks the sign-out as the newest event: a sign-in answer
    // still on its way is then dropped and the client's token cleared again.
    signed_out_generation_ = ++sign_in_generation_;
    logged_in_ = false;
    shell_.view().show_user({}, false);
    shell_.view().add_log("Logged out successfully", "INFO");
    shell_.timers().single_shot(LOGIN_DIALOG_DELAY_MS, [this] { show_login_dialog(); });
}

void SessionFlow::on_settings_disconnect() {
    // Marks a sign-out like the one above, but leaves the saved key and the client's token alone
    // and opens no dialog. A sign-in still under way ends with its token cleared.
    signed_out_generation_ = ++sign_in_generation_;
    logged_in_ = false;
    shell_.view().show_user({}, false);
}

}  // namespace mvx::shell
