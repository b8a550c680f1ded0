/*
 * Helpers that read loosely typed JSON, mask tokens and write sign-in data to the settings. The
 * saved list and the current sign-in are stored separately, so add_saved_key and store_sign_in can
 * be called independently.
 */
#include "app/screens/api_keys.h"

#include <QApplication>
#include <QClipboard>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/setting_keys.h"
#include "app/styles.h"
#include "common/settings.h"
#include "service/http_session.h"

namespace mvx::app {

QString member_text(const nlohmann::ordered_json& map, const char* key, const QString& fallback) {
    if (!map.is_object()) return fallback;
    auto it = map.find(key);
    if (it == map.end()) return fallback;
    if (it->is_string() && !it->get_ref<const std::string&>().empty())
        return QString::fromStdString(it->get<std::string>());
    // Numeric account logins pass through here: 12345 becomes "12345". Fractions and booleans get
    // the fallback.
    if (it->is_number_integer()) return QString::number(it->get<long long>());
    return fallback;
}

QString mask_key(const QString& token) {
    // At 8 characters the last four would reveal half the token. From 9 on, at least five stay
    // hidden.
    if (token.size() <= 8) return "****";
    return "****..." + token.right(4);
}

bool add_saved_key(SettingsProvider& settings, const std::string& token, const std::string& name,
                   const std::string& email) {
    nlohmann::ordered_json keys = settings.get(settings::SAVED_API_KEYS, nlohmann::ordered_json::array());
    // A stored value that is not a list is replaced by a fresh one.
    if (!keys.is_array()) keys = nlohmann::ordered_json::array();
    for (const auto& entry : keys)
        if (entry.is_object() && entry.value("token", nlohmann::ordered_json()) == token) return false;
    // Pairs that begin with a string make the JSON library build an object here, not nested
    // arrays.
    keys.push_back({{"token", token}, {"name", name}, {"email", email}});
    settings.set(settings::SAVED_API_KEYS, keys);
    return true;
}

void store_sign_in(SettingsProvider& settings, const std::string& token, const std::string& name,
                   const std::string& email) {
    // All three values are overwritten together, so no name or e-mail of an earlier user remains
    // beside the new token.
    settings.set_api_token(token);
    settings.set(settings::USER_NAME, name);
    settings.set(settings::USER_EMAIL, email);
}

QString token_menu_style() {
    return QString(
               "QMenu { background-color: %1; color: %2; }"
               "QMenu::item:selected { background-color: %3; color: white; }")
        .arg(COLORS.green_600, COLORS.bg_main, COLORS.green_700);
}

QString clipboard_text() {
    QClipboard* clipboard = QApplication::clipboard();
    // paste_key turns this exception into a status message.
    if (!clipboard) throw std::runtime_error("no clipboard");
    return clipboard->text();
}

bool is_local_service(const std::string& base_url) {
    return service::is_loopback_host(service::url_host(base_url));
}

}  // namespace mvx::app
