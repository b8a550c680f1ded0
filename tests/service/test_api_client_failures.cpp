// The failure kinds, each produced for real on 127.0.0.1: a closed port, a connect time-out on a full
// accept queue, a TLS handshake that never completes, a server that never answers, a self-signed
// certificate, a body that is not JSON, a connection broken mid-answer and an answer that drips forever.
// Time-outs are made short through the client's options; the waits between retries run on the manual clock.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "service_fixture.h"
#include "simulator/service/self_signed.h"

namespace mvx::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A socket bound to a port of its own on 127.0.0.1, listening with `backlog` unless it is negative.
struct LoopbackSocket {
    int fd = -1;
    sockaddr_in address{};
    int port() const { return ntohs(address.sin_port); }
};
LoopbackSocket bind_loopback(int backlog) {
    LoopbackSocket s;
    s.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    s.address.sin_family = AF_INET;
    s.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&s.address), sizeof s.address);
    if (backlog >= 0) ::listen(s.fd, backlog);
    socklen_t len = sizeof s.address;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.address), &len);
    return s;
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
    const LoopbackSocket s = bind_loopback(-1);
    ::close(s.fd);
    return s.port();
}

// A listening socket with a backlog of 0 whose accept queue is filled by connections nobody
// accepts: further connection attempts get no answer and time out.
class FullAcceptQueue {
public:
    FullAcceptQueue() {
        LoopbackSocket s = bind_loopback(0);
        listener_ = s.fd;
        port_ = s.port();
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&s.address), sizeof s.address);
            fillers_.push_back(fd);
        }
    }
    ~FullAcceptQueue() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A listening socket that nobody accepts from: the system completes the TCP handshake, and then
// nothing is ever said, so a TLS handshake never finishes.
class SilentListener {
public:
    SilentListener() {
        const LoopbackSocket s = bind_loopback(16);
        fd_ = s.fd;
        port_ = s.port();
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A server that answers every request with a long body, one byte at a time, each byte well within
// the read time-out, for up to `limit`: an answer that never finishes. It counts the connections
// that the client gave up on and those that it ended itself at the limit.
class DrippingServer {
public:
    explicit DrippingServer(Millis limit) : limit_(limit) {
        const LoopbackSocket s = bind_loopback(16);
        fd_ = s.fd;
        port_ = s.port();
        thread_ = std::thread([this] { serve(); });
    }
    ~DrippingServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // After the client has let go, the server sees it at one of its next bytes: waits for `n`
    // connections to have ended (at most a few seconds).
    void wait_for_ended(int n) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (abandoned_.load() + at_limit_.load() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int abandoned_by_client() const { return abandoned_.load(); }
    int ended_at_limit() const { return at_limit_.load(); }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
            bool sent =
                ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
            const auto until = std::chrono::steady_clock::now() + limit_;
            while (sent && !stop_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                sent = ::send(c, " ", 1, MSG_NOSIGNAL) == 1;
            }
            if (!sent)
                ++abandoned_;
            else if (!stop_)
                ++at_limit_;
            ::close(c);
        }
    }

    Millis limit_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> abandoned_{0};
    std::atomic<int> at_limit_{0};
    std::thread thread_;
};

enum class Op { Login, Signals, Active, Credentials, Symbols, Account };

Json run(MarovintexAPIClient& c, Op op) {
    switch (op) {
        case Op::Login:
            return c.login_with_token(LINKED_TOKEN);
        case Op::Signals:
            return c.get_signals();
        case Op::Active:
            return c.get_active_signals();
        case Op::Credentials:
            return c.update_mt5_credentials("Simulated-Demo", TERMINAL_PASSWORD);
        case Op::Symbols:
            return c.upload_mt5_symbols("5001234", Json::array({Json{{"symbol", "EURUSD"}}}));
        case Op::Account:
            return c.upload_mt5_account_info(Json{{"login", 5001234}});
    }
    return {};
}

const char* op_name(Op op) {
    switch (op) {
        case Op::Login:
            return "Login";
        case Op::Signals:
            return "Signals";
        case Op::Active:
            return "Active";
        case Op::Credentials:
            return "Credentials";
        case Op::Symbols:
            return "Symbols";
        case Op::Account:
            return "Account";
    }
    return "?";
}

enum class Fault { ClosedPort, ConnectTimeout, TlsStall, NoAnswer, SelfSigned, NotJson, Dropped, Drip };

const char* fault_name(Fault f) {
    switch (f) {
        case Fault::ClosedPort:
            return "ClosedPort";
        case Fault::ConnectTimeout:
            return "ConnectTimeout";
        case Fault::TlsStall:
            return "TlsStall";
        case Fault::NoAnswer:
            return "NoAnswer";
        case Fault::SelfSigned:
            return "SelfSigned";
        case Fault::NotJson:
            return "NotJson";
        case Fault::Dropped:
            return "Dropped";
        case Fault::Drip:
            return "Drip";
    }
    return "?";
}

struct FailureCase {
    Fault fault;
    Op op;
    std::string
        expected;  // the exact text; "~x" means: the HTTP layer's or parser's description, containing x
    std::string log_line;  // a log line that must be there
    bool retried;          // four attempts (three waits on the clock) before giving up
};

std::string case_name(const ::testing::TestParamInfo<FailureCase>& info) {
    return std::string(fault_name(info.param.fault)) + "_" + op_name(info.param.op);
}

class FailureKindTest : public ::testing::TestWithParam<FailureCase> {
protected:
    void SetUp() override {
        const auto& p = GetParam();
        // Short time-outs only where they are the point, so a busy machine cannot turn one kind into
        // another.
        ApiClientOptions options;
        bool connect_fault = p.fault == Fault::ConnectTimeout || p.fault == Fault::TlsStall;
        options.connect_timeout = Millis(connect_fault ? 150 : 5000);
        options.read_timeout = Millis(p.fault == Fault::NoAnswer ? 1000 : 5000);
        if (p.fault == Fault::Drip) {
            options.connect_timeout = Millis(500);
            options.read_timeout = Millis(500);
        }
        std::string base;
        switch (p.fault) {
            case Fault::ClosedPort:
                base = "http://127.0.0.1:" + std::to_string(closed_port());
                break;
            case Fault::ConnectTimeout:
                queue_ = std::make_unique<FullAcceptQueue>();
                base = "http://127.0.0.1:" + std::to_string(queue_->port());
                break;
            case Fault::TlsStall:
                silent_ = std::make_unique<SilentListener>();
                base = "https://127.0.0.1:" + std::to_string(silent_->port());
                break;
            case Fault::Drip:
                // Far longer than an attempt may last: each attempt must be ended by the client.
                drip_ = std::make_unique<DrippingServer>(Millis(10000));
                base = "http://127.0.0.1:" + std::to_string(drip_->port());
                break;
            case Fault::SelfSigned: {
                sim::CertificateFiles files;
                std::string error;
                ASSERT_TRUE(sim::make_self_signed_certificate(dir_.path(), files, error)) << error;
                auto config = service_config();
                config.tls_cert = files.cert;
                config.tls_key = files.key;
                service_ = std::make_unique<sim::WebService>(config);
                ASSERT_TRUE(service_->start()) << service_->error();
                base = service_->base_url();
                break;
            }
            case Fault::NoAnswer:
            case Fault::NotJson:
            case Fault::Dropped: {
                service_ = std::make_unique<sim::WebService>(service_config());
                ASSERT_TRUE(service_->start()) << service_->error();
                sim::ServiceFault f;
                f.hang = p.fault == Fault::NoAnswer;
                f.malformed_json = p.fault == Fault::NotJson;
                f.drop_connection = p.fault == Fault::Dropped;
                service_->add_fault(f);
                base = service_->base_url();
                break;
            }
        }
        client_ = std::make_unique<MarovintexAPIClient>(base, options);
        client_->set_token(LINKED_TOKEN);
    }
    void TearDown() override {
        client_.reset();
        if (service_) service_->release_hung();
        service_.reset();
        queue_.reset();
        silent_.reset();
        drip_.reset();
    }

    ScopedManualClock clock_;
    LogCapture logs_;
    TempDir dir_;
    std::unique_ptr<FullAcceptQueue> queue_;
    std::unique_ptr<SilentListener> silent_;
    std::unique_ptr<DrippingServer> drip_;
    std::unique_ptr<sim::WebService> service_;
    std::unique_ptr<MarovintexAPIClient> client_;
};

TEST_P(FailureKindTest, EndsInItsTextAfterTheRetries) {
    const auto& p = GetParam();
    auto before = client_->mt5_credentials();
    Json r = run(*client_, p.op);
    ASSERT_FALSE(r.value("success", true));
    std::string error = r.value("error", std::string());
    if (p.expected.rfind("~", 0) == 0) {
        EXPECT_THAT(error, HasSubstr(p.expected.substr(1)));
    } else if (p.expected.rfind("re:", 0) == 0) {
        EXPECT_THAT(error, ContainsRegex(p.expected.substr(3)));
    } else {
        EXPECT_EQ(error, p.expected);
    }
    EXPECT_TRUE(logs_.contains(p.log_line)) << "missing log line: " << p.log_line;
    if (p.retried)
        EXPECT_THAT(clock_->sleeps(), ElementsAre(Millis(2000), Millis(4000)));
    else
        EXPECT_TRUE(clock_->sleeps().empty());
    if (service_ && p.fault != Fault::SelfSigned) {
        int requests = static_cast<int>(service_->requests().size());
        EXPECT_EQ(requests, p.retried ? 4 : 1);
    }
    if (drip_) {
        drip_->wait_for_ended(4);
        EXPECT_EQ(drip_->abandoned_by_client(), 4);
        EXPECT_EQ(drip_->ended_at_limit(), 0);
    }
    // Nothing of the signed-in state changes, and no secret reaches the log.
    EXPECT_TRUE(client_->api_token() == LINKED_TOKEN);
    EXPECT_TRUE(client_->mt5_credentials() == before);
    EXPECT_FALSE(logs_.contains(LINKED_TOKEN));
    EXPECT_FALSE(logs_.contains(TERMINAL_PASSWORD));
    EXPECT_FALSE(error.find(LINKED_TOKEN) != std::string::npos);
}

const std::string LOGIN_CONN = "Cannot connect to server. Check your internet connection.";
const std::string LOGIN_TIMEOUT = "Connection timed out. Please try again.";
const std::string LOGIN_TLS = "SSL certificate error. Please check your system time.";
const std::string SIGNALS_CONN = "Cannot connect to server";
const std::string ACTIVE_CONN = "Connection error - retrying...";

INSTANTIATE_TEST_SUITE_P(
    ClosedPort, FailureKindTest,
    ::testing::Values(
        FailureCase{Fault::ClosedPort, Op::Login, LOGIN_CONN, "ERROR - Connection error: ", true},
        FailureCase{Fault::ClosedPort, Op::Signals, SIGNALS_CONN,
                    "ERROR - get_signals connection error: ", true},
        FailureCase{Fault::ClosedPort, Op::Active, ACTIVE_CONN,
                    "ERROR - get_active_signals connection error: ", true},
        FailureCase{Fault::ClosedPort, Op::Credentials, SIGNALS_CONN,
                    "WARNING - Cannot sync credentials - no internet connection", true},
        FailureCase{Fault::ClosedPort, Op::Symbols, "~127.0.0.1", "ERROR - Error uploading symbols: ", true},
        FailureCase{Fault::ClosedPort, Op::Account, "~127.0.0.1",
                    "ERROR - Error uploading account info: ", true}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    ConnectTimeout, FailureKindTest,
    ::testing::Values(FailureCase{Fault::ConnectTimeout, Op::Login, LOGIN_TIMEOUT,
                                  "ERROR - Login request timed out", true},
                      FailureCase{Fault::ConnectTimeout, Op::Signals, SIGNALS_CONN,
                                  "ERROR - get_signals connection error: ", true},
                      FailureCase{Fault::ConnectTimeout, Op::Active, ACTIVE_CONN,
                                  "ERROR - get_active_signals connection error: ", true},
                      FailureCase{Fault::ConnectTimeout, Op::Credentials, SIGNALS_CONN,
                                  "WARNING - Cannot sync credentials - no internet connection", true},
                      FailureCase{Fault::ConnectTimeout, Op::Symbols, "Upload timed out",
                                  "ERROR - Symbol upload timed out", true},
                      // The transfer library's own words for a connect time-out vary with the moment it gives
                      // up ("Timeout was reached", "Connection timed out after 150 milliseconds").
                      FailureCase{Fault::ConnectTimeout, Op::Account, "re:[Tt]ime(d)? ?out",
                                  "ERROR - Error uploading account info: ", true}),
    case_name);

// A connection whose TLS handshake does not finish within the connect time-out was not established:
// a connect time-out, not a read time-out.
INSTANTIATE_TEST_SUITE_P(TlsStall, FailureKindTest,
                         ::testing::Values(FailureCase{Fault::TlsStall, Op::Login, LOGIN_TIMEOUT,
                                                       "ERROR - Login request timed out", true},
                                           FailureCase{Fault::TlsStall, Op::Symbols, "Upload timed out",
                                                       "ERROR - Symbol upload timed out", true}),
                         case_name);

// A persisting read time-out counts as a connection failure (each attempt waits out the read
// time-out of one second for real).
INSTANTIATE_TEST_SUITE_P(NoAnswer, FailureKindTest,
                         ::testing::Values(FailureCase{Fault::NoAnswer, Op::Login, LOGIN_CONN,
                                                       "ERROR - Connection error: ", true},
                                           FailureCase{Fault::NoAnswer, Op::Symbols, "~Read timed out",
                                                       "ERROR - Error uploading symbols: ", true}),
                         case_name);

INSTANTIATE_TEST_SUITE_P(
    SelfSigned, FailureKindTest,
    ::testing::Values(FailureCase{Fault::SelfSigned, Op::Login, LOGIN_TLS, "ERROR - SSL Error: ", true},
                      FailureCase{Fault::SelfSigned, Op::Signals, SIGNALS_CONN,
                                  "ERROR - get_signals connection error: ", true},
                      FailureCase{Fault::SelfSigned, Op::Active, ACTIVE_CONN,
                                  "ERROR - get_active_signals connection error: ", true},
                      FailureCase{Fault::SelfSigned, Op::Credentials, SIGNALS_CONN,
                                  "WARNING - Cannot sync credentials - no internet connection", true},
                      FailureCase{Fault::SelfSigned, Op::Symbols, "~certificate",
                                  "ERROR - Error uploading symbols: ", true},
                      FailureCase{Fault::SelfSigned, Op::Account, "~certificate",
                                  "ERROR - Error uploading account info: ", true}),
    case_name);

// A body that is not JSON is the "other" kind: not retried, described by the parser.
INSTANTIATE_TEST_SUITE_P(
    NotJson, FailureKindTest,
    ::testing::Values(
        FailureCase{Fault::NotJson, Op::Login, "~parse error", "ERROR - Login error: ", false},
        FailureCase{Fault::NotJson, Op::Signals, "~parse error", "ERROR - get_signals error: ", false},
        FailureCase{Fault::NotJson, Op::Active, "~parse error", "ERROR - Error fetching signals: ", false},
        FailureCase{Fault::NotJson, Op::Credentials, "~parse error", "ERROR - Error syncing MT5 credentials",
                    false},
        FailureCase{Fault::NotJson, Op::Symbols, "~parse error", "ERROR - Error uploading symbols: ", false},
        FailureCase{Fault::NotJson, Op::Account, "~parse error",
                    "ERROR - Error uploading account info: ", false}),
    case_name);

INSTANTIATE_TEST_SUITE_P(Dropped, FailureKindTest,
                         ::testing::Values(FailureCase{Fault::Dropped, Op::Login, LOGIN_CONN,
                                                       "ERROR - Connection error: ", true},
                                           FailureCase{Fault::Dropped, Op::Active, ACTIVE_CONN,
                                                       "ERROR - get_active_signals connection error: ", true},
                                           FailureCase{Fault::Dropped, Op::Account, "~transfer closed",
                                                       "ERROR - Error uploading account info: ", true}),
                         case_name);

// An answer that keeps coming a byte at a time never lets the silence of the read time-out pass: an
// attempt still ends once the connect and read time-outs together have run out, as a connection
// failure, instead of blocking its caller for as long as the server keeps dripping.
INSTANTIATE_TEST_SUITE_P(Drip, FailureKindTest,
                         ::testing::Values(FailureCase{Fault::Drip, Op::Login, LOGIN_CONN,
                                                       "ERROR - Connection error: ", true},
                                           FailureCase{Fault::Drip, Op::Active, ACTIVE_CONN,
                                                       "ERROR - get_active_signals connection error: ", true},
                                           FailureCase{Fault::Drip, Op::Symbols, "~timed out",
                                                       "ERROR - Error uploading symbols: ", true}),
                         case_name);

// The same self-signed service is fine once its certificate is trusted explicitly.
TEST(TlsTest, TrustedTestCertificateWorksOverHttps) {
    ScopedManualClock clock;
    TempDir dir;
    sim::CertificateFiles files;
    std::string error;
    ASSERT_TRUE(sim::make_self_signed_certificate(dir.path(), files, error)) << error;
    auto config = service_config();
    config.tls_cert = files.cert;
    config.tls_key = files.key;
    sim::WebService service(config);
    ASSERT_TRUE(service.start()) << service.error();
    ASSERT_EQ(service.base_url().rfind("https://127.0.0.1:", 0), 0u);
    {
        ApiClientOptions options;
        options.ca_file = files.cert.string();
        MarovintexAPIClient c(service.base_url(), options);
        auto r = c.login_with_token(LINKED_TOKEN);
        ASSERT_TRUE(r["success"].get<bool>()) << r.value("error", "");
        EXPECT_TRUE(c.get_active_signals()["success"].get<bool>());
        // The certificate names localhost too.
        MarovintexAPIClient by_name("https://localhost:" + std::to_string(service.port()), options);
        EXPECT_TRUE(by_name.login_with_token(LINKED_TOKEN)["success"].get<bool>());
    }
}

// Several threads share one client: sign-ins replace the state while others read it and call the
// service; every call succeeds and every read sees one whole version of the signed-in state.
TEST_F(ServiceTest, ConcurrentCallsShareTheClientSafely) {
    ASSERT_TRUE(client->login_with_token(LINKED_TOKEN)["success"].get<bool>());
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    auto check_state = [&] {
        Json account = client->mt5_account_info();
        Json creds = client->mt5_credentials();
        Json user = client->user_data();
        bool linked_account = account.value("mt5_account_id", Json(nullptr)) == "5001234";
        bool empty_account = account.is_object() && account.empty();
        if (!linked_account && !empty_account) ++torn;
        if (!creds.is_null() && !(creds.is_object() && creds.contains("login") && creds.contains("server") &&
                                  creds.contains("password")))
            ++torn;
        if (!user.is_object() || !user.contains("name")) ++torn;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                Json r;
                switch ((t + i) % 5) {
                    case 0:
                        r = client->login_with_token(i % 2 ? BARE_TOKEN : LINKED_TOKEN);
                        break;
                    case 1:
                        r = client->get_active_signals();
                        break;
                    case 2:
                        r = client->upload_mt5_symbols("5001234", Json::array({Json{{"symbol", "EURUSD"}}}));
                        break;
                    case 3:
                        r = client->upload_mt5_account_info(Json{{"login", t}});
                        break;
                    case 4:
                        r = client->update_mt5_credentials("Simulated-Demo", TERMINAL_PASSWORD);
                        break;
                }
                if (!r.value("success", false)) ++failures;
                check_state();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(service->requests().size(), 6u * 15u + 1u);
    EXPECT_FALSE(logs.contains(LINKED_TOKEN));
    EXPECT_FALSE(logs.contains(TERMINAL_PASSWORD));
}

}  // namespace
}  // namespace mvx::test
