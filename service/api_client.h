#pragma once
// The program's one path to the web service for everything that carries the user's API token:
// token sign-in, the signal lists, the credential sync and the two uploads.
//
// Every operation blocks, never throws, returns a result map ({"success": true, ...payload} or
// {"success": false, "error": "..."}) and writes its own lines to the "api_client" channel. Calls
// may come from the GUI thread and from workers at the same time: they share one connection pool,
// and the fields that a sign-in or a credential sync replaces are read and written whole under a
// lock.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/clock.h"
#include "service/http_session.h"

namespace mvx::service {

struct ApiClientOptions {
    // A CA bundle to trust instead of the system's (tests pass the stand-in's certificate).
    std::string ca_file;
    // When set, these replace the per-operation time-outs (tests make them short).
    std::optional<Millis> connect_timeout;
    std::optional<Millis> read_timeout;
};

class MarovintexAPIClient {
public:
    using Json = nlohmann::ordered_json;

    static constexpr Millis DEFAULT_CONNECT_TIMEOUT{10000};
    static constexpr Millis DEFAULT_READ_TIMEOUT{30000};
    static constexpr int MAX_RETRIES = 3;
    // A Retry-After longer than this ends the retries: the call reports the last answer.
    static constexpr Millis MAX_RETRY_AFTER{60000};

    // The address from MAROVINTEX_API_URL, or the build's default.
    MarovintexAPIClient();
    explicit MarovintexAPIClient(std::string base_url, ApiClientOptions options = {});
    ~MarovintexAPIClient();
    MarovintexAPIClient(const MarovintexAPIClient&) = delete;
    MarovintexAPIClient& operator=(const MarovintexAPIClient&) = delete;

    // The address without trailing "/".
    const std::string& base_url() const { return base_url_; }

    // Sets the token; from then on every request carries "Authorization: Bearer {token}".
    // Trims surrounding blanks; refuses (false, token unchanged) a token holding a line break or
    // another control character.
    bool set_token(const std::string& token);
    // Signing out: the token goes and so does the Authorization header. No request is sent.
    void clear_token();
    bool is_authenticated() const;
    std::optional<std::string> api_token() const;

    // Copies of the signed-in state, each read whole.
    Json user_data() const;         // null until a sign-in succeeds
    Json mt5_account_info() const;  // the linked account; empty map until a sign-in succeeds
    Json mt5_credentials() const;   // {login, server, password} or null

    Json login_with_token(const std::string& token);
    Json get_signals();
    Json get_active_signals();
    Json update_mt5_credentials(const std::string& server, const std::string& password);
    // account_id: text or number.
    Json upload_mt5_symbols(const Json& account_id, const Json& symbols);
    Json upload_mt5_account_info(const Json& account_data);

private:
    struct Exchange;
    Exchange _send(const std::string& method, const std::string& path, const Json* body,
                   Millis connect_timeout, Millis read_timeout);
    std::optional<std::string> _current_token() const;

    std::string base_url_;
    std::string address_error_;  // set when the address may not carry the token
    ApiClientOptions options_;
    std::unique_ptr<HttpSession> http_;

    mutable std::mutex mutex_;  // guards the four fields below
    std::optional<std::string> api_token_;
    Json user_data_ = nullptr;
    Json mt5_account_info_ = Json::object();
    Json mt5_credentials_ = nullptr;
};

}  // namespace mvx::service
