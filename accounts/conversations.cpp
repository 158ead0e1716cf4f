/*
 * Holds one account's open chats in a map and carries each change on to the interface and the
 * saved history. Methods such as close, patchMsg and publishMsgs share one pattern: change the
 * record under the table lock, copy out what the event needs, then publish after unlocking. The
 * mutex is not recursive, so code that holds it may call only the Locked functions here. Chats
 * enter the table through openLocked, which fills them from history, and reloadHistory later
 * merges that history in again.
 */
#include "accounts/conversations.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "accounts/avatars.h"
#include "accounts/conn.h"
#include "messages/archive.h"
#include "core/app.h"
#include "core/settings_editors.h"
#include "history/retention.h"
#include "history/search.h"
#include "messages/archive.h"
#include "messages/deliver.h"
#include "messages/receipts.h"
#include "platform/id.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"

namespace velkin {

// The pointer leads into the map: inserting other chats leaves it valid, erasing this one does
// not. Don't use it once the lock is released.
Conv* Conversations::findLocked(std::string_view jid) {
    auto it = convs_.find(convKey(jid));
    return it == convs_.end() ? nullptr : &it->second;
}

Conv& Conversations::openLocked(std::string_view jid, ConvKind kind, std::string_view name) {
    return openLocked(jid, kind, name, std::nullopt);
}

// A chat that is already open is returned as it is, and kind, name and loaded are ignored. For a
// new one, nullopt means that history is read here, while an empty vector means the caller has
// looked and found nothing.
Conv& Conversations::openLocked(std::string_view jid, ConvKind kind, std::string_view name,
                                std::optional<std::vector<Msg>> loaded) {
    const std::string key = convKey(jid);
    auto it = convs_.find(key);
    if (it != convs_.end()) return it->second;
    Conv conv;
    conv.JID = key;
    conv.Kind = kind;
    conv.Name = name;
    App& app = conn_.app();
    // Read without keeping the file's tail in the store: the conversation holds these messages
    // from now on, and a second copy would double what an open chat takes.
    if (!loaded && app.hist) loaded = std::move(app.hist->LoadMany(conn_.accountID(), {key}, keptMsgs).front());
    // Still nullopt when there is no history store; the chat then starts empty.
    if (loaded) {
        conv.Msgs = msgList(std::move(*loaded));
        for (Msg& m : conv.Msgs) {
            // patchMsg and forgetMsg find a message by its UID, so one without it could not be
            // addressed.
            if (m.UID.empty()) m.UID = newID();
        }
    }
    tabsAdd(app.store(), conn_.accountID(), key, kindName(kind), "");
    return convs_.emplace(key, std::move(conv)).first->second;
}

void Conversations::open(std::string_view jid) {
    const std::string key = convKey(jid);
    // Kept in a variable of its own because settings refers to what it holds.
    const auto settingsView = conn_.app().store().SettingsView();
    const Settings& settings = *settingsView;
    JsonWriter view;
    bool empty = false;
    {
        // Both locks are needed, the state lock for the display name and the table lock for the
        // chats, taken in the order the header gives.
        auto state = conn_.lockState();
        auto table = lock();
        // Asked before openLocked, which inserts the chat and would make the answer false every
        // time.
        const bool made = findLocked(key) == nullptr;
        std::string name = conn_.displayNameLocked(key, settings);
        const std::size_t slash = key.find('/');
        if (slash != std::string::npos) {
            // For the key team@muc/Bob, with team@muc open as a room named Team, the chat is
            // called "Bob (Team)". When the part before the slash is no open room, the display
            // name stays.
            if (Conv* room = findLocked(key.substr(0, slash)); room && room->Kind == ConvKind::room) {
                name = key.substr(slash + 1) + " (" + room->Name + ")";
            }
        }
        Conv& conv = openLocked(key, ConvKind::chat, name);
        // True only for a chat made by this call whose history had nothing, so opening an empty
        // chat a second time does not fetch from the archive again.
        empty = made && conv.Msgs.empty();
        // Written while the locks are held, since conv refers into the table; only the finished
        // text is published after they are released.
        view.object([&] {
            view.member("account", conn_.accountID());
            view.key("conv");
            writeConvView(view, conv, WithMessages::no);
        });
    }
    conn_.app().hub.PublishJSON("conv", view.text());
    conn_.avatars().wantForChat(key);
    // Without saved history nothing is kept of a chat that was closed or never open in this
    // run: the server's archive has its latest messages, fetched the way the user loads
    // earlier ones.
    App& app = conn_.app();
    const bool saved = app.hist && app.hist->SavingNow().enabled;
    if (empty && !saved && conn_.stateNow() == ConnState::online) {
        // The key is captured by value because the task can outlive this call. The result is
        // dropped: if the fetch fails, the chat just stays empty.
        conn_.spawn([this, key] { (void)conn_.archive().loadEarlier(key); });
    }
}

std::optional<std::vector<Msg>> Conversations::messages(std::string_view convJID) {
    std::lock_guard table(mu_);
    Conv* conv = findLocked(convJID);
    if (!conv) return std::nullopt;
    return msgVector(conv->Msgs);
}

std::optional<Conv> Conversations::copy(std::string_view key) {
    std::lock_guard table(mu_);
    auto it = convs_.find(std::string(key));
    if (it == convs_.end()) return std::nullopt;
    return it->second;
}

void Conversations::close(std::string_view convJID) {
    const std::string key = convKey(convJID);
    bool room = false;
    std::string nick;
    {
        std::lock_guard table(mu_);
        auto it = convs_.find(key);
        if (it == convs_.end()) return;
        // Copied before the erase, which destroys the record; the presence below needs both.
        room = it->second.Kind == ConvKind::room;
        nick = it->second.Nick;
        convs_.erase(it);
    }
    App& app = conn_.app();
    tabsRemove(app.store(), conn_.accountID(), key);
    // A room is left by sending unavailable presence to one's own occupant address, room/nick. The
    // result is ignored, so the chat closes even when nothing can be sent.
    if (room) (void)conn_.raw(XmlWriter::emptyElement("presence", {{"to", key + "/" + nick}, {"type", "unavailable"}}));
    app.hub.Publish("conv-closed", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", conn_.accountID());
            w.member("jid", key);
        });
    });
}

void Conversations::markRead(std::string_view convJID) {
    Time newest;
    {
        std::lock_guard table(mu_);
        Conv* conv = findLocked(convJID);
        if (!conv) return;
        conv->Unread = 0;
        conv->Mentions = 0;
        conv->VIPUnread = 0;
        for (const Msg& m : conv->Msgs) {
            // Takes the latest time instead of the last element, so the list need not be sorted.
            // System lines don't count; with nothing else in the chat, newest keeps its default
            // value.
            if (!m.System && m.TS.after(newest)) newest = m.TS;
        }
    }
    // Kept across restarts, so archive copies of what was read here don't count again.
    conn_.archive().markRead(convJID, newest);
    conn_.receipts().sendDisplayed(convJID);
}

void Conversations::reloadHistory() {
    App& app = conn_.app();
    if (!app.hist) return;
    {
        std::lock_guard table(mu_);
        for (auto& [jid, conv] : convs_) {
            // Read under the table lock, so no message can join the chat between the load and the
            // replacement below.
            std::vector<Msg> loaded = std::move(app.hist->LoadMany(conn_.accountID(), {jid}, keptMsgs).front());
            // With nothing stored, the chat keeps the messages it has.
            if (loaded.empty()) continue;
            std::set<std::string> keys;
            for (Msg& m : loaded) {
                if (m.UID.empty()) m.UID = newID();
                keys.insert(m.FromJID + "|" + m.TS.utc().rfc3339() + "|" + m.Body);
            }
            // Messages kept from the chat are appended to loaded below. Stopping at this count
            // compares each of them with the stored ones only, not with one another.
            const std::size_t stored = loaded.size();
            for (Msg& m : conv.Msgs) {
                // Sender, time and text together catch exact copies cheaply; only messages that
                // pass go through the slower pairwise duplicateOf.
                if (keys.contains(m.FromJID + "|" + m.TS.utc().rfc3339() + "|" + m.Body)) continue;
                bool copy = false;
                for (std::size_t i = 0; i < stored && !copy; ++i) copy = duplicateOf(loaded[i], m);
                if (!copy) loaded.push_back(std::move(m));
            }
            // Stable, so at equal times the stored messages stay ahead of the kept ones and each
            // group keeps its order.
            std::stable_sort(loaded.begin(), loaded.end(), [](const Msg& a, const Msg& b) { return a.TS.before(b.TS); });
            // Cuts from the front, the oldest end: with three messages over keptMsgs, the first
            // three go.
            if (loaded.size() > keptMsgs) loaded.erase(loaded.begin(), loaded.end() - std::ptrdiff_t(keptMsgs));
            conv.Msgs = msgList(std::move(loaded));
        }
    }
    conn_.publishAccountSync();
}

bool Conversations::patchMsg(std::string_view convJID, std::string_view uid, const MsgChange& change) {
    MsgPatch patch;
    std::string key, kind, name;
    bool noSave = false;
    {
        std::lock_guard table(mu_);
        Conv* conv = findLocked(convJID);
        if (!conv) return false;
        const int i = findUID(conv->Msgs, uid);
        if (i < 0) return false;
        Msg& m = conv->Msgs[std::size_t(i)];
        // Runs under the table lock, so change must not call back into a method here that takes
        // it.
        change(m);
        // Built after the change and holding the current value of each field, not a difference.
        patch = MsgPatch{m.UID, m.Body, m.Edited, m.Deleted, m.Reactions(), m.Status};
        key = conv->JID;
        kind = std::string(kindName(conv->Kind));
        name = conv->Name;
        noSave = m.NoSave;
    }
    App& app = conn_.app();
    app.hub.Publish("msg-update", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", conn_.accountID());
            w.member("jid", key);
            w.key("patch");
            w.value(patch);
        });
    });
    // A NoSave message still changes on screen through the event above; only the file is left
    // alone.
    if (!noSave && app.hist) app.hist->AppendPatch(conn_.accountID(), key, kind, name, patch);
    return true;
}

// ---- the saved history of the open chats ----

Result<void> Conversations::forgetMsg(std::string_view convJID, std::string_view uid, FromChat fromChat) {
    Msg copy;
    std::string key;
    {
        std::lock_guard table(mu_);
        Conv* conv = findLocked(convJID);
        if (!conv) return fail("no such conversation");
        const int i = findUID(conv->Msgs, uid);
        if (i < 0) return fail("that message is no longer available");
        Msg& m = conv->Msgs[std::size_t(i)];
        // Forget needs the message after it may have left the chat, so it gets a copy, taken
        // before NoSave is set.
        copy = m;
        // For a message that stays in the chat, this keeps later patches, such as a reaction, from
        // being written to the history.
        m.NoSave = true;
        if (fromChat == FromChat::remove) conv->Msgs.erase(conv->Msgs.begin() + i);
        key = conv->JID;
    }
    App& app = conn_.app();
    // Without a history store the default Removal counts as success. A failure here is returned,
    // but the chat has already changed by then.
    Removal removed = app.hist ? app.hist->Forget(conn_.accountID(), key, copy) : Removal{};
    if (fromChat == FromChat::remove) publishMsgs(key);
    return removed.result;
}

Removal Conversations::clearOlder(std::string_view convJID, std::string_view period) {
    // Worked out once, so the chat and the file are cut at the same moment. A bad period returns
    // before anything is removed.
    auto cutoff = clearCutoff(period, conn_.clock().now());
    if (!cutoff) return Removal{0, std::unexpected(cutoff.error())};
    const std::string key = convKey(convJID);
    const std::size_t inChat = dropMsgs(key, *cutoff);
    App& app = conn_.app();
    Removal inFile = app.hist ? app.hist->Trim(conn_.accountID(), key, *cutoff) : Removal{};
    publishMsgs(key);
    // The same message can be in both places, so the counts are not added: 200 from the chat and
    // 1500 from the file give 1500.
    return Removal{std::max(inChat, inFile.count), std::move(inFile.result)};
}

std::size_t Conversations::dropMsgs(std::string_view convJID, std::optional<Time> cutoff) {
    std::lock_guard table(mu_);
    Conv* conv = findLocked(convJID);
    if (!conv) return 0;
    const std::size_t before = conv->Msgs.size();
    if (!cutoff) {
        conv->Msgs.clear();
    } else {
        // A message exactly at the cutoff stays.
        std::erase_if(conv->Msgs, [&](const Msg& m) { return m.TS.before(*cutoff); });
    }
    return before - conv->Msgs.size();
}

void Conversations::publishMsgs(std::string_view convJID) {
    std::vector<Msg> msgs;
    std::string key;
    {
        std::lock_guard table(mu_);
        Conv* conv = findLocked(convJID);
        if (!conv) return;
        // Sorts the chat itself, not just the published copy, so positions found earlier no longer
        // hold.
        std::stable_sort(conv->Msgs.begin(), conv->Msgs.end(), [](const Msg& a, const Msg& b) { return a.TS.before(b.TS); });
        msgs = msgVector(conv->Msgs);
        key = conv->JID;
    }
    conn_.app().hub.Publish("conv-msgs", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", conn_.accountID());
            w.member("jid", key);
            w.key("msgs");
            w.array([&] {
                for (const Msg& m : msgs) w.value(m);
            });
        });
    });
}

std::vector<std::string> Conversations::keys() {
    std::lock_guard table(mu_);
    std::vector<std::string> keys;
    keys.reserve(convs_.size());
    for (const auto& [jid, conv] : convs_) keys.push_back(jid);
    return keys;
}

void Conversations::forEach(const std::function<void(const Conv&)>& visit) {
    std::lock_guard table(mu_);
    for (const auto& [jid, conv] : convs_) visit(conv);
}

bool Conversations::with(std::string_view convJID, const std::function<void(Conv&)>& visit) {
    std::lock_guard table(mu_);
    Conv* conv = findLocked(convJID);
    if (!conv) return false;
    visit(*conv);
    return true;
}

std::vector<SearchHit> Conversations::search(const std::vector<std::string>& terms) {
    std::vector<SearchHit> hits;
    std::lock_guard table(mu_);
    for (const auto& [key, conv] : convs_) {
        for (const auto& m : conv.Msgs) {
            if (matchAll(terms, m)) hits.push_back(SearchHit{conn_.accountID(), conv.JID, conv.Name, std::string(kindName(conv.Kind)), m});
        }
    }
    return hits;
}

void Conversations::setNotify(std::string_view jid, std::string_view level) {
    std::lock_guard table(mu_);
    for (auto& [key, conv] : convs_) {
        // openLocked stores the convKey form in JID and jid is compared as given, so another
        // spelling of the address changes nothing. The level is set in memory only and no event is
        // published.
        if (conv.JID == jid) conv.Notify = std::string(level);
    }
}

}  // namespace velkin
