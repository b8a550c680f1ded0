#pragma once
// What the sign-in and saved-keys dialogs share: the masked form of a token, the saved-keys list,
// the token fields' context menu look, and reading the clipboard.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class QMenu;
class QWidget;

namespace mvx {
class SettingsProvider;
}

namespace mvx::app {

// A member of a service or terminal map as the dialogs show it: a non-empty string as it is, a whole
// number written out, anything else (missing, empty, another type) the fallback.
QString member_text(const nlohmann::ordered_json& map, const char* key, const QString& fallback = {});

// A token as a dialog shows it: "****" for 8 characters or fewer, else "****..." and its last 4.
QString mask_key(const QString& token);

// Appends {token, name, email} to saved_api_keys unless an entry with that token exists (which
// keeps its name and e-mail). Answers whether it was added.
bool add_saved_key(SettingsProvider& settings, const std::string& token, const std::string& name,
                   const std::string& email);

// Stores a successful sign-in: the token (credential store), user_name and user_email.
void store_sign_in(SettingsProvider& settings, const std::string& token, const std::string& name,
                   const std::string& email);

// The token fields' context menu: green_600 background, bg_main text, green_700 selection.
QString token_menu_style();

// The clipboard's text; throws std::runtime_error when there is no clipboard to read.
QString clipboard_text();

// True when the service is a stand-in on this machine (a loopback address).
bool is_local_service(const std::string& base_url);

}  // namespace mvx::app
