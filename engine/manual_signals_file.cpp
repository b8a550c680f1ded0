#include "engine/manual_signals_file.h"

#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/text.h"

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

// Builds the document as far as the text reads. Every value is put into its container once it is
// complete, so after a syntax error the values finished before it are all in place and the one
// being read is not.
class PartialDocument final : public nlohmann::json_sax<SignalRecord> {
public:
    // Deeper than this a value is left out: writing it back (and showing it) walks it by recursion,
    // which a few hundred thousand brackets would take past the end of the stack. The records this
    // program writes are flat.
    static constexpr std::size_t MAX_DEPTH = 256;

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t&) override { return value(v); }
    bool string(string_t& v) override { return value(std::move(v)); }
    bool binary(binary_t& v) override { return value(SignalRecord::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(SignalRecord::object()); }
    bool key(string_t& k) override {
        if (skipping_ == 0) key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(SignalRecord::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ..." without the tag.
        error_ = e.what();
        if (const auto end = error_.find("] "); error_.rfind("[json.", 0) == 0 && end != std::string::npos)
            error_.erase(0, end + 2);
        return false;
    }

    const std::string& error() const { return error_; }
    bool complete() const { return done_; }
    // Whether a value nested too deeply was left out, and the records left out with it.
    bool too_deep() const { return too_deep_; }
    int deep_records() const { return deep_records_; }

    // The document: when the text broke off, the top object and its lists as far as they were read;
    // anything deeper that was not finished (the record being read) is left out and counted.
    SignalRecord take(int& unfinished_records) {
        unfinished_records = 0;
        if (done_) return std::move(root_);
        if (open_.size() > 2 && open_[1].key == "signals" && open_[1].value.is_array())
            unfinished_records = 1;
        while (open_.size() > 2) open_.pop_back();
        while (!open_.empty()) close();
        return std::move(root_);
    }

private:
    struct Open {
        SignalRecord value;
        std::string key;  // its member name in the object around it
    };

    bool value(SignalRecord v) {
        if (skipping_ > 0) return true;
        if (open_.empty()) {
            root_ = std::move(v);
            done_ = true;
        } else if (open_.back().value.is_array()) {
            open_.back().value.push_back(std::move(v));
        } else {
            open_.back().value[key_] = std::move(v);
        }
        return true;
    }
    bool open(SignalRecord container) {
        if (skipping_ > 0 || open_.size() >= MAX_DEPTH) {
            if (skipping_++ == 0) {
                too_deep_ = true;
                // Inside a record of the list the whole record goes, not just the deep value.
                if (open_.size() > 2 && open_[1].key == "signals" && open_[1].value.is_array())
                    record_too_deep_ = true;
            }
            return true;
        }
        open_.push_back({std::move(container), key_});
        return true;
    }
    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        Open finished = std::move(open_.back());
        open_.pop_back();
        key_ = std::move(finished.key);
        if (open_.size() == 2 && record_too_deep_) {
            record_too_deep_ = false;
            ++deep_records_;
            return true;
        }
        return value(std::move(finished.value));
    }

    std::vector<Open> open_;
    std::string key_;
    SignalRecord root_;
    bool done_ = false;
    std::string error_;
    int skipping_ = 0;  // depth inside a value that is left out
    bool too_deep_ = false;
    bool record_too_deep_ = false;  // the record being read is left out when it closes
    int deep_records_ = 0;
};

std::string joined(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "; " + b;
}

}  // namespace

ManualSignalsLoad ManualSignalsFile::load() {
    ManualSignalsLoad result;
    std::error_code ec;
    refusal_.clear();
    if (!fs::exists(path_, ec)) {
        // Not knowing whether there is a file is no proof that there is none: nothing may be
        // written where one may be.
        save_refused_ = static_cast<bool>(ec);
        if (ec) result.error = refusal_ = "cannot look for " + path_.string() + ": " + ec.message();
        return result;
    }
    auto text = read_file(path_);
    if (!text) {
        // Unreadable but present: nothing may be written over it.
        save_refused_ = true;
        result.error = "cannot read " + path_.string();
        return result;
    }

    std::string damage;
    std::string readable = to_valid_utf8(*text);
    if (readable != *text) damage = "the file is not valid UTF-8 text (unreadable bytes were replaced)";
    PartialDocument reader;
    SignalRecord::sax_parse(readable, &reader);
    const bool complete = reader.complete();
    int unfinished = 0;
    SignalRecord doc = reader.take(unfinished);
    if (!reader.error().empty())
        damage = joined(
            damage, (complete ? "text after the end of the data: " : "the file breaks off or is not JSON: ") +
                        reader.error());
    result.unreadable_entries = unfinished + reader.deep_records();
    if (reader.too_deep())
        damage = joined(damage, "values nested deeper than " + std::to_string(PartialDocument::MAX_DEPTH) +
                                    " levels were left out");

    if (!doc.is_object()) {
        damage = joined(damage, "the file does not hold a JSON object");
    } else if (auto it = doc.find("signals"); it != doc.end()) {
        if (!it->is_array()) {
            damage = joined(damage, "\"signals\" is not a list");
        } else {
            for (auto& s : *it) {
                if (s.is_object())
                    result.signals.push_back(std::move(s));
                else
                    ++result.unreadable_entries;
            }
        }
    }
    if (result.unreadable_entries > 0)
        damage = joined(damage, std::to_string(result.unreadable_entries) + " entr" +
                                    (result.unreadable_entries == 1 ? "y is" : "ies are") + " not a record");
    if (damage.empty()) {
        save_refused_ = false;
        return result;
    }

    result.error = damage;
    result.kept_aside = keep_aside(path_);
    save_refused_ = !result.kept_aside;
    // The file the next start reads: the records that could be recovered, the original bytes being
    // in the kept copy. Nothing recovered leaves no file, which reads as an empty list.
    if (result.kept_aside && !result.signals.empty())
        result.rewrite_error = save(result.signals, get_clock().now());
    return result;
}

std::string ManualSignalsFile::save(const std::vector<SignalRecord>& signals, SystemTime now) {
    if (save_refused_)
        return (refusal_.empty() ? "the damaged file " + path_.string() + " could not be moved aside"
                                 : refusal_) +
               ", so it is not replaced";
    auto written = write_json_file(path_, manual_signals_document(signals, now));
    return written ? std::string{} : written.error;
}

}  // namespace mvx::engine
