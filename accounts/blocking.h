// Blocking: the server's block list (XEP-0191) when the server keeps one, and a list of the
// account's own in config.json for when it cannot be asked, which this device then enforces
// by itself. `Blocking` keeps both lists of one connection and answers `isBlocked` for every
// part that receives stanzas. Start at `block` and `unblock` (the user's edits) and at
// `iqRoutes` (the server's pushes).
#pragma once
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/feature.h"
#include "platform/result.h"
#include "xmpp/stanza.h"

namespace velkin {

class Conn;

// A decoded block, unblock or blocklist element: its name and its items' addresses.
struct BlockItems {
    std::string name;
    std::vector<std::string> jids;
};
[[nodiscard]] Result<BlockItems> decodeBlockItems(std::string_view fragment);

// Whether a sender is blocked by a list of lower-case addresses: its full JID, its bare JID
// or its domain is on it.
bool blockedBy(std::string_view jid, const std::vector<std::string>& list);

// The notices block returns when the address could only be blocked on this device.
inline constexpr std::string_view noticeNoServerBlocking =
    "Your server doesn't support blocking, so messages are being ignored on this device only.";
inline constexpr std::string_view noticeServerUnreachable =
    "Your server couldn't be reached, so messages are being ignored on this device only.";

class Blocking final : public ConnFeature {
public:
    // `local` is the account's own list as config.json keeps it.
    Blocking(Conn& conn, std::vector<std::string> local) : conn_(conn), local_(std::move(local)) {}
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

    // The server's block and unblock pushes.
    IqRoutes iqRoutes() override;
    // Fetches the server's list on a short task.
    void sessionStarted() override;

    // Whether either list blocks the sender (see blockedBy).
    bool isBlocked(std::string_view jid) const;
    // Blocks on the server, or on this device when the server refuses or cannot be reached;
    // returns a notice for the user (non-empty when the block holds on this device only).
    // Waits for the server's answer.
    [[nodiscard]] Result<std::string> block(std::string_view address);
    // Takes the address off both lists; asks the server first when its list has it.
    [[nodiscard]] Result<void> unblock(std::string_view address);
    // Both lists together, sorted, each address once.
    std::vector<std::string> list() const;

private:
    void fetch();
    bool onPush(const xmpp::IQ& iq);
    void applyPush(std::string_view fragment);
    // Applies a decoded block or unblock to server_; mu_ held.
    void applyLocked(const BlockItems& items);
    // Publishes "blocked" with the current list.
    void publish();

    Conn& conn_;
    mutable std::mutex mu_;            // a leaf; the Conn's mu_ may be held when it is taken
    std::set<std::string> server_;     // [mu] the server's list, lower case
    std::vector<std::string> local_;   // [mu] the account's own list, as stored with the account
    // [mu] While the list is being fetched: the pushes applied meanwhile, applied again on top
    // of the fetched list. The answer is read before any push that follows it on the stream,
    // but applied on the fetch's own thread, which can come after such a push was applied.
    bool fetching_ = false;
    std::vector<BlockItems> pushedMeanwhile_;
};

}  // namespace velkin
