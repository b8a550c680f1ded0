#pragma once
// The two sessions of the program: the sign-in to the web service with an API token, and the
// connection to a terminal account. Owns is_logged_in and is_mt5_connected; the navigation bar's
// user label, account and broker badges follow them through the view.
//
// Entry points, in the order a run meets them:
//   check_saved_login()            at start, the stored token
//   on_login_success(user)         the service accepted a token (saved, dialog, key switch)
//   auto_connect_mt5()             after a sign-in, with the terminal credentials the service gave;
//                                  the connection runs through shell.runner()
//   on_mt5_connected(account)      a terminal account is connected (automatic or the MT5 dialog)
//   on_mt5_lost()                  the position monitor gave up on the terminal
//   on_api_key_switched(token, auto_connect), on_api_logout_requested()   the saved-keys dialog
//   on_settings_disconnect()       the settings page has cleared the sign-in itself: signed out,
//                                  the user label follows, and no sign-in dialog opens
// The dialogs themselves are widgets and stay in the window; it calls these with their outcome.

#include <QString>
#include <nlohmann/json.hpp>
#include <string>

namespace mvx::shell {

class Shell;

class SessionFlow {
public:
    explicit SessionFlow(Shell& shell);

    bool is_logged_in() const { return logged_in_; }
    bool is_mt5_connected() const { return mt5_connected_; }

    void check_saved_login();
    void on_login_success(const nlohmann::ordered_json& user);
    void auto_connect_mt5();
    void on_mt5_connected(const nlohmann::ordered_json& account);
    void on_mt5_lost();
    void on_api_key_switched(const std::string& token, bool auto_connect);
    void on_api_logout_requested();
    void on_settings_disconnect();

private:
    Shell& shell_;
    bool logged_in_ = false;
    bool mt5_connected_ = false;
};

}  // namespace mvx::shell
