/*
 * Decides whether a sender is blocked and keeps the two lists behind that answer in step with the
 * server, the stored account and the interface. The server's set changes through the fetch at
 * session start, through pushes and through requests the server accepted; the local list grows
 * when a block request fails. Network waits and store updates run without mu_, and the results are
 * then applied in short locked sections. publish comes after the lock is released, because it
 * takes mu_ again through list.
 */
#include "accounts/blocking.h"

#include <algorithm>
#include <array>

#include "accounts/conn.h"
#include "accounts/roster.h"
#include "core/app.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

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
    VELKIN_TRY(doc, lenientDecode(fragment));
    BlockItems out;
    // The name is kept because it later tells applyLocked whether to add or to remove.
    out.name = doc.root.name.local;
    for (const auto& node : doc.root.children) {
        if (node.name.local == "item") out.jids.emplace_back(node.attr("jid"));
    }
    return out;
}

bool blockedBy(std::string_view jid, const std::vector<std::string>& list) {
    for (const auto& form : senderForms(jid)) {
        // Entries are compared as they stand; one with upper-case letters would not match.
        if (std::find(list.begin(), list.end(), form) != list.end()) return true;
    }
    return false;
}

IqRoutes Blocking::iqRoutes() {
    // Both elements share one handler, since the payload's own name selects the action.
    return {
        {xmpp::ns::blocking, "block", [this](const xmpp::IQ& iq) { return onPush(iq); }},
        {xmpp::ns::blocking, "unblock", [this](const xmpp::IQ& iq) { return onPush(iq); }},
    };
}

void Blocking::sessionStarted() {
    // fetch blocks until the server answers or the request times out, so it gets a task of its
    // own.
    conn_.spawn([this] { fetch(); });
}

bool Blocking::isBlocked(std::string_view jid) const {
    std::lock_guard lock(mu_);
    for (const auto& form : senderForms(jid)) {
        if (server_.contains(form)) return true;
    }
    return blockedBy(jid, local_);
}

std::vector<std::string> Blocking::list() const {
    std::lock_guard lock(mu_);
    std::set<std::string> all(server_.begin(), server_.end());
    all.insert(local_.begin(), local_.end());
    return std::vector<std::string>(all.begin(), all.end());
}

void Blocking::publish() {
    const std::vector<std::string> blocked = list();
    // list() has released mu_ by now. Calling publish with mu_ held would lock a non-recursive
    // mutex twice.
    conn_.app().hub.Publish("blocked", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", conn_.accountID());
            w.member("blocked", blocked);
        });
    });
}

void Blocking::fetch() {
    {
        std::lock_guard lock(mu_);
        // Set before the request goes out, so that a push arriving at any point of the wait is
        // recorded.
        fetching_ = true;
        pushedMeanwhile_.clear();
    }
    IQOutcome r = conn_.iqWait("get", "", XmlWriter::emptyElement("blocklist", {{"xmlns", xmpp::ns::blocking}}), requestTimeout);
    // A failed request or an unreadable answer leaves the previous server list in place, along
    // with the pushes already applied to it.
    Result<BlockItems> items = r.error ? fail("no list") : decodeBlockItems(r.iq.Query);
    {
        std::lock_guard lock(mu_);
        fetching_ = false;
        if (items) {
            // Clearing, filling and replaying happen under one lock, so no reader sees a
            // half-built list. With carol pushed during the wait and bob in the answer, the result
            // is bob and carol.
            server_.clear();
            for (const auto& jid : items->jids) server_.insert(toLower(jid));
            // Pushes read before the answer are in it already, and applying them again changes
            // nothing; those read after it are newer, and must not be undone by it.
            for (const BlockItems& pushed : pushedMeanwhile_) applyLocked(pushed);
        }
        pushedMeanwhile_.clear();
    }
    if (items) publish();
}

bool Blocking::onPush(const xmpp::IQ& iq) {
    if (iq.Type != "set") return false;
    // Only the account's own server speaks for its block list; anyone else's push is ignored.
    if (!conn_.fromOwnServer(iq.From)) return true;
    applyPush(iq.Query);
    conn_.ackPush(iq);
    return true;
}

void Blocking::applyPush(std::string_view fragment) {
    auto items = decodeBlockItems(fragment);
    if (!items) return;
    {
        std::lock_guard lock(mu_);
        // Applying and recording share one lock, so fetch cannot replace the list between them.
        // The move comes last because applyLocked still reads the items.
        applyLocked(*items);
        if (fetching_) pushedMeanwhile_.push_back(std::move(*items));
    }
    publish();
}

void Blocking::applyLocked(const BlockItems& items) {
    if (items.name == "block") {
        for (const auto& jid : items.jids) server_.insert(toLower(jid));
    } else if (items.name == "unblock") {
        // An unblock without items lifts the server's whole list; a block without items changes
        // nothing.
        if (items.jids.empty()) server_.clear();
        for (const auto& jid : items.jids) server_.erase(toLower(jid));
    }
}

Result<std::string> Blocking::block(std::string_view address) {
    const std::string a = cleanAddress(address);
    if (a.empty()) return fail("no address given");
    IQOutcome r = conn_.iqWait(
        "set", "", XmlWriter().open("block", {{"xmlns", xmpp::ns::blocking}}).empty("item", {{"jid", a}}).close().take(),
        requestTimeout);
    if (!r.error) {
        {
            std::lock_guard lock(mu_);
            // The set is updated without waiting for the server's push; if one follows, inserting
            // the same address again has no effect.
            server_.insert(a);
        }
        publish();
        return std::string();
    }
    // The server would not or could not do it: this device ignores the address itself.
    auto stored = conn_.app().store().UpdateAccount(conn_.accountID(), [&](Account& account) {
        if (!account.Blocked) account.Blocked.emplace();
        if (std::find(account.Blocked->begin(), account.Blocked->end(), a) == account.Blocked->end())
            account.Blocked->push_back(a);
    });
    // The store comes first: if saving fails, the local list stays as it was and the caller gets
    // the error.
    if (!stored) return std::unexpected(stored.error());
    {
        std::lock_guard lock(mu_);
        if (std::find(local_.begin(), local_.end(), a) == local_.end()) local_.push_back(a);
    }
    publish();
    // Only a refusal says the server lacks it; offline or silent, it may well support it.
    const bool refused = r.iq.Type == "error";
    return std::string(refused ? noticeNoServerBlocking : noticeServerUnreachable);
}

Result<void> Blocking::unblock(std::string_view address) {
    const std::string a = cleanAddress(address);
    if (a.empty()) return fail("no address given");
    bool onServer;
    {
        std::lock_guard lock(mu_);
        onServer = server_.contains(a);
    }
    if (onServer) {
        IQOutcome r = conn_.iqWait(
            "set", "", XmlWriter().open("unblock", {{"xmlns", xmpp::ns::blocking}}).empty("item", {{"jid", a}}).close().take(),
            requestTimeout);
        // A refusal or timeout ends here, before either list is touched.
        if (r.error) return std::unexpected(*r.error);
    }
    (void)conn_.app().store().UpdateAccount(conn_.accountID(), [&](Account& account) {
        if (account.Blocked) std::erase(*account.Blocked, a);
    });
    {
        std::lock_guard lock(mu_);
        server_.erase(a);
        std::erase(local_, a);
    }
    publish();
    return {};
}

}  // namespace velkin
