#pragma once
// The sound-and-toast events the shell's controllers raise. The window hands in the process-wide
// notification manager behind this interface; tests record the events.

#include <string>

namespace mvx::shell {

class Notifier {
public:
    virtual ~Notifier() = default;
    // One event of the kind ("entry", "connection", ...) with its message.
    virtual void notify(const std::string& event_type, const std::string& message) = 0;
    // A position was opened: "{direction} {symbol} @ {price}".
    virtual void notify_entry(const std::string& symbol, const std::string& direction, double price) = 0;
};

}  // namespace mvx::shell
