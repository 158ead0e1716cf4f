// The server's message archives (the account's own and each room's) and the copies other
// devices' messages reach us as (carbons): the stanzas we ask with, what we read out of a
// forwarded copy, and what the connection remembers about the queries it has out.
#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "messages/incoming.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/time.h"
#include "xmpp/namespaces.h"
#include "xmpp/stanza.h"

namespace velkin {

// One forwarded message, as an archive result or a carbon wraps it.
struct MamForwarded {
    std::string stamp;  // the forwarding delay's stamp, unparsed
    std::string from, to, type, id;
    std::string body, subject, originID;
    std::vector<xmpp::XMLElement> other;  // every child not read into a field above
};

// Reads the `forwarded` element inside an archive `result` or a carbon's `sent`/`received`
// (given whole, as the stream client kept it). Fails when there is no forwarded message.
Result<MamForwarded> decodeForwarded(const xmpp::XMLElement& wrapper);

// The archive's closing answer to one query.
struct MamFin {
    bool complete = false;  // only an attribute reading exactly "true"
    std::string last;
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
};
// The `query` element of an archive request with this query id.
std::string mamQueryXML(std::string_view queryID, const MamRequest& request);

// What LoadEarlier answers: how many messages were added and whether older ones may exist.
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
    // Whether a pending query loads older messages.
    Backlog backlog(const std::string& queryID) const;

    std::optional<bool> roomHasMAM(const std::string& room) const;
    void noteRoom(const std::string& room, bool has);

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> pending_;  // query id to the archive's JID in lower case
    std::set<std::string> backlog_;               // the pending queries that load older messages
    std::map<std::string, bool> rooms_;           // room JID in lower case; only grows
};

}  // namespace velkin
