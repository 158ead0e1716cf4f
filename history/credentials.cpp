#include "history/credentials.h"

#include "core/secrets.h"

namespace velkin {

namespace {
std::unexpected<Error> notFound() { return fail("secret not found in keyring", ErrorCode::notFound); }
class SecretsCredentials final : public CredentialStore {
public:
    explicit SecretsCredentials(std::shared_ptr<Secrets> secrets) : secrets_(std::move(secrets)) {}
    Result<std::string> lookup(std::string_view user) override {
        std::string value = secrets_->Get(user);
        if (value.empty()) return notFound();
        return value;
    }
    Result<void> store(std::string_view user, std::string_view value) override { return secrets_->Set(user, value); }
    Result<void> remove(std::string_view user) override {
        secrets_->Delete(user);
        return {};
    }

private:
    std::shared_ptr<Secrets> secrets_;
};

}  // namespace

std::shared_ptr<CredentialStore> secretsCredentials(std::shared_ptr<Secrets> secrets) {
    return std::make_shared<SecretsCredentials>(std::move(secrets));
}

Result<std::string> MemoryCredentials::lookup(std::string_view user) {
    std::lock_guard lock(mu_);
    if (!broken_.empty()) return fail(broken_);
    auto it = values_.find(user);
    if (it == values_.end()) return notFound();
    return it->second;
}

Result<void> MemoryCredentials::store(std::string_view user, std::string_view value) {
    std::lock_guard lock(mu_);
    if (!broken_.empty()) return fail(broken_);
    values_.insert_or_assign(std::string(user), std::string(value));
    return {};
}

Result<void> MemoryCredentials::remove(std::string_view user) {
    std::lock_guard lock(mu_);
    if (!broken_.empty()) return fail(broken_);
    if (values_.erase(std::string(user)) == 0) return notFound();
    return {};
}

void MemoryCredentials::setBroken(std::string text) {
    std::lock_guard lock(mu_);
    broken_ = std::move(text);
}

std::size_t MemoryCredentials::size() const {
    std::lock_guard lock(mu_);
    return values_.size();
}

}  // namespace velkin
