// The service client against the stand-in service on 127.0.0.1: requests, results, the signed-in
// state and the retry policy (waits on the manual clock).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/settings.h"
#include "service_fixture.h"

namespace mvx::test {
namespace {

using ::testing::ElementsAre;

// These constants both select the path a fault applies to and look up the recorded requests, so
// they must equal the path the client really sends.
constexpr const char* AUTH = "/api/mt5/auth";
constexpr const char* ACTIVE = "/api/signals/active";
constexpr const char* SIGNALS = "/api/signals";
constexpr const char* CREDENTIALS = "/api/mt5/credentials";
constexpr const char* SYMBOLS = "/api/mt5/symbols";
constexpr const char* ACCOUNT = "/api/mt5/account-info";

// ---- address ----

TEST_F(ServiceTest, TrailingSlashesAreRemovedAndPathsJoinWithOneSlash) {
    // Three surplus slashes; left in place, the request path would start with four.
    MarovintexAPIClient c(service->base_url() + "///");
    c.set_token(LINKED_TOKEN);
    EXPECT_EQ(c.base_url(), service->base_url());
    EXPECT_TRUE(c.get_active_signals()["success"].get<bool>());
    // The size is asserted before the index below is used, and also shows that one call made one
    // request.
    ASSERT_EQ(service->requests().size(), 1u);
    EXPECT_EQ(service->requests()[0].path, ACTIVE);
    EXPECT_TRUE(logs.contains("Fetching signals from " + service->base_url() + "/api/signals/active"));
}

TEST_F(ServiceTest, DefaultConstructorTakesTheAddressFromTheEnvironment) {
    {
        // Has to be set before the client is built, because the constructor takes the address from
        // it. The trailing slash shows that this way in is trimmed too.
        ScopedEnv env(API_URL_ENV, service->base_url() + "/");
        MarovintexAPIClient c;
        EXPECT_EQ(c.base_url(), service->base_url());
        EXPECT_TRUE(c.login_with_token(LINKED_TOKEN)["success"].get<bool>());
    }
    {
        // With the variable absent the built-in default applies. Only the address is compared
        // here; no request is made.
        ScopedEnv env(API_URL_ENV, std::nullopt);
        MarovintexAPIClient c;
        EXPECT_EQ(c.base_url(), default_api_url());
    }
}

// An address and whether the client must turn it down before sending anything.
struct AddressCase {
    const char* url;
    bool refused;
};

class AddressTest : public ::testing::TestWithParam<AddressCase> {};

// Plain HTTP would carry the token in clear: only this machine may be reached that way. A refused
// address sends nothing (the hosts below do not exist or are not reachable from the tests).
TEST_P(AddressTest, PlainHttpOnlyForLoopback) {
    // Waits between attempts go to this clock, which records them; that is how the refused branch
    // can tell that none took place.
    ScopedManualClock clock;
    LogCapture logs;
    MarovintexAPIClient c(GetParam().url, ApiClientOptions{{}, Millis(200), Millis(1000)});
    auto r = c.login_with_token(LINKED_TOKEN);
    ASSERT_FALSE(r["success"].get<bool>());
    std::string error = r["error"].get<std::string>();
    if (GetParam().refused) {
        // Two texts are accepted because a refusal can come from the loopback rule or from an
        // address that cannot be used at all.
        EXPECT_TRUE(error.find("Refusing to send the API token") != std::string::npos ||
                    error.find("Invalid service address") != std::string::npos)
            << error;
        EXPECT_TRUE(clock->sleeps().empty());  // no attempt, so no retry either
    } else {
        // Accepted, so a connection was tried (nothing listens on port 9 of this machine).
        EXPECT_EQ(error, "Cannot connect to server. Check your internet connection.");
    }
    // Holds for both outcomes: neither a refusal nor a failed connection may write the token to
    // the log.
    EXPECT_FALSE(logs.contains(LINKED_TOKEN));
    EXPECT_FALSE(c.is_authenticated());
}

// The ftp row points at this machine and is still refused, so being loopback is not enough: the
// scheme counts as well. The accepted rows cover loopback as an IPv4 address, as a name and as a
// bracketed IPv6 address.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressTest,
    ::testing::Values(AddressCase{"http://192.0.2.10", true}, AddressCase{"http://api.example.com/", true},
                      AddressCase{"ftp://127.0.0.1", true}, AddressCase{"no address at all", true},
                      AddressCase{"http://127.0.0.1:9", false}, AddressCase{"http://localhost:9", false},
                      AddressCase{"http://[::1]:9", false}));

// A proxy named in the environment is not used for this machine: its own 127.0.0.1 is another
// host, and the plain request to it would carry the token across the network.
TEST_F(ServiceTest, LoopbackServiceIsNotReachedThroughAProxy) {
    // A second running service plays the proxy, so a request wrongly sent that way would be
    // recorded there instead of just failing.
    sim::WebService proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    ScopedEnv http_proxy("http_proxy", proxy.base_url());
    ScopedEnv all_proxy("ALL_PROXY", proxy.base_url());
    // An exemption inherited from the machine running the tests would let this pass without the
    // client doing anything, so both spellings are removed.
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    auto r = client->login_with_token(LINKED_TOKEN);
    EXPECT_TRUE(r["success"].get<bool>()) << error_of(r);
    // The counts on both sides matter: nothing through the proxy, one sign-in directly at the
    // service.
    EXPECT_EQ(proxy.requests().size(), 0u);
    EXPECT_EQ(service->request_count(AUTH), 1);
}

// One client keeps its connection open between calls, whatever the operation.
TEST_F(ServiceTest, CallsReuseThePersistentConnection) {
    // Sign-in, two reads and an upload are mixed on purpose: a connection kept per kind of call
    // would show up as a different port.
    ASSERT_TRUE(client->login_with_token(LINKED_TOKEN)["success"].get<bool>());
    client->get_active_signals();
    client->upload_mt5_account_info(Json{{"login", 1}});
    client->get_signals();
    auto rs = service->requests();
    ASSERT_EQ(rs.size(), 4u);
    // The remote port is the client's end of the TCP connection. A new connection would normally
    // get another port, so equal ports mean the first one was reused.
    for (const auto& r : rs) EXPECT_EQ(r.remote_port, rs[0].remote_port) << r.path;
}

// ---- sign-in ----

TEST_F(ServiceTest, SignInStoresTheUserTheLinkedAccountAndTheCredentials) {
    // One sign-in fills four things at once: the token, the user, the linked account and the
    // credentials. The checks below read each through its own getter.
    auto r = client->login_with_token(LINKED_TOKEN);
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    EXPECT_EQ(r["user"]["name"], "Ana Linked");
    EXPECT_EQ(r["mt5_credentials"]["server"], "Simulated-Demo");
    EXPECT_TRUE(client->is_authenticated());
    // Compared inside EXPECT_TRUE, because a failing EXPECT_EQ would print both values and so the
    // token. The other checks on tokens and passwords here follow the same rule.
    EXPECT_TRUE(client->api_token() == LINKED_TOKEN);
    EXPECT_EQ(client->user_data()["email"], "ana@example.com");
    EXPECT_EQ(client->mt5_account_info()["mt5_account_id"], "5001234");
    EXPECT_EQ(client->mt5_account_info()["broker"], "Simulated Broker");
    EXPECT_EQ(client->mt5_credentials()["login"], 5001234);

    // The token went in the body only; from now on it is the bearer of every request.
    auto auth = service->requests_to(AUTH);
    ASSERT_EQ(auth.size(), 1u);
    // On a first sign-in there is no bearer yet, so the header must be missing altogether, not
    // merely empty.
    EXPECT_EQ(auth[0].headers.count("authorization"), 0u);
    EXPECT_TRUE(Json::parse(auth[0].body) == Json({{"token", LINKED_TOKEN}}));
    EXPECT_EQ(auth[0].headers["accept"], "application/json");
    EXPECT_EQ(auth[0].headers["content-type"], "application/json");
    client->get_signals();
    EXPECT_TRUE(last_authorization(SIGNALS) == "Bearer " + LINKED_TOKEN);

    // The log names the token's length only, which helps to spot a cut-off paste without revealing
    // the text.
    EXPECT_TRUE(logs.contains("api_client - INFO - Attempting login with token (length: " +
                              std::to_string(LINKED_TOKEN.size()) + ")"));
    EXPECT_TRUE(logs.contains("api_client - INFO - Login response status: 200"));
    EXPECT_TRUE(
        logs.contains("api_client - INFO - MT5 credentials available for auto-login: server=Simulated-Demo"));
    EXPECT_FALSE(logs.contains(LINKED_TOKEN));
    // The capture belongs to the fixture, so this covers all lines since the test began, including
    // the one that names the server.
    EXPECT_FALSE(logs.contains(TERMINAL_PASSWORD));
}

// The two absences look different to a caller: a missing account is an empty map, missing
// credentials are null.
TEST_F(ServiceTest, SignInWithoutLinkedAccountLeavesItEmptyAndCredentialsNull) {
    auto r = client->login_with_token(BARE_TOKEN);
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    EXPECT_TRUE(r["mt5_credentials"].is_null());
    EXPECT_TRUE(client->mt5_account_info().is_object());
    EXPECT_TRUE(client->mt5_account_info().empty());
    EXPECT_TRUE(client->mt5_credentials().is_null());
    EXPECT_FALSE(logs.contains("MT5 credentials available"));
}

TEST_F(ServiceTest, SecondSignInSendsTheEarlierBearerAndReplacesEverything) {
    ASSERT_TRUE(client->login_with_token(LINKED_TOKEN)["success"].get<bool>());
    ASSERT_TRUE(client->login_with_token(BARE_TOKEN)["success"].get<bool>());
    // The token being tried travels in the body while the header still carries the one in force.
    // The bearer changes only once the service has accepted the new token.
    EXPECT_TRUE(last_authorization(AUTH) == "Bearer " + LINKED_TOKEN);
    EXPECT_TRUE(Json::parse(service->requests_to(AUTH).back().body)["token"] == BARE_TOKEN);
    EXPECT_TRUE(client->api_token() == BARE_TOKEN);
    EXPECT_EQ(client->user_data()["name"], "Ben Bare");
    // The second answer has no account and no credentials. Those fields are reset, so nothing of
    // the first user is left beside the second user's name.
    EXPECT_TRUE(client->mt5_account_info().empty());
    EXPECT_TRUE(client->mt5_credentials().is_null());
}

// One answer to a sign-in and the error text the caller must get for it.
struct FailedSignInCase {
    std::string name;
    int status;
    std::optional<std::string> body;
    std::string expected;  // empty: the JSON parser's description
};

// Joins the fixture with the parameter, so each row starts with its own service, client, clock and
// log.
class FailedSignInTest : public ServiceTest, public ::testing::WithParamInterface<FailedSignInCase> {};

// A failed sign-in changes nothing: the earlier sign-in stays fully in force.
TEST_P(FailedSignInTest, FailsWithItsTextAndKeepsTheEarlierSignIn) {
    ASSERT_TRUE(client->login_with_token(LINKED_TOKEN)["success"].get<bool>());
    // Plain auto makes copies, so these keep the state from before the failed call even if the
    // getters return references.
    auto before_user = client->user_data();
    auto before_account = client->mt5_account_info();
    auto before_credentials = client->mt5_credentials();

    const auto& p = GetParam();
    // No repeat count is passed, so the fault answers every attempt on this path. The 500 row
    // needs that, as its retries would otherwise reach the real sign-in and succeed.
    service->add_fault(status_fault(AUTH, p.status, p.body));
    auto r = client->login_with_token(BARE_TOKEN);
    ASSERT_FALSE(r["success"].get<bool>());
    if (p.expected.empty())
        EXPECT_THAT(error_of(r), ::testing::HasSubstr("parse error"));
    else
        EXPECT_EQ(error_of(r), p.expected);

    EXPECT_TRUE(client->api_token() == LINKED_TOKEN);
    EXPECT_EQ(client->user_data(), before_user);
    EXPECT_EQ(client->mt5_account_info(), before_account);
    EXPECT_TRUE(client->mt5_credentials() == before_credentials);  // holds a password: never printed
    // Lets the service answer normally again. The request that follows shows the header, not just
    // the stored token, is still that of the earlier sign-in.
    service->clear_faults();
    client->get_signals();
    EXPECT_TRUE(last_authorization(SIGNALS) == "Bearer " + LINKED_TOKEN);
    EXPECT_FALSE(logs.contains(BARE_TOKEN));
}

// A missing "success" counts as false. For 401 a fixed text replaces whatever the body says, for
// 403 the body's "error" is used, and for other failures only the status number is reported. A 200
// or 403 body that is not JSON yields the parser's description.
INSTANTIATE_TEST_SUITE_P(
    Answers, FailedSignInTest,
    ::testing::Values(
        FailedSignInCase{"SuccessFalseWithoutError", 200, R"({"success": false})", "Authentication failed"},
        FailedSignInCase{"SuccessFalseWithError", 200, R"({"success": false, "error": "Token expired"})",
                         "Token expired"},
        FailedSignInCase{"SuccessMissing", 200, R"({"user": {}})", "Authentication failed"},
        FailedSignInCase{"OkButNotJson", 200, "<html>maintenance</html>", ""},
        FailedSignInCase{"Unauthorized", 401, R"({"error": "whatever the service says"})",
                         "Invalid API token. Please check and try again."},
        FailedSignInCase{"ForbiddenWithError", 403, R"({"error": "Account suspended"})", "Account suspended"},
        FailedSignInCase{"ForbiddenWithoutError", 403, R"({"detail": "x"})", "Access denied"},
        FailedSignInCase{"ForbiddenNotJson", 403, "Forbidden", ""},
        FailedSignInCase{"Teapot", 418, R"({"error": "not read"})", "API error: 418"},
        FailedSignInCase{"ServerErrorAfterRetries", 500, R"({"error": "not read"})", "API error: 500"}),
    [](const auto& info) { return info.param.name; });

// An answer cut off in the middle of the terminal password, or garbled around it: the parser's
// description of the failure names where it stopped, never the text it stopped in.
TEST_F(ServiceTest, UnreadableSignInAnswerDoesNotQuoteTheCredentials) {
    // Left open on purpose: each case below appends its own ending and so decides where the parser
    // stops.
    const std::string credentials = R"({"success": true, "mt5_credentials": {"server": "Simulated-Demo", )";
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // The first case ends inside the password without a closing quote, the second has the whole
    // password followed by an invalid escape, and the third breaks off the error text of a 403.
    // All three make the parser fail right at or after the password.
    for (const auto& c : {Case{"CutInThePassword", 200, credentials + R"("password": ")" + TERMINAL_PASSWORD},
                          Case{"BadEscapeAfterThePassword", 200,
                               credentials + R"("password": ")" + TERMINAL_PASSWORD + R"(\x"}})"},
                          Case{"ForbiddenCutOff", 403, R"({"error": ")" + TERMINAL_PASSWORD}}) {
        // One use only, so each case's answer is spent by its own sign-in and does not spill into
        // the next.
        service->add_fault(status_fault(AUTH, c.status, c.body, 1));
        Json r = client->login_with_token(LINKED_TOKEN);
        ASSERT_FALSE(r["success"].get<bool>()) << c.name;
        EXPECT_THAT(error_of(r), ::testing::HasSubstr("parse error")) << c.name;
        EXPECT_EQ(error_of(r).find(TERMINAL_PASSWORD), std::string::npos) << c.name;
        EXPECT_FALSE(client->is_authenticated()) << c.name;
    }
    // The credential sync's answer goes the same way.
    client->set_token(LINKED_TOKEN);
    // The reply echoes the password and stops before the closing quote, so the parser again fails
    // while holding it.
    service->add_fault(
        status_fault(CREDENTIALS, 200, R"({"success": true, "echo": ")" + TERMINAL_PASSWORD, 1));
    Json r = client->update_mt5_credentials("Simulated-Demo", TERMINAL_PASSWORD);
    ASSERT_FALSE(r["success"].get<bool>());
    EXPECT_EQ(error_of(r).find(TERMINAL_PASSWORD), std::string::npos);
    EXPECT_FALSE(logs.contains(TERMINAL_PASSWORD));
}

TEST_F(ServiceTest, SuspendedAccountSignInReadsTheServiceText) {
    // No fault is set here: the test service itself turns this user away, and its wording reaches
    // the caller unchanged.
    auto r = client->login_with_token(SUSPENDED_TOKEN);
    EXPECT_EQ(error_of(r), "Account suspended");
    EXPECT_FALSE(client->is_authenticated());
}

TEST_F(ServiceTest, SignOutDropsTheBearer) {
    ASSERT_TRUE(client->login_with_token(LINKED_TOKEN)["success"].get<bool>());
    client->clear_token();
    EXPECT_FALSE(client->is_authenticated());
    EXPECT_EQ(error_of(client->get_signals()), "Not authenticated");
    // An empty result means a request did go out without the header. Had nothing been sent, the
    // helper would return "<no request>".
    EXPECT_EQ(last_authorization(SIGNALS), "");
    // Setting a token is enough to make authenticated calls again; no sign-in is needed.
    client->set_token(BARE_TOKEN);
    EXPECT_TRUE(client->get_signals()["success"].get<bool>());
    EXPECT_TRUE(last_authorization(SIGNALS) == "Bearer " + BARE_TOKEN);
}

// ---- signals ----

TEST_F(ServiceTest, ActiveSignalsArePassedThroughUntouched) {
    client->set_token(LINKED_TOKEN);
    auto r = client->get_active_signals();
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    // Compared with the whole configured list, which mixes "direction" with "signal" and a
    // confidence of 0.82 with one of 85. The client must not rename, rescale or drop any of it.
    EXPECT_EQ(r["signals"], service_config().fixed_signals.value());
    EXPECT_EQ(r["count"], 2);
    EXPECT_TRUE(logs.contains("api_client - INFO - Auth token set: True"));
    EXPECT_TRUE(logs.contains("api_client - INFO - Response status: 200"));
    EXPECT_TRUE(logs.contains("api_client - INFO - Got 2 signals"));
}

TEST_F(ServiceTest, ActiveSignalsCountIsTheServicesAndAbsentListIsEmpty) {
    service->add_fault(
        status_fault(ACTIVE, 200, R"({"success": true, "signals": [{"symbol": "EURUSD"}], "count": 7})", 1));
    // No token is set in this test, and the call still goes out and succeeds on a 200: the client
    // leaves it to the service to refuse.
    auto r = client->get_active_signals();
    // The answer lists one signal but says 7, and the service's number is reported instead of the
    // list's length.
    EXPECT_EQ(r["count"], 7);
    EXPECT_EQ(r["signals"].size(), 1u);
    EXPECT_TRUE(logs.contains("Auth token set: False"));

    service->add_fault(status_fault(ACTIVE, 200, R"({"success": true})", 1));
    r = client->get_active_signals();
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    // Both fields are filled in when the answer leaves them out, so callers can read a list and a
    // number without checking for them.
    EXPECT_EQ(r["signals"], Json::array());
    EXPECT_EQ(r["count"], 0);
    EXPECT_TRUE(logs.contains("Got 0 signals"));
}

// One answer to the active-signals call, the text it leads to and how often it is asked for.
struct StatusCase {
    std::string name;
    int status;
    std::optional<std::string> body;
    std::string expected;  // empty: the JSON parser's description
    // Counts the first request as well: 4 means one attempt and three retries.
    int attempts;
};

class ActiveSignalsStatusTest : public ServiceTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ActiveSignalsStatusTest, ReadsTheErrorOfTheLastAnswer) {
    const auto& p = GetParam();
    client->set_token(LINKED_TOKEN);
    // Applies to every attempt, so a status that is retried meets the same answer each time and
    // the count below shows the full number of tries.
    service->add_fault(status_fault(ACTIVE, p.status, p.body));
    auto r = client->get_active_signals();
    ASSERT_FALSE(r["success"].get<bool>());
    if (p.expected.empty())
        EXPECT_THAT(error_of(r), ::testing::HasSubstr("parse error"));
    else
        EXPECT_EQ(error_of(r), p.expected);
    // Tells final statuses from retried ones, which the error text alone cannot do.
    EXPECT_EQ(service->request_count(ACTIVE), p.attempts);
}

// Here a 401 does use the body's "error", unlike at sign-in, and an unreadable 401 gives the
// parser's description. An unreadable 404 or 500 falls back to the status number. The 500 and 502
// rows take four requests; the 4xx rows, including 429 without a Retry-After header, take one.
INSTANTIATE_TEST_SUITE_P(
    Answers, ActiveSignalsStatusTest,
    ::testing::Values(
        StatusCase{"UnauthorizedWithoutError", 401, R"({"success": false})",
                   "Authentication failed. Please re-login.", 1},
        StatusCase{"UnauthorizedWithError", 401, R"({"error": "Token revoked"})", "Token revoked", 1},
        StatusCase{"UnauthorizedNotJson", 401, "Unauthorized", "", 1},
        StatusCase{"ForbiddenWithError", 403, R"({"error": "Plan expired"})", "Plan expired", 1},
        StatusCase{"NotFoundWithError", 404, R"({"error": "Gone"})", "Gone", 1},
        StatusCase{"NotFoundNotJson", 404, "<h1>404</h1>", "API error: 404", 1},
        StatusCase{"ServerErrorWithJsonError", 500, R"({"error": "Database unavailable"})",
                   "Database unavailable", 4},
        StatusCase{"ServerErrorNotJson", 500, "Internal Server Error", "API error: 500", 4},
        StatusCase{"BadGatewayJsonWithoutError", 502, R"({"detail": "x"})", "API error: 502", 4},
        StatusCase{"TooManyRequestsWithoutRetryAfter", 429, "slow down", "API error: 429", 1}),
    [](const auto& info) { return info.param.name; });

// This call has its own rules: a 403 is explained by "message" and a 500 by its number alone,
// where the active-signals call would use "error" for both.
TEST_F(ServiceTest, AllSignalsReadOnlyTheirOwnFields) {
    client->set_token(LINKED_TOKEN);
    auto r = client->get_signals();
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    EXPECT_EQ(r["signals"], service_config().fixed_signals.value());

    service->add_fault(status_fault(SIGNALS, 200, R"({"success": true})", 1));
    EXPECT_EQ(client->get_signals()["signals"], Json::array());
    // Both fields are present, so the result shows which one is read.
    service->add_fault(
        status_fault(SIGNALS, 403, R"({"message": "Upgrade your plan", "error": "not this"})", 1));
    EXPECT_EQ(error_of(client->get_signals()), "Upgrade your plan");
    // With "error" alone the fixed text is used, not the neighbouring field.
    service->add_fault(status_fault(SIGNALS, 403, R"({"error": "not this"})", 1));
    EXPECT_EQ(error_of(client->get_signals()), "Access denied");
    // Four uses match one call's first attempt and three retries. With fewer, the last attempt
    // would get a normal answer; with more, the next call would still meet this fault.
    service->add_fault(status_fault(SIGNALS, 500, R"({"error": "not read"})", 4));
    EXPECT_EQ(error_of(client->get_signals()), "API error: 500");
    // Text in place of the list is a failure, whereas a missing list, as above, counts as empty.
    service->add_fault(status_fault(SIGNALS, 200, R"({"success": true, "signals": "EURUSD"})", 1));
    EXPECT_THAT(error_of(client->get_signals()), ::testing::HasSubstr("'signals' is not a list"));
}

// ---- answers of the wrong shape ----

struct WrongShapeCase {
    // Becomes the suffix of the generated test's name, so it must be unique and hold only letters,
    // digits or underscores.
    std::string name;
    std::string path;
    std::string body;  // a 200 answer
    std::string expected;
};

// Rows for two different calls share one test, because the rule is the same for both: take all of
// an answer or none of it.
class WrongShapeTest : public ServiceTest, public ::testing::WithParamInterface<WrongShapeCase> {};

// A 200 answer that is JSON but not of the expected shape fails whole: nothing of it is taken, and
// an earlier sign-in stays in force.
TEST_P(WrongShapeTest, FailsAsInvalidResponseAndChangesNothing) {
    const auto& p = GetParam();
    ASSERT_TRUE(client->login_with_token(LINKED_TOKEN)["success"].get<bool>());
    auto before_user = client->user_data();
    auto before_account = client->mt5_account_info();
    auto before_credentials = client->mt5_credentials();
    // A single use is enough, since a 200 answer of the wrong shape is not asked for again.
    service->add_fault(status_fault(p.path, 200, p.body, 1));
    // The row's path picks the call. Sign-in rows try a second token, so that a half-applied
    // answer would show as a change of user or token.
    Json r = p.path == AUTH ? client->login_with_token(BARE_TOKEN) : client->get_active_signals();
    ASSERT_FALSE(r["success"].get<bool>());
    EXPECT_EQ(error_of(r), p.expected);
    // A failed result carries no list at all, so a caller cannot mistake a rejected answer for an
    // empty one.
    EXPECT_FALSE(r.contains("signals"));
    EXPECT_TRUE(client->api_token() == LINKED_TOKEN);
    EXPECT_EQ(client->user_data(), before_user);
    EXPECT_EQ(client->mt5_account_info(), before_account);
    EXPECT_TRUE(client->mt5_credentials() == before_credentials);
}

// 1e300 is whole in value but far outside the integer range, and 18446744073709551615 is 2^64 - 1,
// above the signed 64-bit limit of 9223372036854775807. Text and fractions are not converted
// either. In the account row the user part is valid, yet nothing of it may be stored.
INSTANTIATE_TEST_SUITE_P(
    Answers, WrongShapeTest,
    ::testing::Values(
        WrongShapeCase{"SignInBodyIsAList", AUTH, "[true]", "Invalid response: expected a JSON object"},
        WrongShapeCase{"SignInUserIsText", AUTH, R"({"success": true, "user": "Ben"})",
                       "Invalid response: 'user' is not a map"},
        WrongShapeCase{"SignInAccountIsAList", AUTH, R"({"success": true, "user": {}, "mt5_account": [1]})",
                       "Invalid response: 'mt5_account' is not a map"},
        WrongShapeCase{"SignInCredentialsAreText", AUTH, R"({"success": true, "mt5_credentials": "x"})",
                       "Invalid response: 'mt5_credentials' is not a map"},
        WrongShapeCase{"CountBeyondAWholeNumber", ACTIVE, R"({"signals": [], "count": 1e300})",
                       "Invalid response: 'count' is not a whole number"},
        WrongShapeCase{"CountBeyondLongLong", ACTIVE, R"({"signals": [], "count": 18446744073709551615})",
                       "Invalid response: 'count' is not a whole number"},
        WrongShapeCase{"CountIsText", ACTIVE, R"({"signals": [], "count": "2"})",
                       "Invalid response: 'count' is not a whole number"},
        WrongShapeCase{"CountIsAFraction", ACTIVE, R"({"signals": [], "count": 2.5})",
                       "Invalid response: 'count' is not a whole number"}),
    [](const auto& info) { return info.param.name; });

// ---- retry policy ----

TEST_F(ServiceTest, ServerErrorsAreRetriedThreeTimesWithGrowingWaits) {
    service->add_fault(status_fault(ACTIVE, 500, R"({"error": "Database unavailable"})"));
    auto r = client->get_active_signals();
    EXPECT_EQ(error_of(r), "Database unavailable");
    EXPECT_EQ(service->request_count(ACTIVE), 4);
    // Four attempts have three gaps but only two waits: the first retry goes out at once, the
    // second after 2 s and the third after 4 s.
    EXPECT_THAT(clock->sleeps(), ElementsAre(Millis(2000), Millis(4000)));
}

// The call reads its last attempt only, whatever the earlier ones got.
TEST_F(ServiceTest, TheLastAttemptDecidesTheOutcome) {
    client->set_token(LINKED_TOKEN);
    // A fault that closes the connection instead of answering. It is reused below with another
    // repeat count.
    sim::ServiceFault drop;
    drop.path = ACTIVE;
    drop.drop_connection = true;

    // Faults on one path are used up in the order they were added. Attempts one to three get the
    // 500 and the fourth is dropped, so the connection error is reported and the database text is
    // lost.
    service->add_fault(status_fault(ACTIVE, 500, R"({"error": "Database unavailable"})", 3));
    drop.times = 1;
    service->add_fault(drop);
    EXPECT_EQ(error_of(client->get_active_signals()), "Connection error - retrying...");

    service->clear_faults();
    // The reverse order: three dropped connections, then a 503 on the fourth attempt, whose text
    // is the one reported.
    drop.times = 3;
    service->add_fault(drop);
    service->add_fault(status_fault(ACTIVE, 503, R"({"error": "Maintenance until noon"})", 1));
    EXPECT_EQ(error_of(client->get_active_signals()), "Maintenance until noon");
    // Two calls of four attempts each. Dropped requests are counted too, and clearing the faults
    // does not reset the count.
    EXPECT_EQ(service->request_count(ACTIVE), 8);
}

TEST_F(ServiceTest, RecoveryWithinTheRetriesIsASuccess) {
    // Two empty 504 answers, after which the service replies normally to the third attempt.
    service->add_fault(status_fault(ACTIVE, 504, std::nullopt, 2));
    client->set_token(LINKED_TOKEN);
    auto r = client->get_active_signals();
    EXPECT_TRUE(r["success"].get<bool>()) << error_of(r);
    EXPECT_EQ(service->request_count(ACTIVE), 3);
    // The first retry has no wait, so two retries leave a single entry of 2 s.
    EXPECT_THAT(clock->sleeps(), ElementsAre(Millis(2000)));
}

// One entry that is not a record costs only itself.
TEST_F(ServiceTest, SignalEntryThatIsNotARecordIsSkipped) {
    // Five entries, of which the text, the number and the null are dropped and the two records are
    // kept in order.
    service->add_fault(status_fault(
        ACTIVE, 200,
        R"({"signals": [{"symbol": "EURUSD"}, "GBPUSD", 5, null, {"symbol": "USDJPY"}], "count": 5})", 1));
    client->set_token(LINKED_TOKEN);
    Json r = client->get_active_signals();
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    EXPECT_EQ(r["signals"], Json::parse(R"([{"symbol": "EURUSD"}, {"symbol": "USDJPY"}])"));
    // The count stays at the service's 5 although two signals are returned, so it must not be used
    // as the length of the list.
    EXPECT_EQ(r["count"], 5);
    EXPECT_EQ(logs.count("Skipping signal "), 3);
    // Positions in the log start at 1: the text entry is the second one in the list.
    EXPECT_TRUE(logs.contains("Skipping signal 2: not a signal record (string)"));
}

// A number no double holds makes the parser refuse the whole text: it is read as null instead, so
// it costs only its own field. Texts that look like such numbers and malformed numbers stay as they are.
TEST_F(ServiceTest, NumberTooLargeToHoldCostsOnlyItsField) {
    client->set_token(LINKED_TOKEN);
    // A double ends near 1.8e308, so 1e400, -2E+999 and a 1 followed by 400 zeros cannot be held.
    // 1.5e-400 is too small rather than too large: it reads as 0 and is not counted, which leaves
    // three in the log line.
    service->add_fault(status_fault(
        ACTIVE, 200,
        R"({"signals": [{"symbol": "EURUSD", "entry_price": 1e400}, {"symbol": "GBPUSD", "sl": -2E+999,)"
        R"( "note": "1e400 \" 9e999"}, {"symbol": "USDJPY", "tp": 1.5e-400, "lot": 1)" +
            std::string(400, '0') + R"(}], "count": 3})",
        1));
    Json r = client->get_active_signals();
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    ASSERT_EQ(r["signals"].size(), 3u);
    EXPECT_TRUE(r["signals"][0]["entry_price"].is_null());
    EXPECT_TRUE(r["signals"][1]["sl"].is_null());
    // The note looks like numbers and has an escaped quote in the middle. Anything that took that
    // quote for the end of the text would go on to change the 9e999 behind it.
    EXPECT_EQ(r["signals"][1]["note"], "1e400 \" 9e999");
    EXPECT_EQ(r["signals"][2]["tp"], 0.0);
    EXPECT_TRUE(r["signals"][2]["lot"].is_null());
    EXPECT_EQ(r["count"], 3);
    EXPECT_TRUE(logs.contains("Answer read with 3 number(s) too large to hold, each read as null"));

    // A malformed number is still a body that does not parse.
    service->add_fault(status_fault(ACTIVE, 200, R"({"signals": [], "count": 1e400, "x": 1.2.3})", 1));
    // The body holds both a number that is too large and one that is malformed. Reading the first
    // as null must not hide the second.
    Json bad = client->get_active_signals();
    EXPECT_FALSE(bad["success"].get<bool>());
    EXPECT_THAT(error_of(bad), ::testing::HasSubstr("parse error"));
}

// Bytes that are not UTF-8, in an answer's texts or in a body the parser refuses, never reach
// the results unreplaced: the result map can always be written out.
TEST_F(ServiceTest, InvalidUtf8InAnswersIsReplaced) {
    client->set_token(LINKED_TOKEN);
    // The byte FF cannot occur in UTF-8, so this symbol is invalid even though the JSON around it
    // is well formed.
    service->add_fault(status_fault(ACTIVE, 200, "{\"signals\": [{\"symbol\": \"EUR\xFFUSD\"}]}", 1));
    Json ok = client->get_active_signals();
    // The failure message itself is written with the replacing handler, because a plain dump()
    // throws on invalid UTF-8 and would hide the real failure.
    ASSERT_TRUE(ok["success"].get<bool>()) << ok.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The bytes EF BF BD are U+FFFD, the replacement character: one bad byte becomes one such
    // character and the letters on both sides stay.
    EXPECT_EQ(ok["signals"][0]["symbol"], "EUR\xEF\xBF\xBDUSD");
    // By default dump() throws on invalid UTF-8, so getting through it shows that no bad byte is
    // left in the result.
    EXPECT_NO_THROW((void)ok.dump());

    // A text with such bytes, and bodies the parser refuses at such a byte (its message quotes it).
    for (const char* body : {"{\"error\": \"busy \xFF\xFE\"}", "\xFF not json", "{\"signals\": [\xFF]}"}) {
        // Each body is sent twice, as a 400 and then as a 200, because error texts and results are
        // built along different paths.
        service->add_fault(status_fault(ACTIVE, 400, std::string(body), 1));
        Json failed = client->get_active_signals();
        EXPECT_FALSE(failed["success"].get<bool>());
        EXPECT_NO_THROW((void)failed.dump()) << body;
        service->add_fault(status_fault(ACTIVE, 200, std::string(body), 1));
        Json garbled = client->get_active_signals();
        // Whether this call succeeds is left open; the rule checked is only that its result can be
        // written out.
        EXPECT_NO_THROW((void)garbled.dump()) << body;
    }
}

// An answer nested a few hundred thousand levels deep is a few hundred kilobytes: copying or writing
// out such a document walks it by recursion past the end of the stack. It reads as an answer that
// is not JSON, whatever call receives it; a moderately nested value still reads.
TEST_F(ServiceTest, AnAnswerNestedTooDeeplyIsUnreadable) {
    client->set_token(LINKED_TOKEN);
    // 300000 opening and as many closing brackets, 600000 bytes in all: small to send, but far
    // beyond the limit of 256 levels.
    const std::string deep = nested_arrays(300000);
    // The same depth is placed in a signal, in an error body and in the user record. The 200
    // answers report the depth, while the 400 falls back to its status number because its body
    // counts as unreadable.
    const struct {
        const char* path;
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {ACTIVE, 200, R"({"success": true, "signals": [{"symbol": "EURUSD", "extra": )" + deep + "}]}",
         "the JSON text is nested deeper than 256 levels"},
        {ACTIVE, 400, R"({"error": )" + deep + "}", "API error: 400"},
        {AUTH, 200, R"({"success": true, "user": {"name": )" + deep + "}}",
         "the JSON text is nested deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        service->add_fault(status_fault(c.path, c.status, c.body, 1));
        // The path decides which call receives the answer, so the limit is checked for sign-in as
        // well as for reading signals.
        Json r = std::string(c.path) == AUTH ? client->login_with_token(LINKED_TOKEN)
                                             : client->get_active_signals();
        ASSERT_FALSE(r["success"].get<bool>()) << c.path << " " << c.status;
        EXPECT_EQ(error_of(r), c.error);
    }

    // 50 levels inside a record, a list and the outer map make 53, well under the limit, so
    // ordinary nested extras still come through.
    const std::string nested = nested_arrays(50);
    service->add_fault(
        status_fault(ACTIVE, 200, R"({"signals": [{"symbol": "EURUSD", "extra": )" + nested + "}]}", 1));
    Json ok = client->get_active_signals();
    ASSERT_TRUE(ok["success"].get<bool>()) << error_of(ok);
    EXPECT_EQ(ok["signals"][0]["symbol"], "EURUSD");
}

// A token travels in a header: a line break in it would add headers of its own.
TEST_F(ServiceTest, TokenWithAControlCharacterIsRefusedAndBlanksAreTrimmed) {
    // The third token is built with an explicit length of 7; from the bare literal it would end at
    // the zero byte and be a harmless "abc". The last one ends in DEL, a control character above
    // the printable range.
    for (const std::string& bad : std::vector<std::string>{"abc\r\nX-Injected: yes", "abc\ndef",
                                                           std::string("abc\0def", 7), "ab\x7F"}) {
        // Both ways to supply a token apply the same check, and neither leaves the client signed
        // in.
        EXPECT_FALSE(client->set_token(bad));
        EXPECT_FALSE(client->is_authenticated());
        Json r = client->login_with_token(bad);
        EXPECT_FALSE(r["success"].get<bool>());
        EXPECT_EQ(error_of(r), "Invalid API token: it contains a line break or another control character");
    }
    // The refusals happen before anything is sent, so the service has not seen a single sign-in.
    EXPECT_EQ(service->request_count(AUTH), 0);

    // Blanks and line ends around the token are trimmed before the check, so a pasted token with a
    // trailing line break is accepted while a break in the middle is not.
    ASSERT_TRUE(client->set_token("  " + LINKED_TOKEN + "\r\n"));
    EXPECT_TRUE(client->api_token() == LINKED_TOKEN);
    client->get_signals();
    EXPECT_TRUE(last_authorization(SIGNALS) == "Bearer " + LINKED_TOKEN);
    auto rs = service->requests_to(SIGNALS);
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().headers.count("x-injected"), 0u);

    client->clear_token();
    // Sign-in trims in the same way, and it is the trimmed token that is stored.
    EXPECT_TRUE(client->login_with_token("\t" + LINKED_TOKEN + " ")["success"].get<bool>());
    EXPECT_TRUE(client->api_token() == LINKED_TOKEN);
}

// One Retry-After answer and the attempts and waits it must lead to.
struct RetryAfterCase {
    std::string name;
    int status;
    // A number of seconds or an HTTP date, which is measured against the manual clock: a date 5 s
    // after its start gives a wait of 5000 ms, and a date in the past gives none. Unreadable text
    // falls back to the usual growing waits.
    std::string retry_after;
    // How many attempts get this answer; -1 means all of them, so such a row can only end in
    // failure.
    int times;
    bool success;
    int attempts;
    // Only real waits appear here. A value of 0 retries at once and leaves the list empty, so the
    // attempt count is what shows that the retries took place.
    std::vector<Millis> sleeps;
};

class RetryAfterTest : public ServiceTest, public ::testing::WithParamInterface<RetryAfterCase> {};

// Statuses 413 and 429 are retried only when the header is present, and on a 404 it is ignored. A
// wait of 60 s is still accepted; at 61 s the call gives up after one attempt and reports the
// status.
TEST_P(RetryAfterTest, WaitsWhatTheServiceAsks) {
    const auto& p = GetParam();
    service->add_fault(status_fault(SIGNALS, p.status, "busy", p.times, p.retry_after));
    client->set_token(LINKED_TOKEN);
    auto r = client->get_signals();
    EXPECT_EQ(r["success"].get<bool>(), p.success) << error_of(r);
    if (!p.success) {
        EXPECT_EQ(error_of(r), "API error: " + std::to_string(p.status));
    }
    EXPECT_EQ(service->request_count(SIGNALS), p.attempts);
    // Compares the whole list, so an extra, missing or reordered wait fails the row: three retries
    // at "7" must give 7000 ms three times.
    EXPECT_EQ(clock->sleeps(), p.sleeps);
}

// The manual clock starts at Monday 2026-01-05 10:00:00 UTC.
INSTANTIATE_TEST_SUITE_P(
    Answers, RetryAfterTest,
    ::testing::Values(
        RetryAfterCase{"UnavailableSecondsEveryTime",
                       503,
                       "7",
                       -1,
                       false,
                       4,
                       {Millis(7000), Millis(7000), Millis(7000)}},
        RetryAfterCase{"UnavailableOnce", 503, "7", 1, true, 2, {Millis(7000)}},
        RetryAfterCase{
            "UnavailableHttpDate", 503, "Mon, 05 Jan 2026 10:00:05 GMT", 1, true, 2, {Millis(5000)}},
        RetryAfterCase{"UnavailableZeroRetriesAtOnce", 503, "0", -1, false, 4, {}},
        RetryAfterCase{
            "UnavailablePastHttpDateRetriesAtOnce", 503, "Mon, 05 Jan 2026 09:00:00 GMT", 2, true, 3, {}},
        RetryAfterCase{"UnavailableGarbageFallsBackToBackOff", 503, "soon", 2, true, 3, {Millis(2000)}},
        RetryAfterCase{"TooManyRequests", 429, "3", 1, true, 2, {Millis(3000)}},
        RetryAfterCase{"TooManyRequestsZeroRetriesAtOnce", 429, "0", 1, true, 2, {}},
        RetryAfterCase{"TooManyRequestsGarbageFallsBackToBackOff", 429, "soon", 2, true, 3, {Millis(2000)}},
        RetryAfterCase{"TooLarge", 413, "1", -1, false, 4, {Millis(1000), Millis(1000), Millis(1000)}},
        RetryAfterCase{"TooLargeWithoutHeaderIsFinal", 413, "", -1, false, 1, {}},
        RetryAfterCase{"HeaderIgnoredOnOtherStatus", 404, "9", -1, false, 1, {}},
        // Longer than a minute: no wait and no retry; the call reports the answer it has.
        RetryAfterCase{"UnavailableForAnHourEndsTheRetries", 503, "3600", -1, false, 1, {}},
        RetryAfterCase{"UnavailableForYearsEndsTheRetries", 503, "99999999999999999999", -1, false, 1, {}},
        RetryAfterCase{
            "UnavailableUntilAFarDateEndsTheRetries", 503, "Fri, 31 Dec 9999 23:59:59 GMT", -1, false, 1, {}},
        RetryAfterCase{"TooManyRequestsForAMinuteIsStillAwaited", 429, "60", 1, true, 2, {Millis(60000)}},
        RetryAfterCase{"TooManyRequestsForLongerIsFinal", 429, "61", -1, false, 1, {}}),
    [](const auto& info) { return info.param.name; });

// The body carries an upload time, so equal bodies show that it was put together once and then
// sent again as it was.
TEST_F(ServiceTest, PostIsResentWithTheSameBody) {
    client->set_token(LINKED_TOKEN);
    // Two 502 answers, then a normal one: three requests in all.
    service->add_fault(status_fault(SYMBOLS, 502, std::nullopt, 2));
    // Moves the clock off the full second, so the time in the body has a fraction that must be
    // repeated exactly.
    clock->set(clock->now() + std::chrono::microseconds(250));
    auto r = client->upload_mt5_symbols("5001234", Json::array({Json{{"symbol", "EURUSD"}}}));
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    auto sent = service->requests_to(SYMBOLS);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(sent[1].body, sent[2].body);
}

// ---- credential sync ----

TEST_F(ServiceTest, CredentialSyncStoresTheLinkedLoginServerAndPassword) {
    // The sign-in supplies the linked account, and the sync takes the login from there because its
    // own arguments are only a server and a password.
    ASSERT_TRUE(client->login_with_token(LINKED_TOKEN)["success"].get<bool>());
    auto r = client->update_mt5_credentials("Simulated-Live", TERMINAL_PASSWORD + "-new");
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    EXPECT_EQ(r["message"], "Credentials synced to website");
    auto creds = client->mt5_credentials();
    // Now text, taken from the linked account's id; the credentials received at sign-in held the
    // same login as a number.
    EXPECT_EQ(creds["login"], "5001234");
    EXPECT_EQ(creds["server"], "Simulated-Live");
    EXPECT_TRUE(creds["password"] == TERMINAL_PASSWORD + "-new");
    // The request uses mt5_server and mt5_password, whereas the stored map uses server and
    // password.
    auto sent = Json::parse(service->requests_to(CREDENTIALS).back().body);
    EXPECT_EQ(sent["mt5_server"], "Simulated-Live");
    EXPECT_TRUE(sent["mt5_password"] == TERMINAL_PASSWORD + "-new");
    EXPECT_TRUE(logs.contains("api_client - INFO - Syncing MT5 credentials to server: Simulated-Live"));
    EXPECT_TRUE(logs.contains("api_client - INFO - MT5 credentials synced successfully"));
    // The new password begins with the old one, so this one search covers both.
    EXPECT_FALSE(logs.contains(TERMINAL_PASSWORD));
}

TEST_F(ServiceTest, CredentialSyncWithEmptyLinkedAccountStoresNullLogin) {
    ASSERT_TRUE(client->login_with_token(BARE_TOKEN)["success"].get<bool>());
    ASSERT_TRUE(client->update_mt5_credentials("Simulated-Demo", TERMINAL_PASSWORD)["success"].get<bool>());
    auto creds = client->mt5_credentials();
    ASSERT_TRUE(creds.is_object());
    // Without a linked account there is no login to take. The sync still succeeds and turns the
    // null credentials into a map whose login is null.
    EXPECT_TRUE(creds["login"].is_null());
    EXPECT_EQ(creds["server"], "Simulated-Demo");
}

TEST_F(ServiceTest, FailedCredentialSyncKeepsTheOldCredentials) {
    ASSERT_TRUE(client->login_with_token(LINKED_TOKEN)["success"].get<bool>());
    // A copy taken before the failures, compared again after each case.
    auto before = client->mt5_credentials();
    struct Case {
        int status;
        const char* body;
        const char* expected;
    };
    // On a 200 with success false the service's "error" is used, or a fixed text if there is none.
    // A 401 has its own text, and a 400 gives only its number even though its body has an "error".
    for (auto c :
         {Case{200, R"({"success": false})", "Failed to sync credentials"},
          Case{200, R"({"success": false, "error": "Server name unknown"})", "Server name unknown"},
          Case{401, "{}", "Not authenticated"}, Case{400, R"({"error": "not read"})", "API error: 400"}}) {
        // None of these statuses is retried, so one use is spent by exactly one call.
        service->add_fault(status_fault(CREDENTIALS, c.status, std::string(c.body), 1));
        EXPECT_EQ(error_of(client->update_mt5_credentials("X-Server", TERMINAL_PASSWORD)), c.expected)
            << c.status;
        EXPECT_TRUE(client->mt5_credentials() == before);
    }
    EXPECT_FALSE(logs.contains(TERMINAL_PASSWORD));
}

// ---- uploads ----

TEST_F(ServiceTest, SymbolUploadCountsWhatWasSent) {
    client->set_token(LINKED_TOKEN);
    Json symbols = Json::array({Json{{"symbol", "EURUSD"}, {"digits", 5}, {"spread_pips", 1.2}},
                                Json{{"symbol", "XAUUSD"}, {"digits", 2}}, Json{{"symbol", "US30"}}});
    // The 999 in this answer is there to be ignored: the reported count is the number of symbols
    // sent, 3.
    service->add_fault(
        status_fault(SYMBOLS, 200, R"({"success": true, "message": "Stored", "count": 999})", 1));
    // The account id is given as a number here and as text in the second upload; both must reach
    // the service as text.
    auto r = client->upload_mt5_symbols(5001234, symbols);
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    EXPECT_EQ(r["count"], 3);
    EXPECT_EQ(r["message"], "Stored");

    r = client->upload_mt5_symbols("5001234", symbols);
    EXPECT_EQ(r["count"], 3);
    // An answer that came from a fault is not stored by the test service, although the request
    // itself is still recorded.
    ASSERT_EQ(service->symbol_uploads().size(), 1u);  // the first answer came from the fault
    auto stored = service->symbol_uploads()[0];
    EXPECT_EQ(stored["mt5_account_id"], "5001234");
    EXPECT_EQ(stored["symbols"], symbols);
    // The first recorded request is the one answered by the fault, and it is the one that was
    // given a numeric account id.
    auto first = Json::parse(service->requests_to(SYMBOLS)[0].body);
    EXPECT_EQ(first["mt5_account_id"], "5001234");  // a number goes out as text
    EXPECT_TRUE(logs.contains("api_client - INFO - Uploading 3 symbols for MT5 account 5001234"));
    EXPECT_TRUE(logs.contains("api_client - INFO - Successfully uploaded 3 symbols"));

    service->add_fault(status_fault(SYMBOLS, 200, R"({"success": true})", 1));
    // An empty list may be uploaded, and a fixed message stands in when the answer has none.
    EXPECT_EQ(client->upload_mt5_symbols("1", Json::array())["message"], "Symbols uploaded successfully");
}

TEST_F(ServiceTest, UploadedAtIsLocalIsoTimeWithoutFractionAtZeroMicroseconds) {
    // A zone eight hours ahead of UTC and without daylight saving, so local time is plainly
    // different from UTC in the expected texts.
    ScopedEnv tz("TZ", "Asia/Manila");
    client->set_token(LINKED_TOKEN);
    // Sent while the clock is still on a full second, where the fraction must be left out
    // altogether rather than written as zeros.
    client->upload_mt5_account_info(Json{{"login", 5001234}});
    clock->set(clock->now() + std::chrono::microseconds(123456));
    client->upload_mt5_symbols("5001234", Json::array());
    // Adds to the time already set, giving .123457, which shows that the last microsecond digit is
    // neither rounded nor cut off.
    clock->set(clock->now() + std::chrono::microseconds(1));
    client->upload_mt5_symbols("5001234", Json::array());
    // 10:00 UTC is 18:00 in Manila.
    EXPECT_EQ(Json::parse(service->requests_to(ACCOUNT)[0].body)["uploaded_at"], "2026-01-05T18:00:00");
    EXPECT_EQ(Json::parse(service->requests_to(SYMBOLS)[0].body)["uploaded_at"],
              "2026-01-05T18:00:00.123456");
    EXPECT_EQ(Json::parse(service->requests_to(SYMBOLS)[1].body)["uploaded_at"],
              "2026-01-05T18:00:00.123457");
}

TEST_F(ServiceTest, AccountInfoUploadSendsTheMapUnchanged) {
    client->set_token(LINKED_TOKEN);
    // Mixes whole numbers, fractions, text, a boolean and a nested list, so any conversion on the
    // way would show in the comparison.
    Json info = {{"login", 5001234},  {"balance", 10000.5},         {"equity", 10012.25},
                 {"currency", "USD"}, {"terminal_connected", true}, {"nested", {{"a", Json::array({1, 2})}}}};
    auto r = client->upload_mt5_account_info(info);
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    EXPECT_EQ(r["message"], "Account info received");
    ASSERT_EQ(service->account_uploads().size(), 1u);
    // The map is sent inside an "account_info" field next to the upload time, so the time does not
    // mix with the terminal's own fields.
    EXPECT_EQ(service->account_uploads()[0]["account_info"], info);
    EXPECT_TRUE(logs.contains("api_client - INFO - Uploading account info for MT5 5001234"));
    EXPECT_TRUE(logs.contains("api_client - INFO - Successfully uploaded account info"));

    service->add_fault(status_fault(ACCOUNT, 200, R"({"success": true})", 1));
    // The fallback text for an answer without a message; the earlier one came from the service.
    EXPECT_EQ(client->upload_mt5_account_info(info)["message"], "Account info uploaded successfully");
}

// The terminal's texts (a broker's symbol description, its company name) may hold bytes that are
// not UTF-8: they cost only themselves, not the whole upload.
TEST_F(ServiceTest, UploadsCarryTextsThatAreNotUtf8) {
    client->set_token(LINKED_TOKEN);
    // E9 is an accented e in Latin-1 but is not valid UTF-8 when a plain letter follows, as it
    // does in all four places.
    const std::string latin1 = "Soci\xE9t\xE9 G\xE9n\xE9rale";
    const std::string replaced = "Soci\xEF\xBF\xBDt\xEF\xBF\xBD G\xEF\xBF\xBDn\xEF\xBF\xBDrale";
    Json symbols = Json::array({Json{{"symbol", "EURUSD"}, {"description", "Euro vs US Dollar"}},
                                Json{{"symbol", "GLE.PA"}, {"description", latin1}}});
    Json r = client->upload_mt5_symbols("5001234", symbols);
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    EXPECT_EQ(r["count"], 2);
    ASSERT_EQ(service->symbol_uploads().size(), 1u);
    // The neighbouring entry is untouched: the replacement is made byte by byte and does not
    // reject the list.
    EXPECT_EQ(service->symbol_uploads()[0]["symbols"][0]["description"], "Euro vs US Dollar");
    EXPECT_EQ(service->symbol_uploads()[0]["symbols"][1]["description"], replaced);

    r = client->upload_mt5_account_info(Json{{"login", 5001234}, {"terminal_company", latin1}});
    ASSERT_TRUE(r["success"].get<bool>()) << error_of(r);
    ASSERT_EQ(service->account_uploads().size(), 1u);
    // Account info follows the same rule as the symbol list.
    EXPECT_EQ(service->account_uploads()[0]["account_info"]["terminal_company"], replaced);
}

// Both uploads share one set of rules: a fixed text for 401, otherwise the body's "error" if the
// body is JSON and has one, and if not the status number.
TEST_F(ServiceTest, UploadErrorsReadTheBodyWhenItIsJson) {
    client->set_token(LINKED_TOKEN);
    struct Case {
        int status;
        const char* body;
        const char* expected;
    };
    for (auto c :
         {Case{401, R"({"error": "not read"})", "Not authenticated"},
          Case{400, R"({"error": "Too many symbols"})", "Too many symbols"},
          Case{400, "Bad Request", "API error: 400"}, Case{404, R"({"detail": "x"})", "API error: 404"}}) {
        // Each upload has its own path, so each needs its own single-use fault; neither call can
        // use up the other's.
        service->add_fault(status_fault(SYMBOLS, c.status, std::string(c.body), 1));
        service->add_fault(status_fault(ACCOUNT, c.status, std::string(c.body), 1));
        EXPECT_EQ(error_of(client->upload_mt5_symbols("1", Json::array())), c.expected) << c.status;
        EXPECT_EQ(error_of(client->upload_mt5_account_info(Json::object())), c.expected) << c.status;
    }
    // Not authenticated for real: no token.
    client->clear_token();
    // The same text as for the 401 row, this time without any fault in place.
    EXPECT_EQ(error_of(client->upload_mt5_account_info(Json::object())), "Not authenticated");
}

}  // namespace
}  // namespace mvx::test
