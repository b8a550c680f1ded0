#pragma once
// The credential store of the tests: the settings store's secrets without a desktop keyring.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/credential_store.h"

namespace mvx::app {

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
