// The conversation table of one account: its open chats and rooms under their keys
// (convKey), with what the user does to them (open, close, mark read, forget a message, clear
// older ones), the one way a feature changes a kept message (patchMsg), and the views and
// searches over them. The records themselves are in accounts/conn_conv.h.
//
// Locks: the table's own lock guards every conversation. It comes after the Conn's state
// lock (code that reads the roster and a conversation in one step takes the state lock
// first) and before the App's lock, the settings store's, the people lists' and the
// history's: opening a conversation loads its history and remembers its tab under it. The
// functions named …Locked are called with the lock held (lock()); every other function takes
// it itself and publishes its events after letting it go.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/conn_conv.h"
#include "history/history.h"
#include "messages/msg.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

class Conn;
struct SearchHit;

class Conversations {
public:
    explicit Conversations(Conn& conn) : conn_(conn) {}
    Conversations(const Conversations&) = delete;
    Conversations& operator=(const Conversations&) = delete;

    // ---- with the lock held ----
    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
    // The conversation under convKey(jid), or null.
    Conv* findLocked(std::string_view jid);
    // The conversation under convKey(jid), made when missing: it loads the last keptMsgs
    // stored messages (each without a UID gets one) and remembers the tab.
    Conv& openLocked(std::string_view jid, ConvKind kind, std::string_view name);
    // The same with its stored messages already loaded (Load of History) by the caller.
    Conv& openLocked(std::string_view jid, ConvKind kind, std::string_view name, std::optional<std::vector<Msg>> loaded);
    // Every open conversation by key, for the account view and the hand-over.
    std::map<std::string, Conv>& allLocked() { return convs_; }

    // ---- what the user does ----
    // Opens a chat (a bare JID, or a room occupant's full JID) and publishes "conv".
    void open(std::string_view jid);
    // Closes it (leaves a room) and publishes "conv-closed"; nothing when it is not open.
    void close(std::string_view convJID);
    // Clears the counters and sends a read marker when one is due.
    void markRead(std::string_view convJID);
    // Forgets one message: marked NoSave (or taken out of the chat), removed from the saved
    // history, its ids remembered. "no such conversation", "that message is no longer available".
    enum class FromChat { keep, remove };
    [[nodiscard]] Result<void> forgetMsg(std::string_view convJID, std::string_view uid, FromChat fromChat);
    // Removes the messages older than a keep period ("all": every one) from the open chat and
    // the saved file; the larger of the two counts.
    Removal clearOlder(std::string_view convJID, std::string_view period);
    // The alert level of the open conversation with exactly this JID (nothing when none is).
    void setNotify(std::string_view jid, std::string_view level);

    // ---- what features do ----
    // Changes one message, found by its UID (a position found earlier may be stale), then
    // publishes "msg-update" and stores the patch unless the message is NoSave. False when the
    // conversation or the message is gone.
    using MsgChange = std::function<void(Msg&)>;
    bool patchMsg(std::string_view convJID, std::string_view uid, const MsgChange& change);
    // Drops the open chat's messages older than the cutoff (all without one); how many went.
    std::size_t dropMsgs(std::string_view convJID, std::optional<Time> cutoff);
    // Publishes "conv-msgs" with the chat's messages sorted by time.
    void publishMsgs(std::string_view convJID);
    // Reloads every open conversation from history, keeping what the store does not hold
    // (system lines), and publishes "account-sync".
    void reloadHistory();

    // ---- views ----
    // A copy of the conversation's messages, or none when it is not open.
    std::optional<std::vector<Msg>> messages(std::string_view convJID);
    // A copy of the conversation stored under exactly this key.
    std::optional<Conv> copy(std::string_view key);
    // The keys of the open conversations.
    std::vector<std::string> keys();
    // Calls visit for every open conversation under the lock (visit must not call the Conn).
    void forEach(const std::function<void(const Conv&)>& visit);
    // Calls visit with the open conversation under convKey(convJID), under the lock (visit
    // must not call the Conn); false when it is not open.
    bool with(std::string_view convJID, const std::function<void(Conv&)>& visit);
    // Every message of the open conversations that matches all the terms, as hits with this
    // account's id.
    std::vector<SearchHit> search(const std::vector<std::string>& terms);

private:
    Conn& conn_;
    std::mutex mu_;
    std::map<std::string, Conv> convs_;  // [mu_] by convKey
};

}  // namespace velkin
