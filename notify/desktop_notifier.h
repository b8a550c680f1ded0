#pragma once
// The desktop's own notification facility (the system toast), behind an interface so the
// notification manager can be tested with a recording double or against a stand-in service.

#include <optional>
#include <string>

namespace mvx::notify {

struct SystemToast {
    std::string app_name;
    std::string title;
    std::string message;
    std::string icon_path;  // empty: no icon
    int timeout_ms = 4000;
};

class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // The facility's name, as get_status reports it.
    virtual std::string name() const = 0;
    // Whether the facility exists on this machine at all.
    virtual bool available() const = 0;
    // Readies the facility once at start-up; the error text on failure.
    virtual std::optional<std::string> prepare() = 0;
    // Shows one toast and waits for the facility's answer; the error text on failure. Called from
    // short-lived worker threads, possibly several at once.
    virtual std::optional<std::string> show(const SystemToast& toast) = 0;
};

}  // namespace mvx::notify
