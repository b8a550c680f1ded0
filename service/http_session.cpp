/*
 * Sends single HTTP requests through pooled libcurl handles and turns each outcome into an answer
 * or a named kind of failure. perform() takes an idle handle or makes one, sets it up from the
 * request and runs it on the calling thread; meanwhile libcurl calls on_header, on_body and
 * on_progress, which share one Transfer on the stack. The flags they set are weighed before
 * libcurl's own result code, and the handle returns to the pool before the response is filled in.
 * The address helpers use libcurl's URL parser and decide which addresses may carry a secret.
 */
#include "service/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "common/text.h"

namespace mvx::service {

namespace {

// libcurl's global set-up must not race with itself, so call_once runs it in the first thread to
// arrive while others wait for it to finish.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one request share. It lives on perform()'s stack and is valid for that
// call only; perform() fills the first three fields by position, so their order matters. The three
// flags record why a callback ended the transfer, which libcurl's result code alone would not
// tell.
struct Transfer {
    HttpResponse* response;
    CURL* handle;
    curl_off_t read_timeout_us;
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
    curl_off_t last_change_us = 0;
    bool read_timed_out = false;
    const HttpRequest::BodySink* sink = nullptr;
    bool sink_aborted = false;
    size_t max_body_size = 0;
    bool too_large = false;
};

// The read time-out: once the request is under way, no byte in either direction for longer than
// the time-out ends it. Times are libcurl's own measurements of this transfer.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    curl_off_t now = 0;
    curl_off_t started = 0;
    curl_easy_getinfo(t->handle, CURLINFO_TOTAL_TIME_T, &now);
    curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &started);
    if (started == 0) return 0;  // still connecting: the connect time-out applies
    if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->last_change_us = now;
    }
    // Silence is counted from the start of the request at the earliest, so a slow connect never
    // uses up the read time-out.
    if (t->last_change_us < started) t->last_change_us = started;
    // Both sides are microseconds. With a time-out of 30000 ms the limit is 30000000: if the last
    // byte came at 2000000, a call at 32000001 ends the transfer, while one at exactly 32000000
    // does not.
    if (now - t->last_change_us > t->read_timeout_us) {
        t->read_timed_out = true;
        return 1;
    }
    return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->sink) {
        // perform() fills in the status only after the transfer, but the sink needs it with the
        // first piece, so it is fetched here.
        if (t->response->status == 0)
            curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->response->status);
        if (!(*t->sink)(*t->response, data, n)) {
            t->sink_aborted = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
    // The room left is found by subtraction, so no sum can overflow, and min() keeps it from going
    // below zero. With a limit of 100 and 90 bytes kept, the room is 10: a piece of 10 fits, one
    // of 11 ends the transfer.
    if (n > t->max_body_size - std::min(t->max_body_size, t->response->body.size())) {
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->response->body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response begins (after a redirect or an interim answer): forget the earlier headers.
        t->response->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        // Splits at the first colon, so a value may hold colons itself: "Retry-After: 5" is stored
        // under retry-after with the value 5. A repeated name overwrites the earlier value.
        t->response->headers[to_lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return size * count;
}

bool is_tls_code(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// under_way: the connection was set up (TCP and, for HTTPS, TLS) and the request began; on a kept
// connection that holds from the start.
HttpFailure classify(CURLcode code, bool under_way) {
    if (code == CURLE_OK) return HttpFailure::None;
    if (is_tls_code(code)) return HttpFailure::Tls;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return HttpFailure::ConnectionFailed;
        // The total time-out ends in the same code, so it too is reported as a connect or read
        // time-out, by the phase it struck in.
        case CURLE_OPERATION_TIMEDOUT:
            // The connect phase (TCP and TLS handshake) ran out of time, or the answer did not come.
            return under_way ? HttpFailure::ReadTimeout : HttpFailure::ConnectTimeout;
        default:
            return HttpFailure::Other;
    }
}

}  // namespace

const char* failure_name(HttpFailure failure) {
    switch (failure) {
        case HttpFailure::None:
            return "none";
        case HttpFailure::ConnectionFailed:
            return "connection failure";
        case HttpFailure::ConnectTimeout:
            return "connect time-out";
        case HttpFailure::ReadTimeout:
            return "read time-out";
        case HttpFailure::Tls:
            return "TLS failure";
        case HttpFailure::Other:
            return "other";
    }
    return "other";
}

// Names are stored in lower case and the lookup is exact, so "Retry-After" finds nothing where
// "retry-after" does.
std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// Connections live in the easy handles: a handle keeps its connections open between requests, and
// a handle is used by one thread at a time (taken from the idle list under the mutex, given back
// after the request). The name cache and the TLS sessions are shared between all handles through a
// share object with its own locks; libcurl does not support sharing the connection cache itself
// between concurrent threads.
struct HttpSession::Impl {
    // A bound on the handles kept, not on requests at once: ten threads may run ten transfers, and
    // if all finish together, eight handles stay and two are closed.
    static constexpr size_t MAX_IDLE = 8;

    HttpSessionOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex idle_mutex;
    std::vector<CURL*> idle;

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
    }

    // Takes the handle returned last, as its connections are the likeliest to be still open. Gives
    // null when libcurl cannot make a new one.
    CURL* take() {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* h) {
        {
            std::lock_guard lock(idle_mutex);
            if (idle.size() < MAX_IDLE) {
                idle.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }
};

// The share object gets the address of Impl, which lies on the heap and stays put for the
// session's life. If no share object can be made, requests still work, each handle with its own
// caches.
HttpSession::HttpSession(HttpSessionOptions options) : impl_(std::make_unique<Impl>()) {
    global_init_once();
    impl_->options = std::move(options);
    impl_->share = curl_share_init();
    if (impl_->share) {
        curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
        curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
        curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

// libcurl refuses to free a share object that handles still use, so the idle handles go first. A
// handle out on a request is not in the list: every perform() must have returned before the
// session is destroyed.
HttpSession::~HttpSession() {
    for (CURL* h : impl_->idle) curl_easy_cleanup(h);
    impl_->idle.clear();
    if (impl_->share) curl_share_cleanup(impl_->share);
}

HttpResponse HttpSession::perform(const HttpRequest& request) {
    HttpResponse response;
    CURL* h = impl_->take();
    if (!h) {
        response.failure = HttpFailure::Other;
        response.error = "cannot create an HTTP handle";
        return response;
    }
    // Clears the options of the handle's previous request, such as a POST body, but keeps its open
    // connections and its link to the share object.
    curl_easy_reset(h);

    Transfer transfer{&response, h, static_cast<curl_off_t>(request.read_timeout.count()) * 1000};
    if (request.body_sink) transfer.sink = &request.body_sink;
    transfer.max_body_size = request.max_body_size;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue" pause before a POST body.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for time-outs, which do not go together with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // Progress calls are off by default; without this line on_progress would never run and the
    // read time-out would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (request.total_timeout)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (!impl_->options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->options.ca_file.c_str());
    // This machine is never reached through a proxy from the environment: the proxy's own
    // loopback is another host, and a plain request to the proxy would carry what it holds (an API
    // token) across the network.
    if (is_loopback_host(url_host(request.url))) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes, so request.body must stay unchanged until the
        // transfer ends. The explicit size on the next line lets a body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    long os_errno = 0;
    double connect_time = 0.0;
    double total_time = 0.0;
    curl_off_t pretransfer_us = 0;
    // All measurements are read before give_back(): from then on another thread may own the handle
    // and reset it.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connect_time);
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &total_time);
    curl_slist_free_all(headers);
    // The handle must not keep pointers into this call's locals.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    impl_->give_back(h);

    response.curl_code = static_cast<int>(code);
    response.os_errno = os_errno;
    response.connect_time = connect_time;
    response.total_time = total_time;
    // The callbacks' reasons come first: when one stops the transfer, the code shows only an abort
    // or a write error, which classify() would call Other.
    if (transfer.read_timed_out)
        response.failure = HttpFailure::ReadTimeout;
    else if (transfer.sink_aborted || transfer.too_large)
        response.failure = HttpFailure::Other;
    else
        response.failure = classify(code, pretransfer_us > 0);
    if (response.failure == HttpFailure::None) {
        response.status = status;
    } else {
        if (transfer.read_timed_out)
            response.error =
                "Read timed out: no data for " + std::to_string(request.read_timeout.count()) + " ms";
        else if (transfer.sink_aborted)
            response.error = "Transfer stopped by the receiver";
        else if (transfer.too_large)
            response.error = "Answer larger than " + std::to_string(request.max_body_size) + " bytes";
        else
            response.error =
                error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        // A failure carries no half answer: status, headers and body already received are dropped,
        // so a caller cannot mistake them for a complete one.
        response.status = 0;
        response.body.clear();
        response.headers.clear();
    }
    return response;
}

namespace {
// One part of an address as libcurl's URL parser reads it; empty when the address does not parse.
std::string url_part(const std::string& url, CURLUPart which) {
    global_init_once();
    std::string value;
    CURLU* u = curl_url();
    if (!u) return value;
    // With no flags set the parser does not guess a scheme, so an address without one fails to
    // parse and yields an empty value.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(u, which, &part, 0) == CURLUE_OK && part) {
            value = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(u);
    return value;
}
}  // namespace

// The parser returns an IPv6 host in brackets; they come off so that "[::1]" becomes "::1", the
// form is_loopback_host() compares with.
std::string url_host(const std::string& url) {
    std::string host = url_part(url, CURLUPART_HOST);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return to_lower(host);
}

std::string url_scheme(const std::string& url) { return to_lower(url_part(url, CURLUPART_SCHEME)); }

std::string resolve_url(const std::string& base, const std::string& reference) {
    global_init_once();
    std::string value;
    CURLU* u = curl_url();
    if (!u) return value;
    // A URL set on a handle that already holds one is read relative to it.
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK) {
        char* whole = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &whole, 0) == CURLUE_OK && whole) {
            value = whole;
            curl_free(whole);
        }
    }
    curl_url_cleanup(u);
    return value;
}

bool is_secure_or_local(const std::string& url) {
    const std::string scheme = url_scheme(url);
    const std::string host = url_host(url);
    return (scheme == "https" && !host.empty()) || (scheme == "http" && is_loopback_host(host));
}

// There are two kinds of refusal: plain http to another machine, and everything else, such as an
// unknown scheme or text that does not parse.
std::optional<std::string> secret_address_error(const std::string& url) {
    if (is_secure_or_local(url)) return std::nullopt;
    if (url_scheme(url) == "http")
        return "Refusing to send the API token unencrypted to " + url_host(url) +
               ": the service address must start with https://";
    return "Invalid service address: " + url;
}

// Compares with three exact spellings and looks nothing up; any other name counts as another
// machine, even if it leads back here.
bool is_loopback_host(const std::string& host) {
    std::string h = to_lower(host);
    return h == "127.0.0.1" || h == "::1" || h == "localhost";
}

}  // namespace mvx::service
