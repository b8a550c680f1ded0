/*
 * Supplies the default service address, the credential methods a provider inherits unless it
 * overrides them, and typed reads on top of SettingsProvider::get. The inherited setters discard
 * their input.
 */
#include "common/settings.h"

#include <cstdlib>

#ifndef MVX_DEFAULT_API_URL
// Defined only when the build hasn't already set it.
#define MVX_DEFAULT_API_URL "https://api.marovintex.com"
#endif

namespace mvx {

std::string default_api_url() {
    if (const char* env = std::getenv(API_URL_ENV); env && *env) return env;
    return MVX_DEFAULT_API_URL;
}

void SettingsProvider::set_api_token(const std::optional<std::string>&) {}

nlohmann::ordered_json SettingsProvider::get_mt5_credentials() const {
    return nlohmann::ordered_json{{"login", nullptr}, {"server", nullptr}, {"password", nullptr}};
}

void SettingsProvider::set_mt5_credentials(long long, const std::string&, const std::optional<std::string>&) {
}

bool setting_bool(const SettingsProvider& s, const std::string& key, bool def) {
    auto v = s.get(key, def);
    // A stored null also ends here: get returns it instead of the default, and the type check then
    // picks def.
    return v.is_boolean() ? v.get<bool>() : def;
}

double setting_double(const SettingsProvider& s, const std::string& key, double def) {
    auto v = s.get(key, def);
    // Integers pass too, so 5 reads as 5.0, but the string "5" gives def.
    return v.is_number() ? v.get<double>() : def;
}

std::string setting_string(const SettingsProvider& s, const std::string& key, const std::string& def) {
    auto v = s.get(key, def);
    return v.is_string() ? v.get<std::string>() : def;
}

}  // namespace mvx
