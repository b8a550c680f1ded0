#include "shell/session_flow.h"

#include "shell/journal_reconciler.h"
#include "shell/json_text.h"
#include "shell/position_monitor.h"
#include "shell/shell.h"

namespace mvx::shell {

using json = nlohmann::ordered_json;

SessionFlow::SessionFlow(Shell& shell) : shell_(shell) {}

void SessionFlow::check_saved_login() {}

void SessionFlow::on_login_success(const json& user) {
    logged_in_ = true;
    shell_.view().show_user(json_text(user, "user_name", "User"), true);
}

void SessionFlow::auto_connect_mt5() {}

void SessionFlow::on_mt5_connected(const json& account) {
    mt5_connected_ = true;
    QString name = json_text(account, "name", "Connected");
    shell_.view().add_log("MT5 Connected: " + name, "SUCCESS");
    shell_.view().show_status("MT5 Connected: " + name);
    shell_.view().show_mt5_connected(true, json_text(account, "name", ""));
    shell_.reconciler().reconcile();
    shell_.positions().start();
    shell_.start_stats_syncer();
}

void SessionFlow::on_mt5_lost() {
    mt5_connected_ = false;
    shell_.view().show_mt5_connected(false, {});
}

void SessionFlow::on_api_key_switched(const std::string& token, bool auto_connect) {
    (void)token;
    (void)auto_connect;
}

void SessionFlow::on_api_logout_requested() {
    logged_in_ = false;
    shell_.view().show_user({}, false);
    shell_.view().add_log("Logged out successfully", "INFO");
}

void SessionFlow::on_settings_disconnect() {
    logged_in_ = false;
    shell_.view().show_user({}, false);
}

}  // namespace mvx::shell
