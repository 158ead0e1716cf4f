/*
 * Finds, joins and runs group chat rooms on one connection, from service discovery through topic,
 * nick and invitations. The free functions read and build stanzas; the Rooms methods call them and
 * do the sending. A join only opens the conversation and writes the request: the room's presences,
 * read in `onPresence`, later decide whether the account is in and who else is. Conversations are
 * changed under their lock, which is released before events are published or stanzas sent. A topic
 * change waits for an answer that `answerTopic` brings from the message side, with `topicAsks_`
 * linking the two.
 */
#include "messages/rooms.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <thread>

#include "accounts/conn.h"
#include "accounts/iq.h"
#include "core/app.h"
#include "core/settings_editors.h"
#include "messages/deliver.h"
#include "messages/incoming.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

constexpr std::size_t maxSubject = 1000;
constexpr std::size_t maxReason = 200;
constexpr std::size_t maxDescription = 200;
constexpr std::size_t maxNickBytes = 100;

// Without an @ the whole text comes back, since substr takes everything when find gives npos.
std::string_view localPartOf(std::string_view jid) { return jid.substr(0, jid.find('@')); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// The whole text has to be a number: "12" gives 12, while an empty text, "12 users", "-3" or a
// number too large for 64 bits gives 0.
std::int64_t occupantCount(std::string_view text) {
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || ptr != end || n < 0) return 0;
    return n;
}

// The first element in document order (the node itself included) that fits.
template <class Pred>
const XmlNode* findFirst(const XmlNode& node, const Pred& pred) {
    // The result points into the tree, so the parsed document has to outlive it.
    if (pred(node)) return &node;
    for (const auto& c : node.children) {
        if (const XmlNode* found = findFirst(c, pred)) return found;
    }
    return nullptr;
}

// The text of the first element of this name that holds text only.
std::string firstText(const XmlNode& root, std::string_view local) {
    // The search starts below the root. An element that has child elements is passed over, and a
    // later one of the same name may still match.
    for (const auto& c : root.children) {
        const XmlNode* found =
            findFirst(c, [&](const XmlNode& n) { return n.name.local == local && n.children.empty(); });
        if (found) return found->text;
    }
    return {};
}

// In a direct invitation the element itself names the room, and the sender of the message is the
// one who invites. Without a room address it is no invitation.
std::optional<inviteInfo> directInvite(const xmpp::XMLElement& x, const xmpp::Chat& message) {
    const std::string_view room = x.attr("jid");
    if (room.empty()) return std::nullopt;
    return inviteInfo{.Room = toLower(room),
                      .From = message.Remote,
                      .Reason = std::string(x.attr("reason")),
                      .Password = std::string(x.attr("password"))};
}

// Here the room passes the invitation on: the message comes from the room, and the one who invites
// stands in the from of the invite element. An invite without from does not count.
std::optional<inviteInfo> mediatedInvite(const xmpp::XMLElement& x, const xmpp::Chat& message) {
    auto doc = x.parse();
    if (!doc) return std::nullopt;
    const XmlNode* invite = nullptr;
    for (const auto& c : doc->root.children) {
        invite = findFirst(c, [](const XmlNode& n) { return n.name.local == "invite" && !n.attr("from").empty(); });
        if (invite) break;
    }
    if (!invite) return std::nullopt;
    return inviteInfo{.Room = toLower(bareOf(message.Remote)),
                      .From = std::string(invite->attr("from")),
                      .Reason = firstText(doc->root, "reason"),
                      .Password = firstText(doc->root, "password")};
}

}  // namespace

// ---- records ----

void toJson(JsonWriter& w, const RoomService& s) {
    w.object([&] {
        w.member("jid", s.jid);
        w.member("name", s.name);
    });
}

void toJson(JsonWriter& w, const RoomEntry& e) {
    w.object([&] {
        w.member("jid", e.jid);
        w.member("name", e.name);
    });
}

void toJson(JsonWriter& w, const RoomInfo& i) {
    w.object([&] {
        w.member("jid", i.jid);
        w.member("name", i.name);
        w.member("known", i.known);
        w.member("passwordProtected", i.passwordProtected);
        w.member("membersOnly", i.membersOnly);
        w.member("moderated", i.moderated);
        w.member("persistent", i.persistent);
        w.member("occupants", i.occupants);
        w.member("description", i.description);
        w.member("error", i.error, Omit::whenEmpty);
    });
}

// ---- discovery answers ----

bool isRoomService(const xmpp::DiscoResult& info) {
    // Either sign is enough, the feature or an identity of the conference category, so a service
    // that gives only one of them is still found.
    if (std::find(info.Features.begin(), info.Features.end(), xmpp::ns::muc) != info.Features.end()) return true;
    return std::any_of(info.Identities.begin(), info.Identities.end(),
                       [](const xmpp::DiscoIdentity& id) { return id.Category == "conference"; });
}

RoomService roomServiceFrom(const xmpp::DiscoItem& item, const xmpp::DiscoResult& info) {
    RoomService s{.jid = toLower(item.Jid), .name = item.Name};
    // The name from the item list goes first. A service may have been recognised by its feature
    // alone and have no identity, hence the second check.
    if (s.name.empty() && !info.Identities.empty()) s.name = info.Identities.front().Name;
    return s;
}

std::vector<RoomEntry> roomEntries(const std::vector<xmpp::DiscoItem>& items) {
    std::vector<RoomEntry> out;
    // The cut is made in the order the service sent, before sorting, so an entry past the limit is
    // missing even if its name would come first.
    const std::size_t n = std::min(items.size(), maxRoomEntries);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        RoomEntry e{.jid = toLower(items[i].Jid), .name = items[i].Name};
        if (e.name.empty()) e.name = std::string(localPartOf(e.jid));
        out.push_back(std::move(e));
    }
    std::vector<std::pair<std::string, RoomEntry>> keyed;
    keyed.reserve(out.size());
    // Lowercase keys are worked out once per entry and not in each comparison. The sort is stable,
    // so rooms whose names differ only in case keep the service's order.
    for (auto& e : out) keyed.emplace_back(toLower(e.name), std::move(e));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.clear();
    for (auto& [key, e] : keyed) out.push_back(std::move(e));
    return out;
}

RoomInfo roomInfoFrom(std::string_view jid, const xmpp::DiscoResult& info) {
    RoomInfo r;
    r.jid = std::string(jid);
    if (!info.Identities.empty()) r.name = info.Identities.front().Name;
    for (const auto& f : info.Features) {
        // Only the two password features set `known`, so it tells whether `passwordProtected` can
        // be believed. A room that sends neither leaves both false, which means undecided and not
        // open.
        if (f == "muc_passwordprotected") {
            r.passwordProtected = true;
            r.known = true;
        } else if (f == "muc_unsecured") {
            r.known = true;
        } else if (f == "muc_membersonly") {
            r.membersOnly = true;
        } else if (f == "muc_moderated") {
            r.moderated = true;
        } else if (f == "muc_persistent") {
            r.persistent = true;
        }
    }
    for (const auto& form : info.X) {
        for (const auto& field : form.Field) {
            // A field without a value keeps the default, and `front` below needs at least one.
            if (field.Value.empty()) continue;
            if (field.Var == "muc#roominfo_occupants") {
                r.occupants = occupantCount(field.Value.front());
            } else if (field.Var == "muc#roominfo_description") {
                r.description = cutRunes(field.Value.front(), maxDescription);
            }
        }
    }
    return r;
}

bool onKnownService(std::string_view jid, const std::vector<RoomService>& services) {
    const std::size_t at = jid.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view domain = jid.substr(at + 1);
    return std::any_of(services.begin(), services.end(), [&](const RoomService& s) { return s.jid == domain; });
}

// ---- what the user gives ----

bool looksLikeRoom(std::string_view jid) {
    // Both sides of the @ must have text: "@muc.example.org" and "team@" are refused.
    std::size_t at = jid.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == jid.size()) return false;
    // A second @ would leave it unclear where the domain starts.
    if (jid.find('@', at + 1) != std::string_view::npos) return false;
    // A slash would start a resource, and a room is addressed without one.
    return std::none_of(jid.begin(), jid.end(), [](char c) { return blank(c) || c == '/'; });
}

bool isAlertLevel(std::string_view level) { return level == "all" || level == "none" || level == "mentions"; }

// The caller must use the returned address and not its input: it is trimmed and in lowercase.
Result<std::string> checkInvitee(std::string_view invitee) {
    std::string jid = toLower(trimSpace(invitee));
    if (jid.find('@') == std::string::npos || jid.find_first_of("<>'\"") != std::string::npos)
        return fail(std::string(errInvitee));
    // Spaces are looked for rune by rune and not by byte, so that those outside ASCII are seen
    // whole.
    for (std::size_t i = 0; i < jid.size();) {
        const Rune r = decodeRune(jid, i);
        if (isSpace(r.value)) return fail(std::string(errInvitee));
        i += r.size;
    }
    return jid;
}

// The limit counts bytes, so a nick in a script that takes two bytes a letter has room for 50
// letters. A slash is refused because the nick is later put after one to form the occupant's
// address.
Result<std::string> checkNick(std::string_view nick) {
    const std::string_view n = trimSpace(nick);
    if (n.empty() || n.size() > maxNickBytes || n.find_first_of("/@<>") != std::string_view::npos)
        return fail(std::string(errNick));
    return std::string(n);
}

// ---- what is sent ----

std::string topicText(std::string_view subject) { return cutRunes(trimSpace(subject), maxSubject); }

std::string subjectStanza(std::string_view room, std::string_view subject, std::string_view id) {
    XmlWriter w;
    // With an empty id the attribute is left out and not written empty.
    w.open("message", {{"to", room}, {"type", "groupchat"}, {"id", id, XmlWriter::Omit::whenEmpty}});
    w.element("subject", topicText(subject));
    w.close();
    return w.take();
}

// The room's own words go first, then the error condition, then a plain sentence, so the user gets
// a message even if the error element is absent or cannot be read.
Error topicRefusal(const xmpp::Chat& refusal) {
    std::string text, condition;
    for (const auto& child : refusal.OtherElem) {
        if (child.XMLName.local != "error") continue;
        if (auto doc = child.parse()) {
            text = std::string(trimSpace(doc->root.childText("text")));
            condition = xmpp::errorCondition(doc->root);
        }
        // Only the first error element is read, also when parsing it failed.
        break;
    }
    if (!text.empty()) return Error("the room says: " + text);
    if (!condition.empty()) return Error("the room refused the new topic (" + condition + ")");
    return Error("the room refused the new topic");
}

// The message is addressed to the room, which passes the invitation on to the person named inside.
std::string inviteStanza(std::string_view room, std::string_view invitee, std::string_view reason) {
    XmlWriter w;
    w.open("message", {{"to", room}});
    w.open("x", {{"xmlns", xmpp::ns::mucUser}});
    w.open("invite", {{"to", invitee}});
    w.element("reason", cutRunes(reason, maxReason));
    // Closes the invite, the x and the message, in that order; the reason is already complete.
    w.close().close().close();
    return w.take();
}

// ---- what is received ----

std::optional<inviteInfo> parseInvite(const xmpp::Chat& message) {
    // The first element that gives a usable invitation wins. One of the right namespace that does
    // not, such as a muc#user element without an invite, lets the search go on.
    for (const auto& x : message.OtherElem) {
        std::optional<inviteInfo> found;
        if (x.XMLName.space == xmpp::ns::conference) {
            found = directInvite(x, message);
        } else if (x.XMLName.space == xmpp::ns::mucUser) {
            found = mediatedInvite(x, message);
        }
        if (found) return found;
    }
    return std::nullopt;
}

// The one-to-one handler's reading of invitations.
std::optional<Invitation> invitationIn(const xmpp::Chat& chat) {
    auto invite = parseInvite(chat);
    if (!invite) return std::nullopt;
    return Invitation{.room = std::move(invite->Room),
                      .from = std::move(invite->From),
                      .reason = std::move(invite->Reason),
                      .password = std::move(invite->Password)};
}

// ---- the cache ----

std::optional<std::vector<RoomService>> RoomCache::services(Monotonic now) {
    std::lock_guard lock(mu_);
    // An empty list counts as nothing kept, so a server that named no service is asked again at
    // the next call.
    if (services_.empty() || now - servicesAt_ >= roomCacheAge) return std::nullopt;
    return services_;
}

void RoomCache::storeServices(std::vector<RoomService> services, Monotonic now) {
    std::lock_guard lock(mu_);
    services_ = std::move(services);
    servicesAt_ = now;
}

std::optional<RoomInfo> RoomCache::info(const std::string& jid, Monotonic now) {
    std::lock_guard lock(mu_);
    auto at = infoAt_.find(jid);
    // The age is looked up first; `storeInfo` writes both maps under the same lock, so an address
    // with an age has an info and `at` does not throw.
    if (at == infoAt_.end() || now - at->second >= roomCacheAge) return std::nullopt;
    return infos_.at(jid);
}

void RoomCache::storeInfo(const RoomInfo& info, Monotonic now) {
    std::lock_guard lock(mu_);
    // The address is the key exactly as it stands in the info, so lookups must use the same
    // spelling; `infos` puts it in lowercase first.
    infos_[info.jid] = info;
    infoAt_[info.jid] = now;
}

// ---- on a connection ----

Result<std::vector<RoomService>> Rooms::services() {
    if (auto cached = cache_.services(conn_.clock().monotonic())) return std::move(*cached);
    Conn::DiscoItemsOutcome items = conn_.discoItems(conn_.domain());
    // A failed listing is handed to the caller and not cached, so the next call tries again.
    if (items.error) return std::unexpected(std::move(*items.error));

    // Every candidate is probed at once; one that answers slowly or not at all is no service.
    const std::size_t n = std::min(items.items.size(), maxServiceProbes);
    // Declared outside the block below because the probing threads use both until they are joined.
    std::mutex foundMu;
    std::vector<RoomService> found;
    {
        // Leaving this block destroys the jthreads and so waits for each of them; after it `found`
        // can be read without the mutex.
        std::vector<std::jthread> probes;
        probes.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const xmpp::DiscoItem item = items.items[i];
            // An item without an address would probe the own server under its name.
            if (item.Jid.empty()) continue;
            probes.emplace_back([this, item, &foundMu, &found] {
                Conn::DiscoInfoOutcome info = conn_.discoInfo(item.Jid, serviceProbeTimeout);
                if (info.error || !isRoomService(info.info)) return;
                // Taken only after the answer is in, so the probes do not wait for each other.
                std::lock_guard lock(foundMu);
                found.push_back(roomServiceFrom(item, info.info));
            });
        }
    }
    // The probes finish in no fixed order; sorting by address gives the same list each time.
    std::sort(found.begin(), found.end(), [](const RoomService& a, const RoomService& b) { return a.jid < b.jid; });
    cache_.storeServices(found, conn_.clock().monotonic());
    return found;
}

bool Rooms::knownService(std::string_view service) {
    auto services = this->services();
    // When the services cannot be listed, the address counts as unknown.
    if (!services) return false;
    const std::string jid = toLower(service);
    return std::any_of(services->begin(), services->end(), [&](const RoomService& s) { return s.jid == jid; });
}

Result<std::vector<RoomEntry>> Rooms::list(std::string_view serviceGiven) {
    const std::string service = toLower(trimSpace(serviceGiven));
    // Only an address found among the own server's services is queried, so the user's text alone
    // does not decide where a request goes.
    if (!knownService(service)) return fail(std::string(errNotRoomService));
    Conn::DiscoItemsOutcome items = conn_.discoItems(service);
    if (items.error) return std::unexpected(std::move(*items.error));
    return roomEntries(items.items);
}

std::vector<RoomInfo> Rooms::infos(std::stop_token cancel, const std::vector<std::string>& jids) {
    // More addresses than the limit are dropped, so the result can be shorter than `jids`; what
    // there is stands in the same order.
    const std::size_t n = std::min(jids.size(), maxRoomInfos);
    std::vector<RoomService> services;
    // If the listing fails, the list stays empty and each room below gets the unknown service
    // error.
    if (auto listed = this->services()) services = std::move(*listed);

    // Sized once before the threads start and not resized after, so each task can write its own
    // element without a lock.
    std::vector<RoomInfo> out(n);
    std::vector<std::size_t> toAsk;
    const auto now = conn_.clock().monotonic();
    for (std::size_t i = 0; i < n; ++i) {
        out[i].jid = toLower(jids[i]);
        if (!onKnownService(out[i].jid, services)) {
            out[i].error = std::string(errUnknownService);
        } else if (auto cached = cache_.info(out[i].jid, now)) {
            // The cached info replaces the whole entry; it carries the same lowercase address it
            // was looked up by.
            out[i] = std::move(*cached);
        } else {
            toAsk.push_back(i);
        }
    }

    // One task per room; each waits for one of the slots, so at most that many queries run.
    std::mutex slotMu;
    // The `_any` kind is needed for the wait that takes a stop token.
    std::condition_variable_any slotFreed;
    std::size_t busy = 0;
    {
        // As in `services`, the end of the block joins the tasks, so the mutex and counter they
        // refer to are still there, and `out` is complete on return.
        std::vector<std::jthread> lookups;
        lookups.reserve(toAsk.size());
        for (std::size_t i : toAsk) {
            lookups.emplace_back([&, i] {
                {
                    std::unique_lock lock(slotMu);
                    // A task woken by the request's end may find a slot free by then: the
                    // end came first all the same.
                    const bool free = slotFreed.wait(lock, cancel, [&] { return busy < roomInfoSlots; });
                    // An entry given up here keeps its address with neither data nor error.
                    if (!free || cancel.stop_requested()) return;
                    ++busy;
                }
                RoomInfo& entry = out[i];
                // The slot's mutex is not held during the query. Cancelling ends only the wait for
                // a slot: a query already running goes on until its answer or timeout.
                Conn::DiscoInfoOutcome info = conn_.discoInfo(entry.jid, roomInfoTimeout);
                if (info.error) {
                    // A failure is shown to the user but not cached, so the room is asked again
                    // next time.
                    entry.error = std::string(errNoAnswer);
                } else {
                    entry = roomInfoFrom(entry.jid, info.info);
                    cache_.storeInfo(entry, conn_.clock().monotonic());
                }
                // The slot is given back on both outcomes, or the tasks still waiting would not
                // get their turn.
                std::lock_guard lock(slotMu);
                --busy;
                slotFreed.notify_all();
            });
        }
    }
    return out;
}


namespace {

// The conversation the lookup found when it is a room the account is in.
Result<Conv*> joinedRoom(Conv* conv) {
    // The pointer comes from a lookup under the conversations' lock and must be used only while
    // the caller holds it.
    if (!conv || conv->Kind != ConvKind::room || !conv->Joined) return fail(std::string(errNotInRoom));
    return conv;
}

}  // namespace

// Enters the saved rooms marked for automatic joining, then those still open from before that are
// not joined.
void Rooms::sessionStarted() {
    const Account account = conn_.cfgCopy();
    std::vector<std::string> autoJoined;
    for (const auto& room : account.Rooms) {
        if (!room.AutoJoin) continue;
        join(room.JID, room.Nick, room.Password);
        // Remembered because `join` does not set Joined itself: without the list, a room that is
        // both saved and open would be joined twice.
        autoJoined.push_back(room.JID);
    }
    struct Rejoin {
        std::string jid, nick, password;
    };
    std::vector<Rejoin> rejoin;
    // The rooms are collected first and joined after the walk, as `join` can open conversations
    // and so change what is being walked.
    conn_.conversations().forEach([&](const Conv& conv) {
        if (conv.Kind != ConvKind::room || conv.Joined) return;
        if (std::find(autoJoined.begin(), autoJoined.end(), conv.JID) != autoJoined.end()) return;
        std::string password;
        for (const auto& room : account.Rooms) {
            // An open room that is not saved is entered without a password.
            if (room.JID == conv.JID) password = room.Password;
        }
        rejoin.push_back({conv.JID, conv.Nick, password});
    });
    for (const auto& r : rejoin) join(r.jid, r.nick, r.password);
}

// Opens the conversation and asks the room to let the account in, without waiting for the answer.
// Joined is left alone here; `onPresence` sets it once the room sends the own presence.
void Rooms::join(std::string_view roomJID, std::string_view nickGiven, std::string_view password) {
    const std::string room = toLower(bareOf(roomJID));
    std::string nick;
    std::optional<Time> since;
    JsonWriter view;
    {
        const Account cfg = conn_.cfgCopy();
        auto lock = conn_.conversations().lock();
        // The nick given goes first, then the account's, then the part of its address before the
        // @.
        nick = !nickGiven.empty() ? std::string(nickGiven)
                                  : !cfg.Nick.empty() ? cfg.Nick : std::string(localPartOf(bareOf(cfg.JID)));
        Conv& conv = conn_.conversations().openLocked(room, ConvKind::room, room.substr(0, room.find('@')));
        conv.Kind = ConvKind::room;
        conv.Nick = nick;
        // With messages kept, only what came after the newest (a minute's overlap, at most a
        // week back); else the last 50 stanzas.
        if (!conv.Msgs.empty()) {
            const Time now = conn_.clock().now();
            // The later of the two times wins: a newest message from 10:00 today asks from 09:59,
            // one from 30 days ago asks from a week back.
            since = std::max(conv.Msgs.back().TS.add(-std::chrono::seconds(60)), now.add(-std::chrono::hours(24 * 7)));
        }
        tabsAdd(conn_.app().store(), conn_.accountID(), room, "muc", nick);
        // A saved alert level replaces the conversation's own; without one, that stays as it is.
        for (const auto& saved : cfg.Rooms) {
            if (saved.JID == room && !saved.Notify.empty()) conv.Notify = saved.Notify;
        }
        view.object([&] {
            view.member("account", conn_.accountID());
            view.key("conv");
            writeConvView(view, conv, WithMessages::no);
        });
    }
    // The view was written under the lock and is sent out after it, so the room appears before its
    // answer is in.
    conn_.app().hub.PublishJSON("conv", view.text());
    const auto option = since ? xmpp::Client::History::since : xmpp::Client::History::maxStanzas;
    // The 50 belongs to the stanza count only; with a time given, the limit is `since` and this is
    // 0.
    const int value = since ? 0 : 50;
    (void)conn_.write([&](ConnStream& s) -> Result<void> {
        VELKIN_TRY_VOID(password.empty() ? s.JoinMUC(room, nick, option, value, since)
                                         : s.JoinProtectedMUC(room, nick, password, option, value, since));
        return {};
    });
}

Result<void> Rooms::joinFromUser(std::string_view address, std::string_view nick, std::string_view password,
                                 SaveRoom save) {
    const std::string room = toLower(trimSpace(address));
    if (!looksLikeRoom(room)) return fail(std::string(errRoomAddress));
    // Success therefore means only that the address was acceptable (and, when asked for, the room
    // saved). A refusal by the room arrives later through `onPresence`.
    join(room, nick, password);
    if (save == SaveRoom::no) return {};
    return conn_.app().store().UpdateRooms(conn_.accountID(), [&](std::vector<RoomCfg> rooms) {
        bool found = false;
        for (auto& saved : rooms) {
            if (saved.JID != room) continue;
            found = true;
            // Saved as given: an empty nick lets each later join choose the account's own. The
            // alert level of a room already saved is not touched.
            saved.Nick = nick;
            saved.AutoJoin = true;
            saved.Password = password;
            saved.ClearPassword = password.empty();
        }
        if (!found) {
            RoomCfg fresh;
            fresh.JID = room;
            fresh.Nick = nick;
            fresh.AutoJoin = true;
            // A room saved for the first time starts with alerts for mentions only.
            fresh.Notify = "mentions";
            fresh.Password = password;
            fresh.ClearPassword = password.empty();
            rooms.push_back(std::move(fresh));
        }
        return rooms;
    });
}

Result<void> Rooms::setAlertLevel(std::string_view room, std::string_view level) {
    if (!isAlertLevel(level)) return fail(std::string(errAlertLevel));
    // The open conversation changes at once, the saved entry below keeps the level for the next
    // join. For a room that is not saved, only the first happens.
    conn_.conversations().setNotify(room, level);
    return conn_.app().store().UpdateRooms(conn_.accountID(), [&](std::vector<RoomCfg> rooms) {
        for (auto& saved : rooms) {
            if (saved.JID == room) saved.Notify = level;
        }
        return rooms;
    });
}

// Removes the saved entry only: an open conversation stays as it is, and a room that was not saved
// changes nothing.
Result<void> Rooms::forget(std::string_view room) {
    return conn_.app().store().UpdateRooms(conn_.accountID(), [&](std::vector<RoomCfg> rooms) {
        std::erase_if(rooms, [&](const RoomCfg& saved) { return saved.JID == room; });
        return rooms;
    });
}

void Rooms::openNew(const std::string& room) {
    // An empty submitted form takes the service's defaults: an instant room.
    XmlWriter form;
    form.open("query", {{"xmlns", xmpp::ns::mucOwner}});
    form.empty("x", {{"xmlns", xmpp::ns::dataForms}, {"type", "submit"}});
    form.close();
    // Waits for the answer, so it must not run where stanzas are handled; `onPresence` starts it
    // through `spawn`.
    IQOutcome r = conn_.iqWait("set", room, form.take(), roomOpenTimeout);
    if (r.error) conn_.delivery().systemMsg(room, "Could not open the new room: " + r.error->message());
}

Result<void> Rooms::setTopic(std::string_view room, std::string_view subject) {
    // Trimmed and cut before comparing, so the kept subject is measured against the text meant for
    // sending and not the raw input.
    const std::string wanted = topicText(subject);
    std::string to;
    bool unchanged = false;
    {
        auto lock = conn_.conversations().lock();
        VELKIN_TRY(conv, joinedRoom(conn_.conversations().findLocked(room)));
        // Copied because the conversation may be used only under the lock, which ends before the
        // request goes out.
        to = conv->JID;
        unchanged = conv->Subject == wanted;
    }
    // A room answers the subject it has already with nothing at all: nothing to change.
    if (unchanged) return {};
    const std::string id = requestID(conn_.nextSeq());
    {
        // Entered before sending, or a quick answer could reach `answerTopic` while the request is
        // still unknown to it.
        std::lock_guard lock(topicMu_);
        topicAsks_[id] = TopicAsk{convKey(to), wanted};
    }
    // The room answers with the new subject to every occupant, or with a refusal to the
    // sender alone; either comes back to the wait under the request's id.
    ReplyOutcome answer = conn_.sendAndWait(id, to, subjectStanza(to, wanted, id), requestTimeout);
    {
        // Removed whatever the outcome, so a request that ran out of time is not matched by a
        // later topic.
        std::lock_guard lock(topicMu_);
        topicAsks_.erase(id);
    }
    if (answer.error) return std::unexpected(std::move(*answer.error));
    // A refusal comes back as a message of type error and not as a failed wait, so it has to be
    // told apart here.
    if (const auto* chat = std::get_if<xmpp::Chat>(&*answer.value); chat && chat->Type == "error")
        return std::unexpected(topicRefusal(*chat));
    return {};
}

// Ends the waits of `setTopic` when a new subject arrives. The wait goes by request id, so an
// answer is made up for each matching request with that id put in.
void Rooms::answerTopic(const std::string& roomJID, bool fromOwnNick, const std::string& subject) {
    const std::string room = convKey(roomJID);
    std::vector<std::string> answered;
    {
        std::lock_guard lock(topicMu_);
        for (const auto& [id, ask] : topicAsks_) {
            // A change under the own nick answers each request waiting for this room. Someone
            // else's must have the same text: with "Release week" asked for, another occupant's
            // "Lunch" leaves the request waiting, while their "Release week" ends it, as the topic
            // is then the wanted one.
            if (ask.room == room && (fromOwnNick || ask.subject == subject)) answered.push_back(id);
        }
    }
    // Done after the lock is released, since `setTopic` takes the same mutex once its wait ends.
    for (const auto& id : answered) {
        xmpp::Chat answer;
        answer.Remote = roomJID;
        answer.Type = "groupchat";
        answer.ID = id;
        answer.Subject = subject;
        answer.HasSubject = true;
        (void)conn_.deliverPending(answer);
    }
}

Result<void> Rooms::invite(std::string_view room, std::string_view invitee, std::string_view reason) {
    std::string to;
    {
        auto lock = conn_.conversations().lock();
        // Checked before the invitee, so outside the room the user hears of that first, whatever
        // was typed.
        VELKIN_TRY(conv, joinedRoom(conn_.conversations().findLocked(room)));
        to = conv->JID;
    }
    VELKIN_TRY(person, checkInvitee(invitee));
    return conn_.raw(inviteStanza(to, person, reason));
}

Result<void> Rooms::changeNick(std::string_view room, std::string_view nickGiven) {
    // Checked before anything is changed, so a bad nick leaves the conversation as it was.
    VELKIN_TRY(nick, checkNick(nickGiven));
    std::string jid;
    {
        auto lock = conn_.conversations().lock();
        VELKIN_TRY(conv, joinedRoom(conn_.conversations().findLocked(room)));
        // The presence handler tells the room's answer to the new nick by Nick, and puts
        // PrevNick back should the room refuse it.
        conv->PrevNick = conv->Nick;
        // Set before the room has agreed, so that its presence for the new nick is taken as the
        // own one.
        conv->Nick = nick;
        jid = conv->JID;
    }
    // Recorded with the new nick at once; `onPresence` writes the old one back after a refusal.
    tabsAdd(conn_.app().store(), conn_.accountID(), jid, "muc", nick);
    return conn_.raw(conn_.presenceXML(jid + "/" + nick));
}

// Applies one presence from a room to its conversation: an error, a leaving or an occupant's new
// state. A room without a conversation is ignored, so closing one ends its updates.
void Rooms::onPresence(const std::string& room, const std::string& nick, const xmpp::Presence& p) {
    const auto settingsView = conn_.app().store().SettingsView();
    const Settings& settings = *settingsView;
    const std::string& account = conn_.accountID();
    JsonWriter view;
    bool made = false;
    {
        auto lock = conn_.conversations().lock();
        Conv* found = conn_.conversations().findLocked(room);
        if (!found) return;
        Conv& conv = *found;
        if (p.Type == "error") {
            // A pending nick change tells the two kinds of error apart: with one, the room refused
            // the nick and the account stays in; without one, the join failed.
            if (!conv.PrevNick.empty()) {
                conv.Nick = conv.PrevNick;
                conv.PrevNick.clear();
                // Copied under the lock, as `conv` must not be used after the unlock.
                const std::string restored = conv.Nick;
                lock.unlock();
                tabsAdd(conn_.app().store(), account, room, "muc", restored);
                conn_.delivery().systemMsg(room, "That nickname isn't available: " + p.Error);
                return;
            }
            conv.Joined = false;
            lock.unlock();
            conn_.delivery().systemMsg(room, "Could not join room: " + p.Error);
            conn_.app().hub.Publish("room", [&](JsonWriter& w) {
                w.object([&] {
                    w.member("account", account);
                    w.member("error", p.Error);
                    w.member("jid", room);
                });
            });
            return;
        }
        // A presence from the room's bare address names no occupant.
        if (nick.empty()) return;
        // During a nick change from al to al2, Nick is already al2. The leaving of al is then not
        // the own one and removes just that occupant, while the presence of al2 is.
        const bool own = nick == conv.Nick;
        if (p.Type == "unavailable") {
            conv.Occupants.erase(nick);
            if (own) {
                conv.Joined = false;
                // Once the account is out, no more presences tell of the others, so the whole list
                // goes.
                conv.Occupants.clear();
            }
        } else {
            Occupant o;
            o.Nick = nick;
            o.Role = p.Role;
            o.Affil = p.Affiliation;
            o.Show = keptShow(p.Show);
            o.Status = p.Status;
            o.JID = toLower(bareOf(p.JID));
            o.Real = conn_.realNameLocked(o.JID, nick, settings);
            // The entry is replaced as a whole, so a status or role that the new presence lacks
            // does not linger.
            conv.Occupants[nick] = std::move(o);
            if (own) {
                // The room has accepted the nick; left in place, the old one would make a later
                // join error look like a refused nick.
                conv.PrevNick.clear();
                conv.Joined = true;
                // Status 201 says that this join created the room, which then needs its settings
                // confirmed.
                made = std::find(p.RoomStatus.begin(), p.RoomStatus.end(), "201") != p.RoomStatus.end();
            }
        }
        // Written while the lock is held, so the event shows one consistent state of the room.
        view.object([&] {
            view.member("account", account);
            view.key("conv");
            writeConvView(view, conv, WithMessages::no);
        });
    }
    conn_.app().hub.PublishJSON("conv", view.text());
    // Runs apart from this handler because `openNew` waits for a reply. The room name is copied
    // into the task, as the reference may be gone by then.
    if (made) conn_.spawn([this, room] { openNew(room); });
}

}  // namespace velkin
