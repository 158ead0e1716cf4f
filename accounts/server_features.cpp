// Asking the own server what it offers, once a session, whoever needs it first.
#include "accounts/server_features.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "accounts/account_mgmt.h"
#include "accounts/conn.h"
#include "messages/archive.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

constexpr auto discoTimeout = std::chrono::seconds(8);

bool lists(const std::vector<std::string>& features, std::string_view feature) {
    return std::find(features.begin(), features.end(), feature) != features.end();
}

}  // namespace

Result<ServerFeatures::Offer> ServerFeatures::offer() {
    std::lock_guard ask(askMu_);
    std::uint64_t session = 0;
    {
        std::lock_guard lock(mu_);
        if (known_) return *known_;
        session = sessionsEnded_;
    }
    auto info = conn_.discoInfo(conn_.domain(), discoTimeout);
    if (info.error) return std::unexpected(*info.error);
    Offer found;
    found.manage = readServerInfo(info.info.Features, info.info.X).canManage;
    found.archive = lists(info.info.Features, xmpp::ns::mam);
    // The archive belongs to the account, and servers (Prosody among them) name it only on the
    // account's own address.
    if (!found.archive) {
        auto own = conn_.discoInfo(conn_.ownBare(), discoTimeout);
        found.archive = !own.error && lists(own.info.Features, xmpp::ns::mam);
    }
    {
        std::lock_guard lock(mu_);
        if (sessionsEnded_ != session) return found;  // the next session asks its own server
        known_ = found;
    }
    conn_.accountManagement().noteServerInfo(info.info.Features, info.info.X);
    conn_.archive().noteOwnArchive(found.archive);
    return found;
}

void ServerFeatures::sessionEnded() {
    std::lock_guard lock(mu_);
    known_.reset();
    ++sessionsEnded_;
}

}  // namespace velkin
