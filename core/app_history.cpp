// The App's side of its message history: the key remembered in the App's secret store, and
// the keep periods applied by the pruning pass.
#include <map>

#include "core/app.h"
#include "history/retention.h"

namespace velkin {

namespace {

// The history key goes where the App's other secrets go (the system keychain on the desktop).
class SecretCredentials final : public CredentialStore {
public:
    explicit SecretCredentials(Store& store) : store_(store) {}
    Result<std::string> lookup(std::string_view user) override {
        std::string value = store_.secrets().Get(user);
        if (value.empty()) return fail("no remembered key", ErrorCode::notFound);
        return value;
    }
    Result<void> store(std::string_view user, std::string_view value) override { return store_.secrets().Set(user, value); }
    Result<void> remove(std::string_view user) override {
        store_.secrets().Delete(user);
        return {};
    }

private:
    Store& store_;
};

}  // namespace

std::unique_ptr<History> openAppHistory(Store& store, const fs::path& dataDir, ServerMode server, Clock& clock) {
    HistoryOptions options;
    options.clock = &clock;
    // A shared server keeps users' secrets in memory only: nothing could be remembered there.
    if (server == ServerMode::no) options.credentials = std::make_shared<SecretCredentials>(store);
    return History::OpenHistory(dataDir, server == ServerMode::no ? Remembering::allowed : Remembering::notAllowed,
                                std::move(options));
}

void App::applyKeepRules() {
    Settings settings = store_->Settings();
    const std::map<std::string, std::string> none;
    const auto& keep = settings.HistoryKeep ? *settings.HistoryKeep : none;
    if (keep.empty() && settings.HistoryKeepDefault.empty()) return;
    Time now = clock_->now();
    // The stored files; the conversations open in memory follow with the connection code.
    (void)hist->Sweep([&](const std::string& account, const std::string& jid, const std::string&) {
        return keepCutoff(account, jid, now, keep, settings.HistoryKeepDefault);
    });
}

}  // namespace velkin
