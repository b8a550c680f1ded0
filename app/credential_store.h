#pragma once
// The operating system's credential store as the settings store sees it: one secret text per key.
// Production uses the desktop keyring through QtKeychain (keychain_credential_store.h); tests use
// MemoryCredentialStore or the real keyring inside a private D-Bus session.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mvx::app {

class CredentialStore {
public:
    enum class Status {
        Ok,           // done (for a read: the value is there)
        NotFound,     // read or remove of a key the store does not hold
        Unavailable,  // no usable store: no backend, no D-Bus session, access refused
    };

    struct Result {
        Status status = Status::Unavailable;
        std::string value;  // the secret of a successful read
        std::string error;  // why the store is unavailable; never contains a secret

        bool ok() const { return status == Status::Ok; }
    };

    virtual ~CredentialStore() = default;
    virtual Result read(const std::string& key) = 0;
    virtual Result write(const std::string& key, const std::string& value) = 0;
    // Removing a key that is not there answers Ok.
    virtual Result remove(const std::string& key) = 0;
};

// A store in memory. It can act as an unavailable store (a machine without a keyring), and it
// records the keys it was asked for so tests can check what reached it.
class MemoryCredentialStore : public CredentialStore {
public:
    Result read(const std::string& key) override;
    Result write(const std::string& key, const std::string& value) override;
    Result remove(const std::string& key) override;

    void set_available(bool available);
    // Everything the store holds, for inspection.
    std::map<std::string, std::string> entries() const;
    std::optional<std::string> value(const std::string& key) const;
    // Number of calls of any kind, including refused ones.
    int calls() const;

private:
    mutable std::mutex mutex_;
    bool available_ = true;
    int calls_ = 0;
    std::map<std::string, std::string> entries_;
};

}  // namespace mvx::app
