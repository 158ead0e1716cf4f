// The server's message archives (the account's own and each room's) as a feature of the
// account: the catch-up after every login, loading older messages of a chat, and archive
// results turned into ordinary incoming messages. Beside it, the records both archives and
// carbons use: the stanzas we ask with, what we read out of a forwarded copy, and what the
// connection remembers about the queries it has out.
//
// Start at `Archive` for what a connection does with its archives; `query` is the one way
// an archive is asked, and `handle` the one way its results come in.
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/feature.h"
#include "messages/archive_position.h"
#include "messages/incoming.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/time.h"
#include "xmpp/namespaces.h"
#include "xmpp/stanza.h"

namespace velkin {

class Conn;

// One forwarded message, as an archive result or a carbon wraps it.
struct MamForwarded {
    std::string stamp;  // the forwarding delay's stamp, unparsed
    std::string from, to, type, id;
    std::string body, subject, originID;
    std::vector<xmpp::XMLElement> other;  // every child not read into a field above
};

// Reads the `forwarded` element inside an archive `result` or a carbon's `sent`/`received`
// (given whole, as the stream client kept it). Fails when there is no forwarded message.
[[nodiscard]] Result<MamForwarded> decodeForwarded(const xmpp::XMLElement& wrapper);

// The archive's closing answer to one query.
struct MamFin {
    bool complete = false;  // only an attribute reading exactly "true"
    std::string last;
    std::string first;
};
MamFin readFin(std::string_view finXML);

// The archive's time stamp of a result; an unreadable or missing one is taken as a second
// before now, so the copy still sorts before what arrives live.
Time archiveStamp(std::string_view stamp, const Time& now);

enum class LastPage { no, yes };

// One archive query; zero times and empty texts are left out of the form.
struct MamRequest {
    std::string with;
    Time start, end;
    int max = 100;
    std::string after;
    LastPage last = LastPage::no;
    // With LastPage::yes: the page before this result of the archive (its own id) instead of
    // the newest page.
    std::string before;
};
// The `query` element of an archive request with this query id.
std::string mamQueryXML(std::string_view queryID, const MamRequest& request);

// The end of one archive query: an error, or whether the archive said it has no more and the
// id of the page's last result.
struct MamOutcome {
    bool complete = true;
    std::string last;  // the page's last id, to ask for the next page after it
    std::optional<Error> error;
    std::string first;  // the page's first id, to ask for the page before it
};

// What loadEarlier answers: how many messages were added and whether older ones may exist.
struct Earlier {
    std::size_t added = 0;
    bool more = false;
};
void toJson(JsonWriter& w, const Earlier& e);

// What a connection knows about its archives: the queries it has out (a result is only taken
// for one of them, and only from the archive it went to) and which rooms keep an archive.
// Thread-safe; its lock is a leaf.
class ArchiveBook {
public:
    // Enters a query to the archive at `archive` (empty: the account's own); a backlog query
    // loads older messages for a chat the user scrolls back in.
    void expect(const std::string& queryID, const std::string& archive, Backlog backlog = Backlog::no);
    void done(const std::string& queryID);
    // The archive a pending query went to (empty for the own one), or nothing.
    std::optional<std::string> pending(const std::string& queryID) const;
    // Whether a pending query loads older messages (and for which reason).
    Backlog backlog(const std::string& queryID) const;

    std::optional<bool> roomHasMAM(const std::string& room) const;
    void noteRoom(const std::string& room, bool has);

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> pending_;  // query id to the archive's JID in lower case
    std::map<std::string, Backlog> backlog_;      // the pending queries that load older messages
    std::map<std::string, bool> rooms_;           // room JID in lower case; only grows
};

// The archives of one account. The catch-up runs on a short task of its own after every
// login; loadEarlier on the request thread that asks; results arrive on the account's task.
class Archive final : public ConnFeature {
public:
    explicit Archive(Conn& conn);
    // Writes the archive position not written yet.
    ~Archive() override;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Takes every archive result: one answering a query this connection has out, from the
    // archive it went to, goes on as the archived message; any other is dropped.
    bool handle(const xmpp::Chat& chat) override;

    // One query of the archive at `archive` (empty: the account's own); blocks until the
    // archive has answered, so never on the account's task, and its results have gone through
    // `handle` by then.
    MamOutcome query(std::string_view archive, const MamRequest& request, Backlog backlog = Backlog::no);
    // After a pause, asks whether the server keeps an archive for the account, then reads what
    // the own archive and each joined room's hold after the position taken in last, page after
    // page until the archive says it is complete (in batches of catchUpBound messages).
    // Without a position: after the newest message kept of the account (the room), else since
    // the user was last here less five minutes (a room: 24 hours back). Gives up when `stop`
    // is requested or the session has ended.
    // The session starts it on a short task once it has sent its room joins, so the rooms it
    // reads are the ones this session joins.
    void catchUp(std::stop_token stop);
    // Older messages of an open chat: saved history first, then the archive.
    [[nodiscard]] Result<Earlier> loadEarlier(std::string_view convJID);
    // Whether the last check found an archive for the account.
    bool ownArchive() const;
    // What the own server's discovery answer said about the account's archive: kept for the
    // account's view and told to the page.
    void noteOwnArchive(bool has);
    // How many catch-up pauses are under way (each has taken its starting time).
    std::size_t pausing() const { return pausing_.load(); }
    // A message with this archive id was taken in live from the archive ("" the own, else
    // the room's JID): it becomes the position once this session's catch-up of that archive
    // is done (before that, what came in between is not read yet).
    void tookIn(std::string_view archive, std::string id);
    // The history was locked and turned a message of this conversation away: the chat is told
    // once that further messages come from the server's archive after unlocking.
    void turnedAway(std::string_view convJID);
    // The history has been unlocked: what it turned away while locked is read again from the
    // archives (own and joined rooms), after their positions, on a short task.
    void readAgainAfterUnlock();
    // Whether this session's catch-up of that archive ("" the own) is done, so live messages
    // move its position.
    bool caughtUp(std::string_view archive) const;
    // A new session: its catch-up comes before live messages move a position again. An
    // account whose own archive has no position yet notes this moment as where it starts,
    // before anything is taken in, so what comes from now on is never out of a catch-up's
    // reach, even when this session ends before its catch-up.
    void sessionStarted() override;
    // A chat brought back at start-up with nothing saved for it: the catch-up fills it with
    // the own archive's newest page of it, once.
    void fillAfterRestart(std::string_view convJID);
    // The session is over: the position is written.
    void sessionEnded() override;

    // The conversation's read position (ArchivePosition), kept across restarts.
    Time readUpTo(std::string_view convJID) const;
    void markRead(std::string_view convJID, const Time& t);
    // When the account first logged in here without a position of its own archive; zero when
    // it logged in before that was noted.
    Time firstLoginHere() const;

    // Whether the room keeps an archive; remembered once the room has answered.
    bool roomKeepsArchive(std::string_view room);

    static constexpr int catchUpBound = 10'000;

private:
    // Pages of 100 from `start` (or after the position `after`), until the archive says it is
    // complete, with a pause after every catchUpBound messages; each page's last id becomes the
    // archive's position. False when the archive refused the first page.
    bool readPages(std::stop_token stop, const std::function<bool()>& sessionOver, std::string_view archive,
                   const Time& start, std::string after);
    // Whether the own server keeps an archive for the account, as this session's answer says;
    // asked of the server now when the session has none yet.
    bool ownArchiveNow();
    // The history is on but locked: what comes in is only held in memory, so no position may
    // move past it (a kill would lose it while the archive would not be asked again).
    bool historyHolding() const;
    // Reads one archive from its position, or from `start` without one (or when the archive
    // no longer knows it); then live messages move its position.
    void catchUpArchive(std::stop_token stop, std::string_view archive, const Time& start);
    // The chats of fillAfterRestart that are still open, each with the newest page the own
    // archive has of it; one whose page could not be read is tried again at the next login.
    void fillRestored(std::stop_token stop, const std::function<bool()>& sessionOver);
    bool begunThisSession() const;

    Conn& conn_;
    ArchiveBook book_;         // its own lock, a leaf
    mutable std::mutex mu_;    // a leaf
    bool ownArchive_ = false;  // [mu]
    std::set<std::string> caughtUp_;  // [mu] archives this session has read up to now
    std::set<std::string> turnedAway_;  // [mu] chats told that the locked history is full
    std::set<std::string> toFill_;      // [mu] chats restored with nothing saved, not filled yet
    bool begunHere_ = false;            // [mu] this session noted the account's first login
    ArchivePosition position_;        // its own lock, a leaf
    std::atomic<std::size_t> pausing_{0};
};

}  // namespace velkin
