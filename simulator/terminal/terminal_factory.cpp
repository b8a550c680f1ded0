#include "simulator/terminal/terminal_factory.h"

#include <cerrno>
#include <cstdlib>

#include "common/logging.h"
#include "common/paths.h"

namespace mvx::sim {

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

SimulatedTerminal::Options sim_options_from_environment() {
    Logger& log = get_logger("sim_terminal");
    SimulatedTerminal::Options options;

    std::string profile = env("MAROVINTEX_SIM_PROFILE");
    if (!profile.empty()) {
        if (find_broker_profile(profile)) {
            options.profile = profile;
        } else if (const BrokerProfile* by_server = profile_for_server(profile)) {
            options.profile = by_server->key;
        } else {
            log.warning("MAROVINTEX_SIM_PROFILE '" + profile + "' names no simulated broker, using '" +
                        options.profile + "'");
        }
    }

    std::string seed = env("MAROVINTEX_SIM_SEED");
    if (!seed.empty()) {
        char* end = nullptr;
        errno = 0;
        unsigned long long value = std::strtoull(seed.c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0' && seed.find('-') == std::string::npos)
            options.seed = value;
        else
            log.warning("MAROVINTEX_SIM_SEED '" + seed + "' is not an unsigned integer, using " +
                        std::to_string(options.seed));
    }

    std::string state = env("MAROVINTEX_SIM_STATE");
    options.state_file =
        state.empty() ? ensure_app_data_dir() / "simulated_terminal.json" : std::filesystem::path(state);
    return options;
}

std::shared_ptr<terminal::TerminalApi> make_terminal_from_environment() {
    SimulatedTerminal::Options options = sim_options_from_environment();
    get_logger("sim_terminal")
        .info("Simulated terminal: broker profile " + options.profile + ", seed " +
              std::to_string(options.seed) + ", state " + options.state_file.string());
    return std::make_shared<SimulatedTerminal>(std::move(options));
}

}  // namespace mvx::sim
