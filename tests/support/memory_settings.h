#pragma once
// Settings in memory, for tests of the modules that read settings through SettingsProvider.

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/settings.h"

namespace mvx {

class MemorySettings : public SettingsProvider {
public:
    nlohmann::ordered_json get(const std::string& key,
                               const nlohmann::ordered_json& default_value = nullptr) const override;
    void set(const std::string& key, const nlohmann::ordered_json& value) override;
    std::optional<std::string> get_api_token() const override;
    std::string get_api_url() const override;
    void set_api_token(const std::optional<std::string>& token) override;
    nlohmann::ordered_json get_mt5_credentials() const override;
    void set_mt5_credentials(long long login, const std::string& server,
                             const std::optional<std::string>& password = std::nullopt) override;

private:
    mutable std::mutex mutex_;
    nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
    std::optional<std::string> token_;
    std::optional<std::string> mt5_password_;  // kept apart from values_, as a credential store would
};

}  // namespace mvx
