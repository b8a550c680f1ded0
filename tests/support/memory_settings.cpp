/*
 * Holds settings in one JSON object and keeps the token and the MT5 password in separate fields,
 * so a plain get by key does not find them. One mutex guards all of it, and results are returned
 * as copies.
 */
#include "support/memory_settings.h"

namespace mvx {

nlohmann::ordered_json MemorySettings::get(const std::string& key,
                                           const nlohmann::ordered_json& default_value) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? default_value : *it;
}

void MemorySettings::set(const std::string& key, const nlohmann::ordered_json& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}

std::optional<std::string> MemorySettings::get_api_token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

std::string MemorySettings::get_api_url() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find("api_url");
    // A stored value that is not a string is passed over for the default.
    return (it != values_.end() && it->is_string()) ? it->get<std::string>() : default_api_url();
}

void MemorySettings::set_api_token(const std::optional<std::string>& token) {
    std::lock_guard lock(mutex_);
    token_ = token;
}

nlohmann::ordered_json MemorySettings::get_mt5_credentials() const {
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The key is checked first because operator[] on a const JSON object must not be used with a
    // missing key. Missing parts come back as null.
    out["login"] = values_.contains("mt5_login") ? values_["mt5_login"] : nlohmann::ordered_json();
    out["server"] = values_.contains("mt5_server") ? values_["mt5_server"] : nlohmann::ordered_json();
    out["password"] = mt5_password_ ? nlohmann::ordered_json(*mt5_password_) : nlohmann::ordered_json();
    return out;
}

void MemorySettings::set_mt5_credentials(long long login, const std::string& server,
                                         const std::optional<std::string>& password) {
    std::lock_guard lock(mutex_);
    values_["mt5_login"] = login;
    values_["mt5_server"] = server;
    // An absent or empty password keeps the stored one.
    if (password && !password->empty()) mt5_password_ = password;
}

}  // namespace mvx
