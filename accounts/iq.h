// What every stanza the engine writes and every iq request it waits on share: the escaping of
// outside values put into stanza texts, request ids, and the table of requests waiting for
// their replies. A reply reaches its waiter only when it comes from the entity the request
// went to; anything else with a matching id is no reply and is handled like any other stanza.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"
#include "xmpp/stanza.h"

namespace velkin {

// How an iq request ended: the reply when one came (with an error for a refusal), or only the
// error ("timed out waiting for server", "connection lost", "account is not connected", ...).
struct ReplyOutcome {
    std::optional<xmpp::Stanza> value;
    std::optional<Error> error;
    bool ok() const { return !error; }
};

struct IQOutcome {
    xmpp::IQ iq;  // empty when no iq came back
    std::optional<Error> error;
    bool ok() const { return !error; }
};

// The texts a waiting request may end with.
inline constexpr std::string_view errTimedOut = "timed out waiting for server";
inline constexpr std::string_view errConnectionLost = "connection lost";
inline constexpr std::string_view errNotConnected = "account is not connected";
inline constexpr std::string_view errUnexpectedReply = "unexpected reply";

// The bare part of a JID (before the first "/").
std::string_view bareOf(std::string_view jid);
// A JID for comparison: the bare part lower-cased, the resource as it is.
std::string normalJID(std::string_view jid);

// Whether a stanza from `from` may be the reply to a request sent to `to` by the account whose
// bare JID is `ownBare`: a request to the own server (no `to`) is answered without `from`,
// from the own bare JID or from the own domain; one to the own bare JID without `from` or from
// that JID; any other only from exactly the address it went to.
bool replyFromExpected(std::string_view to, std::string_view from, std::string_view ownBare);

// The sender of a reply record, as the stanza's `from` attribute gave it.
std::string replySender(const xmpp::Stanza& reply);
std::string replyID(const xmpp::Stanza& reply);

// The requests of one connection that wait for their replies. Thread-safe; its lock is a leaf.
class PendingRequests {
public:
    struct Entry;
    using Handle = std::shared_ptr<Entry>;

    // Enters a request under `id`, to be answered by `to` (empty: the own server).
    Handle add(const std::string& id, std::string to);
    void remove(const std::string& id);
    // Hands `reply` to the waiter of `id` when the sender fits; returns whether one took it
    // (a waiter that already holds a reply drops the new one, which still counts as taken).
    bool deliver(const xmpp::Stanza& reply, std::string_view ownBare);
    // Every waiter ends with "connection lost"; the table is emptied.
    void failAll();
    // Waits for the entry's reply, its failure, or `timeout` on `clock`.
    ReplyOutcome wait(const Handle& entry, Clock& clock, std::chrono::nanoseconds timeout);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, Handle, std::less<>> entries_;
};

// A request id: "sk", the counter's value, "-" and eight random hex digits, so that nobody who
// sees one id can name the next.
std::string requestID(std::uint64_t n);

}  // namespace velkin
