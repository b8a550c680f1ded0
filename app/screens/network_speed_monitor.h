#pragma once
// A compact strip with the machine's current download and upload rates (the system-wide byte
// counters, read every second), the latency to the web service's site (checked every 5 s) and a
// connection-quality word.
//
// The latency request runs on the task runner's worker, one at a time, and its result is shown on
// the GUI thread; a check that is due while one is still out is skipped. Tests give the monitor
// their own counter reader and latency probe with an inline runner, and call update_speed() and
// check_latency() instead of waiting for the timers.

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.h"

class QLabel;
class QTimer;

namespace mvx::shell {
class TaskRunner;
}

namespace mvx::app {

struct NetCounters {
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
};

// Totals over every interface of a /proc/net/dev text; nullopt when it has none.
std::optional<NetCounters> parse_proc_net_dev(const std::string& text);
// The machine's counters; nullopt where the platform offers none.
std::optional<NetCounters> read_system_net_counters();

// Mbit/s for a byte count over a time in seconds (0 when no time passed).
double rate_mbps(std::uint64_t bytes, double seconds);
// "12.3 Mbps" from 1 Mbit/s on, "400 Kbps" above 0, else "0 Kbps".
QString format_rate(double mbps);

struct LatencyResult {
    bool connected = false;
    int latency_ms = 0;
};

struct LinkQuality {
    const char* word;
    const char* color;
};
// EXCELLENT up to 50 ms, GOOD to 100, FAIR to 200, SLOW to 500, POOR above.
LinkQuality quality_for_latency(int latency_ms);

// The root of the site a service address lives on: "https://host[:port]/"; empty when it does not parse.
std::string site_root(const std::string& base_url);
// A GET of the address (5 s to connect, 5 s to read, redirections followed): connected on status
// 200, with the request's duration in whole milliseconds.
LatencyResult probe_latency(const std::string& url);

class NetworkSpeedMonitor : public QWidget {
    Q_OBJECT
public:
    using CounterReader = std::function<std::optional<NetCounters>()>;
    using LatencyProbe = std::function<LatencyResult()>;

    static constexpr int SPEED_INTERVAL_MS = 1000;
    static constexpr int LATENCY_INTERVAL_MS = 5000;

    // Starts both timers and the first latency check.
    NetworkSpeedMonitor(CounterReader counters, LatencyProbe probe, shell::TaskRunner& runner,
                        QWidget* parent = nullptr);

    void update_speed();
    void check_latency();
    bool latency_check_running() const { return latency_in_flight_; }

    double download_mbps() const { return download_mbps_; }
    double upload_mbps() const { return upload_mbps_; }
    int latency_ms() const { return latency_ms_; }
    const QString& quality() const { return quality_; }

    QLabel* download_label() const { return download_; }
    QLabel* upload_label() const { return upload_; }
    QLabel* latency_dot() const { return dot_; }
    QLabel* latency_label() const { return latency_; }
    QLabel* quality_label() const { return quality_label_; }
    QTimer* speed_timer() const { return speed_timer_; }
    QTimer* latency_timer() const { return latency_timer_; }

Q_SIGNALS:
    void speed_updated(double download_mbps, double upload_mbps);
    void connection_status(const QString& quality, int latency_ms);

private:
    void show_latency(const LatencyResult& result);

    CounterReader counters_;
    LatencyProbe probe_;
    shell::TaskRunner& runner_;
    std::optional<NetCounters> last_counters_;
    SystemTime last_time_;
    double download_mbps_ = 0.0;
    double upload_mbps_ = 0.0;
    int latency_ms_ = 0;
    QString quality_ = "CHECKING";
    bool latency_in_flight_ = false;

    QLabel* download_ = nullptr;
    QLabel* upload_ = nullptr;
    QLabel* dot_ = nullptr;
    QLabel* latency_ = nullptr;
    QLabel* quality_label_ = nullptr;
    QTimer* speed_timer_ = nullptr;
    QTimer* latency_timer_ = nullptr;
};

}  // namespace mvx::app
