#pragma once
// A stand-in service on 127.0.0.1 with three known users, a manual clock and a log capture, and a
// client built against it. The client is destroyed before the service, so no connection is left
// open when the server stops.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/api_client.h"
#include "simulator/service/web_service.h"
#include "test_support.h"

namespace mvx::test {

using namespace mvx::service;
using Json = nlohmann::ordered_json;

// Fake tokens of the stand-in's users (not secrets, but tests still never print them).
inline const std::string LINKED_TOKEN = "tok-linked-7f3a9c";
inline const std::string BARE_TOKEN = "tok-bare-51e0d2";
inline const std::string SUSPENDED_TOKEN = "tok-suspended-a11b";
inline const std::string TERMINAL_PASSWORD = "pw-Zq81-terminal";

inline sim::WebServiceConfig service_config() {
    sim::WebServiceConfig c;
    sim::ServiceUser linked;
    linked.token = LINKED_TOKEN;
    linked.user = Json{{"id", 7}, {"name", "Ana Linked"}, {"email", "ana@example.com"}};
    linked.mt5_account = Json{{"mt5_account_id", "5001234"}, {"broker", "Simulated Broker"}};
    linked.mt5_credentials =
        Json{{"login", 5001234}, {"server", "Simulated-Demo"}, {"password", TERMINAL_PASSWORD}};
    c.users.push_back(linked);
    sim::ServiceUser bare;
    bare.token = BARE_TOKEN;
    bare.user = Json{{"id", 8}, {"name", "Ben Bare"}, {"email", "ben@example.com"}};
    c.users.push_back(bare);
    sim::ServiceUser suspended;
    suspended.token = SUSPENDED_TOKEN;
    suspended.user = Json{{"id", 9}, {"name", "Sue Spended"}};
    suspended.suspended = true;
    c.users.push_back(suspended);
    c.fixed_signals = Json::array({
        Json{{"symbol", "EURUSD"},
             {"direction", "BUY"},
             {"confidence", 0.82},
             {"grade", "B+"},
             {"entry_price", 1.0850},
             {"stop_loss", 1.0820},
             {"take_profit", 1.0910},
             {"extra", {{"k", 1}}}},
        Json{{"symbol", "XAUUSD"}, {"signal", "SELL"}, {"confidence", 85}},
    });
    return c;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<sim::WebService>(service_config());
        ASSERT_TRUE(service->start()) << service->error();
        client = std::make_unique<MarovintexAPIClient>(service->base_url());
    }
    void TearDown() override {
        client.reset();
        service.reset();
    }

    // Authorization header of the last request to a path ("" when absent). Compared, never printed.
    std::string last_authorization(const std::string& path) const {
        auto rs = service->requests_to(path);
        if (rs.empty()) return "<no request>";
        auto it = rs.back().headers.find("authorization");
        return it == rs.back().headers.end() ? "" : it->second;
    }

    static std::string error_of(const Json& r) { return r.value("error", std::string("<no error>")); }

    ScopedManualClock clock;
    LogCapture logs;
    std::unique_ptr<sim::WebService> service;
    std::unique_ptr<MarovintexAPIClient> client;
};

// A JSON value of `levels` arrays, each inside the one before.
inline std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Fault helpers.
inline sim::ServiceFault status_fault(const std::string& path, int status, std::optional<std::string> body,
                                      int times = -1, std::string retry_after = {}) {
    sim::ServiceFault f;
    f.path = path;
    f.status = status;
    f.body = std::move(body);
    f.times = times;
    f.retry_after = std::move(retry_after);
    return f;
}

}  // namespace mvx::test
