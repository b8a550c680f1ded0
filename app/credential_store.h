#pragma once
// The operating system's credential store as the settings store sees it: one secret text per key.
// Production uses the desktop keyring through QtKeychain (keychain_credential_store.h); tests use
// MemoryCredentialStore (tests/support) or the real keyring inside a private D-Bus session.

#include <string>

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

}  // namespace mvx::app
