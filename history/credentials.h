// Where the history key is remembered: the system's credential store under the service
// "skellion". The engine binds this to its secret store; tests use the memory one.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velkin {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored value; an error when there is none or the store cannot be asked.
    [[nodiscard]] virtual Result<std::string> lookup(std::string_view user) = 0;
    [[nodiscard]] virtual Result<void> store(std::string_view user, std::string_view value) = 0;
    // Failures are the caller's to ignore.
    [[nodiscard]] virtual Result<void> remove(std::string_view user) = 0;
};

// Kept in memory; safe from many threads. A failing store can be simulated for tests.
class MemoryCredentials final : public CredentialStore {
public:
    [[nodiscard]] Result<std::string> lookup(std::string_view user) override;
    [[nodiscard]] Result<void> store(std::string_view user, std::string_view value) override;
    [[nodiscard]] Result<void> remove(std::string_view user) override;

    // While set, every call fails with this text.
    void setBroken(std::string text);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string, std::less<>> values_;
    std::string broken_;
};

}  // namespace velkin
