#pragma once
// The stand-in of the maker's web service: a real HTTP(S) server on 127.0.0.1 that serves every
// endpoint the program calls (token sign-in, signals, credential sync, uploads, statistics sync,
// update check and download, the site root). It keeps what it receives so tests can read it back,
// and it can be told to misbehave in each way a client must survive.
//
// Signals come from the market model with the same seed as the simulated terminal, so their entry
// prices sit at the terminal's current prices. Tokens and linked accounts come from the
// configuration only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "simulator/service/signal_generator.h"

namespace mvx::sim {

using Json = nlohmann::ordered_json;

struct ServiceUser {
    std::string token;
    Json user = Json::object();      // id, name, email
    Json mt5_account = nullptr;      // the linked account (mt5_account_id, broker); null: none
    Json mt5_credentials = nullptr;  // login, server, password; null: none
    bool suspended = false;          // sign-in and every call answer 403
};

struct UpdateOffer {
    std::string latest_version;  // empty: no update is offered
    std::string release_notes;
    bool mandatory = false;
    std::string content;                  // the bytes of the download
    std::optional<std::string> checksum;  // published checksum; unset: the SHA-256 of content
    bool omit_content_length = false;     // send the download chunked, without a length
    std::size_t download_rate = 0;        // bytes per second of the download (clock time); 0: no limit
};

// One way to misbehave. The first fault whose path matches (empty path: every path) and that has
// uses left decides the answer of a request.
struct ServiceFault {
    std::string path;
    int status = 0;                   // answer with this status (0: the normal one)
    std::optional<std::string> body;  // answer body (default: a small JSON error for a status)
    std::string retry_after;          // Retry-After header when not empty
    std::string location;             // Location header when not empty (a redirect, with status)
    bool malformed_json = false;      // a body that is not JSON
    bool drop_connection = false;     // break the connection in the middle of the answer
    bool hang = false;                // never answer until release_hung() or stop()
    Millis delay{0};                  // wait on the clock before answering
    int times = -1;                   // number of requests it applies to; -1: all
    // Applies to one matching request in this many (the every-th, then every every-th); the
    // others go on to the next fault. Counted in passed_by.
    int every = 1;
    long long passed_by = 0;
};

struct WebServiceConfig {
    std::uint64_t seed = 20240611;    // market model seed: the simulated terminal's default
    double volatility = 1.0;          // the market model's liveliness (as the simulated terminal's)
    std::vector<std::string> trends;  // instruments that trend (as the simulated terminal's)
    std::vector<ServiceUser> users;
    SignalOptions signals;
    std::optional<Json> fixed_signals;  // when set, served instead of generated ones
    std::vector<ServiceFault> faults;   // in force from the start (see add_fault)
    UpdateOffer update;
    std::filesystem::path tls_cert;  // both set: HTTPS
    std::filesystem::path tls_key;

    // Reads the JSON form (see demo_config.json); throws std::runtime_error with the reason.
    static WebServiceConfig from_json(const Json& j, const std::filesystem::path& base_dir = {});
    static WebServiceConfig load(const std::filesystem::path& file);
};

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::string query;  // "a=1&b=2" as received, parameters decoded into params
    std::map<std::string, std::string> params;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int status = 0;       // the status answered (0 when the connection was dropped or hung)
    int remote_port = 0;  // the client's end of the connection: equal ports, one connection
};

class WebService {
public:
    explicit WebService(WebServiceConfig config = {});
    ~WebService();
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    // Binds 127.0.0.1 (port 0: any free port) and serves on a thread. False when it cannot bind or
    // the TLS files do not load; error() says why.
    bool start(int port = 0);
    void stop();
    bool running() const;
    int port() const;
    bool is_tls() const;
    std::string base_url() const;  // http(s)://127.0.0.1:{port}
    std::string error() const;

    void add_user(ServiceUser user);
    void set_fixed_signals(std::optional<Json> signals);
    void set_update(UpdateOffer offer);

    void add_fault(ServiceFault fault);
    void clear_faults();
    void release_hung();
    // Blocks until at least `count` requests hang on a fault (or the service stops).
    void wait_until_hung(size_t count);

    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> requests_to(const std::string& path) const;
    int request_count(const std::string& path) const;
    // The bodies received by the upload and sync endpoints, oldest first.
    std::vector<Json> symbol_uploads() const;
    std::vector<Json> account_uploads() const;
    std::vector<Json> stats_syncs() const;
    // The credentials a user's token now has (after credential syncs); null for an unknown token.
    Json credentials_of(const std::string& token) const;

    // What /api/signals/active answers at this moment.
    Json active_signals(SystemTime t) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Dotted version compare, part by part as numbers: true when a is newer than b ("3.32" is newer
// than "3.31"; "3.4" is older than "3.31").
bool version_newer(const std::string& a, const std::string& b);

}  // namespace mvx::sim
