#pragma once
// The settings as the lower modules see them. The application's settings store implements it;
// tests use MemorySettings (tests/support/memory_settings.h).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace mvx {

class SettingsProvider {
public:
    virtual ~SettingsProvider() = default;
    // The stored value when the key is present (null included), else the default.
    virtual nlohmann::ordered_json get(const std::string& key,
                                       const nlohmann::ordered_json& default_value = nullptr) const = 0;
    virtual void set(const std::string& key, const nlohmann::ordered_json& value) = 0;
    virtual std::optional<std::string> get_api_token() const = 0;
    virtual std::string get_api_url() const = 0;
    // The credentials. A provider that keeps none (a benchmark's defaults) ignores what it is given
    // and answers every credential as not stored.
    // nullopt signs out.
    virtual void set_api_token(const std::optional<std::string>& token);
    // {"login": ..., "server": ..., "password": ...}, each null when not stored.
    virtual nlohmann::ordered_json get_mt5_credentials() const;
    // Stores login and server; the password only when a non-empty one is given.
    virtual void set_mt5_credentials(long long login, const std::string& server,
                                     const std::optional<std::string>& password = std::nullopt);
};

// Environment variable that points the program at another service address (the stand-in service,
// for instance).
inline constexpr const char* API_URL_ENV = "MAROVINTEX_API_URL";

// The service address when no setting names one: MAROVINTEX_API_URL when set and not empty, else
// the maker's secure service address (a build setting).
std::string default_api_url();

// A typed read that falls back to the default when the stored value has another type.
bool setting_bool(const SettingsProvider& s, const std::string& key, bool def);
double setting_double(const SettingsProvider& s, const std::string& key, double def);
std::string setting_string(const SettingsProvider& s, const std::string& key, const std::string& def);

}  // namespace mvx
