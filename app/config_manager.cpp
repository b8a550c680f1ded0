/*
 * Holds the settings as one JSON object in values_ and the secrets in the separate map secrets_,
 * which readers consult first. Construction loads the file and then moves plain secrets into the
 * credential store. A change does its credential-store work with no lock held, then takes
 * write_mutex_, updates memory under mutex_, and rewrites the file from a snapshot. Locks are
 * taken in the order write_mutex_, then mutex_; the store helpers lock mutex_ themselves, so
 * calling one with it held would deadlock.
 */
#include "app/config_manager.h"

#include <QByteArray>
#include <QString>
#include <random>

#include "app/keychain_credential_store.h"
#include "app/setting_keys.h"
#include "common/files.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/text.h"

namespace mvx::app {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The first two are entry names in the credential store and also keys of secrets_; the other two
// are members of an entry in saved_api_keys.
constexpr const char* STORE_API_TOKEN = "api_token";
constexpr const char* STORE_MT5_PASSWORD = "mt5_password";
constexpr const char* TOKEN = "token";
constexpr const char* TOKEN_REF = "token_ref";

Logger& log() { return get_logger("marovintex_app"); }

// The terminal password of older files: Base64 of its UTF-8 bytes. Anything that does not decode
// to valid UTF-8 text counts as no password.
std::optional<std::string> decode_legacy_password(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    // Without the abort flag Qt skips characters outside the Base64 alphabet and would return a
    // wrong password instead of an error.
    auto decoded =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                       QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    // fromUtf8 turns invalid bytes into U+FFFD, so a round trip that changes the bytes exposes
    // them: a lone FF comes back as EF BF BD and is rejected.
    if (QString::fromUtf8(*decoded).toUtf8() != *decoded) return std::nullopt;
    return (*decoded).toStdString();
}

// A copy of the object with the member `from` replaced, at its place, by `to` = value.
json replace_member(const json& entry, const char* from, const char* to, const json& value) {
    // Dropping an existing `to` keeps the result to one such member: {"name", "token",
    // "token_ref"} becomes {"name", "token_ref"} with the new value. If `from` is absent nothing
    // is put in, so callers first check that it is there.
    json out = json::object();
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        if (it.key() == from)
            out[to] = value;
        else if (it.key() != to)
            out[it.key()] = it.value();
    }
    return out;
}

// The file's document; a discarded value when the text is not JSON or is nested too deeply to use.
json parse_or_discarded(const std::string& text) {
    try {
        return parse_json(text);
    } catch (const std::exception&) {
        return json(json::value_t::discarded);
    }
}

// A missing member, a null and a value of another type all give nullopt, so callers need no
// separate type check.
std::optional<std::string> string_member(const json& entry, const char* name) {
    auto it = entry.find(name);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

ConfigManager::ConfigManager(const std::string& file_name, std::shared_ptr<CredentialStore> store)
    : store_(std::move(store)) {
    // The data folder is created even when an absolute path is given.
    fs::path dir = ensure_app_data_dir();
    fs::path given(file_name.empty() ? std::string(DEFAULT_FILE_NAME) : file_name);
    path_ = given.is_absolute() ? given : dir / given;
    if (!store_) store_ = std::make_shared<KeychainCredentialStore>();
    // The order matters: migrate_secrets() needs the store set and values_ loaded, and if it
    // saves, that save must already know from load() whether the old file has to be moved aside.
    load();
    migrate_secrets();
}

ConfigManager::~ConfigManager() = default;

// Each early return leaves values_ as the empty object it was initialised with, so the rest of the
// class can rely on it being an object.
void ConfigManager::load() {
    std::error_code ec;
    if (!fs::exists(path_, ec)) {
        // No error and no file is an ordinary first start, with nothing to report or keep aside.
        if (!ec) return;
        // Not knowing whether there is a file is no proof that there is none: one that turns up is
        // kept aside before the first rewrite, as an unreadable one is.
        report("Cannot read settings file " + path_.string() + " (" + ec.message() +
                   "); starting with empty settings",
               "ERROR");
        aside_pending_ = true;
        return;
    }
    auto content = read_file(path_);
    if (!content) {
        report("Cannot read settings file " + path_.string() + "; starting with empty settings", "ERROR");
        aside_pending_ = true;
        return;
    }
    json parsed = parse_or_discarded(*content);
    if (parsed.is_discarded()) {
        // A file edited in another encoding: a byte that is not UTF-8 costs only its own character,
        // not every setting of the file.
        const std::string repaired = to_valid_utf8(*content);
        // If the repair changed nothing, the bad encoding was not the cause. The null stands in
        // for a second parse, fails the object test below, and lets the file be treated as
        // damaged.
        json again = repaired == *content ? json(nullptr) : parse_or_discarded(repaired);
        if (!again.is_discarded() && again.is_object()) {
            report("Settings file " + path_.string() +
                       " holds bytes that are not valid UTF-8; each was read as U+FFFD (the file is kept "
                       "aside before it is rewritten)",
                   "WARNING");
            // The rewrite would replace the original bytes with U+FFFD for good, so the original
            // file has to be kept first.
            aside_pending_ = true;
            values_ = std::move(again);
            return;
        }
    }
    // Valid JSON of another kind, such as a list, ends up here too.
    if (parsed.is_discarded() || !parsed.is_object()) {
        report("Settings file " + path_.string() +
                   " is not a valid JSON object; starting with empty settings (the file is kept aside "
                   "before it is rewritten)",
               "WARNING");
        aside_pending_ = true;
        return;
    }
    values_ = std::move(parsed);
}

// Runs once at construction, before any other thread can see the object.
void ConfigManager::migrate_secrets() {
    // Set only when a plain secret has left values_, so a start with nothing to move does not
    // touch the file.
    bool dirty = false;

    // Current token. An explicit null is a sign-out: a store entry left behind is removed.
    auto token_it = values_.find(settings::API_TOKEN);
    if (token_it != values_.end() && token_it->is_null()) {
        if (store_usable()) store_remove(STORE_API_TOKEN);
    } else {
        auto plain = token_it != values_.end() ? string_member(values_, settings::API_TOKEN) : std::nullopt;
        // A token in the store wins over a plain one in the file, which is then dropped. The plain
        // one is moved only if the store lacks one, and erased only after the write succeeded;
        // otherwise it stays, and get_api_token() falls back to it.
        if (auto stored = store_read(STORE_API_TOKEN)) {
            secrets_[STORE_API_TOKEN] = *stored;
            if (plain) {
                values_.erase(settings::API_TOKEN);
                dirty = true;
            }
        } else if (plain && store_write(STORE_API_TOKEN, *plain)) {
            secrets_[STORE_API_TOKEN] = *plain;
            values_.erase(settings::API_TOKEN);
            dirty = true;
        }
    }

    // Terminal password.
    auto pwd_it = values_.find(settings::MT5_PWD_TEMP);
    // Same rule as for the token: the store wins, and the file's copy goes only once the store has
    // one. A value that does not decode stays in the file.
    if (auto stored = store_read(STORE_MT5_PASSWORD)) {
        secrets_[STORE_MT5_PASSWORD] = *stored;
        if (pwd_it != values_.end()) {
            values_.erase(settings::MT5_PWD_TEMP);
            dirty = true;
        }
    } else if (pwd_it != values_.end()) {
        auto decoded = decode_legacy_password(*pwd_it);
        if (decoded && store_write(STORE_MT5_PASSWORD, *decoded)) {
            secrets_[STORE_MT5_PASSWORD] = *decoded;
            values_.erase(settings::MT5_PWD_TEMP);
            dirty = true;
        }
    }

    // Tokens of the saved keys.
    auto keys_it = values_.find(settings::SAVED_API_KEYS);
    if (keys_it != values_.end() && keys_it->is_array()) {
        for (auto& entry : *keys_it) {
            if (!entry.is_object()) continue;
            auto ref = string_member(entry, TOKEN_REF);
            auto plain = string_member(entry, TOKEN);
            // Three outcomes follow: a stored token makes any plain copy redundant, a plain token
            // without a stored one is moved to the store, and an entry with neither is left alone.
            std::optional<std::string> stored = ref ? store_read(saved_key_entry(*ref)) : std::nullopt;
            if (stored) {
                secrets_[saved_key_entry(*ref)] = *stored;
                if (entry.contains(TOKEN)) {
                    entry.erase(TOKEN);
                    dirty = true;
                }
            } else if (plain) {
                // An existing reference whose store entry is missing is reused rather than
                // replaced.
                std::string r = ref ? *ref : new_ref();
                if (store_write(saved_key_entry(r), *plain)) {
                    secrets_[saved_key_entry(r)] = *plain;
                    entry = replace_member(entry, TOKEN, TOKEN_REF, r);
                    dirty = true;
                } else {
                    // Remembered so that file_saved_keys() can recognise this token and leave its
                    // entry plain while the store is unusable.
                    plain_saved_tokens_.insert(*plain);
                }
            }
        }
    }

    // One rewrite covers all three kinds of secret.
    if (dirty) save();
}

json ConfigManager::get(const std::string& key, const json& default_value) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // The secret comes first because the file may disagree with it: after a sign-out and a new
    // sign-in without a store, the file still says null while secrets_ holds the token.
    if (key == settings::API_TOKEN) {
        auto s = secrets_.find(STORE_API_TOKEN);
        if (s != secrets_.end()) return s->second;
        return it == values_.end() ? default_value : *it;
    }
    if (it == values_.end()) return default_value;
    if (key == settings::SAVED_API_KEYS) return resolve_saved_keys(*it);
    return *it;
}

void ConfigManager::set(const std::string& key, const json& value) {
    if (key == settings::API_TOKEN && (value.is_string() || value.is_null())) {
        set_api_token(value.is_string() ? std::optional<std::string>(value.get<std::string>())
                                        : std::nullopt);
        return;
    }
    // Runs before any lock is taken, because it calls the store and locks mutex_ itself.
    json stored = key == settings::SAVED_API_KEYS ? file_saved_keys(value) : value;
    // Held over both the change and the save, so files are written in the order of the changes.
    // mutex_ is released in between, so readers do not wait for the disk.
    std::lock_guard write_lock(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        values_[key] = std::move(stored);
    }
    save_locked_write();
}

std::optional<std::string> ConfigManager::get_api_token() const {
    std::lock_guard lock(mutex_);
    auto s = secrets_.find(STORE_API_TOKEN);
    if (s != secrets_.end()) return s->second;
    // A null left by a sign-out is not a string and therefore gives nullopt.
    return string_member(values_, settings::API_TOKEN);  // older file, store unavailable
}

void ConfigManager::set_api_token(const std::optional<std::string>& token) {
    // Stays false when the store is unusable or refuses the token; that decides below whether a
    // recorded sign-out may be cleared.
    bool stored = false;
    if (token)
        stored = store_write(STORE_API_TOKEN, *token);
    else
        store_remove(STORE_API_TOKEN);
    std::lock_guard write_lock(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (token) {
            secrets_[STORE_API_TOKEN] = *token;
            // A plain copy of an older file goes with the change. A sign-out (null) stays on record
            // until a token really reaches the store: the store may still hold the token signed out
            // of, which the next start would otherwise sign in with.
            auto it = values_.find(settings::API_TOKEN);
            // With null in the file and a failed write, the null stays; the session still sees the
            // new token through secrets_.
            if (stored || (it != values_.end() && !it->is_null())) values_.erase(settings::API_TOKEN);
        } else {
            secrets_.erase(STORE_API_TOKEN);
            // If the removal from the store failed, this null makes migrate_secrets() try it again
            // at the next start.
            values_[settings::API_TOKEN] = nullptr;
        }
    }
    save_locked_write();
}

json ConfigManager::get_mt5_credentials() const {
    std::lock_guard lock(mutex_);
    json out = json::object();
    // The const operator[] of the JSON library requires the key to exist, hence the test before
    // each access.
    out["login"] = values_.contains(settings::MT5_LOGIN) ? values_[settings::MT5_LOGIN] : json();
    out["server"] = values_.contains(settings::MT5_SERVER) ? values_[settings::MT5_SERVER] : json();
    auto s = secrets_.find(STORE_MT5_PASSWORD);
    if (s != secrets_.end()) {
        out["password"] = s->second;
    } else if (auto it = values_.find(settings::MT5_PWD_TEMP); it != values_.end()) {
        auto decoded = decode_legacy_password(*it);
        out["password"] = decoded ? json(*decoded) : json();
    } else {
        out["password"] = nullptr;
    }
    return out;
}

void ConfigManager::set_mt5_credentials(long long login, const std::string& server,
                                        const std::optional<std::string>& password) {
    // An empty password counts as none given, so changing only login or server keeps the stored
    // one.
    bool with_password = password && !password->empty();
    // The result is not needed: if the write fails, secrets_ still carries the password for this
    // session.
    if (with_password) store_write(STORE_MT5_PASSWORD, *password);
    std::lock_guard write_lock(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        values_[settings::MT5_LOGIN] = login;
        values_[settings::MT5_SERVER] = server;
        if (with_password) {
            secrets_[STORE_MT5_PASSWORD] = *password;
            values_.erase(settings::MT5_PWD_TEMP);
        }
    }
    save_locked_write();
}

std::string ConfigManager::get_api_url() const {
    std::lock_guard lock(mutex_);
    auto url = string_member(values_, settings::API_URL);
    // A value that is missing or not a string gives the default address.
    return url ? *url : default_api_url();
}

bool ConfigManager::secrets_persistent() const { return store_usable(); }

// Entries as callers see them: the token in place of its reference. An entry whose token cannot
// be found keeps its reference, so a later session with a working store still finds it.
json ConfigManager::resolve_saved_keys(const json& stored) const {
    // Reads secrets_, so the caller must hold mutex_; get() does.
    if (!stored.is_array()) return stored;
    json out = json::array();
    for (const auto& entry : stored) {
        if (!entry.is_object()) {
            out.push_back(entry);
            continue;
        }
        std::optional<std::string> token;
        if (auto ref = string_member(entry, TOKEN_REF)) {
            auto s = secrets_.find(saved_key_entry(*ref));
            if (s != secrets_.end()) token = s->second;
        }
        // Also covers an entry still holding a plain token without a reference, which callers can
        // use as it is.
        if (!token) {
            out.push_back(entry);
            continue;
        }
        json resolved = json::object();
        // An entry may hold both "token" and "token_ref"; the flag puts the token at the place of
        // the first and drops the second.
        bool placed = false;
        for (auto it = entry.begin(); it != entry.end(); ++it) {
            if (it.key() == TOKEN || it.key() == TOKEN_REF) {
                if (!placed) resolved[TOKEN] = *token;
                placed = true;
                continue;
            }
            resolved[it.key()] = it.value();
        }
        out.push_back(std::move(resolved));
    }
    return out;
}

// The list as the file keeps it: every token goes to the store (or, without one, stays in memory)
// and the entry keeps a reference. Store entries of removed keys are deleted.
json ConfigManager::file_saved_keys(const json& given) {
    // Works in three phases: copy the current state under mutex_, talk to the store without it,
    // then update secrets_ under it again.
    std::map<std::string, std::string> ref_by_token;
    std::set<std::string> old_refs;
    std::set<std::string> plain_tokens;
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(settings::SAVED_API_KEYS);
        if (it != values_.end() && it->is_array()) {
            for (const auto& entry : *it) {
                if (!entry.is_object()) continue;
                auto ref = string_member(entry, TOKEN_REF);
                if (!ref) continue;
                old_refs.insert(*ref);
                auto s = secrets_.find(saved_key_entry(*ref));
                // emplace keeps the first reference of a repeated token. If r1 and r2 both hold T,
                // new entries with T all get r1, and r2 is deleted below unless an entry still
                // names it.
                if (s != secrets_.end()) ref_by_token.emplace(s->second, *ref);
            }
        }
        plain_tokens = plain_saved_tokens_;
    }
    if (!given.is_array()) {
        // Anything but a list replaces the saved keys as a whole, so no old reference survives.
        for (const auto& ref : old_refs) store_remove(saved_key_entry(ref));
        std::lock_guard lock(mutex_);
        for (const auto& ref : old_refs) secrets_.erase(saved_key_entry(ref));
        return given;
    }

    json out = json::array();
    std::set<std::string> kept_refs;
    std::map<std::string, std::string> new_secrets;
    for (const auto& entry : given) {
        auto token = entry.is_object() ? string_member(entry, TOKEN) : std::nullopt;
        // resolve_saved_keys() hands out an entry in this form when its token was not found.
        // Counting its reference as kept protects the store entry from the clean-up below.
        if (!token) {
            if (entry.is_object())
                if (auto ref = string_member(entry, TOKEN_REF)) kept_refs.insert(*ref);
            out.push_back(entry);
            continue;
        }
        // A token already known keeps its reference, so renaming or reordering entries writes
        // nothing to the store.
        if (auto f = ref_by_token.find(*token); f != ref_by_token.end()) {
            kept_refs.insert(f->second);
            out.push_back(replace_member(entry, TOKEN, TOKEN_REF, f->second));
            continue;
        }
        if (plain_tokens.count(*token) && !store_usable()) {
            out.push_back(entry);  // an older plain entry, left as it was
            continue;
        }
        std::string ref = new_ref();
        store_write(saved_key_entry(ref), *token);  // without a store: this session only
        new_secrets[saved_key_entry(ref)] = *token;
        // Registered at once, so the same token later in this list shares the reference.
        ref_by_token.emplace(*token, ref);
        kept_refs.insert(ref);
        out.push_back(replace_member(entry, TOKEN, TOKEN_REF, ref));
    }

    // Can be worked out only after the whole list has been seen, since a later entry may still use
    // an old reference.
    std::vector<std::string> removed;
    for (const auto& ref : old_refs)
        if (!kept_refs.count(ref)) removed.push_back(ref);
    for (const auto& ref : removed) store_remove(saved_key_entry(ref));

    std::lock_guard lock(mutex_);
    for (const auto& ref : removed) secrets_.erase(saved_key_entry(ref));
    // New tokens enter secrets_ before set() puts the new list into values_, so new references
    // resolve from the start.
    for (auto& [k, v] : new_secrets) secrets_[k] = v;
    return out;
}

// For callers that do not hold write_mutex_; one that does must call save_locked_write(), as
// locking it twice would deadlock.
void ConfigManager::save() {
    std::lock_guard write_lock(write_mutex_);
    save_locked_write();
}

void ConfigManager::save_locked_write() {
    json snapshot;
    {
        std::lock_guard lock(mutex_);
        // The copy lets the disk work below run without mutex_.
        snapshot = values_;
    }
    if (aside_pending_) {
        std::error_code ec;
        // exists() follows links and says no for a dangling one, so the link itself is tested as
        // well.
        if (fs::exists(path_, ec) || fs::is_symlink(path_, ec)) {
            auto moved = keep_aside(path_);
            if (!moved) {
                if (!save_failing_)
                    report("Cannot move the damaged settings file " + path_.string() +
                               " aside; it is left unchanged and the settings are not saved",
                           "ERROR");
                // aside_pending_ stays set, so the next save tries the move again and the old file
                // is never overwritten before it succeeds.
                save_failing_ = true;
                return;
            }
            report("Damaged settings file kept as " + moved->string(), "WARNING");
        }
        // Also reached when there is no file left to move.
        aside_pending_ = false;
    }
    auto result = write_json_file(path_, snapshot, FileAccess::OwnerOnly);
    if (!result) {
        // The flag limits repeats: fail, fail, succeed, fail gives two reports. The values remain
        // in memory, and the next save writes them all.
        if (!save_failing_) report("Failed to save settings: " + result.error, "ERROR");
        save_failing_ = true;
        return;
    }
    save_failing_ = false;
}

void ConfigManager::set_report_sink(ReportSink sink) {
    std::vector<std::pair<std::string, std::string>> pending;
    {
        std::lock_guard lock(report_mutex_);
        report_sink_ = sink;
        // Taken out under the lock but delivered after it, so a sink that leads back into report()
        // does not deadlock. With a null sink the waiting reports stay queued.
        if (sink) pending.swap(pending_reports_);
    }
    for (const auto& [message, level] : pending) sink(message, level);
}

void ConfigManager::report(const std::string& message, const std::string& level) {
    if (level == "ERROR")
        log().error(message);
    else
        log().warning(message);
    ReportSink sink;
    {
        std::lock_guard lock(report_mutex_);
        if (!report_sink_) {
            pending_reports_.emplace_back(message, level);
            return;
        }
        // A copy is called so that report_mutex_ is free meanwhile. write_mutex_ is still held
        // when the report comes from a save, so a sink must not change settings on the same
        // thread.
        sink = report_sink_;
    }
    sink(message, level);
}

std::optional<std::string> ConfigManager::store_read(const std::string& key) {
    if (!store_usable()) return std::nullopt;
    auto r = store_->read(key);
    if (r.status == CredentialStore::Status::Ok) return r.value;
    // Every status but Ok reads as no value, yet only Unavailable turns the store off; an entry
    // that simply does not exist must not.
    if (r.status == CredentialStore::Status::Unavailable) note_store_failure(r.error);
    return std::nullopt;
}

bool ConfigManager::store_write(const std::string& key, const std::string& value) {
    if (!store_usable()) return false;
    auto r = store_->write(key, value);
    if (r.ok()) return true;
    // Stricter than reading: any failed write turns the store off.
    note_store_failure(r.error);
    return false;
}

void ConfigManager::store_remove(const std::string& key) {
    if (!store_usable()) return;
    auto r = store_->remove(key);
    if (r.status == CredentialStore::Status::Unavailable) note_store_failure(r.error);
}

void ConfigManager::note_store_failure(const std::string& error) {
    {
        std::lock_guard lock(mutex_);
        // Only the first failure is logged. The flag is not reset, so the store stays off for the
        // life of this object.
        if (store_failed_) return;
        store_failed_ = true;
    }
    log().warning("Credential store unavailable (" + (error.empty() ? std::string("no details") : error) +
                  "): API tokens and the MT5 password are kept for this session only and are not written "
                  "to the settings file");
}

bool ConfigManager::store_usable() const {
    std::lock_guard lock(mutex_);
    return store_ && !store_failed_;
}

std::string ConfigManager::new_ref() {
    // One generator per thread, so no lock is needed. The result is a label for a store entry, not
    // a secret.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 2; ++i) {
        auto v = rng();
        // Two 64-bit values give 32 hex digits, lowest four bits first: a value ending in 2f
        // starts with "f2".
        for (int j = 0; j < 16; ++j) out += hex[(v >> (j * 4)) & 0xf];
    }
    return out;
}

// The same string names the entry in the store and in secrets_, so both must be built here.
std::string ConfigManager::saved_key_entry(const std::string& ref) { return "saved_api_key/" + ref; }

}  // namespace mvx::app
