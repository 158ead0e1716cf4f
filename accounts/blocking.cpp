#include "accounts/blocking.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "accounts/roster.h"
#include "core/app.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// The forms of a sender a list entry may name: full JID, bare JID, domain.
std::array<std::string, 3> senderForms(std::string_view jid) {
    std::string full = toLower(jid);
    std::string bare(bareOf(full));
    const std::size_t at = bare.find('@');
    std::string domain = at == std::string::npos ? bare : bare.substr(at + 1);
    return {std::move(full), std::move(bare), std::move(domain)};
}

std::string cleanAddress(std::string_view address) { return toLower(trimSpace(address)); }

}  // namespace

Result<BlockItems> decodeBlockItems(std::string_view fragment) {
    auto doc = lenientDecode(fragment);
    if (!doc) return std::unexpected(doc.error());
    BlockItems out;
    out.name = doc->root.name.local;
    for (const auto& node : doc->root.children) {
        if (node.name.local == "item") out.jids.emplace_back(node.attr("jid"));
    }
    return out;
}

bool blockedBy(std::string_view jid, const std::vector<std::string>& list) {
    for (const auto& form : senderForms(jid)) {
        if (std::find(list.begin(), list.end(), form) != list.end()) return true;
    }
    return false;
}

bool Conn::isBlockedLocked(std::string_view jid) {
    for (const auto& form : senderForms(jid)) {
        if (blocked_.contains(form)) return true;
    }
    return cfg_.Blocked && blockedBy(jid, *cfg_.Blocked);
}

bool Conn::isBlocked(std::string_view jid) {
    std::lock_guard lock(mu_);
    return isBlockedLocked(jid);
}

std::vector<std::string> Conn::blockedListLocked() {
    std::set<std::string> all(blocked_.begin(), blocked_.end());
    if (cfg_.Blocked) all.insert(cfg_.Blocked->begin(), cfg_.Blocked->end());
    return std::vector<std::string>(all.begin(), all.end());
}

std::vector<std::string> Conn::blockedList() {
    std::lock_guard lock(mu_);
    return blockedListLocked();
}

void Conn::publishBlocked() {
    const std::vector<std::string> list = blockedList();
    app_.hub.Publish("blocked", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", id_);
            w.member("blocked", list);
        });
    });
}

void Conn::fetchBlocklist() {
    IQOutcome r = iqWait("get", "", "<blocklist xmlns='urn:xmpp:blocking'/>", requestTimeout);
    if (r.error) return;
    auto items = decodeBlockItems(r.iq.Query);
    if (!items) return;
    {
        std::lock_guard lock(mu_);
        blocked_.clear();
        for (const auto& jid : items->jids) blocked_.insert(toLower(jid));
    }
    publishBlocked();
}

void Conn::applyBlockPush(std::string_view fragment) {
    auto items = decodeBlockItems(fragment);
    if (!items) return;
    {
        std::lock_guard lock(mu_);
        if (items->name == "block") {
            for (const auto& jid : items->jids) blocked_.insert(toLower(jid));
        } else if (items->name == "unblock") {
            if (items->jids.empty()) blocked_.clear();
            for (const auto& jid : items->jids) blocked_.erase(toLower(jid));
        }
    }
    publishBlocked();
}

Result<std::string> Conn::Block(std::string_view address) {
    const std::string a = cleanAddress(address);
    if (a.empty()) return fail("no address given");
    IQOutcome r = iqWait("set", "", fmt::format("<block xmlns='urn:xmpp:blocking'><item jid='{}'/></block>", esc(a)),
                         requestTimeout);
    if (!r.error) {
        {
            std::lock_guard lock(mu_);
            blocked_.insert(a);
        }
        publishBlocked();
        return std::string();
    }
    // The server would not or could not do it: this device ignores the address itself.
    auto stored = app_.store().UpdateAccount(id_, [&](Account& account) {
        if (!account.Blocked) account.Blocked.emplace();
        if (std::find(account.Blocked->begin(), account.Blocked->end(), a) == account.Blocked->end())
            account.Blocked->push_back(a);
    });
    if (!stored) return std::unexpected(stored.error());
    {
        std::lock_guard lock(mu_);
        if (!cfg_.Blocked) cfg_.Blocked.emplace();
        if (std::find(cfg_.Blocked->begin(), cfg_.Blocked->end(), a) == cfg_.Blocked->end()) cfg_.Blocked->push_back(a);
    }
    publishBlocked();
    // Only a refusal says the server lacks it; offline or silent, it may well support it.
    const bool refused = r.iq.Type == "error";
    return std::string(refused ? noticeNoServerBlocking : noticeServerUnreachable);
}

Result<void> Conn::Unblock(std::string_view address) {
    const std::string a = cleanAddress(address);
    bool onServer;
    {
        std::lock_guard lock(mu_);
        onServer = blocked_.contains(a);
    }
    if (onServer) {
        IQOutcome r = iqWait("set", "",
                             fmt::format("<unblock xmlns='urn:xmpp:blocking'><item jid='{}'/></unblock>", esc(a)),
                             requestTimeout);
        if (r.error) return std::unexpected(*r.error);
    }
    (void)app_.store().UpdateAccount(id_, [&](Account& account) {
        if (account.Blocked) std::erase(*account.Blocked, a);
    });
    {
        std::lock_guard lock(mu_);
        blocked_.erase(a);
        if (cfg_.Blocked) std::erase(*cfg_.Blocked, a);
    }
    publishBlocked();
    return {};
}

}  // namespace velkin
