#include "service/api_client.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <vector>

#include "common/files.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/text.h"

namespace mvx::service {

namespace {

using Json = MarovintexAPIClient::Json;

Logger& log() { return get_logger("api_client"); }

// Error texts may quote the service's bytes (a parser's message does): kept valid UTF-8, so that
// writing the result map out can never fail.
Json failure(const std::string& error) {
    Json r = Json::object();
    r["success"] = false;
    r["error"] = to_valid_utf8(error);
    return r;
}

const char* const TOKEN_REFUSED = "Invalid API token: it contains a line break or another control character";

// A token as pasted, without its surrounding blanks; nullopt when a control character is left in
// it (it travels in a request header, where a line break would start a header of its own).
std::optional<std::string> clean_token(const std::string& token) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    auto b = std::find_if_not(token.begin(), token.end(), blank);
    auto e = std::find_if_not(token.rbegin(), token.rend(), blank).base();
    std::string trimmed = b < e ? std::string(b, e) : std::string();
    if (has_control_character(trimmed)) return std::nullopt;
    return trimmed;
}

// Number literals the parser refuses because no double holds them ("1e400"), replaced by null. The
// parser refuses the whole text for one of them, so one field of one record would cost every record
// of the answer; as null it is a missing value that the record's own checks refuse or ignore. Texts
// are copied as they are; a literal is judged by the parser itself, so nothing it reads is changed.
std::string with_overflowing_numbers_as_null(const std::string& text, int& replaced) {
    auto number_char = [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    };
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, n);
            out.append(text, i, j - i);
            i = j;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t j = i + 1;
            while (j < n && number_char(text[j])) ++j;
            const std::string literal = text.substr(i, j - i);
            // Only a literal out of range is replaced; one that is not a number stays for the parser.
            bool refused = false;
            try {
                const Json parsed = Json::parse(literal);
                (void)parsed;
            } catch (const Json::out_of_range&) {
                refused = true;
            } catch (const Json::exception&) {
            }
            if (refused) {
                out += "null";
                ++replaced;
            } else {
                out += literal;
            }
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// A body as JSON. Bytes that are not UTF-8 are replaced first: no service text can carry them
// into the results. When it does not parse, the description says where and why but leaves out the
// text the parser stopped in: an answer cut off in the middle of a password or a token would
// otherwise put it into the log and the caller's error text. A number too large to hold is read as
// null, with a warning.
Json parse_body(const std::string& body) {
    const std::string text = to_valid_utf8(body);
    try {
        try {
            return parse_json(text);
        } catch (const Json::out_of_range&) {
            int replaced = 0;
            Json data = parse_json(with_overflowing_numbers_as_null(text, replaced));
            log().warning("Answer read with " + std::to_string(replaced) +
                          " number(s) too large to hold, each read as null");
            return data;
        }
    } catch (const Json::parse_error& e) {
        std::string description = e.what();
        if (auto quoted = description.find("; last read: "); quoted != std::string::npos)
            description.erase(quoted);
        throw std::runtime_error(description);
    }
}

// Characters, not bytes: a token is counted as the user sees it.
size_t utf8_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// A JSON value as plain text: strings without quotes, null as "None", the rest as JSON.
std::string as_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump();
}

// The body as a JSON object; throws with the parser's own description when it is not one.
Json parse_object(const std::string& body) {
    Json data = parse_body(body);
    if (!data.is_object()) throw std::runtime_error("Invalid response: expected a JSON object");
    return data;
}

// A non-empty text field of a body, if there is one.
std::optional<std::string> text_field(const Json& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    auto s = it->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

// The error text of a body that may or may not be JSON.
std::optional<std::string> error_of_any_body(const std::string& body) {
    try {
        return text_field(parse_body(body), "error");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A list of signal records (objects); an absent list is empty. An entry that is not a record is
// left out with a warning, the others are kept.
Json signal_list(const Json& data) {
    auto it = data.find("signals");
    if (it == data.end() || it->is_null()) return Json::array();
    if (!it->is_array()) throw std::runtime_error("Invalid response: 'signals' is not a list");
    Json records = Json::array();
    for (std::size_t i = 0; i < it->size(); ++i) {
        const Json& record = (*it)[i];
        if (record.is_object())
            records.push_back(record);
        else
            log().warning("Skipping signal " + std::to_string(i + 1) + ": not a signal record (" +
                          std::string(record.type_name()) + ")");
    }
    return records;
}

// A whole number of a body; nullopt for a fraction or a value outside the range of long long.
std::optional<long long> whole_number(const Json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() &&
            v.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
            return std::nullopt;
        return v.get<long long>();
    }
    if (!v.is_number_float()) return std::nullopt;
    const double d = v.get<double>();
    // 2^63 is exactly representable; everything below it in magnitude converts without overflow.
    if (!std::isfinite(d) || d != std::trunc(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        return std::nullopt;
    return static_cast<long long>(d);
}

// A map field that may be absent; `absent` is what absence (or null) reads as.
Json map_field(const Json& data, const char* key, const Json& absent) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return absent;
    if (!it->is_object())
        throw std::runtime_error(std::string("Invalid response: '") + key + "' is not a map");
    return *it;
}

bool success_flag(const Json& data) {
    auto it = data.find("success");
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

std::string status_error(long status) { return "API error: " + std::to_string(status); }

bool is_retried_status(long status) {
    return status == 500 || status == 502 || status == 503 || status == 504;
}

bool honours_retry_after(long status) { return status == 413 || status == 429 || status == 503; }

// Retry-After as a wait: whole seconds, or an HTTP date measured against the clock.
std::optional<Millis> parse_retry_after(const std::string& value) {
    if (value.empty()) return std::nullopt;
    // Waits far beyond any the client keeps to come out as Millis::max(), without overflow.
    if (value.find_first_not_of("0123456789") == std::string::npos) {
        if (value.size() > 9) return Millis::max();
        return Millis(std::stoll(value) * 1000);
    }
    std::tm tm{};
    const char* end = ::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    const long long at = static_cast<long long>(timegm(&tm));
    const long long now = to_epoch_seconds(get_clock().now());
    if (at <= now) return Millis(0);
    if (at - now > 1000000000LL) return Millis::max();
    return Millis((at - now) * 1000);
}

// Waits before retry 1, 2, 3: none, then 2 s, then 4 s.
Millis backoff_before_retry(int retry) {
    if (retry <= 1) return Millis(0);
    return Millis(1000LL << (retry - 1));
}

enum class Kind { Response, ConnectionFailure, ConnectTimeout, Tls, Other };

// How one endpoint reports its failures, written once per endpoint instead of once per call site.
// A call that got no answer: per failure kind, the debug-log line (the transport's description
// follows the prefix when `with_description`) and the caller's error text (null: the transport's
// description).
struct NoAnswer {
    LogLevel level;
    const char* log;
    bool with_description;
    const char* error;
};
// An answer that is not 200: the body field that may hold the text (null: the body is not read),
// and the text without it.
struct StatusText {
    long status;
    const char* field;
    const char* fallback;
};
struct FailureTable {
    NoAnswer connection, connect_timeout, tls, other;
    std::vector<StatusText> statuses;
    // Any other status: the body's own error when it has one, else "API error: {status}".
    bool other_status_reads_body;
};

constexpr NoAnswer error_with_description(const char* log, const char* error = nullptr) {
    return {LogLevel::Error, log, true, error};
}

const FailureTable LOGIN_FAILURES{
    error_with_description("Connection error: ", "Cannot connect to server. Check your internet connection."),
    {LogLevel::Error, "Login request timed out", false, "Connection timed out. Please try again."},
    error_with_description("SSL Error: ", "SSL certificate error. Please check your system time."),
    error_with_description("Login error: "),
    {{401, nullptr, "Invalid API token. Please check and try again."}, {403, "error", "Access denied"}},
    false};

const NoAnswer SIGNALS_UNREACHABLE =
    error_with_description("get_signals connection error: ", "Cannot connect to server");
const FailureTable SIGNALS_FAILURES{SIGNALS_UNREACHABLE,
                                    SIGNALS_UNREACHABLE,
                                    SIGNALS_UNREACHABLE,
                                    error_with_description("get_signals error: "),
                                    {{401, nullptr, "Not authenticated"}, {403, "message", "Access denied"}},
                                    false};

const NoAnswer ACTIVE_UNREACHABLE =
    error_with_description("get_active_signals connection error: ", "Connection error - retrying...");
const FailureTable ACTIVE_SIGNALS_FAILURES{
    ACTIVE_UNREACHABLE,
    ACTIVE_UNREACHABLE,
    ACTIVE_UNREACHABLE,
    error_with_description("Error fetching signals: "),
    {{401, "error", "Authentication failed. Please re-login."}, {403, "error", "Access denied"}},
    true};

const NoAnswer CREDENTIALS_UNREACHABLE{LogLevel::Warning, "Cannot sync credentials - no internet connection",
                                       false, "Cannot connect to server"};
const FailureTable CREDENTIALS_FAILURES{CREDENTIALS_UNREACHABLE,
                                        CREDENTIALS_UNREACHABLE,
                                        CREDENTIALS_UNREACHABLE,
                                        error_with_description("Error syncing MT5 credentials: "),
                                        {{401, nullptr, "Not authenticated"}},
                                        false};

const NoAnswer SYMBOLS_ERROR = error_with_description("Error uploading symbols: ");
const FailureTable SYMBOLS_FAILURES{SYMBOLS_ERROR,
                                    {LogLevel::Error, "Symbol upload timed out", false, "Upload timed out"},
                                    SYMBOLS_ERROR,
                                    SYMBOLS_ERROR,
                                    {{401, nullptr, "Not authenticated"}},
                                    true};

const NoAnswer ACCOUNT_INFO_ERROR = error_with_description("Error uploading account info: ");
const FailureTable ACCOUNT_INFO_FAILURES{ACCOUNT_INFO_ERROR,
                                         ACCOUNT_INFO_ERROR,
                                         ACCOUNT_INFO_ERROR,
                                         ACCOUNT_INFO_ERROR,
                                         {{401, nullptr, "Not authenticated"}},
                                         true};

// The failure of a call that got no answer, logged as its table says; nullopt when an answer came.
std::optional<Json> no_answer_failure(Kind kind, const std::string& description, const FailureTable& table) {
    const NoAnswer* row = nullptr;
    switch (kind) {
        case Kind::Response:
            return std::nullopt;
        case Kind::ConnectionFailure:
            row = &table.connection;
            break;
        case Kind::ConnectTimeout:
            row = &table.connect_timeout;
            break;
        case Kind::Tls:
            row = &table.tls;
            break;
        case Kind::Other:
            row = &table.other;
            break;
    }
    log().log(row->level, row->with_description ? row->log + description : std::string(row->log));
    return failure(row->error ? std::string(row->error) : description);
}

// The failure of an answer whose status is not 200.
Json status_failure(const HttpResponse& response, const FailureTable& table) {
    for (const auto& row : table.statuses) {
        if (row.status != response.status) continue;
        if (!row.field) return failure(row.fallback);
        return failure(text_field(parse_object(response.body), row.field).value_or(row.fallback));
    }
    if (table.other_status_reads_body)
        return failure(error_of_any_body(response.body).value_or(status_error(response.status)));
    return failure(status_error(response.status));
}

}  // namespace

// What one call got back after its retries: the last response, or why none came.
struct MarovintexAPIClient::Exchange {
    Kind kind = Kind::Other;
    HttpResponse response;
    std::string description;  // for the failure kinds
};

MarovintexAPIClient::MarovintexAPIClient() : MarovintexAPIClient(default_api_url()) {}

MarovintexAPIClient::MarovintexAPIClient(std::string base_url, ApiClientOptions options)
    : options_(std::move(options)) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    base_url_ = std::move(base_url);
    HttpSessionOptions http_options;
    http_options.ca_file = options_.ca_file;
    http_ = std::make_unique<HttpSession>(http_options);

    // The token travels in every request: plain HTTP is only good for this machine.
    address_error_ = secret_address_error(base_url_).value_or("");
    if (!address_error_.empty()) log().error(address_error_);
}

MarovintexAPIClient::~MarovintexAPIClient() = default;

bool MarovintexAPIClient::set_token(const std::string& token) {
    auto clean = clean_token(token);
    if (!clean) {
        log().error(TOKEN_REFUSED);
        return false;
    }
    std::lock_guard lock(mutex_);
    api_token_ = *clean;
    return true;
}

void MarovintexAPIClient::clear_token() {
    std::lock_guard lock(mutex_);
    api_token_.reset();
}

bool MarovintexAPIClient::is_authenticated() const {
    std::lock_guard lock(mutex_);
    return api_token_.has_value();
}

std::optional<std::string> MarovintexAPIClient::api_token() const {
    std::lock_guard lock(mutex_);
    return api_token_;
}

std::optional<std::string> MarovintexAPIClient::_current_token() const { return api_token(); }

MarovintexAPIClient::Json MarovintexAPIClient::user_data() const {
    std::lock_guard lock(mutex_);
    return user_data_;
}

MarovintexAPIClient::Json MarovintexAPIClient::mt5_account_info() const {
    std::lock_guard lock(mutex_);
    return mt5_account_info_;
}

MarovintexAPIClient::Json MarovintexAPIClient::mt5_credentials() const {
    std::lock_guard lock(mutex_);
    return mt5_credentials_;
}

MarovintexAPIClient::Exchange MarovintexAPIClient::_send(const std::string& method, const std::string& path,
                                                         const Json* body, Millis connect_timeout,
                                                         Millis read_timeout) {
    Exchange x;
    if (!address_error_.empty()) {
        x.kind = Kind::Other;
        x.description = address_error_;
        return x;
    }

    HttpRequest request;
    request.method = method;
    request.url = base_url_ + path;
    request.connect_timeout = options_.connect_timeout.value_or(connect_timeout);
    request.read_timeout = options_.read_timeout.value_or(read_timeout);
    // The read time-out is a silence: an answer that keeps coming a byte at a time would never let
    // it pass and would hold the caller (the GUI thread, for a sign-in) for as long as the server
    // likes. An attempt is over once both time-outs together have run out.
    request.total_timeout = request.connect_timeout + request.read_timeout;
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    if (auto token = _current_token()) request.headers.emplace_back("Authorization", "Bearer " + *token);
    // The uploads carry the terminal's texts as it reports them; a byte in them that is not UTF-8
    // goes as U+FFFD instead of failing the whole request.
    if (body) request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);

    HttpResponse response;
    for (int attempt = 0;; ++attempt) {
        response = http_->perform(request);
        if (attempt == MAX_RETRIES) break;

        bool retry = false;
        std::optional<Millis> wait;
        std::string reason;
        if (!response.ok()) {
            retry = response.failure != HttpFailure::Other;
            reason = failure_name(response.failure);
        } else {
            retry = is_retried_status(response.status);
            // The service names its own wait: "0" or a past date means at once. A value that does
            // not parse still asks for a retry, after the usual back-off.
            if (honours_retry_after(response.status)) {
                if (auto header = response.header("retry-after"); header && !header->empty()) {
                    retry = true;
                    wait = parse_retry_after(*header);
                }
            }
            reason = "status " + std::to_string(response.status);
        }
        if (!retry) break;
        // Waiting hours for the service would block its callers as long: the last answer stands.
        if (wait && *wait > MAX_RETRY_AFTER) {
            log().warning("Not retrying " + method + " " + path + ": the service asks to wait " +
                          (*wait == Millis::max() ? std::string("too long")
                                                  : std::to_string(wait->count() / 1000) + " s"));
            break;
        }

        int retry_number = attempt + 1;
        Millis pause = wait.value_or(backoff_before_retry(retry_number));
        log().debug("Retry " + std::to_string(retry_number) + "/" + std::to_string(MAX_RETRIES) + " of " +
                    method + " " + path + " after " + reason + " (waiting " + std::to_string(pause.count()) +
                    " ms)");
        if (pause.count() > 0) get_clock().sleep_for(pause);
    }

    x.response = std::move(response);
    switch (x.response.failure) {
        case HttpFailure::None:
            x.kind = Kind::Response;
            break;
        case HttpFailure::ConnectionFailed:
        case HttpFailure::ReadTimeout:
            x.kind = Kind::ConnectionFailure;
            break;
        case HttpFailure::ConnectTimeout:
            x.kind = Kind::ConnectTimeout;
            break;
        case HttpFailure::Tls:
            x.kind = Kind::Tls;
            break;
        case HttpFailure::Other:
            x.kind = Kind::Other;
            break;
    }
    x.description = x.response.error;
    return x;
}

MarovintexAPIClient::Json MarovintexAPIClient::login_with_token(const std::string& typed) {
    try {
        const auto clean = clean_token(typed);
        if (!clean) {
            log().error(TOKEN_REFUSED);
            return failure(TOKEN_REFUSED);
        }
        const std::string& token = *clean;
        log().info("Attempting login with token (length: " + std::to_string(utf8_length(token)) + ")");
        Json payload = Json::object();
        payload["token"] = token;
        Exchange x = _send("POST", "/api/mt5/auth", &payload, Millis(30000), Millis(30000));
        if (auto failed = no_answer_failure(x.kind, x.description, LOGIN_FAILURES)) return *failed;

        long status = x.response.status;
        log().info("Login response status: " + std::to_string(status));
        if (status == 200) {
            Json data = parse_object(x.response.body);
            if (!success_flag(data))
                return failure(text_field(data, "error").value_or("Authentication failed"));
            Json user = map_field(data, "user", Json::object());
            Json account = map_field(data, "mt5_account", Json::object());
            Json credentials = map_field(data, "mt5_credentials", nullptr);
            {
                std::lock_guard lock(mutex_);
                api_token_ = token;
                user_data_ = user;
                mt5_account_info_ = account;
                mt5_credentials_ = credentials;
            }
            if (!credentials.is_null())
                log().info("MT5 credentials available for auto-login: server=" +
                           as_text(credentials.value("server", Json(nullptr))));
            Json result = Json::object();
            result["success"] = true;
            result["user"] = user;
            result["mt5_credentials"] = credentials;
            return result;
        }
        return status_failure(x.response, LOGIN_FAILURES);
    } catch (const std::exception& e) {
        log().error(std::string("Login error: ") + e.what());
        return failure(e.what());
    }
}

MarovintexAPIClient::Json MarovintexAPIClient::get_signals() {
    try {
        Exchange x = _send("GET", "/api/signals", nullptr, DEFAULT_CONNECT_TIMEOUT, DEFAULT_READ_TIMEOUT);
        if (auto failed = no_answer_failure(x.kind, x.description, SIGNALS_FAILURES)) return *failed;
        long status = x.response.status;
        if (status == 200) {
            Json result = Json::object();
            result["success"] = true;
            result["signals"] = signal_list(parse_object(x.response.body));
            return result;
        }
        return status_failure(x.response, SIGNALS_FAILURES);
    } catch (const std::exception& e) {
        log().error(std::string("get_signals error: ") + e.what());
        return failure(e.what());
    }
}

MarovintexAPIClient::Json MarovintexAPIClient::get_active_signals() {
    try {
        log().info("Fetching signals from " + base_url_ + "/api/signals/active");
        log().info(std::string("Auth token set: ") + (is_authenticated() ? "True" : "False"));
        Exchange x =
            _send("GET", "/api/signals/active", nullptr, DEFAULT_CONNECT_TIMEOUT, DEFAULT_READ_TIMEOUT);
        if (auto failed = no_answer_failure(x.kind, x.description, ACTIVE_SIGNALS_FAILURES)) return *failed;
        long status = x.response.status;
        log().info("Response status: " + std::to_string(status));
        if (status == 200) {
            Json data = parse_object(x.response.body);
            Json signals = signal_list(data);
            long long count = 0;
            if (auto it = data.find("count"); it != data.end() && !it->is_null()) {
                auto whole = whole_number(*it);
                if (!whole) throw std::runtime_error("Invalid response: 'count' is not a whole number");
                count = *whole;
            }
            log().info("Got " + std::to_string(count) + " signals");
            Json result = Json::object();
            result["success"] = true;
            result["signals"] = std::move(signals);
            result["count"] = count;
            return result;
        }
        return status_failure(x.response, ACTIVE_SIGNALS_FAILURES);
    } catch (const std::exception& e) {
        log().error(std::string("Error fetching signals: ") + e.what());
        return failure(e.what());
    }
}

MarovintexAPIClient::Json MarovintexAPIClient::update_mt5_credentials(const std::string& server,
                                                                      const std::string& password) {
    try {
        log().info("Syncing MT5 credentials to server: " + server);
        Json payload = Json::object();
        payload["mt5_server"] = server;
        payload["mt5_password"] = password;
        Exchange x = _send("POST", "/api/mt5/credentials", &payload, Millis(30000), Millis(30000));
        if (auto failed = no_answer_failure(x.kind, x.description, CREDENTIALS_FAILURES)) return *failed;
        long status = x.response.status;
        if (status == 200) {
            Json data = parse_object(x.response.body);
            if (!success_flag(data))
                return failure(text_field(data, "error").value_or("Failed to sync credentials"));
            log().info("MT5 credentials synced successfully");
            {
                std::lock_guard lock(mutex_);
                Json credentials = Json::object();
                credentials["login"] = mt5_account_info_.is_object()
                                           ? mt5_account_info_.value("mt5_account_id", Json(nullptr))
                                           : Json(nullptr);
                credentials["server"] = server;
                credentials["password"] = password;
                mt5_credentials_ = std::move(credentials);
            }
            Json result = Json::object();
            result["success"] = true;
            result["message"] = "Credentials synced to website";
            return result;
        }
        return status_failure(x.response, CREDENTIALS_FAILURES);
    } catch (const std::exception& e) {
        log().error(std::string("Error syncing MT5 credentials: ") + e.what());
        return failure(e.what());
    }
}

MarovintexAPIClient::Json MarovintexAPIClient::upload_mt5_symbols(const Json& account_id,
                                                                  const Json& symbols) {
    try {
        if (!symbols.is_array()) throw std::runtime_error("The symbol records must be a list");
        std::string id = as_text(account_id);
        size_t n = symbols.size();
        log().info("Uploading " + std::to_string(n) + " symbols for MT5 account " + id);
        Json payload = Json::object();
        payload["mt5_account_id"] = id;
        payload["symbols"] = symbols;
        payload["uploaded_at"] = local_iso(get_clock().now());
        Exchange x = _send("POST", "/api/mt5/symbols", &payload, Millis(60000), Millis(60000));
        if (auto failed = no_answer_failure(x.kind, x.description, SYMBOLS_FAILURES)) return *failed;
        long status = x.response.status;
        if (status == 200) {
            Json data = parse_object(x.response.body);
            log().info("Successfully uploaded " + std::to_string(n) + " symbols");
            Json result = Json::object();
            result["success"] = true;
            result["message"] = text_field(data, "message").value_or("Symbols uploaded successfully");
            result["count"] = n;
            return result;
        }
        return status_failure(x.response, SYMBOLS_FAILURES);
    } catch (const std::exception& e) {
        log().error(std::string("Error uploading symbols: ") + e.what());
        return failure(e.what());
    }
}

MarovintexAPIClient::Json MarovintexAPIClient::upload_mt5_account_info(const Json& account_data) {
    try {
        Json login = account_data.is_object() ? account_data.value("login", Json(nullptr)) : Json(nullptr);
        log().info("Uploading account info for MT5 " + as_text(login));
        Json payload = Json::object();
        payload["account_info"] = account_data;
        payload["uploaded_at"] = local_iso(get_clock().now());
        Exchange x = _send("POST", "/api/mt5/account-info", &payload, Millis(30000), Millis(30000));
        if (auto failed = no_answer_failure(x.kind, x.description, ACCOUNT_INFO_FAILURES)) return *failed;
        long status = x.response.status;
        if (status == 200) {
            Json data = parse_object(x.response.body);
            log().info("Successfully uploaded account info");
            Json result = Json::object();
            result["success"] = true;
            result["message"] = text_field(data, "message").value_or("Account info uploaded successfully");
            return result;
        }
        return status_failure(x.response, ACCOUNT_INFO_FAILURES);
    } catch (const std::exception& e) {
        log().error(std::string("Error uploading account info: ") + e.what());
        return failure(e.what());
    }
}

}  // namespace mvx::service
