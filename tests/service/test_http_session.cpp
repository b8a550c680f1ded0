// The HTTP layer's own options that the service client does not use: a body received piece by
// piece, a receiver that stops the transfer, and a limit on the whole request.

#include <gtest/gtest.h>

#include "service/http_session.h"
#include "service_fixture.h"

namespace mvx::test {
namespace {

class HttpSessionTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        sim::UpdateOffer offer;
        offer.latest_version = "3.32";
        offer.content = std::string(100000, 'u');
        service->set_update(offer);
        download_url = service->base_url() + "/api/app/download/Marovintex_3.32.exe";
    }
    std::string download_url;
};

TEST_F(HttpSessionTest, BodySinkGetsTheHeadFirstAndEveryPiece) {
    HttpSession http;
    HttpRequest request;
    request.url = download_url;
    std::string received;
    long status_seen = 0;
    std::string length_seen;
    request.body_sink = [&](const HttpResponse& head, const char* data, size_t size) {
        status_seen = head.status;
        length_seen = head.header("content-length").value_or("");
        received.append(data, size);
        return true;
    };
    auto r = http.perform(request);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(status_seen, 200);
    EXPECT_EQ(length_seen, "100000");
    EXPECT_EQ(received, std::string(100000, 'u'));
    EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpSessionTest, ReceiverCanStopTheTransfer) {
    HttpSession http;
    HttpRequest request;
    request.url = download_url;
    request.body_sink = [](const HttpResponse&, const char*, size_t) { return false; };
    auto r = http.perform(request);
    EXPECT_EQ(r.failure, HttpFailure::Other);
    EXPECT_EQ(r.error, "Transfer stopped by the receiver");
}

// A body kept in memory has a bound: an answer that goes on and on fails instead of taking all
// the memory there is. A body sink is not bound by it.
TEST_F(HttpSessionTest, BodyLongerThanItsBoundFails) {
    HttpSession http;
    struct Case {
        size_t bound;
        bool sink;
        bool ok;
    };
    for (const auto& c : {Case{100000, false, true}, Case{99999, false, false}, Case{1000, true, true}}) {
        HttpRequest request;
        request.url = download_url;
        request.max_body_size = c.bound;
        size_t sunk = 0;
        if (c.sink)
            request.body_sink = [&](const HttpResponse&, const char*, size_t size) {
                sunk += size;
                return true;
            };
        auto r = http.perform(request);
        EXPECT_EQ(r.ok(), c.ok) << c.bound << ": " << r.error;
        if (c.ok) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body.size() + sunk, 100000u);
        } else {
            EXPECT_EQ(r.failure, HttpFailure::Other);
            EXPECT_EQ(r.error, "Answer larger than 99999 bytes");
            EXPECT_TRUE(r.body.empty());
        }
    }
}

TEST_F(HttpSessionTest, TotalTimeoutEndsAnUnansweredRequest) {
    sim::ServiceFault hang;
    hang.hang = true;
    service->add_fault(hang);
    HttpSession http;
    HttpRequest request;
    request.url = service->base_url() + "/";
    request.total_timeout = Millis(300);
    auto r = http.perform(request);
    EXPECT_EQ(r.failure, HttpFailure::ReadTimeout) << r.error;
    EXPECT_GT(r.connect_time, 0.0);
    service->release_hung();
}

// On a connection kept from an earlier request nothing is connected anew, and an answer that does
// not come is still a read time-out.
TEST_F(HttpSessionTest, TotalTimeoutOnAReusedConnectionIsAReadTimeout) {
    HttpSession http;
    HttpRequest request;
    request.url = service->base_url() + "/";
    ASSERT_TRUE(http.perform(request).ok());
    sim::ServiceFault hang;
    hang.hang = true;
    service->add_fault(hang);
    request.total_timeout = Millis(300);
    auto r = http.perform(request);
    EXPECT_EQ(r.failure, HttpFailure::ReadTimeout) << r.error;
    service->release_hung();
    auto rs = service->requests();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].remote_port, rs[1].remote_port);
}

TEST(SecretAddress, OnlyHttpsOrThisMachine) {
    EXPECT_FALSE(secret_address_error("https://api.example.com"));
    EXPECT_FALSE(secret_address_error("http://127.0.0.1:8080"));
    EXPECT_FALSE(secret_address_error("http://LOCALHOST"));
    EXPECT_FALSE(secret_address_error("http://[::1]:1"));
    EXPECT_TRUE(secret_address_error("http://127.0.0.2"));
    EXPECT_TRUE(secret_address_error("http://localhost.example.com"));
    EXPECT_TRUE(secret_address_error("HTTP://api.example.com"));
    EXPECT_TRUE(secret_address_error("file:///etc/passwd"));
}

}  // namespace
}  // namespace mvx::test
