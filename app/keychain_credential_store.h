#pragma once
// The desktop keyring (Secret Service, Windows Credential Manager, macOS Keychain) through
// QtKeychain. Its jobs are asynchronous; each call here runs one job to its end in a local event
// loop (user input excluded), so call it on the GUI thread of a running QCoreApplication.

#include <string>

#include "app/credential_store.h"

namespace mvx::app {

class KeychainCredentialStore : public CredentialStore {
public:
    // Entries are filed under this service name, one per key.
    explicit KeychainCredentialStore(std::string service = "Marovintex");

    Result read(const std::string& key) override;
    Result write(const std::string& key, const std::string& value) override;
    Result remove(const std::string& key) override;

private:
    std::string service_;
};

}  // namespace mvx::app
