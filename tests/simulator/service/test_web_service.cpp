// The stand-in web service over real HTTP on 127.0.0.1: its endpoints, what it keeps, its faults,
// its configuration, and the program that the run script starts.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "common/files.h"
#include "simulator/service/self_signed.h"
#include "simulator/service/web_service.h"
#include "simulator/terminal/broker_profiles.h"
#include "test_support.h"

// Runs WebService in the test process and talks to it through httplib, with a manual clock
// standing in for time. The fixture builds a new service and client for each of its tests, so
// uploads, request records and faults do not carry over. Other tests build their own service, for
// faults read from JSON, for stopping with a hung request and for TLS, or check how configurations
// are read. The last ones spawn the service program as a child process, which inherits this
// environment. Throughout, a service has to be started before its port is asked for.
extern char** environ;

namespace mvx::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The three tokens stand for three kinds of user: one with a linked account, one without, and one
// that is known but refused with 403 instead of 401.
const std::string TOKEN = "tok-sim-3c9e";
const std::string BARE = "tok-sim-bare";
const std::string SUSPENDED = "tok-sim-susp";

// The second user leaves the account and credentials unset, which the sign-in test relies on to
// see those keys left out. With a minimum confidence of 0.0, every listed instrument whose market
// is open yields a signal, so the tests can count on four on a Monday and one on a Saturday.
WebServiceConfig config() {
    WebServiceConfig c;
    ServiceUser u;
    u.token = TOKEN;
    u.user = Json{{"id", 1}, {"name", "Ana"}, {"email", "ana@example.com"}};
    u.mt5_account = Json{{"mt5_account_id", "51000101"}, {"broker", "Kestrel Trade Ltd"}};
    u.mt5_credentials = Json{{"login", 51000101}, {"server", "KestrelTrade-MT5Trial"}, {"password", "pw-1"}};
    c.users.push_back(u);
    ServiceUser bare;
    bare.token = BARE;
    bare.user = Json{{"id", 2}, {"name", "Ben"}};
    c.users.push_back(bare);
    ServiceUser s;
    s.token = SUSPENDED;
    s.suspended = true;
    c.users.push_back(s);
    c.signals.instruments = {"EURUSD", "GBPUSD", "XAUUSD", "BTCUSD"};
    c.signals.min_confidence = 0.0;
    return c;
}

class WebServiceTest : public ::testing::Test {
protected:
    // The port is read after start() has succeeded; the ASSERT ends the test here otherwise. The
    // read timeout of 5 seconds is real time, not the manual clock's, so it bounds a request that
    // gets no answer.
    void SetUp() override {
        service = std::make_unique<WebService>(config());
        ASSERT_TRUE(service->start()) << service->error();
        http = std::make_unique<httplib::Client>("127.0.0.1", service->port());
        http->set_read_timeout(5, 0);
    }
    // The client goes first, so its connection is closed before the service shuts down.
    void TearDown() override {
        http.reset();
        service.reset();
    }

    httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

    httplib::Result post(const std::string& path, const Json& body, const std::string& token = TOKEN) {
        return http->Post(path.c_str(), bearer(token), body.dump(), "application/json");
    }

    // Needs a result that holds a response, since it dereferences it unchecked. A body that is not
    // JSON makes parse throw, which fails the test; the malformed-answer test therefore uses
    // Json::accept instead.
    static Json body_of(const httplib::Result& r) { return Json::parse(r->body); }

    // Declared before the service, so it is in place before SetUp creates one and is destroyed
    // after it. The service takes its time from this clock and waits on it, which lets tests read
    // the waits back from sleeps().
    test::ScopedManualClock clock{test::utc(2026, 1, 5, 10, 0, 0)};
    std::unique_ptr<WebService> service;
    std::unique_ptr<httplib::Client> http;
};

TEST_F(WebServiceTest, SignInAnswersTheConfiguredUser) {
    auto r = http->Post("/api/mt5/auth", Json{{"token", TOKEN}}.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    Json j = body_of(r);
    EXPECT_EQ(j["success"], true);
    EXPECT_EQ(j["user"]["name"], "Ana");
    EXPECT_EQ(j["mt5_account"]["mt5_account_id"], "51000101");
    EXPECT_EQ(j["mt5_credentials"]["server"], "KestrelTrade-MT5Trial");

    r = http->Post("/api/mt5/auth", Json{{"token", BARE}}.dump(), "application/json");
    j = body_of(r);
    EXPECT_EQ(j["success"], true);
    // The keys are absent, not null, for a user without a linked account.
    EXPECT_FALSE(j.contains("mt5_account"));
    EXPECT_FALSE(j.contains("mt5_credentials"));

    struct Case {
        std::string body;
        int status;
    };
    // An unrecognised token gives 401 and a suspended one 403, while a body that is no JSON object
    // gives 400, even when it parses, as [1,2] does. All of these answers still carry a JSON body
    // with success set to false.
    for (const auto& c :
         {Case{Json{{"token", "nope"}}.dump(), 401}, Case{Json{{"token", ""}}.dump(), 401},
          Case{Json{{"token", SUSPENDED}}.dump(), 403}, Case{"not json", 400}, Case{"[1,2]", 400}}) {
        auto answer = http->Post("/api/mt5/auth", c.body, "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << c.status;
        EXPECT_EQ(body_of(answer)["success"], false);
    }
}

TEST_F(WebServiceTest, SignalEndpointsNeedAKnownBearer) {
    for (const char* path : {"/api/signals/active", "/api/signals"}) {
        EXPECT_EQ(http->Get(path)->status, 401) << path;
        EXPECT_EQ(http->Get(path, bearer("unknown"))->status, 401) << path;
        EXPECT_EQ(http->Get(path, bearer(SUSPENDED))->status, 403) << path;
        EXPECT_EQ(http->Get(path, bearer(TOKEN))->status, 200) << path;
    }
}

TEST_F(WebServiceTest, ActiveSignalsComeFromTheMarketAtTheClocksTime) {
    auto r = http->Get("/api/signals/active", bearer(TOKEN));
    ASSERT_EQ(r->status, 200);
    Json j = body_of(r);
    ASSERT_TRUE(j["signals"].is_array());
    EXPECT_EQ(j["count"], j["signals"].size());
    EXPECT_EQ(j["signals"].size(), 4u);  // Monday 10:00 UTC: every configured market is open
    // Both sides are generated separately, and they agree because the clock stands still and
    // generation is repeatable for the same time.
    EXPECT_EQ(j["signals"], service->active_signals(clock->now()));
    EXPECT_EQ(body_of(http->Get("/api/signals", bearer(TOKEN)))["signals"], j["signals"]);

    // The running service follows the clock from one request to the next, with no restart needed.
    clock->set(test::utc(2026, 1, 10, 12, 0, 0));  // Saturday: only crypto trades
    j = body_of(http->Get("/api/signals/active", bearer(TOKEN)));
    ASSERT_EQ(j["signals"].size(), 1u);
    EXPECT_EQ(j["signals"][0]["symbol"], "BTCUSD");

    Json fixed = Json::array({Json{{"symbol", "EURUSD"}, {"confidence", 85}}});
    // The clock still says Saturday, so a EURUSD record in the answer shows that the fixed list
    // replaces the generated one and is served whatever the market hours.
    service->set_fixed_signals(fixed);
    EXPECT_EQ(body_of(http->Get("/api/signals/active", bearer(TOKEN)))["signals"], fixed);
}

TEST_F(WebServiceTest, KeepsUploadsAndSyncsAndServesTheNewCredentials) {
    Json symbols = {{"mt5_account_id", "51000101"},
                    {"symbols", Json::array({Json{{"symbol", "EURUSDm"}}, Json{{"symbol", "XAUUSDm"}}})},
                    {"uploaded_at", "2026-01-05T10:00:00"}};
    auto r = post("/api/mt5/symbols", symbols);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(body_of(r)["count"], 2);
    Json account = {{"account_info", {{"login", 51000101}, {"balance", 10000.0}}}, {"uploaded_at", "x"}};
    ASSERT_EQ(post("/api/mt5/account-info", account)->status, 200);
    Json stats = {{"mt5_account_id", "51000101"}, {"balance", 10000.0}};
    ASSERT_EQ(post("/api/mt5/stats/sync", stats)->status, 200);
    // The bodies are kept whole, with fields such as uploaded_at that the answer does not use.
    EXPECT_THAT(service->symbol_uploads(), ElementsAre(symbols));
    EXPECT_THAT(service->account_uploads(), ElementsAre(account));
    EXPECT_THAT(service->stats_syncs(), ElementsAre(stats));

    // Rejected bodies are not kept.
    EXPECT_EQ(post("/api/mt5/symbols", Json{{"symbols", "EURUSD"}})->status, 400);
    EXPECT_EQ(post("/api/mt5/account-info", Json{{"login", 1}})->status, 400);
    // A truncated body is refused with 400 even with a good token, and on the next line a good
    // body is refused with 401 for an unknown token. Neither may add to the stored syncs.
    EXPECT_EQ(http->Post("/api/mt5/stats/sync", bearer(TOKEN), "{", "application/json")->status, 400);
    EXPECT_EQ(post("/api/mt5/stats/sync", stats, "unknown")->status, 401);
    EXPECT_EQ(service->symbol_uploads().size(), 1u);
    EXPECT_EQ(service->account_uploads().size(), 1u);
    EXPECT_EQ(service->stats_syncs().size(), 1u);

    r = post("/api/mt5/credentials", Json{{"mt5_server", "KestrelTrade-MT5Real"}, {"mt5_password", "pw-2"}});
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(body_of(r)["success"], true);
    // Both fields are required. The refused request must also leave the stored credentials alone,
    // which the comparison with pw-2 below confirms.
    EXPECT_EQ(body_of(post("/api/mt5/credentials", Json{{"mt5_server", "x"}}))["success"], false);
    // The login is text here, in the form of the linked account's mt5_account_id, whereas the
    // configured credentials held it as a number.
    Json expected = {{"login", "51000101"}, {"server", "KestrelTrade-MT5Real"}, {"password", "pw-2"}};
    // Comparing inside EXPECT_TRUE keeps the passwords out of the failure message; EXPECT_EQ would
    // print both sides.
    EXPECT_TRUE(service->credentials_of(TOKEN) == expected);
    auto signed_in = body_of(http->Post("/api/mt5/auth", Json{{"token", TOKEN}}.dump(), "application/json"));
    EXPECT_TRUE(signed_in["mt5_credentials"] == expected);

    // A user without a linked account gets a null login.
    ASSERT_EQ(post("/api/mt5/credentials", Json{{"mt5_server", "S"}, {"mt5_password", "p"}}, BARE)->status,
              200);
    EXPECT_TRUE(service->credentials_of(BARE)["login"].is_null());
}

TEST_F(WebServiceTest, RecordsEveryRequestWithItsAnswer) {
    http->Get("/api/app/updates?current_version=3.31");
    http->Get("/no/such/path");
    post("/api/mt5/stats/sync", Json::object());
    auto rs = service->requests();
    ASSERT_EQ(rs.size(), 3u);
    // The path is recorded without its query, which is split into params. Requests are listed in
    // the order they came, including the one answered with 404.
    EXPECT_EQ(rs[0].path, "/api/app/updates");
    EXPECT_EQ(rs[0].params["current_version"], "3.31");
    EXPECT_EQ(rs[0].status, 200);
    EXPECT_EQ(rs[1].status, 404);
    EXPECT_EQ(rs[2].method, "POST");
    EXPECT_EQ(rs[2].body, "{}");
    EXPECT_TRUE(rs[2].headers["authorization"] == "Bearer " + TOKEN);
    EXPECT_EQ(service->request_count("/api/mt5/stats/sync"), 1);
}

// Works out the expected checksum apart from the service. Each byte becomes two lower-case hex
// digits, with %02x keeping a leading zero (10 gives "0a"), so the 32 bytes of SHA-256 make 64
// characters. The buffer of 3 holds two digits and the terminator.
std::string sha256(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        hex += b;
    }
    return hex;
}

TEST_F(WebServiceTest, UpdateCheckAndDownload) {
    Json none = body_of(http->Get("/api/app/updates?current_version=3.31"));
    EXPECT_EQ(none["update_available"], false);
    EXPECT_FALSE(none.contains("latest_version"));

    UpdateOffer offer;
    offer.latest_version = "3.32";
    offer.release_notes = "Faster signals";
    // At 20003 bytes with a distinct ending, the content shows a download that is cut short or
    // loses its tail.
    offer.content = std::string(20000, 'x') + "end";
    service->set_update(offer);
    EXPECT_EQ(body_of(http->Get("/api/app/updates?current_version=3.32"))["update_available"], false);
    // Read part by part, 3.4 is older than 3.32 because 4 is less than 32. Read as decimal numbers
    // it would be newer, and no update would be offered.
    EXPECT_EQ(body_of(http->Get("/api/app/updates?current_version=3.4"))["update_available"], true);
    Json j = body_of(http->Get("/api/app/updates?current_version=3.31"));
    ASSERT_EQ(j["update_available"], true);
    Json latest = j["latest_version"];
    EXPECT_EQ(latest["version"], "3.32");
    EXPECT_EQ(latest["release_notes"], "Faster signals");
    EXPECT_EQ(latest["file_size"], offer.content.size());
    // The offer sets no checksum, so the service has to supply the SHA-256 of the content itself.
    EXPECT_EQ(latest["checksum"], sha256(offer.content));
    EXPECT_EQ(latest["mandatory"], false);
    std::string url = latest["download_url"];
    // Searching backwards from position 0 is a test for a prefix. It has to hold before the next
    // line, which cuts off the base URL by its length to get a path for this client.
    ASSERT_EQ(url.rfind(service->base_url() + "/", 0), 0u) << url;
    std::string path = url.substr(service->base_url().size());

    auto d = http->Get(path.c_str());
    ASSERT_EQ(d->status, 200);
    EXPECT_EQ(d->body, offer.content);
    EXPECT_EQ(d->get_header_value("Content-Length"), std::to_string(offer.content.size()));
    EXPECT_EQ(http->Get("/api/app/download/Marovintex_9.99.exe")->status, 404);

    // Replaces the offer on the running service. The version stays the same, so the download path
    // taken from the earlier answer still applies, and the body must arrive whole although its
    // length is not announced.
    offer.omit_content_length = true;
    offer.checksum = "";
    service->set_update(offer);
    EXPECT_EQ(body_of(http->Get("/api/app/updates?current_version=3.31"))["latest_version"]["checksum"], "");
    d = http->Get(path.c_str());
    ASSERT_EQ(d->status, 200);
    EXPECT_EQ(d->body, offer.content);
    EXPECT_FALSE(d->has_header("Content-Length"));
}

// A limited rate paces the download on the clock: a tenth of the rate per 100 ms.
TEST_F(WebServiceTest, DownloadAtALimitedRate) {
    UpdateOffer offer;
    offer.latest_version = "3.32";
    offer.content = std::string(1000, 'r');
    offer.download_rate = 2000;
    service->set_update(offer);
    // Drops any waits recorded so far, so the list checked below belongs to this download alone.
    clock->clear_sleeps();
    auto d = http->Get("/api/app/download/Marovintex_3.32.exe");
    ASSERT_EQ(d->status, 200);
    EXPECT_EQ(d->body, offer.content);
    EXPECT_EQ(d->get_header_value("Content-Length"), "1000");
    // At 2000 bytes per second, 100 ms carry 200 bytes, so 1000 bytes take five portions and five
    // waits. They pass on the manual clock, so the test does not last half a second for them.
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>(5, Millis(100)));
    EXPECT_EQ(WebServiceConfig::from_json(Json::parse(R"({"update": {"download_rate": 512}})"))
                  .update.download_rate,
              512u);
}

TEST_F(WebServiceTest, SiteRootAnswersForTheLatencyCheck) {
    auto r = http->Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(r->body, HasSubstr("Marovintex"));
}

// ---- faults ----

TEST_F(WebServiceTest, AKeptConnectionServesManyRequestsUncompressed) {
    http->set_keep_alive(true);
    for (int i = 0; i < 40; ++i) {
        // The client offers br and gzip, and the answer must still come without an encoding.
        auto r = http->Get("/api/signals/active",
                           {{"Authorization", "Bearer " + TOKEN}, {"Accept-Encoding", "br, gzip"}});
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->status, 200);
        EXPECT_FALSE(r->has_header("Content-Encoding"));
    }
    auto seen = service->requests();
    ASSERT_EQ(seen.size(), 40u);
    // One client port across all 40 requests shows that they shared a connection, as a reconnect
    // would normally come from another port.
    for (const auto& req : seen) EXPECT_EQ(req.remote_port, seen.front().remote_port);
}

TEST_F(WebServiceTest, StatusFaultsApplyToTheirPathAndRunOut) {
    ServiceFault f;
    f.path = "/api/signals/active";
    f.status = 503;
    f.retry_after = "7";
    // The fault is used up after two answers, so the third request below gets a normal 200 without
    // clear_faults().
    f.times = 2;
    service->add_fault(f);
    for (int i = 0; i < 2; ++i) {
        auto r = http->Get("/api/signals/active", bearer(TOKEN));
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->get_header_value("Retry-After"), "7");
    }
    EXPECT_EQ(http->Get("/api/signals/active", bearer(TOKEN))->status, 200);

    // With no path set the fault also hits the site root, and its body is sent as given. No count
    // is set either, so the test removes it before asking again.
    ServiceFault any;
    any.status = 500;
    any.body = "Internal Server Error";
    service->add_fault(any);
    auto r = http->Get("/");
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Internal Server Error");
    service->clear_faults();
    EXPECT_EQ(http->Get("/")->status, 200);
}

TEST_F(WebServiceTest, MalformedDroppedDelayedAndHungAnswers) {
    ServiceFault bad;
    bad.malformed_json = true;
    bad.times = 1;
    service->add_fault(bad);
    auto r = http->Get("/api/signals/active", bearer(TOKEN));
    ASSERT_EQ(r->status, 200);
    EXPECT_FALSE(Json::accept(r->body));

    ServiceFault drop;
    drop.drop_connection = true;
    drop.times = 1;
    service->add_fault(drop);
    EXPECT_FALSE(http->Get("/api/signals/active", bearer(TOKEN)));  // broken mid-answer
    // A request whose connection was dropped is still recorded, with status 0 because no answer
    // was completed.
    EXPECT_EQ(service->requests().back().status, 0);

    ServiceFault slow;
    slow.delay = Millis(1500);
    slow.times = 1;
    service->add_fault(slow);
    EXPECT_EQ(http->Get("/")->status, 200);
    // This list holds every wait since the test began, so it also shows that the malformed and
    // dropped answers did not wait.
    EXPECT_THAT(clock->sleeps(), ElementsAre(Millis(1500)));  // waited on the clock

    ServiceFault hang;
    hang.hang = true;
    hang.times = 1;
    service->add_fault(hang);
    // The request blocks until it is released, so it needs a thread and a client of its own. Its
    // timeout of 30 seconds leaves room for the steps below.
    std::thread waiter([&] {
        httplib::Client c("127.0.0.1", service->port());
        c.set_read_timeout(30, 0);
        auto answer = c.Get("/");
        EXPECT_TRUE(answer);
        // A failed request holds no response, so the status may be read only after this check.
        if (answer) {
            EXPECT_EQ(answer->status, 200);
        }
    });
    // Waits until the request has reached the service. Releasing before that could miss it and
    // leave the thread waiting. Once released, the request is answered normally.
    service->wait_until_hung(1);
    service->release_hung();
    waiter.join();
}

// Faults from the configuration file, as the stand-in program reads them: each applies to every
// n-th request of its path, the others go on to the next fault or are answered normally.
TEST(WebServiceConfigFaults, EveryNthRequestOfAPathMisbehavesFromTheStart) {
    test::ScopedManualClock clock{test::utc(2026, 1, 5, 10, 0, 0)};
    Json j = Json::parse(R"({
        "users": [{"token": "tok-f", "user": {"name": "F"}}],
        "signals": {"instruments": ["EURUSD"], "min_confidence": 0},
        "faults": [
            {"path": "/api/signals/active", "status": 503, "every": 3},
            {"path": "/api/signals/active", "delay_ms": 2500, "every": 2, "times": 1},
            {"path": "/", "status": 500, "body": "down", "times": 1}
        ]})");
    WebServiceConfig c = WebServiceConfig::from_json(j);
    ASSERT_EQ(c.faults.size(), 3u);
    WebService service(c);
    ASSERT_TRUE(service.start()) << service.error();
    httplib::Client http("127.0.0.1", service.port());
    std::vector<int> statuses;
    for (int i = 0; i < 7; ++i)
        statuses.push_back(http.Get("/api/signals/active", {{"Authorization", "Bearer tok-f"}})->status);
    // 3rd and 6th: 503; of the others the second (the 2nd request) waited once on the clock.
    EXPECT_THAT(statuses, ElementsAre(200, 200, 503, 200, 200, 503, 200));
    // The delay would match again at the 5th request, the fourth one that the 503 fault lets
    // through, but its count of 1 is already used up.
    EXPECT_THAT(clock->sleeps(), ElementsAre(Millis(2500)));
    auto root = http.Get("/");
    // The fault on "/" is still unused here, although seven requests to a longer path came first:
    // a fault's path is matched whole, not as a prefix.
    EXPECT_EQ(root->status, 500);
    EXPECT_EQ(root->body, "down");
    EXPECT_EQ(http.Get("/")->status, 200);
}

// Per-instrument stops from the configuration replace the common multiples for that instrument.
TEST(WebServiceConfigFaults, InstrumentStopsAreReadPerInstrument) {
    Json j = Json::parse(R"({"signals": {"stop_atr_multiple": 2.0,
        "instrument_stops": {"EURUSD": {"stop_atr_multiple": 0.1, "target_atr_multiple": 0.2},
                             "GBPUSD": {"target_atr_multiple": 9}}}})");
    WebServiceConfig c = WebServiceConfig::from_json(j);
    ASSERT_EQ(c.signals.instrument_stops.size(), 2u);
    EXPECT_EQ(c.signals.instrument_stops.at("EURUSD").stop_atr_multiple, 0.1);
    EXPECT_EQ(c.signals.instrument_stops.at("EURUSD").target_atr_multiple, 0.2);
    EXPECT_EQ(c.signals.instrument_stops.at("GBPUSD").stop_atr_multiple, 2.0);  // the common one
    EXPECT_EQ(c.signals.instrument_stops.at("GBPUSD").target_atr_multiple, 9.0);
}

// The hang has no count and nobody calls release_hung(), so stop() itself has to let the request
// go for the thread to be joined before the client's 30 seconds run out. What the client receives
// is left open.
TEST(WebServiceStop, StopReleasesHungRequests) {
    WebService service(config());
    ASSERT_TRUE(service.start());
    ServiceFault hang;
    hang.hang = true;
    service.add_fault(hang);
    std::thread waiter([&] {
        httplib::Client c("127.0.0.1", service.port());
        c.set_read_timeout(30, 0);
        (void)c.Get("/");
    });
    service.wait_until_hung(1);
    service.stop();
    waiter.join();
    EXPECT_FALSE(service.running());
}

TEST(WebServiceTls, ServesHttpsWithAGeneratedCertificate) {
    // The certificate and key files live in this directory, so it is declared first and outlasts
    // the service that is given their paths.
    test::TempDir dir;
    CertificateFiles files;
    std::string error;
    ASSERT_TRUE(make_self_signed_certificate(dir.path(), files, error)) << error;
    auto c = config();
    c.tls_cert = files.cert;
    c.tls_key = files.key;
    WebService service(c);
    ASSERT_TRUE(service.start()) << service.error();
    EXPECT_TRUE(service.is_tls());
    EXPECT_EQ(service.base_url(), "https://127.0.0.1:" + std::to_string(service.port()));
    {
        httplib::SSLClient client("127.0.0.1", service.port());
        // A self-signed certificate is its own issuer, so the client is given that same file as
        // its CA. Verification stays on, and the certificate must therefore also be valid for the
        // host 127.0.0.1.
        client.set_ca_cert_path(files.cert.c_str());
        client.enable_server_certificate_verification(true);
        auto r = client.Get("/");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
    }

    // A key that cannot be read makes start() fail with a reason; the service does not fall back
    // to plain HTTP.
    c.tls_key = dir / "missing.pem";
    WebService broken(c);
    EXPECT_FALSE(broken.start());
    EXPECT_THAT(broken.error(), HasSubstr("TLS"));
}

// ---- configuration ----

class BadConfigTest : public ::testing::TestWithParam<const char*> {};

// Only std::runtime_error is caught. The JSON library's own exceptions are not derived from it, so
// one that escapes from_json fails the test: the configuration reader has to turn such errors into
// its own.
TEST_P(BadConfigTest, IsRefusedWithAReason) {
    Json j = Json::parse(GetParam());
    try {
        WebServiceConfig::from_json(j);
        FAIL() << "accepted " << GetParam();
    } catch (const std::runtime_error& e) {
        EXPECT_STRNE(e.what(), "");
    }
}

// All of these texts are valid JSON, so what is refused is their shape or range. Among the faults,
// one with just a path is refused because it names no effect, and "every" must be at least 1.
INSTANTIATE_TEST_SUITE_P(
    Configs, BadConfigTest,
    ::testing::Values(R"([])", R"({"users": {}})", R"({"users": [{"user": {}}]})",
                      R"({"users": [{"token": ""}]})", R"({"users": [{"token": "t", "user": 1}]})",
                      R"({"users": [{"token": "t", "mt5_account": "x"}]})", R"({"seed": -1})",
                      R"({"signals": {"instruments": "EURUSD"}})", R"({"signals": {"fixed": {}}})",
                      R"({"update": {"file": "/no/such/file"}})", R"({"signals": {"instrument_stops": []}})",
                      R"({"signals": {"instrument_stops": {"EURUSD": 1}}})",
                      R"({"signals": {"instrument_stops": {"EURUSD": {"stop_atr_multiple": 0}}}})",
                      R"({"signals": {"instrument_stops": {"EURUSD": {"target_atr_multiple": "1"}}}})",
                      R"({"faults": {}})", R"({"faults": [1]})", R"({"faults": [{"path": "/"}]})",
                      R"({"faults": [{"status": 99}]})", R"({"faults": [{"status": 503, "every": 0}]})",
                      R"({"faults": [{"status": 503, "times": -2}]})", R"({"faults": [{"delay_ms": -5}]})",
                      R"({"faults": [{"drop_connection": "yes"}]})",
                      R"({"faults": [{"status": 500, "body": 7}]})"));

TEST(WebServiceConfigFile, DemoConfigNamesRealSimulatedAccounts) {
    auto c =
        WebServiceConfig::load(std::filesystem::path(MVX_SOURCE_DIR) / "simulator/service/demo_config.json");
    ASSERT_FALSE(c.users.empty());
    int linked = 0;
    for (const auto& u : c.users) {
        // Users without credentials are passed over, which is why the count is checked after the
        // loop: a file with no linked user would otherwise pass without a single comparison.
        if (u.mt5_credentials.is_null()) continue;
        ++linked;
        std::string server = u.mt5_credentials["server"];
        const BrokerProfile* broker = profile_for_server(server);
        ASSERT_NE(broker, nullptr) << server;
        long long login = u.mt5_credentials["login"].get<long long>();
        const BrokerAccount* account = broker->account(login);
        ASSERT_NE(account, nullptr) << login;
        EXPECT_TRUE(account->password == u.mt5_credentials["password"].get<std::string>()) << login;
        EXPECT_EQ(u.mt5_account["mt5_account_id"], std::to_string(login));
    }
    EXPECT_GE(linked, 1);
    MarketModel model(c.seed);
    // Signal generation skips unknown names silently, so a misspelt instrument in the file would
    // merely give fewer signals. This check makes it visible.
    for (const auto& name : c.signals.instruments) EXPECT_NE(model.instrument(name), nullptr) << name;
}

TEST(WebServiceConfigFile, RelativeUpdateFileIsReadBesideTheConfig) {
    test::TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir / "new.exe", "binary"));
    ASSERT_TRUE(write_file_atomic(dir / "config.json",
                                  R"({"update": {"latest_version": "4.0", "file": "new.exe"}})"));
    auto c = WebServiceConfig::load(dir / "config.json");
    // The file is named without a directory, so it is found only if the name is resolved against
    // the configuration's folder and not the working directory.
    EXPECT_EQ(c.update.content, "binary");
    EXPECT_THROW(WebServiceConfig::load(dir / "absent.json"), std::runtime_error);
}

// ---- the program ----

// Starts the program with its output on a pipe and reads it line by line: the port is known once
// the program says it serves, so nothing waits on a timer.
TEST(ServiceProgram, WritesItsPortServesAndStopsOnSigterm) {
    test::TempDir dir;
    std::string port_file = (dir / "port").string();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes standard output, and the read end, which belongs
    // to the parent, is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string config_path = std::string(MVX_SOURCE_DIR) + "/simulator/service/demo_config.json";
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The program
    // reports its choice through the port file.
    std::vector<std::string> args = {MVX_SERVICE_PROGRAM, "--port",    "0",      "--port-file", port_file,
                                     "--config",          config_path, "--seed", "77"};
    std::vector<char*> argv;
    // The array points into the strings of args, so args must stay unchanged until the spawn.
    // posix_spawn needs the closing null pointer to find the end.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, MVX_SERVICE_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    FILE* lines = ::fdopen(out[0], "r");
    std::string served;
    char buf[512];
    // The parent has closed its copy of the write end, so if the program exits early this loop
    // meets the end of the output instead of blocking. The line then stays empty and the check
    // below fails.
    while (std::fgets(buf, sizeof buf, lines)) {
        std::string line = buf;
        if (line.rfind("Serving ", 0) == 0) {
            served = line;
            break;
        }
    }
    ASSERT_THAT(served, HasSubstr("(seed 77)"));
    // Read straight after the "Serving" line, so the program has to write the port file before it
    // prints that line.
    auto port_text = read_file(port_file);
    ASSERT_TRUE(port_text);
    int port = std::stoi(*port_text);
    EXPECT_THAT(served, HasSubstr("http://127.0.0.1:" + std::to_string(port)));
    {
        // The block ends the client's connection before the program is told to stop.
        httplib::Client c("127.0.0.1", port);
        auto r = c.Post("/api/mt5/auth", Json{{"token", "mvx-demo-token-0001"}}.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(Json::parse(r->body)["mt5_account"]["mt5_account_id"], "51000101");
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // True only if the program handled SIGTERM and exited by itself; the signal's default action
    // would end it as killed by a signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The read end stays open until the child is gone, so anything it prints while stopping does
    // not hit a closed pipe. This also closes out[0].
    std::fclose(lines);
}

TEST(ServiceProgram, RefusesBadArguments) {
    // 99999 is above 65535, the highest TCP port, so the program must refuse it with exit code 2
    // before it serves.
    std::vector<std::string> args = {MVX_SERVICE_PROGRAM, "--port", "99999"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's error output to /dev/null, so the expected complaint does not show up in
    // the test log.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, MVX_SERVICE_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace mvx::sim
