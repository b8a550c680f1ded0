#pragma once
// A blocking HTTP(S) client over libcurl with one persistent connection pool that any number of
// threads may use at the same time. It knows nothing of the service's paths or JSON; it sends one
// request and tells apart the ways a request can fail without a response.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace mvx::service {

// Why a request ended without a response.
enum class HttpFailure {
    None,              // a response arrived (any status)
    ConnectionFailed,  // refused, broken, name lookup failed
    ConnectTimeout,    // no connection within the connect time-out
    ReadTimeout,       // connected, but the response did not arrive within the read time-out
    Tls,               // certificate or handshake failure
    Other,             // anything else (bad address, unsupported protocol, ...)
};

const char* failure_name(HttpFailure failure);

struct HttpResponse;

struct HttpRequest {
    // Receives the body piece by piece instead of HttpResponse::body (a download). The status and
    // headers of the response are set by the first call; returning false stops the transfer, which
    // then fails as Other.
    using BodySink = std::function<bool(const HttpResponse& head, const char* data, size_t size)>;

    std::string method = "GET";  // GET or POST
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent for POST
    Millis connect_timeout{10000};
    // Longest silence once the request is under way (no byte sent or received). Checked about
    // once a second, so it ends up to a second late.
    Millis read_timeout{30000};
    // Longest time for the whole request, connect included; unset: no limit.
    std::optional<Millis> total_timeout;
    bool follow_redirects = false;
    BodySink body_sink;
    // Longest body kept in HttpResponse::body (a body sink sees any length); a longer answer
    // fails as Other rather than growing without bound.
    size_t max_body_size = 64 * 1024 * 1024;
};

struct HttpResponse {
    HttpFailure failure = HttpFailure::None;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case; the last value wins
    std::string error;                           // the HTTP layer's description of a failure
    int curl_code = 0;
    long os_errno = 0;
    double connect_time = 0.0;  // seconds; 0 when no connection was made
    double total_time = 0.0;    // seconds of the whole request

    bool ok() const { return failure == HttpFailure::None; }
    std::optional<std::string> header(const std::string& lower_name) const;
};

struct HttpSessionOptions {
    // A CA bundle to trust instead of the system's (a test CA, for instance). Empty: the system's.
    std::string ca_file;
};

class HttpSession {
public:
    explicit HttpSession(HttpSessionOptions options = {});
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // One request, one attempt, no retries. Safe to call from several threads at once; the
    // connections are kept open and reused between calls and threads. A proxy named in the
    // environment is used, except for addresses on this machine.
    HttpResponse perform(const HttpRequest& request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The host part of an address ("127.0.0.1", "::1", "example.com"); empty when it does not parse.
std::string url_host(const std::string& url);
// The scheme in lower case ("http", "https"); empty when it does not parse.
std::string url_scheme(const std::string& url);
// A reference as an answer's Location header gives it (absolute, or relative to `base`) as a whole
// address; empty when it does not parse.
std::string resolve_url(const std::string& base, const std::string& reference);
bool is_loopback_host(const std::string& host);
// An https:// address, or a plain http:// one to this machine: what may carry a secret or decide
// what code runs.
bool is_secure_or_local(const std::string& url);
// Why a request carrying a secret (an API token) must not go to this address: anything but
// https://, except plain http:// to this machine. nullopt when it may.
std::optional<std::string> secret_address_error(const std::string& url);

}  // namespace mvx::service
