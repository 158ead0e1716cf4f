// Helpers shared by the history tests: a data folder, stores with cheap keys, a clock that
// never really sleeps, and message builders.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "history/history.h"
#include "tests/support/temp_dir.h"

namespace velkin::testing {

// A clock whose waits return at once and add up what was asked for.
class InstantClock final : public Clock {
public:
    Time now() const override { return Time::date(2026, 3, 1, 10, 20, 30); }
    Monotonic monotonic() const override {
        std::lock_guard lock(mu_);
        return start_ + slept_;
    }
    bool waitUntil(std::unique_lock<std::mutex>&, std::condition_variable_any&, Monotonic deadline, std::stop_token,
                   const std::function<bool()>& pred) override {
        std::lock_guard lock(mu_);
        if (deadline > start_ + slept_) slept_ = deadline - start_;
        return pred();
    }
    std::chrono::nanoseconds slept() const {
        std::lock_guard lock(mu_);
        return slept_;
    }

private:
    mutable std::mutex mu_;
    Monotonic start_{};
    std::chrono::nanoseconds slept_{0};
};

// The cheapest Argon2id the store accepts, so a test can set up and unlock in a millisecond.
inline constexpr Argon2Params quickKey{.passes = 1, .memoryKiB = 8, .lanes = 1};
inline constexpr std::string_view passphrase = "correct horse battery";

struct StoreFixture {
    explicit StoreFixture(TempDir::Where where = TempDir::Where::disk) : data(where) {}
    TempDir data;
    std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
    InstantClock clock;

    HistoryOptions options() {
        HistoryOptions o;
        o.credentials = credentials;
        o.clock = &clock;
        o.newKeyParams = quickKey;
        return o;
    }
    std::unique_ptr<History> open(Remembering r = Remembering::allowed) {
        return History::OpenHistory(data.path(), r, options());
    }
    std::unique_ptr<History> openPlain() {
        auto h = open();
        if (!h->SetupPlain()) std::abort();
        return h;
    }
    std::unique_ptr<History> openSealed() {
        auto h = open();
        if (!h->Setup(passphrase, Remembering::notAllowed)) std::abort();
        return h;
    }
    std::filesystem::path dir() const { return data.path() / "history"; }
};

// A message of the given body at t0 + seconds.
inline Msg msgAt(std::string body, double seconds, std::string id = "", std::string uid = "") {
    Msg m;
    m.Body = std::move(body);
    m.From = "Bob";
    m.FromJID = "bob@example.org/phone";
    m.TS = Time::date(2026, 3, 1, 10, 0, 0).add(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
    m.ID = std::move(id);
    m.UID = std::move(uid);
    return m;
}

inline std::vector<std::string> bodies(const std::vector<Msg>& msgs) {
    std::vector<std::string> out;
    for (const Msg& m : msgs) out.push_back(m.Body);
    return out;
}

}  // namespace velkin::testing
