#include "engine/manual_signals_file.h"

#include <system_error>

#include "common/files.h"

namespace mvx::engine {

namespace fs = std::filesystem;

ManualSignalsFile::ManualSignalsFile(fs::path path) : path_(std::move(path)) {}

SignalRecord manual_signals_document(const std::vector<SignalRecord>& signals, SystemTime now) {
    SignalRecord doc = SignalRecord::object();
    doc["signals"] = SignalRecord::array();
    for (const auto& s : signals) doc["signals"].push_back(s);
    doc["last_updated"] = local_iso(now);
    return doc;
}

namespace {

// Why the text is not a manual signals document; empty when it is one.
std::string damage_of(const SignalRecord& doc) {
    if (!doc.is_object()) return "the file does not hold a JSON object";
    auto it = doc.find("signals");
    if (it == doc.end()) return {};
    if (!it->is_array()) return "\"signals\" is not a list";
    for (const auto& s : *it)
        if (!s.is_object()) return "\"signals\" holds an entry that is not a record";
    return {};
}

}  // namespace

ManualSignalsLoad ManualSignalsFile::load() {
    ManualSignalsLoad result;
    std::error_code ec;
    if (!fs::exists(path_, ec)) {
        if (ec) result.error = "cannot look for " + path_.string() + ": " + ec.message();
        return result;
    }
    auto text = read_file(path_);
    if (!text) {
        // Unreadable but present: nothing may be written over it.
        save_refused_ = true;
        result.error = "cannot read " + path_.string();
        return result;
    }
    SignalRecord doc;
    std::string damage;
    try {
        doc = SignalRecord::parse(*text);
        damage = damage_of(doc);
    } catch (const std::exception& e) {
        damage = e.what();
    }
    if (damage.empty()) {
        save_refused_ = false;
        if (auto it = doc.find("signals"); it != doc.end())
            for (auto& s : *it) result.signals.push_back(std::move(s));
        return result;
    }
    result.error = damage;
    result.kept_aside = keep_aside(path_);
    save_refused_ = !result.kept_aside;
    return result;
}

std::string ManualSignalsFile::save(const std::vector<SignalRecord>& signals, SystemTime now) {
    if (save_refused_)
        return "the damaged file " + path_.string() + " could not be moved aside, so it is not replaced";
    auto written = write_json_file(path_, manual_signals_document(signals, now));
    return written ? std::string{} : written.error;
}

}  // namespace mvx::engine
