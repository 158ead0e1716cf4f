// The secret store of one user: passwords and keys that never go into config.json.
// Two kinds: the system keychain (desktop) and a map in memory (server mode, tests).
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velkin {

class Secrets {
public:
    virtual ~Secrets() = default;
    // The secret, or empty text when there is none or the store fails.
    virtual std::string Get(std::string_view key) = 0;
    [[nodiscard]] virtual Result<void> Set(std::string_view key, std::string_view value) = 0;
    // Failures are ignored: a secret that cannot be removed is no reason to stop an edit.
    virtual void Delete(std::string_view key) = 0;
    // Whether what Set keeps now is still there after the engine restarts: false for a store in
    // memory, and for the keychain once it could not be reached. A key that seals a file must
    // outlive the process, or the file could never be opened again.
    virtual bool Lasting() = 0;
};

// In memory only; Set never fails. Safe for use from many threads. `lasting` lets a test
// stand in for a store that survives restarts.
enum class SecretsLasting { no, yes };
std::shared_ptr<Secrets> memSecrets(SecretsLasting lasting = SecretsLasting::no);

// The system keychain through the Secret Service (service "skellion", the key as the user
// name). Every call is bounded by `timeout`. When the keychain cannot be reached (no session
// bus, no Secret Service, a call that hangs) this says so once in the log and keeps the
// secrets in memory for the rest of the run, so the engine works but forgets them on exit.
std::shared_ptr<Secrets> keychainSecrets(std::chrono::milliseconds timeout = std::chrono::seconds(8));

// The names secrets are kept under. Account ids name secrets directly, so an id may never be
// one of the reserved names below (see validAccountID).
inline constexpr std::string_view mainSecret = "main";
inline constexpr std::string_view linkServiceSecret = "link-service-key";
std::string roomPasswordSecret(std::string_view accountID, std::string_view roomJID);
std::string actionKeySecret(std::string_view actionID);
std::string llmKeySecret(std::string_view serviceID);

// An account id given by a caller names files and secrets: 1 to 64 of A-Z a-z 0-9 _ -, and
// none of the reserved secret names ("main", "link-service-key") or their prefixes
// ("history-key-", "llm-key:", "room-password:", "action-key:", "omemo:", "openpgp:").
bool validAccountID(std::string_view id);

}  // namespace velkin
