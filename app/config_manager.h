#pragma once
// The program's settings store: a flat JSON object in "marovintex_config.json" in the application
// data folder, loaded once and rewritten whole (atomically) on every change. Members no reader
// knows are kept. The secrets (current API token, the tokens of saved_api_keys, the terminal
// password) live in the credential store, never in the file:
//   - "api_token"             current token (the file keeps only null after a sign-out)
//   - "mt5_password"          terminal password
//   - "saved_api_key/<ref>"   token of the saved_api_keys entry whose "token_ref" is <ref>
// Callers see saved_api_keys entries with their "token" member as before; the reference is internal.
//
// Older files may hold the secrets in plain (api_token as text, "token" in saved_api_keys entries,
// mt5_pwd_temp as Base64); they are read as if they came from the store, moved into it when it
// accepts them, and then removed from the file. Without a usable store a secret is kept for the
// running session only (one warning in the log), and an older plain value stays where it was until
// it is replaced.
//
// A file that exists but is not a JSON object, cannot be read, or could not even be looked for is
// moved aside (".corrupt-<time>") before the first rewrite, so no setting disappears silently. A file that is
// one except for bytes that are not UTF-8 (edited in another encoding) is read with each such byte as U+FFFD,
// and is moved aside too.
//
// What the user must hear about the file (a damaged file and where it was kept, a save that failed)
// goes to the debug log and to the report sink, which the window points at its log view. Reports
// made before a sink is set wait for it. A failing save is reported once, and again only after a
// save has succeeded in between.
//
// Threads: writes come from the GUI thread; get/get_api_token/get_api_url may be called from any
// thread and see a value whole, old or new. Credential-store calls run on the calling thread and
// are made only from construction and the secret setters.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/credential_store.h"
#include "common/settings.h"

namespace mvx::app {

class ConfigManager : public SettingsProvider {
public:
    static constexpr const char* DEFAULT_FILE_NAME = "marovintex_config.json";

    // A relative file name is placed in the application data folder (created here); an absolute
    // path is used as it is. Without a store the desktop keyring is used.
    explicit ConfigManager(const std::string& file_name = DEFAULT_FILE_NAME,
                           std::shared_ptr<CredentialStore> store = nullptr);
    ~ConfigManager() override;
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // The stored value when the key is present (null included), else the default. "api_token" and
    // "saved_api_keys" come with their tokens.
    nlohmann::ordered_json get(const std::string& key,
                               const nlohmann::ordered_json& default_value = nullptr) const override;
    // Stores the value and rewrites the file. "api_token" and the tokens inside "saved_api_keys" go
    // to the credential store. A failed write is logged; the value stays in force for the session.
    void set(const std::string& key, const nlohmann::ordered_json& value) override;

    std::optional<std::string> get_api_token() const override;
    // nullopt signs out: the store entry is removed and the file keeps "api_token": null.
    void set_api_token(const std::optional<std::string>& token) override;

    // {"login": ..., "server": ..., "password": ...}, each null when not stored.
    nlohmann::ordered_json get_mt5_credentials() const override;
    // Stores login and server; the password only when a non-empty one is given.
    void set_mt5_credentials(long long login, const std::string& server,
                             const std::optional<std::string>& password = std::nullopt) override;

    std::string get_api_url() const override;

    // message and level ("WARNING", "ERROR"); called on the thread that saves. nullptr detaches.
    using ReportSink = std::function<void(const std::string& message, const std::string& level)>;
    void set_report_sink(ReportSink sink);

    const std::filesystem::path& config_file() const { return path_; }
    // False once the credential store has failed: secrets are then kept for this session only.
    bool secrets_persistent() const;

private:
    using json = nlohmann::ordered_json;

    void load();
    void migrate_secrets();
    // Writes the whole file; the caller holds write_mutex_ and not mutex_.
    void save_locked_write();
    void save();

    // Credential store access with the one-time warning; never called with mutex_ held.
    std::optional<std::string> store_read(const std::string& key);
    bool store_write(const std::string& key, const std::string& value);
    void store_remove(const std::string& key);
    void note_store_failure(const std::string& error);
    bool store_usable() const;

    json resolve_saved_keys(const json& stored) const;
    json file_saved_keys(const json& given);
    static std::string new_ref();
    static std::string saved_key_entry(const std::string& ref);

    std::filesystem::path path_;
    std::shared_ptr<CredentialStore> store_;

    mutable std::mutex mutex_;      // guards values_, secrets_, plain_saved_tokens_, store_failed_
    json values_ = json::object();  // the file's content as it is written
    std::map<std::string, std::string> secrets_;  // store key -> secret (store or session only)
    std::set<std::string> plain_saved_tokens_;    // saved tokens still held in plain by the file
    bool store_failed_ = false;

    // Writes to the debug log at the level and hands the message to the sink (or keeps it for one).
    void report(const std::string& message, const std::string& level);

    std::mutex write_mutex_;  // one rewrite at a time, in the order of the changes
    bool aside_pending_ = false;
    bool save_failing_ = false;  // guarded by write_mutex_

    std::mutex report_mutex_;  // guards report_sink_ and pending_reports_
    ReportSink report_sink_;
    std::vector<std::pair<std::string, std::string>> pending_reports_;
};

}  // namespace mvx::app
