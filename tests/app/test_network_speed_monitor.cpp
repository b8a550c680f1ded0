// The network strip: rates from byte counters over the time between two readings, the latency
// quality table, the latency check off the GUI thread (one at a time) and against the stand-in
// service, and the machine's own counters.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTimer>
#include <chrono>
#include <deque>
#include <utility>
#include <vector>

#include "app/screens/network_speed_monitor.h"
#include "app/styles.h"
#include "shell/task_runner.h"
#include "simulator/service/web_service.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;

namespace {

// One byte count moved over a span of seconds, with the exact text the strip should show for it.
struct RateCase {
    std::uint64_t bytes;
    double seconds;
    const char* text;
};

class Rates : public ::testing::TestWithParam<RateCase> {};

// Runs the two steps as a pair: rate_mbps turns bytes into megabits per second, and format_rate
// picks the unit and the decimals. 125000 bytes in 1 s are 1000000 bits, so "1.0 Mbps".
TEST_P(Rates, Formatting) {
    auto c = GetParam();
    EXPECT_EQ(format_rate(rate_mbps(c.bytes, c.seconds)), c.text);
}

// The unit is chosen before rounding: 124999 bytes give 0.999992 Mbps, which is below 1, so it is
// written in Kbps and rounds to 1000. 10 bytes are 0.08 Kbps and round to 0. A span of zero
// seconds gives a rate of 0 instead of a division by zero.
INSTANTIATE_TEST_SUITE_P(Cases, Rates,
                         ::testing::Values(RateCase{125000, 1.0, "1.0 Mbps"},
                                           RateCase{50000, 1.0, "400 Kbps"}, RateCase{0, 1.0, "0 Kbps"},
                                           RateCase{250000, 2.0, "1.0 Mbps"},
                                           RateCase{124999, 1.0, "1000 Kbps"}, RateCase{10, 1.0, "0 Kbps"},
                                           RateCase{1250000000, 1.0, "10000.0 Mbps"},
                                           RateCase{1000, 0.0, "0 Kbps"}));

struct QualityCase {
    int ms;
    const char* word;
    const char* color;
};

class Quality : public ::testing::TestWithParam<QualityCase> {};

// Both fields are C strings, so they are compared by content, not by pointer.
TEST_P(Quality, Table) {
    auto c = GetParam();
    LinkQuality q = quality_for_latency(c.ms);
    EXPECT_STREQ(q.word, c.word);
    EXPECT_STREQ(q.color, c.color);
}

// The upper limits are inclusive, so the cases sit on both sides of each step: 50 is still
// EXCELLENT and 51 is GOOD, up to 500 for SLOW and 501 for POOR. Neighbouring grades can share a
// colour, which is why the word is checked as well.
INSTANTIATE_TEST_SUITE_P(Cases, Quality,
                         ::testing::Values(QualityCase{0, "EXCELLENT", COLORS.green_500},
                                           QualityCase{50, "EXCELLENT", COLORS.green_500},
                                           QualityCase{51, "GOOD", COLORS.green_500},
                                           QualityCase{100, "GOOD", COLORS.green_500},
                                           QualityCase{101, "FAIR", COLORS.yellow_500},
                                           QualityCase{200, "FAIR", COLORS.yellow_500},
                                           QualityCase{201, "SLOW", COLORS.yellow_500},
                                           QualityCase{500, "SLOW", COLORS.yellow_500},
                                           QualityCase{501, "POOR", COLORS.red_500}));

TEST(NetCounters, ProcTextSumsEveryInterfaceAndTheMachineHasThem) {
    const char* text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
        "colls "
        "carrier compressed\n"
        "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0   "
        "  0  "
        "     0          0\n"
        "  eth0: 18446744073709551000 200 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n"
        "  bad0: 12 x\n";
    // The two heading lines carry no counters, and the bad0 line has too few readable fields.
    // Neither may spoil the totals from lo and eth0.
    auto c = parse_proc_net_dev(text);
    ASSERT_TRUE(c);
    // The sum passes 2^64 and wraps around to 384.
    EXPECT_EQ(c->bytes_received, 1000u + 18446744073709551000ull - 0);  // wraps as the kernel's would
    // Sent bytes are the ninth number after the colon: 1000 for lo and 500 for eth0.
    EXPECT_EQ(c->bytes_sent, 1500u);
    // Headings without an interface give no value at all, which callers can tell apart from
    // counters that stand at zero.
    EXPECT_FALSE(parse_proc_net_dev("Inter-|   Receive\n face |bytes\n"));
    EXPECT_FALSE(parse_proc_net_dev(""));
    EXPECT_TRUE(read_system_net_counters()) << "this machine's /proc/net/dev";
}

// The result ends in one slash whether or not the address had a path. A query is dropped, and the
// brackets of an IPv6 host stay. Without a scheme or a host the result is an empty string.
TEST(SiteRoot, KeepsSchemeHostAndPort) {
    EXPECT_EQ(site_root("https://api.example.com/v1/signals"), "https://api.example.com/");
    EXPECT_EQ(site_root("http://127.0.0.1:8123"), "http://127.0.0.1:8123/");
    EXPECT_EQ(site_root("http://[::1]:9000?x=1"), "http://[::1]:9000/");
    EXPECT_EQ(site_root("no address"), "");
    EXPECT_EQ(site_root("https://"), "");
}

// Work held until the test lets it run, as a slow request would be.
class HeldRunner : public shell::TaskRunner {
public:
    // Nothing runs here. The pair waits in the queue, so a test can look at the monitor while a
    // check is still out.
    void run(Work work, Done done) override { held.push_back({std::move(work), std::move(done)}); }
    void post(std::function<void()> fn) override { fn(); }
    // Runs the oldest held work and then its completion, both on the calling thread. The pair is
    // moved out and popped first, so a completion that queues new work finds the deque in order.
    // Something must be held, as front() on an empty deque is undefined.
    void finish_one() {
        auto [work, done] = std::move(held.front());
        held.pop_front();
        std::string error = shell::run_guarded(work);
        if (done) done(error);
    }
    std::deque<std::pair<Work, Done>> held;
};

class Monitor : public ::testing::Test {
protected:
    // The callbacks capture the fixture and read its members at each call, so a test changes the
    // next reading or answer by assigning to counters or answer.
    std::unique_ptr<NetworkSpeedMonitor> make() {
        return std::make_unique<NetworkSpeedMonitor>([this] { return counters; },
                                                     [this] {
                                                         ++probes;
                                                         return answer;
                                                     },
                                                     runner);
    }
    test::ScopedManualClock clock;
    // An empty optional stands for counters that could not be read.
    std::optional<NetCounters> counters = NetCounters{1000, 1000};
    LatencyResult answer{true, 50};
    int probes = 0;
    HeldRunner runner;
};

TEST_F(Monitor, RatesFromTheCountersOverTheTimeBetweenReadings) {
    auto m = make();
    std::vector<std::pair<double, double>> speeds;
    QObject::connect(m.get(), &NetworkSpeedMonitor::speed_updated,
                     [&](double down, double up) { speeds.emplace_back(down, up); });
    // One reading gives no rate yet. The reading taken at construction is the baseline for the
    // first update.
    EXPECT_EQ(m->download_label()->text(), "--");
    EXPECT_EQ(m->upload_label()->text(), "--");

    clock->advance(std::chrono::seconds(1));
    // Against the baseline of 1000 this is 125000 bytes down and 50000 up in one second, or 1.0
    // and 0.4 Mbps.
    counters = NetCounters{1000 + 125000, 1000 + 50000};
    m->update_speed();
    EXPECT_EQ(m->download_label()->text(), "1.0 Mbps");
    EXPECT_EQ(m->upload_label()->text(), "400 Kbps");
    ASSERT_EQ(speeds.size(), 1u);
    EXPECT_DOUBLE_EQ(speeds[0].first, 1.0);
    EXPECT_DOUBLE_EQ(speeds[0].second, 0.4);

    // The same instant again: no rate can be had, the last one stays.
    m->update_speed();
    EXPECT_EQ(m->download_label()->text(), "1.0 Mbps");

    // Counters that went back (an interface came up again) are no traffic, not a huge rate.
    clock->advance(std::chrono::seconds(2));
    counters = NetCounters{10, 10};
    m->update_speed();
    EXPECT_EQ(m->download_label()->text(), "0 Kbps");
    EXPECT_EQ(m->upload_label()->text(), "0 Kbps");

    counters.reset();
    clock->advance(std::chrono::seconds(1));
    m->update_speed();
    // Unreadable counters show N/A, so they do not look like an idle line at 0 Kbps.
    EXPECT_EQ(m->download_label()->text(), "N/A");
    EXPECT_EQ(m->upload_label()->text(), "N/A");
    // Four updates give three signals; the one without counters emits none.
    EXPECT_EQ(speeds.size(), 3u) << "no counters: nothing else happens";
    // The intervals are in milliseconds. No event loop runs in this test, so the timers do not
    // fire and the direct calls are the only updates.
    EXPECT_EQ(m->speed_timer()->interval(), 1000);
    EXPECT_EQ(m->latency_timer()->interval(), 5000);
}

TEST_F(Monitor, LatencyIsCheckedOffTheGuiThreadOneAtATime) {
    auto m = make();
    std::vector<std::pair<QString, int>> statuses;
    QObject::connect(m.get(), &NetworkSpeedMonitor::connection_status,
                     [&](const QString& word, int ms) { statuses.emplace_back(word, ms); });
    // This must be an ASSERT, because finish_one below takes the front of the queue.
    ASSERT_EQ(runner.held.size(), 1u) << "the first check starts with the monitor";
    EXPECT_EQ(m->quality_label()->text(), "CHECKING");
    EXPECT_EQ(m->latency_label()->text(), "-- ms");

    m->check_latency();  // due again while the first is still out
    EXPECT_EQ(runner.held.size(), 1u);
    runner.finish_one();
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(m->latency_label()->text(), "50 ms");
    EXPECT_EQ(m->quality_label()->text(), "EXCELLENT");
    EXPECT_TRUE(m->latency_dot()->styleSheet().contains(COLORS.green_500));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], (std::pair<QString, int>{"EXCELLENT", 50}));

    // The probe reads answer when the held work runs, so it has to be set before finish_one.
    answer = {true, 501};
    m->check_latency();
    runner.finish_one();
    EXPECT_EQ(m->latency_label()->text(), "501 ms");
    EXPECT_EQ(m->quality_label()->text(), "POOR");
    EXPECT_TRUE(m->quality_label()->styleSheet().contains(COLORS.red_500));

    answer = {false, 0};
    m->check_latency();
    runner.finish_one();
    // A failed check gives the two labels different texts, while quality() and the signal both say
    // OFFLINE, with 0 ms.
    EXPECT_EQ(m->latency_label()->text(), "OFFLINE");
    EXPECT_EQ(m->quality_label()->text(), "NO CONNECTION");
    EXPECT_EQ(m->quality(), "OFFLINE");
    EXPECT_TRUE(m->latency_label()->styleSheet().contains(COLORS.red_500));
    EXPECT_EQ(statuses.back(), (std::pair<QString, int>{"OFFLINE", 0}));

    // A check that is still out when the strip goes away answers nobody.
    m->check_latency();
    // The held probe uses only the fixture, so it can still run. Its completion arrives after the
    // monitor is destroyed and must not touch it.
    m.reset();
    runner.finish_one();
}

TEST_F(Monitor, AProbeThatThrowsCountsAsOffline) {
    auto m = std::make_unique<NetworkSpeedMonitor>(
        [] { return std::nullopt; }, []() -> LatencyResult { throw std::runtime_error("no route"); }, runner);
    runner.finish_one();
    EXPECT_EQ(m->latency_label()->text(), "OFFLINE");
    // The running mark has to be cleared after an exception too, or every later check would be
    // turned away as a second one.
    EXPECT_FALSE(m->latency_check_running());
}

TEST(LatencyProbe, TheStandInServiceAnswersAndAMissingPageIsOffline) {
    sim::WebService service{sim::WebServiceConfig{}};
    ASSERT_TRUE(service.start()) << service.error();
    // site_root cuts "/api" off again, so the probe asks for the root page over a real local
    // connection.
    LatencyResult up = probe_latency(site_root(service.base_url() + "/api"));
    EXPECT_TRUE(up.connected);
    EXPECT_GE(up.latency_ms, 0);
    LatencyResult missing = probe_latency(service.base_url() + "/no/such/page");
    EXPECT_FALSE(missing.connected) << "a 404 is no connection, however fast it came";
    EXPECT_EQ(missing.latency_ms, 0);
    service.stop();
    // The same address after the service has stopped: a refused connection is reported as a
    // result, not thrown.
    EXPECT_FALSE(probe_latency(site_root(service.base_url())).connected);
}

}  // namespace
