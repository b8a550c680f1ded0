#pragma once
// Desktop notifications through the freedesktop notification service (org.freedesktop.Notifications)
// on the D-Bus session bus.
//
// Tests start a private bus (dbus-daemon --session --print-address) with a stand-in service on it
// and hand its address here.

#include <QString>
#include <memory>
#include <mutex>

#include "notify/desktop_notifier.h"

namespace mvx::notify {

inline constexpr const char* FREEDESKTOP_SERVICE = "org.freedesktop.Notifications";
inline constexpr const char* FREEDESKTOP_PATH = "/org/freedesktop/Notifications";
// How long a Notify call may take before it counts as failed.
inline constexpr int FREEDESKTOP_CALL_TIMEOUT_MS = 5000;

class FreedesktopNotifier final : public DesktopNotifier {
public:
    // An empty address means the session bus of this desktop session.
    explicit FreedesktopNotifier(const QString& bus_address = QString());
    ~FreedesktopNotifier() override;

    std::string name() const override { return FREEDESKTOP_SERVICE; }
    bool available() const override;
    std::optional<std::string> prepare() override;
    std::optional<std::string> show(const SystemToast& toast) override;

private:
    QString connection_name_;
    bool own_connection_ = false;
    mutable std::mutex mutex_;
    bool body_markup_ = false;  // the service reads <b>, <a> ... in the body: plain text is escaped
};

}  // namespace mvx::notify
