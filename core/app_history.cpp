// The App's side of its message history: the key remembered in the App's secret store, the
// keep periods applied by the pruning pass, search over open chats and saved history, and the
// automatic unlocking in server mode.
#include <algorithm>
#include <map>

#include "accounts/conn.h"
#include "core/app.h"
#include "history/retention.h"
#include "history/search.h"
#include "platform/utf8.h"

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
    const Time now = clock_->now();
    auto cutoffFor = [&](const std::string& account, const std::string& jid) {
        return keepCutoff(account, jid, now, keep, settings.HistoryKeepDefault);
    };
    const auto swept = hist->Sweep(
        [&](const std::string& account, const std::string& jid, const std::string&) { return cutoffFor(account, jid); });
    for (const auto& [account, jid] : swept) {
        auto c = std::dynamic_pointer_cast<Conn>(conn(account));
        if (!c) continue;
        c->conversations().dropMsgs(jid, cutoffFor(account, jid));
        c->conversations().publishMsgs(jid);
    }
    // Open chats are trimmed also while the store is locked.
    for (const auto& appConn : connections()) {
        auto c = std::dynamic_pointer_cast<Conn>(appConn);
        if (!c) continue;
        for (const auto& jid : c->conversations().keys()) {
            auto cutoff = cutoffFor(c->accountID(), jid);
            if (cutoff && c->conversations().dropMsgs(jid, cutoff) > 0) c->conversations().publishMsgs(jid);
        }
    }
}

std::vector<SearchHit> App::Search(std::string_view query, std::string_view accountFilter, std::string_view jidFilter,
                                   int limit) {
    const std::vector<std::string> terms = searchTerms(query);
    if (terms.empty()) return {};
    SearchMerge merge{std::string(accountFilter), std::string(jidFilter)};
    // On-screen copies first, so a message both shown and saved is answered as shown.
    for (const auto& appConn : connections()) {
        if (auto c = std::dynamic_pointer_cast<Conn>(appConn)) {
            for (auto& hit : c->conversations().search(terms)) merge.admit(std::move(hit));
        }
    }
    for (auto& hit : hist->SearchAll(terms, savedHitLimit)) merge.admit(std::move(hit));
    return std::move(merge).finish(limit);
}

void App::autoHistory() { velkin::autoHistory(*this); }

}  // namespace velkin
