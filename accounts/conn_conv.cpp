#include "accounts/conn_conv.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "accounts/blocking.h"
#include "accounts/avatars.h"
#include "accounts/conn.h"
#include "core/app.h"
#include "core/settings_editors.h"
#include "history/retention.h"
#include "messages/deliver.h"
#include "messages/receipts.h"
#include "platform/id.h"
#include "platform/utf8.h"

namespace velkin {

std::string convKey(std::string_view jid) {
    const std::size_t slash = jid.find('/');
    std::string key = toLower(jid.substr(0, slash));
    if (slash != std::string_view::npos) key.append(jid.substr(slash));
    return key;
}

void insertMsg(Conv& conv, Msg m, Placement placement) {
    auto& msgs = conv.Msgs;
    if (placement == Placement::byTime && !msgs.empty() && m.TS.before(msgs.back().TS)) {
        auto at = std::upper_bound(msgs.begin(), msgs.end(), m.TS,
                                   [](const Time& t, const Msg& kept) { return t.before(kept.TS); });
        msgs.insert(at, std::move(m));
    } else {
        msgs.push_back(std::move(m));
    }
    if (msgs.size() > keptMsgs) msgs.erase(msgs.begin(), msgs.begin() + std::ptrdiff_t(msgs.size() - keptMsgs));
}

void appendMsg(Conv& conv, Msg m) { conv.Msgs.push_back(std::move(m)); }

void toJson(JsonWriter& w, const Occupant& o) {
    w.object([&] {
        w.member("nick", o.Nick);
        w.member("role", o.Role);
        w.member("affil", o.Affil);
        w.member("show", o.Show);
        w.member("status", o.Status);
        w.member("jid", o.JID);
        w.member("real", o.Real, Omit::whenEmpty);
        w.member("avatar", o.Avatar, Omit::whenEmpty);
    });
}

void writeConvView(JsonWriter& w, const Conv& conv, WithMessages messages) {
    std::vector<const Occupant*> occupants;
    occupants.reserve(conv.Occupants.size());
    for (const auto& [nick, o] : conv.Occupants) occupants.push_back(&o);
    std::stable_sort(occupants.begin(), occupants.end(),
                     [](const Occupant* a, const Occupant* b) { return toLower(a->Nick) < toLower(b->Nick); });
    w.object([&] {
        w.member("jid", conv.JID);
        w.member("kind", conv.Kind);
        w.member("name", conv.Name);
        w.member("subject", conv.Subject);
        w.member("joined", conv.Joined);
        w.member("nick", conv.Nick);
        w.member("notify", conv.Notify);
        w.member("unread", conv.Unread);
        w.member("mentions", conv.Mentions);
        w.member("vipUnread", conv.VIPUnread);
        w.member("vipColor", conv.VIPColor);
        w.member("avatar", conv.Avatar, Omit::whenEmpty);
        w.key("msgs");
        if (messages == WithMessages::yes) {
            w.array([&] {
                for (const Msg& m : conv.Msgs) w.value(m);
            });
        } else {
            w.null();
        }
        w.key("occupants");
        w.array([&] {
            for (const Occupant* o : occupants) w.value(*o);
        });
    });
}

// ---- the Conn's conversations ----

Conv* Conn::convLocked(std::string_view jid) {
    auto it = convs_.find(convKey(jid));
    return it == convs_.end() ? nullptr : &it->second;
}

Conv& Conn::convFor(std::string_view jid, std::string_view kind, std::string_view name) {
    const std::string key = convKey(jid);
    auto it = convs_.find(key);
    if (it != convs_.end()) return it->second;
    Conv conv;
    conv.JID = key;
    conv.Kind = kind;
    conv.Name = name;
    if (app_.hist) {
        conv.Msgs = msgList(app_.hist->Load(id_, key, keptMsgs));
        for (Msg& m : conv.Msgs) {
            if (m.UID.empty()) m.UID = newID();
        }
    }
    tabsAdd(app_.store(), id_, key, kind, "");
    return convs_.emplace(key, std::move(conv)).first->second;
}

std::string Conn::displayName(std::string_view jid) {
    const Settings settings = app_.store().Settings();
    std::lock_guard lock(mu_);
    return displayNameLocked(jid, settings);
}

void Conn::OpenChat(std::string_view jid) {
    const std::string key = convKey(jid);
    const Settings settings = app_.store().Settings();
    JsonWriter view;
    {
        std::lock_guard lock(mu_);
        std::string name = displayNameLocked(key, settings);
        const std::size_t slash = key.find('/');
        if (slash != std::string::npos) {
            if (Conv* room = convLocked(key.substr(0, slash)); room && room->Kind == "muc") {
                name = key.substr(slash + 1) + " (" + room->Name + ")";
            }
        }
        Conv& conv = convFor(key, "chat", name);
        view.object([&] {
            view.member("account", id_);
            view.key("conv");
            writeConvView(view, conv, WithMessages::no);
        });
    }
    app_.hub.PublishJSON("conv", view.text());
    avatars_->wantForChat(key);
}

std::optional<std::vector<Msg>> Conn::Messages(std::string_view convJID) {
    std::lock_guard lock(mu_);
    Conv* conv = convLocked(convJID);
    if (!conv) return std::nullopt;
    return msgVector(conv->Msgs);
}

void Conn::CloseConv(std::string_view convJID) {
    const std::string key = convKey(convJID);
    bool room = false;
    std::string nick;
    {
        std::lock_guard lock(mu_);
        auto it = convs_.find(key);
        if (it == convs_.end()) return;
        room = it->second.Kind == "muc";
        nick = it->second.Nick;
        convs_.erase(it);
    }
    tabsRemove(app_.store(), id_, key);
    if (room) (void)raw(fmt::format("<presence to='{}/{}' type='unavailable'/>", esc(key), esc(nick)));
    app_.hub.Publish("conv-closed", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", id_);
            w.member("jid", key);
        });
    });
}

void Conn::MarkRead(std::string_view convJID) {
    {
        std::lock_guard lock(mu_);
        Conv* conv = convLocked(convJID);
        if (!conv) return;
        conv->Unread = 0;
        conv->Mentions = 0;
        conv->VIPUnread = 0;
    }
    receipts_->sendDisplayed(convJID);
}

void Conn::reloadHistory() {
    if (!app_.hist) return;
    {
        std::lock_guard lock(mu_);
        for (auto& [jid, conv] : convs_) {
            std::vector<Msg> loaded = app_.hist->Load(id_, jid, keptMsgs);
            if (loaded.empty()) continue;
            std::set<std::string> keys;
            for (Msg& m : loaded) {
                if (m.UID.empty()) m.UID = newID();
                keys.insert(m.FromJID + "|" + m.TS.utc().rfc3339() + "|" + m.Body);
            }
            const std::size_t stored = loaded.size();
            for (Msg& m : conv.Msgs) {
                if (keys.contains(m.FromJID + "|" + m.TS.utc().rfc3339() + "|" + m.Body)) continue;
                bool copy = false;
                for (std::size_t i = 0; i < stored && !copy; ++i) copy = duplicateOf(loaded[i], m);
                if (!copy) loaded.push_back(std::move(m));
            }
            std::stable_sort(loaded.begin(), loaded.end(), [](const Msg& a, const Msg& b) { return a.TS.before(b.TS); });
            if (loaded.size() > keptMsgs) loaded.erase(loaded.begin(), loaded.end() - std::ptrdiff_t(keptMsgs));
            conv.Msgs = msgList(std::move(loaded));
        }
    }
    publishAccountSync();
}

bool Conn::patchMsg(std::string_view convJID, std::string_view uid, const MsgChange& change) {
    MsgPatch patch;
    std::string key, kind, name;
    bool noSave = false;
    {
        std::lock_guard lock(mu_);
        Conv* conv = convLocked(convJID);
        if (!conv) return false;
        const int i = findUID(conv->Msgs, uid);
        if (i < 0) return false;
        Msg& m = conv->Msgs[std::size_t(i)];
        change(m);
        patch = MsgPatch{m.UID, m.Body, m.Edited, m.Deleted, m.Reactions, m.Status};
        key = conv->JID;
        kind = conv->Kind;
        name = conv->Name;
        noSave = m.NoSave;
    }
    app_.hub.Publish("msg-update", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", id_);
            w.member("jid", key);
            w.key("patch");
            w.value(patch);
        });
    });
    if (!noSave && app_.hist) app_.hist->AppendPatch(id_, key, kind, name, patch);
    return true;
}

// ---- the saved history of the open chats ----

Result<void> Conn::ForgetMsg(std::string_view convJID, std::string_view uid, FromChat fromChat) {
    Msg copy;
    std::string key;
    {
        std::lock_guard lock(mu_);
        Conv* conv = convLocked(convJID);
        if (!conv) return fail("no such conversation");
        const int i = findUID(conv->Msgs, uid);
        if (i < 0) return fail("that message is no longer available");
        Msg& m = conv->Msgs[std::size_t(i)];
        copy = m;
        m.NoSave = true;
        if (fromChat == FromChat::remove) conv->Msgs.erase(conv->Msgs.begin() + i);
        key = conv->JID;
    }
    Removal removed = app_.hist ? app_.hist->Forget(id_, key, copy) : Removal{};
    if (fromChat == FromChat::remove) publishMsgs(key);
    return removed.result;
}

Removal Conn::ClearOlder(std::string_view convJID, std::string_view period) {
    auto cutoff = clearCutoff(period, clock_->now());
    if (!cutoff) return Removal{0, std::unexpected(cutoff.error())};
    const std::string key = convKey(convJID);
    const std::size_t inChat = dropMsgs(key, *cutoff);
    Removal inFile = app_.hist ? app_.hist->Trim(id_, key, *cutoff) : Removal{};
    publishMsgs(key);
    return Removal{std::max(inChat, inFile.count), std::move(inFile.result)};
}

std::size_t Conn::dropMsgs(std::string_view convJID, std::optional<Time> cutoff) {
    std::lock_guard lock(mu_);
    Conv* conv = convLocked(convJID);
    if (!conv) return 0;
    const std::size_t before = conv->Msgs.size();
    if (!cutoff) {
        conv->Msgs.clear();
    } else {
        std::erase_if(conv->Msgs, [&](const Msg& m) { return m.TS.before(*cutoff); });
    }
    return before - conv->Msgs.size();
}

void Conn::publishMsgs(std::string_view convJID) {
    std::vector<Msg> msgs;
    std::string key;
    {
        std::lock_guard lock(mu_);
        Conv* conv = convLocked(convJID);
        if (!conv) return;
        std::stable_sort(conv->Msgs.begin(), conv->Msgs.end(), [](const Msg& a, const Msg& b) { return a.TS.before(b.TS); });
        msgs = msgVector(conv->Msgs);
        key = conv->JID;
    }
    app_.hub.Publish("conv-msgs", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", id_);
            w.member("jid", key);
            w.key("msgs");
            w.array([&] {
                for (const Msg& m : msgs) w.value(m);
            });
        });
    });
}

std::vector<std::string> Conn::convJIDs() {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    keys.reserve(convs_.size());
    for (const auto& [jid, conv] : convs_) keys.push_back(jid);
    return keys;
}

void Conn::forEachConv(const std::function<void(const Conv&)>& visit) {
    std::lock_guard lock(mu_);
    for (const auto& [jid, conv] : convs_) visit(conv);
}

bool Conn::withConv(std::string_view convJID, const std::function<void(Conv&)>& visit) {
    std::lock_guard lock(mu_);
    Conv* conv = convLocked(convJID);
    if (!conv) return false;
    visit(*conv);
    return true;
}

}  // namespace velkin
