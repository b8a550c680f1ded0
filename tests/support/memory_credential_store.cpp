/*
 * Keeps secrets in a map in memory and can be switched to refuse access. Reading, writing and
 * removing take the lock, count the call and only then look at the switch, so refused calls are
 * counted too. The inspection functions take the same lock but ignore the switch and leave the
 * count alone.
 */
#include "support/memory_credential_store.h"

namespace mvx::app {

namespace {
CredentialStore::Result unavailable() {
    return {CredentialStore::Status::Unavailable, {}, "credential store switched off"};
}
}  // namespace

CredentialStore::Result MemoryCredentialStore::read(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (!available_) return unavailable();
    auto it = entries_.find(key);
    if (it == entries_.end()) return {Status::NotFound, {}, {}};
    return {Status::Ok, it->second, {}};
}

CredentialStore::Result MemoryCredentialStore::write(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (!available_) return unavailable();
    entries_[key] = value;
    return {Status::Ok, {}, {}};
}

CredentialStore::Result MemoryCredentialStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (!available_) return unavailable();
    // Removing a key that is not there also reports Ok.
    entries_.erase(key);
    return {Status::Ok, {}, {}};
}

void MemoryCredentialStore::set_available(bool available) {
    std::lock_guard lock(mutex_);
    // Switching off keeps the entries, so they can be read again after switching back on.
    available_ = available;
}

std::map<std::string, std::string> MemoryCredentialStore::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::optional<std::string> MemoryCredentialStore::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

int MemoryCredentialStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace mvx::app
