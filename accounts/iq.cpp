/*
 * Pairs incoming replies with the threads that wait for them. add files an entry under the
 * request's id, wait blocks on that entry, and deliver finds the entry by id, checks the sender
 * and wakes the waiter. An entry has to be in the table before its reply arrives, because deliver
 * refuses an unknown id. The table lock and an entry's own lock are never held together, and
 * shared ownership keeps an entry alive for its waiter after it has left the table.
 */
#include "accounts/iq.h"

#include <array>

#include <fmt/format.h>

#include "platform/id.h"
#include "platform/utf8.h"
#include "platform/xml.h"

namespace velkin {


std::string_view bareOf(std::string_view jid) { return jid.substr(0, jid.find('/')); }

std::string normalJID(std::string_view jid) {
    const std::size_t slash = jid.find('/');
    std::string out = toLower(jid.substr(0, slash));
    if (slash != std::string_view::npos) out.append(jid.substr(slash));
    return out;
}

bool replyFromExpected(std::string_view to, std::string_view from, std::string_view ownBare) {
    const std::string own = normalJID(ownBare);
    const std::string sender = normalJID(from);
    if (to.empty()) {
        const std::size_t at = own.find('@');
        const std::string_view domain = at == std::string::npos ? std::string_view() : std::string_view(own).substr(at + 1);
        return sender.empty() || sender == own || (!domain.empty() && sender == domain);
    }
    const std::string target = normalJID(to);
    if (target == own && sender.empty()) return true;  // the account itself answers without a from
    return sender == target;
}

std::string replySender(const xmpp::Stanza& reply) {
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, xmpp::DiscoItems>) {
                return r.Jid;
            } else if constexpr (std::is_same_v<T, xmpp::Chat>) {
                return r.Remote;
            } else {
                return r.From;
            }
        },
        reply);
}

std::string replyID(const xmpp::Stanza& reply) {
    return std::visit([](const auto& r) -> std::string { return r.ID; }, reply);
}

struct PendingRequests::Entry {
    std::string to;
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<xmpp::Stanza> value;  // under mu
    bool closed = false;                // under mu
};

PendingRequests::Handle PendingRequests::add(const std::string& id, std::string to) {
    auto entry = std::make_shared<Entry>();
    entry->to = std::move(to);
    std::lock_guard lock(mu_);
    entries_[id] = entry;
    return entry;
}

void PendingRequests::remove(const std::string& id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
}

bool PendingRequests::deliver(const xmpp::Stanza& reply, std::string_view ownBare) {
    Handle entry;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(replyID(reply));
        if (it == entries_.end()) return false;
        // The copied handle keeps the entry alive once mu_ is released, even if remove or failAll
        // drops it from the table meanwhile.
        entry = it->second;
    }
    if (!replyFromExpected(entry->to, replySender(reply), ownBare)) return false;
    {
        std::lock_guard lock(entry->mu);
        if (entry->value || entry->closed) return true;  // answered already: the repeat goes nowhere
        entry->value = reply;
    }
    entry->cv.notify_all();
    return true;
}

void PendingRequests::failAll() {
    std::map<std::string, Handle, std::less<>> all;
    {
        std::lock_guard lock(mu_);
        // Taking the whole table at once means the entries are woken without mu_, and a request
        // added from here on is not failed by this call.
        all.swap(entries_);
    }
    for (auto& [id, entry] : all) {
        {
            std::lock_guard lock(entry->mu);
            entry->closed = true;
        }
        entry->cv.notify_all();
    }
}

ReplyOutcome PendingRequests::wait(const Handle& entry, Clock& clock, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(entry->mu);
    // The predicate is tested under the entry's lock, so a reply that came before the wait began
    // is still seen.
    clock.waitFor(lock, entry->cv, timeout, std::stop_token(), [&] { return entry->value.has_value() || entry->closed; });
    // A reply wins over a later failure. Moving out of the optional leaves it engaged, so deliver
    // still drops a repeat.
    if (entry->value) return ReplyOutcome{std::move(entry->value), std::nullopt};
    if (entry->closed) return ReplyOutcome{std::nullopt, Error(std::string(errConnectionLost))};
    return ReplyOutcome{std::nullopt, Error(std::string(errTimedOut), ErrorCode::timeout)};
}

std::size_t PendingRequests::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::string requestID(std::uint64_t n) {
    std::array<std::uint8_t, 4> random{};
    randomBytes(random);
    return fmt::format("sk{}-{:02x}{:02x}{:02x}{:02x}", n, random[0], random[1], random[2], random[3]);
}

}  // namespace velkin
