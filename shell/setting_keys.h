#pragma once
// Every key of the settings file and the default every reader uses when the key is absent.
// Read typed values with setting_bool/setting_double/setting_string (common/settings.h) and these
// defaults; read with get() directly where null must stay null (user_name after a sign-out).

namespace mvx::shell::settings {

// Sign-in (the tokens themselves live in the credential store).
inline constexpr const char* API_TOKEN = "api_token";            // text or null; absent: not signed in
inline constexpr const char* USER_NAME = "user_name";            // text or null
inline constexpr const char* USER_EMAIL = "user_email";          // text or null
inline constexpr const char* SAVED_API_KEYS = "saved_api_keys";  // list of {token, name, email}

// Terminal account (the password lives in the credential store; older files: MT5_PWD_TEMP).
inline constexpr const char* MT5_LOGIN = "mt5_login";        // integer, no default
inline constexpr const char* MT5_SERVER = "mt5_server";      // text, no default
inline constexpr const char* MT5_PWD_TEMP = "mt5_pwd_temp";  // Base64 of the UTF-8 password, older files

inline constexpr const char* API_URL = "api_url";  // default: default_api_url()

inline constexpr const char* DISPLAY_CURRENCY = "display_currency";
inline constexpr const char* DEFAULT_DISPLAY_CURRENCY = "USD";

inline constexpr const char* HIDE_STARTUP_GUIDE = "hide_startup_guide";
inline constexpr bool DEFAULT_HIDE_STARTUP_GUIDE = false;

inline constexpr const char* GLOBAL_TRAILING_ENABLED = "global_trailing_enabled";
inline constexpr bool DEFAULT_GLOBAL_TRAILING_ENABLED = true;
inline constexpr const char* GLOBAL_TRAILING_TRIGGER = "global_trailing_trigger";
inline constexpr double DEFAULT_GLOBAL_TRAILING_TRIGGER = 10.0;
inline constexpr const char* GLOBAL_TRAILING_DISTANCE = "global_trailing_distance";
inline constexpr double DEFAULT_GLOBAL_TRAILING_DISTANCE = 3.0;
inline constexpr const char* GLOBAL_TRAILING_MIN_LOCK = "global_trailing_min_lock";
inline constexpr double DEFAULT_GLOBAL_TRAILING_MIN_LOCK = 5.0;

// The program's own equity monitor (shell/equity_protection.h); its limits live in the equity
// guard's state file.
inline constexpr const char* EQUITY_MONITOR_ENABLED = "equity_monitor_enabled";
inline constexpr bool DEFAULT_EQUITY_MONITOR_ENABLED = true;

inline constexpr const char* QUELLMARK_ENABLED = "quellmark_enabled";
inline constexpr const char* QUELLMARK_TREND = "quellmark_trend";
inline constexpr const char* QUELLMARK_VOLATILITY = "quellmark_volatility";
inline constexpr const char* QUELLMARK_ADX = "quellmark_adx";
inline constexpr const char* QUELLMARK_HOUR = "quellmark_hour";
inline constexpr bool DEFAULT_QUELLMARK = true;  // all five switches

// Fallbacks of the screens that show the signed-in user.
inline constexpr const char* DEFAULT_USER_NAME_SETTINGS_PAGE = "User";
inline constexpr const char* DEFAULT_USER_NAME_KEYS_DIALOG = "";

}  // namespace mvx::shell::settings
