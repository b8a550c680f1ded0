/*
 * Connects role-based trading to an optional shared library that names a strategy and says which
 * symbols it may trade. load() opens the library, binds its C functions and compares the interface
 * version; a library that fails any of this is closed again. The two query methods then call into
 * it, limit the length of what comes back and validate it, turning exceptions and bad answers into
 * empty results. The parsed TraderChoice is what a SelectedStrategyTrader is built with to narrow
 * the base trader's symbol list.
 */
#include "strategy/strategy_selector.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/logging.h"
#include "common/text.h"
#include "engine/market_rules.h"
#include "engine/quellmark_loader.h"
#include "strategy/strategy_selector_api.h"

namespace mvx::strategy {

namespace fs = std::filesystem;

namespace {

Logger& logger() { return get_logger("role_based_trader"); }

constexpr std::size_t MAX_NAME_BYTES = 64;
constexpr std::size_t MAX_CHOICE_BYTES = 64 * 1024;
constexpr std::size_t MAX_SYMBOLS = 1000;
constexpr std::size_t MAX_SYMBOL_CHARS = 32;

// A text of at most `limit` bytes from the module; nullopt when longer (it is not read further).
std::optional<std::string> bounded_text(const char* text, std::size_t limit) {
    if (!text) return std::string();
    // The scan covers limit + 1 bytes because the terminator needs room too: a name of 64 bytes
    // has its NUL at index 64 and passes, one of 65 does not. memchr stops at the first NUL, so
    // nothing behind a shorter text is read.
    const void* end = std::memchr(text, '\0', limit + 1);
    if (!end) return std::nullopt;
    return std::string(text, static_cast<const char*>(end));
}

bool acceptable_symbol(const std::string& s) {
    if (s.empty() || s.size() > MAX_SYMBOL_CHARS) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-' || c == '#';
    });
}

}  // namespace

std::string strategy_selector_file_name() {
#if defined(_WIN32)
    return "strategy_selector.dll";
#elif defined(__APPLE__)
    return "libstrategy_selector.dylib";
#else
    return "libstrategy_selector.so";
#endif
}

StrategySelectorLibrary::~StrategySelectorLibrary() {
    if (handle_) ::dlclose(handle_);
}

// Length is counted in bytes, not characters. Text that to_valid_utf8 would change is rejected
// rather than repaired, so an accepted name is exactly the one the module gave.
bool StrategySelectorLibrary::acceptable_strategy_name(const std::string& name) {
    return !name.empty() && name.size() <= MAX_NAME_BYTES && to_valid_utf8(name) == name &&
           !has_control_character(name);
}

std::optional<TraderChoice> StrategySelectorLibrary::parse_trader_choice(const std::string& text,
                                                                         std::string& why) {
    // With exceptions off, malformed input yields a discarded value, which the next check catches
    // together with valid JSON that is not an object, such as a bare list.
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
        why = "the trader description is not a JSON object";
        return std::nullopt;
    }
    auto trader = doc.find("trader");
    if (trader == doc.end() || !trader->is_string() || trader->get<std::string>() != "role_based") {
        why = "the strategy does not run on the role-based trader";
        return std::nullopt;
    }
    TraderChoice choice;
    auto symbols = doc.find("symbols");
    // A missing key leaves the set empty, which means no restriction. An explicit empty list is
    // refused, since it would otherwise turn into that same empty set and allow everything.
    if (symbols != doc.end()) {
        if (!symbols->is_array() || symbols->empty() || symbols->size() > MAX_SYMBOLS) {
            why = "\"symbols\" is not a list of 1 to " + std::to_string(MAX_SYMBOLS) + " names";
            return std::nullopt;
        }
        for (const auto& s : *symbols) {
            if (!s.is_string() || !acceptable_symbol(s.get<std::string>())) {
                why = "\"symbols\" holds something that is not a symbol name";
                return std::nullopt;
            }
            // Names are reduced to base symbols here and in get_tradeable_symbols, so both sides
            // compare in the same form; entries with equal bases collapse into one in the set.
            choice.symbols.insert(engine::base_symbol(s.get<std::string>()));
        }
    }
    return choice;
}

std::string StrategySelectorLibrary::get_active_strategy() const {
    if (!active_strategy_) return {};
    try {
        const auto name = bounded_text(active_strategy_(), MAX_NAME_BYTES);
        if (!name) {
            logger().warning("Strategy selector: the active strategy's name is too long; ignored");
            return {};
        }
        if (name->empty()) return {};
        if (!acceptable_strategy_name(*name)) {
            logger().warning("Strategy selector: the active strategy's name is not printable text; ignored");
            return {};
        }
        return *name;
    } catch (...) {
        logger().warning("Strategy selector: get_active_strategy failed");
        return {};
    }
}

std::optional<TraderChoice> StrategySelectorLibrary::get_role_based_trader(const std::string& strategy,
                                                                           std::string* why) const {
    std::string reason;
    std::optional<TraderChoice> choice;
    if (!role_based_trader_) {
        reason = "the strategy selector is not loaded";
    } else {
        try {
            const char* raw = role_based_trader_(strategy.c_str());
            if (!raw) {
                reason = "the strategy has no trader";
            } else if (auto text = bounded_text(raw, MAX_CHOICE_BYTES); !text) {
                reason = "the trader description is too long";
            } else {
                choice = parse_trader_choice(*text, reason);
            }
        } catch (...) {
            reason = "get_role_based_trader failed";
        }
    }
    // On success `why` is left untouched, so callers should read it only after a nullopt.
    if (!choice && why) *why = reason;
    return choice;
}

std::shared_ptr<StrategySelectorLibrary> StrategySelectorLibrary::load(const std::vector<fs::path>& folders) {
    std::shared_ptr<StrategySelectorLibrary> lib(new StrategySelectorLibrary());
    const std::string file = strategy_selector_file_name();
    // Closing the handle and clearing both function pointers returns the object to its unloaded
    // state: the caller still gets a non-null object, whose queries answer empty and whose error()
    // holds the reason.
    auto fail = [&](const std::string& why) {
        if (lib->handle_) ::dlclose(lib->handle_);
        lib->handle_ = nullptr;
        lib->active_strategy_ = nullptr;
        lib->role_based_trader_ = nullptr;
        lib->error_ = why;
        logger().info("Strategy selector not available: " + why);
        return lib;
    };
    std::string error;
    lib->handle_ = engine::open_optional_module(folders, file, lib->path_, error);
    if (!lib->handle_) return fail(error);
    using VersionFn = int (*)();
    auto version = reinterpret_cast<VersionFn>(::dlsym(lib->handle_, "mvx_strategy_selector_api_version"));
    lib->active_strategy_ =
        reinterpret_cast<const char* (*)()>(::dlsym(lib->handle_, "mvx_get_active_strategy"));
    lib->role_based_trader_ =
        reinterpret_cast<const char* (*)(const char*)>(::dlsym(lib->handle_, "mvx_get_role_based_trader"));
    if (!version || !lib->active_strategy_ || !lib->role_based_trader_)
        return fail("module does not provide the strategy selector interface");
    // The version is asked before either query function is called, as a module built for another
    // interface may answer in another form.
    int v = 0;
    try {
        v = version();
    } catch (...) {
        return fail("the interface version could not be read");
    }
    if (v != MVX_STRATEGY_SELECTOR_API_VERSION)
        return fail("interface version " + std::to_string(v) + " is not supported (expected " +
                    std::to_string(MVX_STRATEGY_SELECTOR_API_VERSION) + ")");
    logger().info("Strategy selector loaded from " + lib->path_.string());
    return lib;
}

std::shared_ptr<StrategySelectorLibrary> get_strategy_selector() {
    // Initialised once, even with several threads calling first; a failed load is kept too, so a
    // module added later is not noticed until restart.
    static std::shared_ptr<StrategySelectorLibrary> instance =
        StrategySelectorLibrary::load(engine::quellmark_search_folders());
    return instance;
}

SelectedStrategyTrader::SelectedStrategyTrader(std::string strategy, TraderChoice choice, LogCallback on_log,
                                               std::shared_ptr<terminal::TerminalApi> terminal)
    : RoleBasedTrader(std::move(on_log), std::move(terminal)),
      strategy_(std::move(strategy)),
      choice_(std::move(choice)) {}

std::vector<SymbolInfo> SelectedStrategyTrader::get_tradeable_symbols() {
    std::vector<SymbolInfo> all = RoleBasedTrader::get_tradeable_symbols();
    // Must come before the filter: an empty set means no restriction, and filtering by it would
    // drop every symbol.
    if (choice_.symbols.empty()) return all;
    std::vector<SymbolInfo> kept;
    // The match is on the base, so all broker variants that share a listed base symbol are kept,
    // in their original order.
    for (auto& s : all)
        if (choice_.symbols.count(engine::base_symbol(s.symbol))) kept.push_back(std::move(s));
    log(strategy_ + " strategy trades " + std::to_string(kept.size()) + " of them");
    return kept;
}

}  // namespace mvx::strategy
