// The keychain through libsecret. GLib stays inside this file.
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/secrets.h"
#include "platform/log.h"

namespace velkin {

namespace {

constexpr const char* serviceName = "skellion";

// Items are found by the service and the user name alone, whatever schema name wrote them.
const SecretSchema* schema() {
    static const SecretSchema generic = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &generic;
}

// Cancels the libsecret call in flight when it outlives its limit: a Secret Service that
// never answers (a prompt nobody sees, a stuck daemon) must not hold a request thread.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : cancel_(g_cancellable_new()) {
        watch_ = std::jthread([this, limit](std::stop_token stop) {
            std::mutex mu;
            std::condition_variable_any wake;
            std::unique_lock lock(mu);
            wake.wait_for(lock, stop, limit, [] { return false; });
            if (!stop.stop_requested()) {
                expired_ = true;
                g_cancellable_cancel(cancel_);
            }
        });
    }
    ~Deadline() {
        watch_.request_stop();
        watch_.join();
        g_object_unref(cancel_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancel_; }
    bool expired() const { return expired_; }

private:
    GCancellable* cancel_;
    std::atomic<bool> expired_ = false;
    std::jthread watch_;
};

class KeychainSecrets final : public Secrets {
public:
    explicit KeychainSecrets(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    std::string Get(std::string_view key) override {
        std::lock_guard lock(mu_);
        if (unavailable_) return fallbackGet(key);
        std::string name(key);
        Deadline deadline(timeout_);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), deadline.cancellable(), &error, "service",
                                                                serviceName, "username", name.c_str(), nullptr);
        if (error) {
            giveUp(error, deadline);
            return fallbackGet(key);
        }
        if (!value) return {};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string secret(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return secret;
    }

    Result<void> Set(std::string_view key, std::string_view secret) override {
        std::lock_guard lock(mu_);
        if (unavailable_) return fallbackSet(key, secret);
        std::string name(key);
        std::string label = "Password for '" + name + "' on '" + serviceName + "'";
        // secret_value_new copies the bytes, so a secret may hold any bytes, NUL included
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        Deadline deadline(timeout_);
        GError* error = nullptr;
        gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                            deadline.cancellable(), &error, "service", serviceName,
                                                            "username", name.c_str(), nullptr);
        secret_value_unref(value);
        if (error) {
            giveUp(error, deadline);
            return fallbackSet(key, secret);
        }
        if (!stored) return fail("the keychain refused to keep the secret");
        return {};
    }

    void Delete(std::string_view key) override {
        std::lock_guard lock(mu_);
        if (unavailable_) {
            if (auto it = fallback_.find(key); it != fallback_.end()) fallback_.erase(it);
            return;
        }
        std::string name(key);
        Deadline deadline(timeout_);
        GError* error = nullptr;
        secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service", serviceName, "username",
                                   name.c_str(), nullptr);
        if (error) giveUp(error, deadline);
    }

    bool Lasting() override {
        std::lock_guard lock(mu_);
        return !unavailable_;
    }

private:
    // From the first failure on, the keychain is not asked again: without a session bus or a
    // Secret Service every call would fail the same way, or wait out its limit again.
    void giveUp(GError* error, const Deadline& deadline) {
        std::string reason = deadline.expired()
                                 ? fmt::format("no answer within {} ms", timeout_.count())
                                 : std::string(error->message ? error->message : "unknown error");
        g_error_free(error);
        unavailable_ = true;
        logf("secrets: the system keychain can't be used ({}); passwords and keys are kept only until the engine stops",
             reason);
    }

    std::string fallbackGet(std::string_view key) const {
        auto it = fallback_.find(key);
        return it == fallback_.end() ? std::string() : it->second;
    }
    Result<void> fallbackSet(std::string_view key, std::string_view secret) {
        fallback_.insert_or_assign(std::string(key), std::string(secret));
        return {};
    }

    std::mutex mu_;  // one keychain call at a time, so the first failure is seen and told once
    std::chrono::milliseconds timeout_;
    bool unavailable_ = false;
    std::map<std::string, std::string, std::less<>> fallback_;
};

}  // namespace

std::shared_ptr<Secrets> keychainSecrets(std::chrono::milliseconds timeout) {
    return std::make_shared<KeychainSecrets>(timeout);
}

}  // namespace velkin
