/*
 * Measures network throughput from differences between byte-counter readings and latency from a
 * timed HTTP request, and shows both as a strip of labels. A one-second timer drives the rates:
 * counters are read on the calling thread, compared with the previous reading and turned into
 * Mbit/s. A five-second timer drives the latency: the probe goes to the task runner and its result
 * comes back through a guarded callback, which updates the labels. The two paths share no
 * measurements, and each ends in its own signal.
 */
#include "app/screens/network_speed_monitor.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/styles.h"
#include "service/http_session.h"
#include "shell/task_runner.h"

namespace mvx::app {

namespace {

QString text_style(const char* color, bool bold = false) {
    return QString("color: %1; font-size: 11px;%2 background: transparent; border: none;")
        .arg(color, bold ? " font-weight: bold;" : "");
}

}  // namespace

// Takes the part of each line after its colon, so "eth0:100 ..." without a space still parses. The
// first number there is the bytes received and the ninth the bytes sent. Lines are summed whatever
// the interface name, loopback included.
std::optional<NetCounters> parse_proc_net_dev(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    NetCounters total;
    bool any = false;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream fields(line.substr(colon + 1));
        // The receive side has eight columns, so index 8 is the first transmit column. Reading
        // stops there because the later columns are not used.
        std::uint64_t value[9];
        int n = 0;
        while (n < 9 && fields >> value[n]) ++n;
        if (n < 9) continue;  // a header or a damaged line
        total.bytes_received += value[0];
        total.bytes_sent += value[8];
        any = true;
    }
    // Keeps "no interface line found" apart from real totals of zero; the caller shows the first
    // as N/A.
    if (!any) return std::nullopt;
    return total;
}

std::optional<NetCounters> read_system_net_counters() {
    std::ifstream file("/proc/net/dev");
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return parse_proc_net_dev(text.str());
}

// Bytes become bits (times 8) and then decimal megabits: 1,250,000 bytes in 1 s give 10.0. The
// guard also covers a negative time, which a clock set back can produce.
double rate_mbps(std::uint64_t bytes, double seconds) {
    if (seconds <= 0) return 0.0;
    return static_cast<double>(bytes) / seconds * 8.0 / 1000000.0;
}

// Kbps are rounded to whole numbers, so 0.0004 Mbit/s shows "0 Kbps" and 0.9996 shows "1000 Kbps",
// as the unit is chosen before rounding.
QString format_rate(double mbps) {
    if (mbps >= 1.0) return QString::number(mbps, 'f', 1) + " Mbps";
    if (mbps > 0.0) return QString::number(mbps * 1000.0, 'f', 0) + " Kbps";
    return "0 Kbps";
}

// The limits are inclusive and tested in ascending order, so the first match wins: 50 is
// EXCELLENT, 51 is GOOD, 501 is POOR.
LinkQuality quality_for_latency(int latency_ms) {
    if (latency_ms <= 50) return {"EXCELLENT", COLORS.green_500};
    if (latency_ms <= 100) return {"GOOD", COLORS.green_500};
    if (latency_ms <= 200) return {"FAIR", COLORS.yellow_500};
    if (latency_ms <= 500) return {"SLOW", COLORS.yellow_500};
    return {"POOR", COLORS.red_500};
}

std::string site_root(const std::string& base_url) {
    auto scheme_end = base_url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) return {};
    auto authority_end = base_url.find_first_of("/?#", scheme_end + 3);
    std::string root = base_url.substr(0, authority_end);
    if (root.size() == scheme_end + 3) return {};
    return root + "/";
}

// Blocks the calling thread until the request ends, for which 10 s in total are allowed, so it
// belongs on a worker. A status other than 200 counts as not connected, even another success code.
// The duration is cut, not rounded: 0.0429 s gives 42 ms.
LatencyResult probe_latency(const std::string& url) {
    static service::HttpSession session;  // one pool for every check of the process
    service::HttpRequest request;
    request.url = url;
    request.connect_timeout = Millis(5000);
    request.read_timeout = Millis(5000);
    request.total_timeout = Millis(10000);
    request.follow_redirects = true;
    service::HttpResponse response = session.perform(request);
    if (!response.ok() || response.status != 200) return {false, 0};
    return {true, static_cast<int>(response.total_time * 1000.0)};
}

NetworkSpeedMonitor::NetworkSpeedMonitor(CounterReader counters, LatencyProbe probe,
                                         shell::TaskRunner& runner, QWidget* parent)
    : QWidget(parent),
      counters_(std::move(counters)),
      probe_(std::move(probe)),
      runner_(runner),
      last_time_(get_clock().now()) {
    setObjectName("networkSpeedMonitor");
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame;
    frame->setObjectName("networkStrip");
    frame->setStyleSheet(
        QString("QFrame#networkStrip { background-color: %1; border-radius: 6px; border: none; }")
            .arg(COLORS.bg_input));
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(12);
    outer->addWidget(frame);

    // Appends to the row, so the order of the calls below is the order on screen. Only labels that
    // change later are kept in members.
    auto label = [&](const QString& text, const QString& style) {
        auto* l = new QLabel(text);
        l->setStyleSheet(style);
        row->addWidget(l);
        return l;
    };
    label("\u2193", text_style(COLORS.green_500, true));
    download_ = label("--", text_style(COLORS.text_primary));
    download_->setAccessibleName("Download rate");
    label("\u2191", text_style(COLORS.blue_500, true));
    upload_ = label("--", text_style(COLORS.text_primary));
    upload_->setAccessibleName("Upload rate");
    label("|", text_style(COLORS.border));
    dot_ = label(
        "\u25CF",
        QString("color: %1; font-size: 8px; background: transparent; border: none;").arg(COLORS.text_muted));
    latency_ = label("-- ms", text_style(COLORS.text_primary));
    latency_->setAccessibleName("Latency");
    label("|", text_style(COLORS.border));
    quality_label_ = label("CHECKING", text_style(COLORS.text_muted, true));
    quality_label_->setAccessibleName("Connection quality");

    // The first reading is the baseline, so the first timer tick can already show a rate. An empty
    // reader is tested first because calling an empty std::function throws.
    last_counters_ = counters_ ? counters_() : std::nullopt;

    speed_timer_ = new QTimer(this);
    connect(speed_timer_, &QTimer::timeout, this, &NetworkSpeedMonitor::update_speed);
    speed_timer_->start(SPEED_INTERVAL_MS);
    latency_timer_ = new QTimer(this);
    connect(latency_timer_, &QTimer::timeout, this, &NetworkSpeedMonitor::check_latency);
    latency_timer_->start(LATENCY_INTERVAL_MS);
    // Stays last: a runner that works inline delivers the result during this call, and
    // show_latency() needs all the labels to exist.
    check_latency();
}

void NetworkSpeedMonitor::update_speed() {
    std::optional<NetCounters> now_counters = counters_ ? counters_() : std::nullopt;
    if (!now_counters) {
        download_->setText("N/A");
        upload_->setText("N/A");
        return;
    }
    SystemTime now = get_clock().now();
    double elapsed = std::chrono::duration<double>(now - last_time_).count();
    if (last_counters_ && elapsed > 0) {
        // A counter that went back (an interface reset) counts as no traffic.
        auto grown = [](std::uint64_t now_value, std::uint64_t before) {
            // The values are unsigned, so subtracting 500 from 100 would wrap to a huge number and
            // show an absurd rate.
            return now_value >= before ? now_value - before : 0;
        };
        download_mbps_ =
            rate_mbps(grown(now_counters->bytes_received, last_counters_->bytes_received), elapsed);
        upload_mbps_ = rate_mbps(grown(now_counters->bytes_sent, last_counters_->bytes_sent), elapsed);
        download_->setText(format_rate(download_mbps_));
        upload_->setText(format_rate(upload_mbps_));
    }
    // The baseline moves on even when no rate was computed, so after a clock set back the next
    // tick measures from the new time.
    last_counters_ = now_counters;
    last_time_ = now;
    Q_EMIT speed_updated(download_mbps_, upload_mbps_);
}

// The flag is set here and cleared in the result callback, both outside the worker's lambda, so it
// needs no lock.
void NetworkSpeedMonitor::check_latency() {
    if (latency_in_flight_ || !probe_) return;
    latency_in_flight_ = true;
    // The monitor can be destroyed while the probe is still out; the guarded pointer then becomes
    // null and the callback touches nothing.
    QPointer<NetworkSpeedMonitor> self(this);
    // The worker gets its own copy of the probe and never reaches into the widget. A missing
    // result becomes a default LatencyResult, which is shown as offline.
    shell::run_for<LatencyResult>(
        runner_, [probe = probe_] { return probe(); },
        [self](std::optional<LatencyResult> result, const std::string&) {
            if (!self) return;
            // Cleared before the result is shown, so a slot on connection_status can start another
            // check.
            self->latency_in_flight_ = false;
            self->show_latency(result.value_or(LatencyResult{}));
        });
}

// When offline, quality() is "OFFLINE" while the label reads "NO CONNECTION". The latency is then
// 0, which a connected reply under 1 ms also gives, so listeners should test the quality word.
void NetworkSpeedMonitor::show_latency(const LatencyResult& result) {
    if (!result.connected) {
        latency_ms_ = 0;
        quality_ = "OFFLINE";
        latency_->setText("OFFLINE");
        latency_->setStyleSheet(text_style(COLORS.red_500));
        dot_->setStyleSheet(
            QString("color: %1; font-size: 8px; background: transparent; border: none;").arg(COLORS.red_500));
        quality_label_->setText("NO CONNECTION");
        quality_label_->setStyleSheet(text_style(COLORS.red_500, true));
    } else {
        latency_ms_ = result.latency_ms;
        LinkQuality q = quality_for_latency(result.latency_ms);
        quality_ = q.word;
        latency_->setText(QString("%1 ms").arg(result.latency_ms));
        latency_->setStyleSheet(text_style(q.color));
        dot_->setStyleSheet(
            QString("color: %1; font-size: 8px; background: transparent; border: none;").arg(q.color));
        quality_label_->setText(q.word);
        quality_label_->setStyleSheet(text_style(q.color, true));
    }
    Q_EMIT connection_status(quality_, latency_ms_);
}

}  // namespace mvx::app
