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
    return (it != values_.end() && it->is_string()) ? it->get<std::string>() : default_api_url();
}

void MemorySettings::set_api_token(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

}  // namespace mvx
