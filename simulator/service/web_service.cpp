#include "simulator/service/web_service.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/files.h"
#include "common/logging.h"
#include "common/text.h"
#include "simulator/market/market_model.h"

namespace mvx::sim {

namespace {

constexpr std::size_t kKeepAliveRequests = 100000;  // requests on one kept connection

Logger& log() { return get_logger("web_service"); }

// The digest as lower-case hex, two digits a byte with the high half first, so byte 0x0A becomes
// "0a" and the whole text has 64 characters.
std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

Json error_body(const std::string& error) {
    Json j = Json::object();
    j["success"] = false;
    j["error"] = error;
    return j;
}

// The token after a literal "Bearer " at the very start of the header; rfind from position 0 tests
// that place alone. "Bearer abc" gives "abc", "bearer abc" gives nothing, and "Bearer " with
// nothing behind it gives an empty token, not nullopt.
std::optional<std::string> bearer_token(const httplib::Request& req) {
    std::string value = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (value.rfind(prefix, 0) != 0) return std::nullopt;
    return value.substr(prefix.size());
}

// Text that does not parse and valid JSON of another kind, such as [1], both give nullopt, so a
// handler needs one check before it looks up keys.
std::optional<Json> json_object_body(const httplib::Request& req) {
    try {
        Json j = Json::parse(req.body);
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A value of the wrong type counts as absent and gives the default without an error, unlike the
// three helpers below, which throw.
std::string text_or(const Json& j, const char* key, const std::string& def) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : def;
}

// A number of the configuration above zero (the default when absent); throws naming the field.
double positive_or(const Json& j, const char* key, double def, const std::string& where) {
    auto it = j.find(key);
    if (it == j.end()) return def;
    // The comparison is negated so that NaN, for which every comparison is false, is refused along
    // with zero and negative numbers; isfinite then refuses infinity.
    if (!it->is_number() || !(it->get<double>() > 0.0) || !std::isfinite(it->get<double>()))
        throw std::runtime_error("'" + where + "." + key + "' must be a number above 0");
    return it->get<double>();
}

// A whole number of the configuration at least `least` (the default when absent).
long long whole_or(const Json& j, const char* key, long long def, long long least, const std::string& where) {
    auto it = j.find(key);
    if (it == j.end()) return def;
    // A number written with a fraction part, such as 2.0, is stored as floating point by the JSON
    // library and is refused here, even though its value is whole.
    if (!it->is_number_integer() || it->get<long long>() < least)
        throw std::runtime_error("'" + where + "." + key + "' must be a whole number from " +
                                 std::to_string(least));
    return it->get<long long>();
}

// An absent flag is false, but a present one must be a real JSON boolean: 1 or "true" throws.
bool flag_or(const Json& j, const char* key, const std::string& where) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    if (!it->is_boolean()) throw std::runtime_error("'" + where + "." + key + "' must be true or false");
    return it->get<bool>();
}

// Turns one entry of the configuration's "faults" into a ServiceFault, or throws. The hang and
// location members are not read here, so an entry of a configuration file cannot set them.
ServiceFault fault_from_json(const Json& f) {
    if (!f.is_object()) throw std::runtime_error("each fault must be an object");
    const std::string where = "faults[]";
    ServiceFault fault;
    fault.path = text_or(f, "path", "");
    // 0 stands for "no status of its own" and passes the range check below; other values must lie
    // from 100 to 599.
    fault.status = static_cast<int>(whole_or(f, "status", 0, 0, where));
    if (fault.status != 0 && (fault.status < 100 || fault.status > 599))
        throw std::runtime_error("'faults[].status' must be an HTTP status");
    // A null body counts as absent and leaves the optional unset, in which case a status fault
    // sends the standard error object. An empty text is a body of its own and is sent as it is.
    if (auto body = f.find("body"); body != f.end() && !body->is_null()) {
        if (!body->is_string()) throw std::runtime_error("'faults[].body' must be a text");
        fault.body = body->get<std::string>();
    }
    fault.retry_after = text_or(f, "retry_after", "");
    fault.malformed_json = flag_or(f, "malformed_json", where);
    fault.drop_connection = flag_or(f, "drop_connection", where);
    fault.delay = Millis(whole_or(f, "delay_ms", 0, 0, where));
    // -1 means without limit, 0 means the fault never fires, and a positive number is how often it
    // may still fire. With every = 3, it fires on the third, sixth and ninth matching request.
    fault.times = static_cast<int>(whole_or(f, "times", -1, -1, where));
    fault.every = static_cast<int>(whole_or(f, "every", 1, 1, where));
    // At least one setting must change what the client experiences by itself. A body or
    // retry_after alone is refused: the body, for one, is sent only together with a status.
    if (!fault.status && !fault.malformed_json && !fault.drop_connection && fault.delay.count() == 0)
        throw std::runtime_error("a fault needs a status, malformed_json, drop_connection or delay_ms");
    return fault;
}

}  // namespace

// Compares dot-separated versions number by number, so 1.10 is newer than 1.9, which a text
// comparison would get wrong. A piece that does not start with a number counts as 0, and stol
// ignores what follows the digits, so "3-beta" counts as 3.
bool version_newer(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& v) {
        std::vector<long> out;
        std::stringstream ss(v);
        std::string piece;
        while (std::getline(ss, piece, '.')) {
            try {
                out.push_back(std::stol(piece));
            } catch (const std::exception&) {
                out.push_back(0);
            }
        }
        return out;
    };
    auto pa = parts(a), pb = parts(b);
    // Both lists are padded with zeros to one length because the vector comparison ranks a longer
    // list above its own prefix: without this, 1.2.0 would be newer than 1.2.
    size_t n = std::max(pa.size(), pb.size());
    pa.resize(n, 0);
    pb.resize(n, 0);
    return pa > pb;
}

// ---- configuration ----

WebServiceConfig WebServiceConfig::from_json(const Json& j, const std::filesystem::path& base_dir) {
    // The first refused value ends the load with an exception, so a caller never gets a
    // half-filled configuration. Keys that are not looked up here are ignored without a message.
    if (!j.is_object()) throw std::runtime_error("the configuration must be a JSON object");
    WebServiceConfig c;
    // With base_dir "/cfg", "app/new.exe" becomes "/cfg/app/new.exe", while an absolute path stays
    // as it is. An empty base_dir leaves relative paths to the process's working directory.
    auto resolve = [&base_dir](const std::string& p) {
        std::filesystem::path path(p);
        return path.is_relative() && !base_dir.empty() ? base_dir / path : path;
    };
    if (auto it = j.find("seed"); it != j.end()) {
        // The parser stores whole numbers from 0 up as unsigned, so this refuses negative numbers
        // and anything with a fraction part.
        if (!it->is_number_unsigned()) throw std::runtime_error("'seed' must be a whole number");
        c.seed = it->get<std::uint64_t>();
    }
    if (auto it = j.find("volatility"); it != j.end()) {
        if (!it->is_number() || !(it->get<double>() > 0.0) || it->get<double>() > 100.0)
            throw std::runtime_error("'volatility' must be a number above 0 up to 100");
        c.volatility = it->get<double>();
    }
    if (auto it = j.find("users"); it != j.end()) {
        if (!it->is_array()) throw std::runtime_error("'users' must be a list");
        for (const auto& u : *it) {
            if (!u.is_object()) throw std::runtime_error("each user must be an object");
            ServiceUser user;
            user.token = text_or(u, "token", "");
            // A header of "Bearer " with nothing behind it yields an empty token, which would
            // match a user configured without one.
            if (user.token.empty()) throw std::runtime_error("each user needs a non-empty 'token'");
            user.user = u.value("user", Json::object());
            if (!user.user.is_object()) throw std::runtime_error("'user' must be an object");
            // Absent and null mean the same, no account; the authentication answer then leaves the
            // key out instead of sending null.
            user.mt5_account = u.value("mt5_account", Json(nullptr));
            if (!user.mt5_account.is_null() && !user.mt5_account.is_object())
                throw std::runtime_error("'mt5_account' must be an object or null");
            user.mt5_credentials = u.value("mt5_credentials", Json(nullptr));
            if (!user.mt5_credentials.is_null() && !user.mt5_credentials.is_object())
                throw std::runtime_error("'mt5_credentials' must be an object or null");
            user.suspended = u.value("suspended", false);
            c.users.push_back(std::move(user));
        }
    }
    if (auto it = j.find("signals"); it != j.end()) {
        if (!it->is_object()) throw std::runtime_error("'signals' must be an object");
        const Json& s = *it;
        if (auto in = s.find("instruments"); in != s.end()) {
            if (!in->is_array()) throw std::runtime_error("'signals.instruments' must be a list");
            for (const auto& name : *in) {
                if (!name.is_string()) throw std::runtime_error("instrument names must be texts");
                c.signals.instruments.push_back(name.get<std::string>());
            }
        }
        // An absent key keeps the default of SignalOptions. The two multiples must be read before
        // instrument_stops, whose entries fall back on them.
        c.signals.max_signals = s.value("max_signals", c.signals.max_signals);
        c.signals.min_confidence = s.value("min_confidence", c.signals.min_confidence);
        c.signals.stop_atr_multiple = s.value("stop_atr_multiple", c.signals.stop_atr_multiple);
        c.signals.target_atr_multiple = s.value("target_atr_multiple", c.signals.target_atr_multiple);
        if (auto own = s.find("instrument_stops"); own != s.end()) {
            if (!own->is_object()) throw std::runtime_error("'signals.instrument_stops' must be an object");
            for (const auto& [name, m] : own->items()) {
                if (!m.is_object())
                    throw std::runtime_error("'signals.instrument_stops." + name + "' must be an object");
                const std::string where = "signals.instrument_stops." + name;
                // A missing multiple takes the general value: with a general stop of 2.0, an entry
                // that holds only a target of 5.0 becomes {2.0, 5.0}. The instrument then no
                // longer follows the general pair.
                c.signals.instrument_stops[name] = StopMultiples{
                    positive_or(m, "stop_atr_multiple", c.signals.stop_atr_multiple, where),
                    positive_or(m, "target_atr_multiple", c.signals.target_atr_multiple, where)};
            }
        }
        // Null counts as absent and leaves the signals to the market model, while an empty list is
        // a fixed answer of no signals at all.
        if (auto f = s.find("fixed"); f != s.end() && !f->is_null()) {
            if (!f->is_array()) throw std::runtime_error("'signals.fixed' must be a list");
            c.fixed_signals = *f;
        }
    }
    if (auto it = j.find("faults"); it != j.end()) {
        if (!it->is_array()) throw std::runtime_error("'faults' must be a list");
        for (const auto& f : *it) c.faults.push_back(fault_from_json(f));
    }
    if (auto it = j.find("update"); it != j.end()) {
        if (!it->is_object()) throw std::runtime_error("'update' must be an object");
        const Json& u = *it;
        c.update.latest_version = text_or(u, "latest_version", "");
        c.update.release_notes = text_or(u, "release_notes", "");
        c.update.mandatory = u.value("mandatory", false);
        c.update.omit_content_length = u.value("omit_content_length", false);
        if (auto r = u.find("download_rate"); r != u.end()) {
            if (!r->is_number_unsigned())
                throw std::runtime_error("'update.download_rate' must be a whole number");
            c.update.download_rate = r->get<std::size_t>();
        }
        // A file takes precedence over "content". It is read whole, in binary, while the
        // configuration loads, so a later change on disk does not reach the offer and a missing
        // file fails the load.
        if (auto f = u.find("file"); f != u.end() && f->is_string()) {
            std::ifstream in(resolve(f->get<std::string>()), std::ios::binary);
            if (!in) throw std::runtime_error("cannot read the update file " + f->get<std::string>());
            std::ostringstream ss;
            ss << in.rdbuf();
            c.update.content = ss.str();
        } else {
            c.update.content = text_or(u, "content", "");
        }
        // A checksum given here is announced as it stands, without comparing it with the content.
        // Left unset, the SHA-256 of the content is announced.
        if (auto cs = u.find("checksum"); cs != u.end() && cs->is_string())
            c.update.checksum = cs->get<std::string>();
    }
    if (auto it = j.find("tls"); it != j.end() && it->is_object()) {
        c.tls_cert = resolve(text_or(*it, "cert", ""));
        c.tls_key = resolve(text_or(*it, "key", ""));
    }
    return c;
}

// Passes the file's own folder on as the base for relative paths: loading "cfg/web.json" that
// names "app.exe" reads "cfg/app.exe", wherever the process was started.
WebServiceConfig WebServiceConfig::load(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    Json j;
    try {
        j = Json::parse(in);
    } catch (const std::exception& e) {
        throw std::runtime_error(file.string() + " is not valid JSON: " + e.what());
    }
    return from_json(j, file.parent_path());
}

// ---- the server ----

struct WebService::Impl {
    // Only read once the constructor is done, which is why handlers and start() use it without a
    // lock. What changes at run time is copied into the members below.
    WebServiceConfig config;
    MarketModel model;
    // Lets one thread at a time use the model. It is apart from the mutex below so that computing
    // signals does not hold up the recording of other requests, and the two are never held
    // together.
    mutable std::mutex model_mutex;

    mutable std::mutex mutex;  // guards everything below
    std::vector<ServiceUser> users;
    std::vector<ServiceFault> faults;
    // Grows only, and survives stop() and a new start(), so an index handed out by record() stays
    // valid.
    std::vector<ReceivedRequest> received;
    // Complete request bodies in order of arrival, not just the field that was checked.
    std::vector<Json> symbol_uploads, account_uploads, stats_syncs;
    // When set, this replaces the signals of the model; nullopt hands over to the model again.
    std::optional<Json> fixed_signals;
    UpdateOffer update;
    // Signals in both directions: a request that begins to hang wakes wait_until_hung(), and
    // release_hung() and stop() wake the requests that hang.
    std::condition_variable hung_cv;
    // A counter and not a flag, so that a release frees just the requests hanging at that moment.
    // One that began to hang at 4 goes on when the counter reaches 5; one that begins at 5 waits
    // for the next release.
    std::uint64_t release_generation = 0;
    size_t hung_now = 0;
    // True from stop() until the next start(). Meanwhile a hanging fault does not block and
    // wait_until_hung() returns at once.
    bool stopping = false;
    std::string error;

    // start() and stop() replace the server and the thread without taking the mutex, so calls to
    // the two must not overlap.
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<bool> listen_ended{false};  // the listening thread's loop has returned
    // 0 until the first successful start(). stop() does not reset it, so base_url() keeps naming
    // the last port.
    std::atomic<int> port{0};
    bool tls = false;

    // Members are initialised in the order of their declaration, so config has to stay the first
    // one: the model and the copies below read it after the argument has been moved into it.
    explicit Impl(WebServiceConfig c)
        : config(std::move(c)),
          model(config.seed, config.volatility, config.trends),
          users(config.users),
          faults(config.faults),
          fixed_signals(config.fixed_signals),
          update(config.update) {}

    std::string base_url() const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port.load());
    }

    // The user of the request's bearer token, or an answer of 401 / 403 already written.
    std::optional<ServiceUser> authorize(const httplib::Request& req, httplib::Response& res) {
        // A missing header, another scheme and an unknown token all end in the same 401. On
        // nullopt the answer is complete, and the handler must return without writing another.
        auto token = bearer_token(req);
        // A copy, so that the handler can use it after the mutex is released. The loop does not
        // stop at the first match: if two users carry one token, the one added last counts.
        std::optional<ServiceUser> found;
        if (token) {
            std::lock_guard lock(mutex);
            for (const auto& u : users)
                if (u.token == *token) found = u;
        }
        if (!found) {
            send_json(res, 401, error_body("Invalid or missing API token"));
            return std::nullopt;
        }
        if (found->suspended) {
            Json body = error_body("Account suspended");
            body["message"] = "Account suspended";
            send_json(res, 403, body);
            return std::nullopt;
        }
        return found;
    }

    // Stores the request before any fault or handler acts on it and returns its index for
    // set_status(). For a=1&a=2, params keeps only the last value, while the query text is rebuilt
    // from all parsed parameters and may differ from the sent text in order and encoding.
    size_t record(const httplib::Request& req) {
        ReceivedRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.params) r.params[k] = v;
        // Lower-case names let a lookup ignore how the client spelled them. Accept-Encoding is
        // missing here, since the pre-routing handler has already erased it.
        for (const auto& [k, v] : req.headers) r.headers[to_lower(k)] = v;
        r.body = req.body;
        r.remote_port = req.remote_port;
        std::string query;
        for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
        r.query = query;
        // Appending and reading the size must happen under one lock; otherwise a request arriving
        // in between would make this one return the wrong index.
        std::lock_guard lock(mutex);
        received.push_back(std::move(r));
        return received.size() - 1;
    }

    void set_status(size_t index, int status) {
        std::lock_guard lock(mutex);
        if (index < received.size()) received[index].status = status;
    }

    // Picks the first fault in list order that applies; an empty path applies to every request.
    // The counters change in the shared list and the caller gets a copy. With every = 3 and times
    // = 2, requests 3 and 6 get the fault, and then times is 0 and the entry is passed over.
    std::optional<ServiceFault> take_fault(const std::string& path) {
        std::lock_guard lock(mutex);
        for (auto& f : faults) {
            if (!f.path.empty() && f.path != path) continue;
            if (f.times == 0) continue;
            // Counts only requests that reach this entry: the path matches, the fault is not used
            // up and no earlier entry took the request. One that is let through here can still get
            // a later fault. The test for more than 1 also keeps a zero out of the division.
            if (f.every > 1 && ++f.passed_by % f.every != 0) continue;
            // A negative count stays as it is and so never runs out.
            if (f.times > 0) --f.times;
            return f;
        }
        return std::nullopt;
    }

    // Returns true when the fault wrote the whole answer; dropped tells that it breaks the connection.
    bool apply_fault(const ServiceFault& f, httplib::Response& res, bool& dropped) {
        // Sleeps on the program's clock and without holding the mutex, so other requests are
        // served meanwhile.
        if (f.delay.count() > 0) get_clock().sleep_for(f.delay);
        if (f.hang) {
            std::unique_lock lock(mutex);
            // Read under the same lock that release_hung() takes, so a release after this point is
            // sure to be noticed.
            std::uint64_t generation = release_generation;
            ++hung_now;
            // A thread in wait_until_hung() can take the mutex only when the wait below gives it
            // up, so by the time it returns this request can be released.
            hung_cv.notify_all();
            hung_cv.wait(lock, [&] { return stopping || release_generation != generation; });
            --hung_now;
        }
        // Both headers are set even if the fault writes no answer, so a fault with just a delay
        // and retry_after adds the header to the route's normal reply.
        if (!f.retry_after.empty()) res.set_header("Retry-After", f.retry_after);
        if (!f.location.empty()) res.set_header("Location", f.location);
        // The order below decides when several kinds are set. Dropping the connection ignores
        // status and body; malformed_json with status 503 sends the cut text with 503. A fault
        // that only delayed or hung reaches the final false, and the ordinary route answers.
        if (f.drop_connection) {
            // Announce a body, send half of it, then break the connection.
            auto body = std::make_shared<std::string>(
                R"({"success": true, "signals": [], "count": 0, "padding": "........"})");
            res.status = 200;
            // Makes wrap() record status 0 instead of 200, since the client never gets a complete
            // reply.
            dropped = true;
            res.set_content_provider(body->size(), "application/json",
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The library calls this after the handler has returned,
                                         // hence the shared pointer that keeps the text alive.
                                         // Returning false makes it give up the reply and close
                                         // the connection short of the announced length.
                                         if (offset == 0) sink.write(body->data(), body->size() / 2);
                                         return false;
                                     });
            return true;
        }
        if (f.malformed_json) {
            res.status = f.status ? f.status : 200;
            // The HTTP reply itself is complete with a correct length; only the JSON stops inside
            // the list, so the failure shows up in the client's parser.
            res.set_content(R"({"success": true, "signals": [)", "application/json");
            return true;
        }
        if (f.status) {
            res.status = f.status;
            if (f.body)
                res.set_content(*f.body, "application/json");
            else
                res.set_content(error_body("Simulated failure").dump(), "application/json");
            return true;
        }
        return false;
    }

    using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

    // A route registered without this wrapper would be neither recorded nor open to faults. The
    // route is captured by value because the handler lives on in the server after this call.
    httplib::Server::Handler wrap(Route route) {
        return [this, route](const httplib::Request& req, httplib::Response& res) {
            size_t index = record(req);
            bool answered = false;
            bool dropped = false;
            if (auto fault = take_fault(req.path)) answered = apply_fault(*fault, res, dropped);
            if (!answered) route(req, res);
            // Set before the handler returns, and the library sends the reply only afterwards, so
            // a client that has its reply finds the status already recorded.
            set_status(index, dropped ? 0 : res.status);
            log().debug(req.method + " " + req.path + " -> " + std::to_string(res.status));
        };
    }

    // The inner block releases the first mutex before the model's is taken. The moment comes from
    // the program's clock, so model signals follow that clock and not necessarily real time.
    Json signals_now() const {
        {
            std::lock_guard lock(mutex);
            if (fixed_signals) return *fixed_signals;
        }
        std::lock_guard lock(model_mutex);
        return generate_active_signals(model, get_clock().now(), config.signals);
    }

    // Runs for each new server, since the routes belong to the server object that stop() destroys.
    void install_routes() {
        auto& s = *server;
        s.Get("/", wrap([](const httplib::Request&, httplib::Response& res) {
                  res.status = 200;
                  res.set_content(
                      "<!doctype html><html><head><title>Marovintex</title></head>"
                      "<body><h1>Marovintex</h1></body></html>",
                      "text/html");
              }));

        s.Post("/api/mt5/auth", wrap([this](const httplib::Request& req, httplib::Response& res) {
                   auto body = json_object_body(req);
                   if (!body) return send_json(res, 400, error_body("Invalid JSON body"));
                   // This endpoint takes the token from the body and not from the Authorization
                   // header, so authorize() is not used. A missing token reads as empty, and the
                   // loop below refuses to match an empty one.
                   std::string token = text_or(*body, "token", "");
                   std::optional<ServiceUser> found;
                   {
                       std::lock_guard lock(mutex);
                       for (const auto& u : users)
                           if (!token.empty() && u.token == token) found = u;
                   }
                   if (!found) return send_json(res, 401, error_body("Invalid API token"));
                   if (found->suspended) return send_json(res, 403, error_body("Account suspended"));
                   Json answer = Json::object();
                   answer["success"] = true;
                   answer["user"] = found->user;
                   if (!found->mt5_account.is_null()) answer["mt5_account"] = found->mt5_account;
                   if (!found->mt5_credentials.is_null()) answer["mt5_credentials"] = found->mt5_credentials;
                   send_json(res, 200, answer);
               }));

        s.Get("/api/signals/active", wrap([this](const httplib::Request& req, httplib::Response& res) {
                  if (!authorize(req, res)) return;
                  Json list = signals_now();
                  Json answer = Json::object();
                  answer["success"] = true;
                  // The count has to be taken before the list is moved into the answer, because a
                  // moved-from list no longer holds its entries.
                  answer["count"] = list.size();
                  answer["signals"] = std::move(list);
                  send_json(res, 200, answer);
              }));

        s.Get("/api/signals", wrap([this](const httplib::Request& req, httplib::Response& res) {
                  if (!authorize(req, res)) return;
                  Json answer = Json::object();
                  answer["success"] = true;
                  answer["signals"] = signals_now();
                  send_json(res, 200, answer);
              }));

        s.Post("/api/mt5/credentials", wrap([this](const httplib::Request& req, httplib::Response& res) {
                   auto user = authorize(req, res);
                   if (!user) return;
                   auto body = json_object_body(req);
                   if (!body) return send_json(res, 400, error_body("Invalid JSON body"));
                   std::string server_name = text_or(*body, "mt5_server", "");
                   auto password = body->find("mt5_password");
                   // A missing field is answered with status 200 and success false, not with 400,
                   // so the client has to read the body to notice it. An empty password passes, an
                   // empty server name does not.
                   if (server_name.empty() || password == body->end() || !password->is_string())
                       return send_json(res, 200, error_body("mt5_server and mt5_password are required"));
                   {
                       std::lock_guard lock(mutex);
                       // authorize() returned a copy, so the entry is looked up again by token in
                       // the shared list; changing the copy would be lost.
                       for (auto& u : users) {
                           if (u.token != user->token) continue;
                           // The login is not taken from the request but from the user's account,
                           // and is null if the user has no account or the account has no
                           // mt5_account_id.
                           Json login = u.mt5_account.is_object()
                                            ? u.mt5_account.value("mt5_account_id", Json(nullptr))
                                            : Json(nullptr);
                           // Replaces the stored object as a whole, so other keys from the
                           // configuration disappear. The next authentication answer carries the
                           // new values.
                           Json credentials = Json::object();
                           credentials["login"] = login;
                           credentials["server"] = server_name;
                           credentials["password"] = *password;
                           u.mt5_credentials = std::move(credentials);
                       }
                   }
                   Json answer = Json::object();
                   answer["success"] = true;
                   answer["message"] = "MT5 credentials updated";
                   send_json(res, 200, answer);
               }));

        s.Post("/api/mt5/symbols", wrap([this](const httplib::Request& req, httplib::Response& res) {
                   if (!authorize(req, res)) return;
                   auto body = json_object_body(req);
                   if (!body) return send_json(res, 400, error_body("Invalid JSON body"));
                   auto symbols = body->find("symbols");
                   if (symbols == body->end() || !symbols->is_array())
                       return send_json(res, 400, error_body("'symbols' must be a list"));
                   size_t n = symbols->size();
                   {
                       std::lock_guard lock(mutex);
                       symbol_uploads.push_back(*body);
                   }
                   Json answer = Json::object();
                   answer["success"] = true;
                   answer["message"] = "Received " + std::to_string(n) + " symbols";
                   answer["count"] = n;
                   send_json(res, 200, answer);
               }));

        s.Post("/api/mt5/account-info", wrap([this](const httplib::Request& req, httplib::Response& res) {
                   if (!authorize(req, res)) return;
                   auto body = json_object_body(req);
                   if (!body) return send_json(res, 400, error_body("Invalid JSON body"));
                   auto info = body->find("account_info");
                   if (info == body->end() || !info->is_object())
                       return send_json(res, 400, error_body("'account_info' must be an object"));
                   {
                       std::lock_guard lock(mutex);
                       account_uploads.push_back(*body);
                   }
                   Json answer = Json::object();
                   answer["success"] = true;
                   answer["message"] = "Account info received";
                   send_json(res, 200, answer);
               }));

        // Accepts any JSON object: unlike the two uploads above, no particular field is required.
        s.Post("/api/mt5/stats/sync", wrap([this](const httplib::Request& req, httplib::Response& res) {
                   if (!authorize(req, res)) return;
                   auto body = json_object_body(req);
                   if (!body) return send_json(res, 400, error_body("Invalid JSON body"));
                   {
                       std::lock_guard lock(mutex);
                       stats_syncs.push_back(*body);
                   }
                   Json answer = Json::object();
                   answer["success"] = true;
                   answer["message"] = "Stats synced";
                   send_json(res, 200, answer);
               }));

        // Asks for no token. The offer is copied under the lock, so version, size and checksum in
        // one answer belong together even if set_update() runs meanwhile.
        s.Get("/api/app/updates", wrap([this](const httplib::Request& req, httplib::Response& res) {
                  std::string current = req.get_param_value("current_version");
                  UpdateOffer offer;
                  {
                      std::lock_guard lock(mutex);
                      offer = update;
                  }
                  Json answer = Json::object();
                  answer["success"] = true;
                  answer["current_version"] = current;
                  // An offer of 1.10.0 is available to 1.9.3 but not to 1.10, which counts as
                  // equal. A client that sends no version is offered whatever there is.
                  bool available = !offer.latest_version.empty() &&
                                   (current.empty() || version_newer(offer.latest_version, current));
                  answer["update_available"] = available;
                  if (available) {
                      Json latest = Json::object();
                      latest["version"] = offer.latest_version;
                      latest["download_url"] =
                          base_url() + "/api/app/download/" + download_name(offer.latest_version);
                      latest["release_notes"] = offer.release_notes;
                      latest["file_size"] = offer.content.size();
                      latest["checksum"] = offer.checksum.value_or(sha256_hex(offer.content));
                      latest["mandatory"] = offer.mandatory;
                      answer["latest_version"] = std::move(latest);
                  }
                  send_json(res, 200, answer);
              }));

        s.Get(R"(/api/app/download/([^/]+))",
              wrap([this](const httplib::Request& req, httplib::Response& res) {
                  UpdateOffer offer;
                  {
                      std::lock_guard lock(mutex);
                      offer = update;
                  }
                  // Only the name of the current offer is served; a link from an earlier offer
                  // answers 404 once the version has changed.
                  if (offer.latest_version.empty() || req.matches[1] != download_name(offer.latest_version))
                      return send_json(res, 404, error_body("No such download"));
                  res.status = 200;
                  // The rate takes precedence: with both options set, the download is slow and
                  // still announces its length.
                  if (offer.download_rate > 0) {
                      serve_slowly(std::move(offer), res);
                  } else if (offer.omit_content_length) {
                      auto content = std::make_shared<std::string>(std::move(offer.content));
                      res.set_chunked_content_provider(
                          "application/octet-stream", [content](size_t offset, httplib::DataSink& sink) {
                              // The library calls again until done() is reached. For 5 bytes, the
                              // first call at offset 0 writes them all and the second, at offset
                              // 5, ends the reply. Chunked sending announces no length in advance.
                              if (offset < content->size())
                                  sink.write(content->data() + offset, content->size() - offset);
                              else
                                  sink.done();
                              return true;
                          });
                  } else {
                      res.set_content(offer.content, "application/octet-stream");
                  }
              }));

        auto not_found = wrap([](const httplib::Request&, httplib::Response& res) {
            send_json(res, 404, error_body("Not found"));
        });
        // The library tries routes in the order they were added, so these catch-all patterns must
        // stay last or they would take the requests of every route added after them.
        s.Get(".*", not_found);
        s.Post(".*", not_found);
    }

    // The download at a limited rate: a tenth of the rate every 100 ms of clock time, with its length.
    static void serve_slowly(UpdateOffer offer, httplib::Response& res) {
        auto content = std::make_shared<std::string>(std::move(offer.content));
        // A rate of 50000 gives pieces of 5000 bytes. The lower bound of 1 matters for rates under
        // 10, where the division gives 0 and the download would never advance.
        const std::size_t step = std::max<std::size_t>(1, offer.download_rate / 10);
        res.set_content_provider(content->size(), "application/octet-stream",
                                 [content, step](size_t offset, size_t length, httplib::DataSink& sink) {
                                     get_clock().sleep_for(Millis(100));
                                     // length is what remains of the announced size, so the last
                                     // piece is cut to fit: 12000 bytes in steps of 5000 go out as
                                     // 5000, 5000 and 2000.
                                     sink.write(content->data() + offset, std::min(step, length));
                                     return true;
                                 });
    }

    // Both the announced link and the download route build the name here; if they differed, the
    // link would answer 404.
    static std::string download_name(const std::string& version) {
        return "Marovintex_" + sanitize_file_component(version) + ".exe";
    }
};

WebService::WebService(WebServiceConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// The listening thread refers to the Impl, so it has to be joined before that is destroyed.
WebService::~WebService() { stop(); }

// Port 0 takes any free port, which port() then tells. On failure it returns false and error()
// holds the reason. If the server already runs, the call succeeds without looking at the requested
// port.
bool WebService::start(int port) {
    if (running()) return true;
    // The library writes to sockets without MSG_NOSIGNAL: a client that hung up must not kill the
    // process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    auto& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        d.stopping = false;
        d.error.clear();
    }
    if (!d.config.tls_cert.empty() && !d.config.tls_key.empty()) {
        d.server = std::make_unique<httplib::SSLServer>(d.config.tls_cert.c_str(), d.config.tls_key.c_str());
        d.tls = true;
    } else {
        d.server = std::make_unique<httplib::Server>();
        d.tls = false;
    }
    // running() judges by the server pointer, so a failed start has to clear it, here and after a
    // failed bind.
    if (!d.server->is_valid()) {
        std::lock_guard lock(d.mutex);
        d.error = "cannot load the TLS certificate or key";
        d.server.reset();
        return false;
    }
    // A kept connection occupies its worker thread while it is open, and so does a hung or delayed
    // request, so at most 16 connections are served at once and further ones wait. The library
    // takes ownership of the pool.
    d.server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // A client keeps its connection for as many requests as it likes; each reply goes out as soon
    // as it is written instead of waiting for the client's acknowledgement of the previous piece.
    d.server->set_keep_alive_max_count(kKeepAliveRequests);
    d.server->set_keep_alive_timeout(5);
    d.server->set_tcp_nodelay(true);
    // Replies are small and stay on this machine: the library would compress them with brotli at
    // its slowest quality, which costs far more than sending them as they are. The request's
    // Accept-Encoding is dropped before the library chooses an encoding.
    d.server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The library listens with a short queue; the listening socket is captured to lengthen it.
    // The library writes a reply's head and body in two calls; without TCP_NODELAY the body waits
    // for the client's delayed acknowledgement of the head (some 40 ms). Accepted connections
    // inherit the option from the listening socket.
    auto listen_fd = std::make_shared<int>(-1);
    d.server->set_socket_options([listen_fd](socket_t sock) {
        httplib::default_socket_options(sock);
        int on = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (*listen_fd < 0) *listen_fd = sock;
    });
    d.install_routes();

    int bound = 0;
    if (port == 0) {
        // This call returns the port, or a negative number on failure; the other branch turns its
        // true or false into the same form, so one check covers both.
        bound = d.server->bind_to_any_port("127.0.0.1");
    } else {
        bound = d.server->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (bound <= 0) {
        std::lock_guard lock(d.mutex);
        d.error = "cannot bind 127.0.0.1:" + std::to_string(port);
        d.server.reset();
        return false;
    }
    // A second listen() on a socket that already listens changes its queue length. Connections
    // queue from here on, so a client may connect before the thread below has begun to accept.
    if (*listen_fd >= 0) ::listen(*listen_fd, 128);
    d.port = bound;
    // Must be cleared before the thread starts. Cleared afterwards, it could wipe out the mark of
    // a loop that ended at once, and stop() would wait forever.
    d.listen_ended = false;
    // The plain pointer stays valid because stop() joins this thread before it destroys the
    // server.
    d.thread = std::thread([&d, server = d.server.get()] {
        server->listen_after_bind();
        d.listen_ended = true;
    });
    log().info("Stand-in web service listening on " + d.base_url());
    return true;
}

// Does nothing without a server, so it can be called repeatedly. Records, users and faults remain,
// and start() may follow.
void WebService::stop() {
    auto& d = *impl_;
    if (!d.server) return;
    {
        std::lock_guard lock(d.mutex);
        // Set under the mutex so that a request between checking its condition and falling asleep
        // cannot miss the wake-up.
        d.stopping = true;
    }
    // Hung requests must be freed first: the listening loop finishes only after its worker threads
    // have, and the join below would never return.
    d.hung_cv.notify_all();
    // The library ignores a stop that comes before its loop runs, and the loop would then never end:
    // wait for the loop to be under way (or over) first.
    while (!d.server->is_running() && !d.listen_ended) std::this_thread::yield();
    d.server->stop();
    if (d.thread.joinable()) d.thread.join();
    d.server.reset();
}

bool WebService::running() const { return impl_->server != nullptr; }
int WebService::port() const { return impl_->port.load(); }
bool WebService::is_tls() const { return impl_->tls; }
std::string WebService::base_url() const { return impl_->base_url(); }

std::string WebService::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

void WebService::add_user(ServiceUser user) {
    std::lock_guard lock(impl_->mutex);
    impl_->users.push_back(std::move(user));
}

// Takes effect with the next request; nullopt returns to the signals of the model.
void WebService::set_fixed_signals(std::optional<Json> signals) {
    std::lock_guard lock(impl_->mutex);
    impl_->fixed_signals = std::move(signals);
}

void WebService::set_update(UpdateOffer offer) {
    std::lock_guard lock(impl_->mutex);
    impl_->update = std::move(offer);
}

// Goes to the end of the list, so an earlier entry that applies to the same request is taken
// first.
void WebService::add_fault(ServiceFault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(std::move(fault));
}

// Emptying the list does not free requests that already hang, as each works on its own copy of the
// fault, hence the release. The list is cleared first so that a freed client's next request does
// not meet the same fault.
void WebService::clear_faults() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->faults.clear();
    }
    release_hung();
}

void WebService::release_hung() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->release_generation;
    }
    impl_->hung_cv.notify_all();
}

// Blocks until that many requests hang at the same time, with no time limit. It also returns when
// the server stops, so a return alone does not prove that the number was reached.
void WebService::wait_until_hung(size_t count) {
    std::unique_lock lock(impl_->mutex);
    impl_->hung_cv.wait(lock, [&] { return impl_->hung_now >= count || impl_->stopping; });
}

std::vector<ReceivedRequest> WebService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// Compares the path exactly and without the query; the result is a copy that later requests do not
// change.
std::vector<ReceivedRequest> WebService::requests_to(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<ReceivedRequest> out;
    for (const auto& r : impl_->received)
        if (r.path == path) out.push_back(r);
    return out;
}

int WebService::request_count(const std::string& path) const {
    return static_cast<int>(requests_to(path).size());
}

std::vector<Json> WebService::symbol_uploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->symbol_uploads;
}

std::vector<Json> WebService::account_uploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->account_uploads;
}

std::vector<Json> WebService::stats_syncs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stats_syncs;
}

// Null both for an unknown token and for a user without credentials. After a successful post to
// the credentials endpoint, this shows the replaced object.
Json WebService::credentials_of(const std::string& token) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& u : impl_->users)
        if (u.token == token) return u.mt5_credentials;
    return nullptr;
}

// Makes the same choice as the signal endpoints, but for a moment the caller names; with fixed
// signals set, the moment has no influence.
Json WebService::active_signals(SystemTime t) const {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->fixed_signals) return *impl_->fixed_signals;
    }
    std::lock_guard lock(impl_->model_mutex);
    return generate_active_signals(impl_->model, t, impl_->config.signals);
}

}  // namespace mvx::sim
