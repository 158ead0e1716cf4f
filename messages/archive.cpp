// The message archives: asking whether they exist, the catch-up after every login (the own
// archive since the user was last here, each joined room's since its newest message), loading
// older messages of a chat (saved history first, then the archive), and turning each archive
// result into an ordinary incoming message for the pipeline, where delivery drops what is
// already known.
#include "messages/archive.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "accounts/account_event.h"
#include "accounts/account_mgmt.h"
#include "accounts/conn.h"
#include "accounts/server_features.h"
#include "core/app.h"
#include "messages/deliver.h"
#include "messages/rooms.h"
#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

using namespace std::chrono_literals;

constexpr auto discoTimeout = 8s;
constexpr auto queryTimeout = 25s;
constexpr auto catchUpDelay = 6s;
constexpr auto roomPause = 150ms;
constexpr auto batchPause = 2s;
constexpr int pageSize = 100;
constexpr auto catchUpReach = 30 * 24h;
constexpr int earlierPage = 50;
// Pages of copies of shown messages passed over at most before "Load earlier" answers.
constexpr std::size_t earlierPagesAtMost = 40;
constexpr std::size_t earlierStored = 100;

std::string formTime(const Time& t) { return t.utc().rfc3339(); }

bool lists(const std::vector<std::string>& features, std::string_view feature) {
    return std::find(features.begin(), features.end(), feature) != features.end();
}

// Waits until the clock has moved on by d; false when stopped or when the session is over
// first (a session that ends for good is never stopped, and nothing may wait on it). The
// catch-up looks at the clock in short real steps instead of sleeping on it: it is not one of
// the waits the rest of a session is driven by, and a clock that tests move by hand still sets
// it off. `pausing` counts the waits under way, so a test moves that clock only once the wait
// has taken its starting time.
bool pause(Clock& clock, std::chrono::nanoseconds d, std::stop_token stop, const std::function<bool()>& sessionOver,
           std::atomic<std::size_t>& pausing) {
    const auto until = clock.monotonic() + d;
    ++pausing;
    struct Done {
        std::atomic<std::size_t>& n;
        ~Done() { --n; }
    } done{pausing};
    while (clock.monotonic() < until) {
        if (stop.stop_requested() || sessionOver()) return false;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, 50ms));
    }
    return !stop.stop_requested() && !sessionOver();
}

// The scope in force inside `node`, given the one around it.
XmlScope inside(XmlScope scope, const XmlNode& node) {
    pushDeclarations(scope, node);
    return scope;
}

}  // namespace

// ---- the records ----

Result<MamForwarded> decodeForwarded(const xmpp::XMLElement& wrapper) {
    VELKIN_TRY(doc, wrapper.parse());
    const XmlNode* forwarded = doc.root.child(xmpp::ns::forward, "forwarded");
    if (!forwarded) return fail("no forwarded message");
    const XmlNode* message = forwarded->child(xmpp::ns::client, "message");
    if (!message) message = forwarded->child("message");
    if (!message) return fail("no forwarded message");

    MamForwarded out;
    if (const XmlNode* delay = forwarded->child(xmpp::ns::delay, "delay")) out.stamp = delay->attr("stamp");
    // The forwarded message is read the way the stream client reads a live one, from a
    // self-contained copy that keeps the prefixes its ancestors declared.
    const XmlScope scope = inside(inside(wrapper.Scope, doc.root), *forwarded);
    VELKIN_TRY(copy, parseLenient(writeElement(message->name, message->attrs, doc.inner(*message), scope)));
    xmpp::Chat chat = xmpp::decodeChat(copy, {});
    out.from = chat.Remote;
    out.to = message->attr("to");
    out.type = chat.Type;
    out.id = chat.ID;
    out.body = chat.Text;
    out.subject = chat.Subject;
    out.originID = chat.OriginID;
    out.other = std::move(chat.OtherElem);
    return out;
}

MamFin readFin(std::string_view finXML) {
    MamFin fin;
    auto doc = parseLenient(finXML);
    if (!doc) return fin;
    fin.complete = doc->root.attr("complete") == "true";
    if (const XmlNode* set = doc->root.child("set")) {
        fin.last = std::string(set->childText("last"));
        fin.first = std::string(set->childText("first"));
    }
    return fin;
}

Time archiveStamp(std::string_view stamp, const Time& now) {
    if (auto t = parseRFC3339(stamp)) return *t;
    return now.add(-1s);
}

std::string mamQueryXML(std::string_view queryID, const MamRequest& r) {
    XmlWriter w;
    w.open("query", {{"xmlns", xmpp::ns::mam}, {"queryid", queryID}});
    w.open("x", {{"xmlns", xmpp::ns::dataForms}, {"type", "submit"}});
    const auto field = [&](std::vector<XmlWriter::Attr> attrs, std::string_view value) {
        w.open("field", attrs).element("value", value).close();
    };
    field({{"var", "FORM_TYPE"}, {"type", "hidden"}}, xmpp::ns::mam);
    if (!r.with.empty()) field({{"var", "with"}}, r.with);
    if (!r.start.isZero()) field({{"var", "start"}}, formTime(r.start));
    if (!r.end.isZero()) field({{"var", "end"}}, formTime(r.end));
    w.close();
    w.open("set", {{"xmlns", xmpp::ns::rsm}});
    w.element("max", std::to_string(r.max));
    if (r.last == LastPage::yes) {
        if (r.before.empty()) w.empty("before");
        else w.element("before", r.before);
    } else if (!r.after.empty()) {
        w.element("after", r.after);
    }
    w.close();
    w.close();
    return w.take();
}

void toJson(JsonWriter& w, const Earlier& e) {
    w.object([&] {
        w.member("added", e.added);
        w.member("more", e.more);
    });
}

void ArchiveBook::expect(const std::string& queryID, const std::string& archive, Backlog backlog) {
    std::lock_guard lock(mu_);
    pending_[queryID] = toLower(archive);
    if (backlog != Backlog::no) backlog_[queryID] = backlog;
}

void ArchiveBook::done(const std::string& queryID) {
    std::lock_guard lock(mu_);
    pending_.erase(queryID);
    backlog_.erase(queryID);
}

Backlog ArchiveBook::backlog(const std::string& queryID) const {
    std::lock_guard lock(mu_);
    auto it = backlog_.find(queryID);
    return it == backlog_.end() ? Backlog::no : it->second;
}

std::optional<std::string> ArchiveBook::pending(const std::string& queryID) const {
    std::lock_guard lock(mu_);
    auto it = pending_.find(queryID);
    if (it == pending_.end()) return std::nullopt;
    return it->second;
}

std::optional<bool> ArchiveBook::roomHasMAM(const std::string& room) const {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(toLower(room));
    if (it == rooms_.end()) return std::nullopt;
    return it->second;
}

void ArchiveBook::noteRoom(const std::string& room, bool has) {
    std::lock_guard lock(mu_);
    rooms_[toLower(room)] = has;
}

// ---- the feature ----

MamOutcome Archive::query(std::string_view archive, const MamRequest& request, Backlog backlog) {
    const std::string queryID = fmt::format("q{}", conn_.nextSeq());
    book_.expect(queryID, std::string(archive), backlog);
    // The results come before the answer on the one stream, so they are all handled by the
    // time the wait ends; anything later for this id is no longer taken.
    IQOutcome r = conn_.iqWait("set", archive, mamQueryXML(queryID, request), queryTimeout);
    book_.done(queryID);
    if (r.error) return {true, {}, r.error};
    MamFin fin = readFin(r.iq.Query);
    return {fin.complete, std::move(fin.last), std::nullopt, std::move(fin.first)};
}

bool Archive::ownArchive() const {
    std::lock_guard lock(mu_);
    return ownArchive_;
}

bool Archive::ownArchiveNow() {
    auto offer = conn_.serverFeatures().offer();
    return offer && offer->archive;  // a failed ask counts as none, and is asked again next time
}

void Archive::noteOwnArchive(bool has) {
    {
        std::lock_guard lock(mu_);
        ownArchive_ = has;
    }
    AccountEvent{.id = conn_.accountID(), .mam = has}.publish(conn_.app().hub);
}

bool Archive::roomKeepsArchive(std::string_view room) {
    const std::string key = convKey(room);
    if (auto known = book_.roomHasMAM(key)) return *known;
    auto info = conn_.discoInfo(key, discoTimeout);
    if (info.error) return false;  // asked again at the next need
    const bool has = lists(info.info.Features, xmpp::ns::mam);
    book_.noteRoom(key, has);
    return has;
}

bool Archive::readPages(std::stop_token stop, const std::function<bool()>& sessionOver, std::string_view archive,
                        const Time& start, std::string after) {
    // Messages taken in while the saved history was locked were only held in memory, and past
    // the cap turned away to be fetched again: once any page was read so, the position stays
    // where it was for the rest of this reading, even if the history is unlocked before its
    // answer is done.
    bool held = false;
    for (int read = 0; !stop.stop_requested(); read += pageSize) {
        // A long absence is read in batches with a breath between them, so a catch-up of many
        // thousands doesn't hold the connection's answers up; it still goes on to the end, as
        // the position may only pass what was read.
        if (read > 0 && read % catchUpBound == 0) {
            logf("[{}] catch-up of {}: {} messages read, going on", prefixRunes(conn_.accountID(), 4),
                 archive.empty() ? std::string_view("the own archive") : archive, read);
            if (!pause(conn_.clock(), batchPause, stop, sessionOver, pausing_)) return true;
        }
        MamRequest request;
        if (after.empty()) request.start = start;
        request.max = pageSize;
        request.after = after;
        held = held || historyHolding();
        MamOutcome out = query(archive, request);
        if (out.error) return read > 0;
        if (out.last.empty()) return true;
        held = held || historyHolding();
        if (!held) position_.advance(archive, out.last);
        if (out.complete) return true;
        after = std::move(out.last);
    }
    return true;
}

void Archive::catchUpArchive(std::stop_token stop, std::string_view archive, const Time& start) {
    const std::shared_ptr<ConnStream> session = conn_.currentStream();
    const std::function<bool()> sessionOver = [&] { return !session || conn_.currentStream() != session; };
    const auto from = position_.of(archive);
    bool read = from && readPages(stop, sessionOver, archive, start, *from);
    // No position, or one the archive no longer knows: from the time instead.
    if (!read && !start.isZero()) read = readPages(stop, sessionOver, archive, start, "");
    // Read only in part: live messages may not move the position past what is still unread.
    if (stop.stop_requested() || sessionOver()) return;
    {
        std::lock_guard lock(mu_);
        caughtUp_.insert(std::string(archive));
    }
    if (auto wrote = position_.flush(); !wrote) logf("archive position: {}", wrote.error().message());
}

void Archive::catchUp(std::stop_token stop) {
    Clock& clock = conn_.clock();
    App& app = conn_.app();
    const std::shared_ptr<ConnStream> session = conn_.currentStream();
    // A session that ended meanwhile has a catch-up of its own coming.
    const auto sessionOver = [&] { return !session || conn_.currentStream() != session; };
    if (!pause(clock, catchUpDelay, stop, sessionOver, pausing_)) return;

    // A request may have asked already in this session; then its answer counts.
    const auto offer = conn_.serverFeatures().offer();
    if (!offer) noteOwnArchive(false);  // asked again at the next need
    const bool mam = offer && offer->archive;

    const Time now = clock.now();
    if (mam) {
        // Without a position: after the newest message kept of the account, else since the
        // user was last here; never more than 30 days back.
        Time newest;
        conn_.conversations().forEach([&](const Conv& c) {
            if (c.Kind != ConvKind::chat) return;
            for (const Msg& m : c.Msgs) {
                if (!m.System && m.TS.after(newest)) newest = m.TS;
            }
        });
        Time since = !newest.isZero() ? newest.add(-5min) : app.prevSeen.isZero() ? Time{} : app.prevSeen.add(-5min);
        // Nothing from before the account's first login here was ever ours to miss; what came
        // after it is, though no page was open and nothing was kept.
        // The session that noted the first login took in everything since live.
        if (const Time first = position_.ownFrom(); !first.isZero() && !begunThisSession()) {
            since = std::max(since, Time::unix(first.unixSeconds()));  // archive stamps have whole seconds
        }
        if (!since.isZero()) since = std::max(since, now.add(-catchUpReach));
        catchUpArchive(stop, "", since);
        if (stop.stop_requested()) return;
        // After the catch-up, so what came while the engine was down has been taken in as new
        // first; the page then only adds what was taken in before the restart.
        fillRestored(stop, sessionOver);
        if (stop.stop_requested()) return;
        // Copies land after whatever arrived live in the meantime: show each chat in time order.
        std::vector<std::string> unsorted;
        conn_.conversations().forEach([&](const Conv& c) {
            if (c.Kind != ConvKind::chat) return;
            const bool sorted = std::is_sorted(c.Msgs.begin(), c.Msgs.end(),
                                               [](const Msg& a, const Msg& b) { return a.TS.before(b.TS); });
            if (!sorted) unsorted.push_back(c.JID);
        });
        for (const auto& jid : unsorted) conn_.conversations().publishMsgs(jid);
    }

    struct RoomStart {
        std::string jid;
        Time start;
    };
    std::vector<RoomStart> rooms;
    conn_.conversations().forEach([&](const Conv& c) {
        if (c.Kind != ConvKind::room || !c.Joined) return;
        Time newest;
        for (const Msg& m : c.Msgs) {
            if (!m.System && m.TS.after(newest)) newest = m.TS;
        }
        rooms.push_back({c.JID, newest.isZero() ? now.add(-24h) : std::max(newest.add(-60s), now.add(-catchUpReach))});
    });
    for (const auto& room : rooms) {
        if (stop.stop_requested()) return;
        if (!pause(clock, roomPause, stop, sessionOver, pausing_)) return;
        if (roomKeepsArchive(room.jid)) catchUpArchive(stop, convKey(room.jid), room.start);
    }
}

Archive::Archive(Conn& conn)
    : conn_(conn), position_(ArchivePosition::fileFor(conn.app().dirPath, conn.accountID()), conn.clock()) {}

Archive::~Archive() {
    if (auto wrote = position_.flush(); !wrote) logf("archive position: {}", wrote.error().message());
}

bool Archive::historyHolding() const {
    App& app = conn_.app();
    return app.hist && app.hist->SavingNow().holding;
}

void Archive::turnedAway(std::string_view convJID) {
    const std::string key = convKey(convJID);
    {
        std::lock_guard lock(mu_);
        if (!turnedAway_.insert(key).second) return;
    }
    conn_.delivery().systemMsg(key, "Saved history is locked and holds no more new messages: the rest will be fetched "
                                    "from the server's archive once you unlock it.");
}

void Archive::readAgainAfterUnlock() {
    std::vector<std::string> rooms;
    {
        std::lock_guard lock(mu_);
        turnedAway_.clear();
    }
    if (conn_.stateNow() != ConnState::online) return;  // the next session's catch-up reads them
    conn_.conversations().forEach([&](const Conv& c) {
        if (c.Kind == ConvKind::room && c.Joined) rooms.push_back(c.JID);
    });
    conn_.spawn([this, rooms = std::move(rooms)] {
        const std::stop_token never;  // the queries end when the session does
        if (ownArchive()) catchUpArchive(never, "", Time{});
        for (const auto& room : rooms) {
            if (roomKeepsArchive(room)) catchUpArchive(never, convKey(room), Time{});
        }
    });
}

void Archive::tookIn(std::string_view archive, std::string id) {
    if (id.empty() || historyHolding()) return;
    {
        std::lock_guard lock(mu_);
        if (!caughtUp_.contains(std::string(archive))) return;
    }
    position_.advance(archive, std::move(id));
}

bool Archive::caughtUp(std::string_view archive) const {
    std::lock_guard lock(mu_);
    return caughtUp_.contains(std::string(archive));
}

Time Archive::readUpTo(std::string_view convJID) const { return position_.readUpTo(convKey(convJID)); }

Time Archive::firstLoginHere() const { return position_.ownFrom(); }

void Archive::markRead(std::string_view convJID, const Time& t) { position_.markRead(convKey(convJID), t); }

void Archive::sessionStarted() {
    const bool begin = !position_.of("") && position_.ownFrom().isZero();
    {
        std::lock_guard lock(mu_);
        caughtUp_.clear();
        begunHere_ = begin;
    }
    if (!begin) return;
    if (auto wrote = position_.beginOwnAt(conn_.clock().now()); !wrote) {
        logf("archive position: {}", wrote.error().message());
    }
}

bool Archive::begunThisSession() const {
    std::lock_guard lock(mu_);
    return begunHere_;
}

void Archive::fillAfterRestart(std::string_view convJID) {
    std::lock_guard lock(mu_);
    toFill_.insert(convKey(convJID));
}

void Archive::fillRestored(std::stop_token stop, const std::function<bool()>& sessionOver) {
    std::vector<std::string> chats;
    {
        std::lock_guard lock(mu_);
        chats.assign(toFill_.begin(), toFill_.end());
    }
    for (const std::string& jid : chats) {
        if (stop.stop_requested() || sessionOver()) return;
        // A chat the user closed meanwhile stays closed: the page would open it again.
        std::unordered_set<std::string> before;
        const bool open = conn_.conversations().with(jid, [&](Conv& conv) {
            for (const Msg& m : conv.Msgs) before.insert(m.UID);
        });
        if (open) {
            MamRequest request;
            request.with = jid;
            request.max = earlierPage;
            request.last = LastPage::yes;
            if (query("", request, Backlog::restored).error) continue;
            // What the page added was taken in before the restart, so it goes before what the
            // catch-up and live delivery brought since, also where whole-second stamps tie.
            conn_.conversations().with(jid, [&](Conv& conv) {
                std::stable_partition(conv.Msgs.begin(), conv.Msgs.end(),
                                      [&](const Msg& m) { return m.History && !before.contains(m.UID); });
            });
            conn_.conversations().publishMsgs(jid);
        }
        std::lock_guard lock(mu_);
        toFill_.erase(jid);
    }
}

void Archive::sessionEnded() {
    {
        std::lock_guard lock(mu_);
        caughtUp_.clear();
    }
    if (auto wrote = position_.flush(); !wrote) logf("archive position: {}", wrote.error().message());
}

Result<Earlier> Archive::loadEarlier(std::string_view convJID) {
    const std::string key = convKey(convJID);
    Time oldest;
    std::string kind, jid;
    std::string oldestArchived;  // the archive's id of the oldest message that has one
    std::size_t count = 0;
    Clock& clock = conn_.clock();
    const bool open = conn_.conversations().with(key, [&](Conv& conv) {
        oldest = conv.Msgs.empty() ? clock.now() : conv.Msgs.front().TS;
        kind = std::string(kindName(conv.Kind));
        jid = conv.JID;
        count = conv.Msgs.size();
        for (const Msg& m : conv.Msgs) {
            if (m.ID.empty()) continue;
            oldestArchived = m.ID;
            break;
        }
    });
    if (!open) return fail("no such conversation");

    App& app = conn_.app();
    std::vector<Msg> stored =
        app.hist ? app.hist->Before(conn_.accountID(), jid, oldest, earlierStored) : std::vector<Msg>{};
    if (!stored.empty()) {
        std::size_t kept = 0;
        conn_.conversations().with(key, [&](Conv& conv) {
            std::vector<Msg> front;
            for (Msg& m : stored) {
                if (m.UID.empty()) m.UID = newID();
                if (findUID(conv.Msgs, m.UID) >= 0) continue;
                front.push_back(std::move(m));
            }
            kept = front.size();
            conv.Msgs.insert(conv.Msgs.begin(), std::make_move_iterator(front.begin()),
                             std::make_move_iterator(front.end()));
        });
        if (kept > 0) {
            conn_.conversations().publishMsgs(jid);
            return Earlier{kept, true};
        }
    }

    // Asked only now, as saved history needs no server; in the first seconds of a session the
    // server's answer may not be known yet, and is asked for at once.
    const bool archive = kind == "muc" ? roomKeepsArchive(jid) : ownArchiveNow();
    if (!archive) return fail("your server doesn't keep a message archive, and there is nothing older saved here");
    MamRequest request;
    if (kind != "muc") request.with = jid;
    request.max = earlierPage;
    request.last = LastPage::yes;
    // The page before the oldest message the archive knows by its id: by time, a page that
    // ends inside a second loses the rest of that second where the archive stamps finer than
    // the whole seconds a query can name. Only a chat with no archived message at all asks
    // by time.
    if (oldestArchived.empty()) request.end = oldest;
    else request.before = oldestArchived;
    // By time, the page up to the oldest message's second can hold nothing but copies of what
    // the chat shows (more than a page said in that second): then the page before that page's
    // first result is asked for, by the archive's own id, until one brings something new or
    // the archive has no more.
    std::unordered_set<std::string> shown;
    conn_.conversations().with(key, [&](Conv& conv) {
        for (const Msg& m : conv.Msgs) shown.insert(m.UID);
    });
    for (std::size_t page = 1;; ++page) {
        MamOutcome out = query(kind == "muc" ? jid : "", request, Backlog::yes);
        if (out.error) return std::unexpected(*out.error);
        std::size_t now = 0;
        conn_.conversations().with(key, [&](Conv& conv) {
            now = conv.Msgs.size();
            // What the page brought is no newer than the oldest message shown, but copies
            // stamped in that message's second were placed after it: the page goes first.
            std::stable_partition(conv.Msgs.begin(), conv.Msgs.end(),
                                  [&](const Msg& m) { return m.History && !shown.contains(m.UID) && !m.TS.after(oldest); });
        });
        const std::size_t grown = now > count ? now - count : 0;
        if (grown > 0 || out.complete || out.first.empty() || page == earlierPagesAtMost) {
            if (grown > 0) conn_.conversations().publishMsgs(jid);
            return Earlier{grown, grown > 0 || !out.complete};
        }
        request.before = std::move(out.first);
    }
}

bool Archive::handle(const xmpp::Chat& chat) {
    const xmpp::XMLElement* result = nullptr;
    for (const auto& e : chat.OtherElem) {
        if (e.XMLName.space == xmpp::ns::mam && e.XMLName.local == "result") result = &e;
    }
    if (!result) return false;

    // Only an answer to a query this connection has out, from the archive it asked.
    const std::string queryID(result->attr("queryid"));
    const auto archive = book_.pending(queryID);
    if (!archive) return true;
    const std::string& ownBare = conn_.ownBare();
    const std::string sender = toLower(chat.Remote);
    if (archive->empty() ? !(sender.empty() || sender == ownBare) : sender != *archive) return true;

    auto fwd = decodeForwarded(*result);
    if (!fwd) return true;
    if (fwd->body.empty() && fwd->other.empty()) return true;

    xmpp::Chat c;
    c.Type = fwd->type;
    c.Text = fwd->body;
    c.Subject = fwd->subject;
    c.HasSubject = !fwd->subject.empty();  // an old topic change is shown, an old clearing is not replayed
    c.ID = fwd->id;
    c.OriginID = fwd->originID;
    c.OtherElem = fwd->other;
    for (const auto& e : c.OtherElem) c.Other.push_back(e.String());
    c.Stamp = archiveStamp(fwd->stamp, conn_.clock().now());
    c.StanzaID.ID = result->attr("id");

    if (!archive->empty()) {
        // A room's archive speaks for that room only: its messages go to the room, from
        // occupants of the room, and never become one-to-one messages.
        if (fwd->type != "groupchat" || convKey(bareOf(fwd->from)) != *archive || resourceOf(fwd->from).empty()) {
            return true;
        }
        c.Remote = fwd->from;
        c.StanzaID.By = *archive;
        conn_.rooms().onMessage(c);
        return true;
    }
    if (fwd->type == "groupchat") {
        c.Remote = fwd->from;
        c.StanzaID.By = toLower(bareOf(fwd->from));
        conn_.rooms().onMessage(c);
        return true;
    }
    const bool sent = toLower(bareOf(fwd->from)) == ownBare;
    c.Remote = sent ? fwd->to : fwd->from;
    if (c.Remote.empty()) return true;
    c.StanzaID.By = ownBare;
    conn_.chatReceiver().receive(sent ? Out::yes : Out::no, Retried::no, c, book_.backlog(queryID));
    return true;
}

}  // namespace velkin
