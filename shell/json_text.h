#pragma once
// Text and number members of the maps the engine, the executor and the service hand to the shell.

#include <QString>
#include <limits>
#include <nlohmann/json.hpp>

namespace mvx::shell {

// The member as text when it is a non-empty string, else the fallback (missing, null, another type).
inline QString json_text(const nlohmann::ordered_json& map, const char* key, const char* fallback) {
    if (!map.is_object()) return fallback;
    auto it = map.find(key);
    if (it == map.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
    return QString::fromStdString(it->get<std::string>());
}

// The member as a number, 0 when it is missing or not a number.
inline double json_number(const nlohmann::ordered_json& map, const char* key) {
    if (!map.is_object()) return 0.0;
    auto it = map.find(key);
    return it != map.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The member as a whole ticket number, 0 when it is missing or not a whole number that fits.
inline long long json_ticket(const nlohmann::ordered_json& map, const char* key = "ticket") {
    if (!map.is_object()) return 0;
    auto it = map.find(key);
    if (it == map.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned() &&
        it->get<unsigned long long>() >
            static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        return 0;
    return it->get<long long>();
}

}  // namespace mvx::shell
