#pragma once
// The two sessions of the program: the sign-in to the web service with an API token, and the
// connection to a terminal account. Owns is_logged_in and is_mt5_connected; the navigation bar's
// user label, account and broker badges follow them through the view.
//
// Entry points, in the order a run meets them:
//   check_saved_login()            at start, the stored token; the sign-in runs through
//                                  shell.runner(), so the window is painted while it waits
//   show_login_dialog()            the sign-in dialog (the view runs it); its success comes back
//                                  as handle_login_dialog_success(result)
//   on_login_success(user)         the service accepted a token (saved, dialog)
//   try_auto_connect_mt5()         after a sign-in, with the terminal credentials the service gave;
//                                  the connection runs on a worker, polled every 100 ms
//   on_mt5_connected(account)      the terminal dialog connected an account
//   upload_mt5_data_to_website()   after each connection, on a worker: account data and symbols
//   on_mt5_lost()                  the position monitor gave up on the terminal
//   on_api_key_switched(token, auto_connect), on_api_logout_requested()   the saved-keys dialog
//   on_settings_disconnect()       the settings page has cleared the sign-in itself: signed out,
//                                  the user label follows, and no sign-in dialog opens
//
// Tokens and the terminal password never reach a log line, the view or the settings file (only
// the settings store's credential accessors).

#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "terminal/terminal_api.h"

namespace mvx::shell {

class Shell;

class SessionFlow {
public:
    static constexpr int LOGIN_DIALOG_DELAY_MS = 500;
    static constexpr int AUTO_CONNECT_POLL_MS = 100;
    static constexpr int SWITCH_CONNECT_DELAY_MS = 500;

    explicit SessionFlow(Shell& shell);
    ~SessionFlow();

    bool is_logged_in() const { return logged_in_; }
    bool is_mt5_connected() const { return mt5_connected_; }

    void check_saved_login();
    // The answer of the saved sign-in (a result map of login_with_token).
    void handle_saved_login(const nlohmann::ordered_json& result);
    void _handle_login_error(const QString& error);
    void show_login_dialog();
    // The sign-in dialog's result: token, name, email, user.
    void handle_login_dialog_success(const nlohmann::ordered_json& result);
    void on_login_success(const nlohmann::ordered_json& user);

    void try_auto_connect_mt5();
    bool auto_connect_running() const { return auto_connect_ != nullptr; }
    void on_mt5_connected(const nlohmann::ordered_json& account);
    void on_mt5_lost();
    void _update_broker_status();
    void _update_broker_display(const QString& server, const QString& login);
    // The broker's display name for a server name ("ICMarketsSC-Demo" -> "IC Markets").
    static QString broker_display_name(const QString& server);
    void upload_mt5_data_to_website();

    void on_api_key_switched(const std::string& token, bool auto_connect);
    void _auto_connect_mt5_after_switch();
    void on_api_logout_requested();
    void on_settings_disconnect();

    // The account data and the symbol records the upload sends, from the executor's flat account
    // map and the terminal's symbol list (public for tests).
    static nlohmann::ordered_json account_upload_record(const nlohmann::ordered_json& flat);
    // Visible, full-access symbols with at most 100 pips of spread.
    static nlohmann::ordered_json symbol_upload_records(const std::vector<terminal::SymbolInfo>& symbols);

private:
    struct AutoConnect;
    void poll_auto_connect();
    void handle_auto_connect_result(const nlohmann::ordered_json& result, long long login,
                                    const std::string& server, const std::string& password);
    // What every connection starts: the journal check, the position monitor, the statistics
    // syncer and the upload.
    void after_connection(const std::string& login);
    void notify_connection();
    void store_user(const nlohmann::ordered_json& user, const char* default_name);
    void enable_symbols_and_start_trading();
    // A sign-in answer that a sign-out or a newer sign-in has overtaken. Its work may have handed
    // the service client the old token after a sign-out cleared it: that is cleared again. After a
    // newer sign-in the client signs in again with the key chosen last when it holds another one.
    void drop_overtaken_sign_in();

    Shell& shell_;
    bool logged_in_ = false;
    bool mt5_connected_ = false;
    // Every sign-in started and every sign-out counts one up; an answer takes effect only while
    // the count is still the one its sign-in started with.
    unsigned long long sign_in_generation_ = 0;
    unsigned long long signed_out_generation_ = 0;  // the count the last sign-out left
    std::shared_ptr<AutoConnect> auto_connect_;     // the automatic connection in progress
};

}  // namespace mvx::shell
