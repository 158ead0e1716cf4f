/*
 * Holds secrets in a map guarded by a mutex, builds the names they are kept under, and checks
 * account ids against those names. An id is itself a name in the same store, so a new kind of name
 * also needs an entry in validAccountID.
 */
#include "core/secrets.h"

#include <map>
#include <mutex>

namespace velkin {

namespace {

class MemSecrets final : public Secrets {
public:
    explicit MemSecrets(SecretsLasting lasting) : lasting_(lasting) {}
    std::string Get(std::string_view key) override {
        std::lock_guard lock(mu_);
        auto it = values_.find(key);
        return it == values_.end() ? std::string() : it->second;
    }
    Result<void> Set(std::string_view key, std::string_view value) override {
        std::lock_guard lock(mu_);
        values_.insert_or_assign(std::string(key), std::string(value));
        return {};
    }
    void Delete(std::string_view key) override {
        std::lock_guard lock(mu_);
        // Looked up first because erasing directly by a string_view would need a newer standard
        // library than find does.
        if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    }
    bool Lasting() override { return lasting_ == SecretsLasting::yes; }

private:
    const SecretsLasting lasting_;
    std::mutex mu_;
    std::map<std::string, std::string, std::less<>> values_;
};

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::shared_ptr<Secrets> memSecrets(SecretsLasting lasting) { return std::make_shared<MemSecrets>(lasting); }

std::string roomPasswordSecret(std::string_view accountID, std::string_view roomJID) {
    std::string key = "room-password:";
    // The parts for "work" and "room@host" give "room-password:work|room@host". An id that passed
    // validAccountID has no "|", so the first one ends the id.
    key.append(accountID).append("|").append(roomJID);
    return key;
}

std::string actionKeySecret(std::string_view actionID) { return "action-key:" + std::string(actionID); }

std::string llmKeySecret(std::string_view serviceID) { return "llm-key:" + std::string(serviceID); }

bool validAccountID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    if (id == mainSecret || id == linkServiceSecret) return false;
    // The prefixes with a colon already fail the character test; "history-key-" does not, so an id
    // like "history-key-7" is stopped only here.
    for (std::string_view reserved : {"history-key-", "llm-key:", "room-password:", "action-key:", "omemo:", "openpgp:"}) {
        if (startsWith(id, reserved)) return false;
    }
    return true;
}

}  // namespace velkin
