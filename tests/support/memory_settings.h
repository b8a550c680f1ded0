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
    void set_api_token(std::optional<std::string> token);

private:
    mutable std::mutex mutex_;
    nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
    std::optional<std::string> token_;
};

}  // namespace mvx
