/*
 * Turns received presence into what the page shows of a contact. presenceRecord makes the record
 * of one resource, with the time its show began; contactView then picks the resource that
 * represents the contact and updates the contact's own state and time. The second step depends on
 * the state left by the previous call, so it changes the Contact it is given.
 */
#include "accounts/presence.h"

#include <charconv>

namespace velkin {

void toJson(JsonWriter& w, const ContactView& v) {
    w.object([&] {
        w.member("stateSource", v.StateSource);
        w.member("stateSince", v.StateSince);
        w.member("jid", v.JID);
        w.member("name", v.Name);
        w.member("groups", v.Groups);
        w.member("show", v.Show);
        w.member("status", v.Status);
        w.member("avatar", v.Avatar);
        w.member("alias", v.Alias);
        w.member("rosterName", v.RosterName);
        w.member("important", v.Important);
    });
}

std::string keptShow(std::string_view show) {
    if (show.empty() || show == "chat") return "available";
    return std::string(show);
}

std::int64_t parsePriority(std::string_view text) {
    // from_chars reads the leading integer and stops at what follows it; it takes no "+".
    const std::size_t start = !text.empty() && text[0] == '+' ? 1 : 0;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    return ec == std::errc() ? value : 0;
}

resPresence presenceRecord(std::string_view show, std::int64_t priority, const xmpp::Presence& presence,
                           const resPresence* previous, const Time& now) {
    Time since = now;
    std::string source = "observed";
    if (!presence.DelayStamp.empty()) {
        // A delay stamp counts only if it parses, is not later than now and falls in 2000 or after
        // in UTC; otherwise the time stays "observed" now.
        if (auto stamp = parseRFC3339(presence.DelayStamp);
            stamp && !stamp->after(now) && stamp->utc().civil().year > 1999) {
            since = *stamp;
            source = "presence";
        }
    }
    // With an unchanged show the earlier time wins: away since 09:50, sent again at 10:20, stays
    // 09:50 with its old source.
    if (previous && previous->Show == show && !previous->Since.isZero() && previous->Since.before(since)) {
        since = previous->Since;
        source = previous->SinceSource;
    }
    return resPresence{since, std::move(source), std::string(show), presence.Status, priority};
}

namespace {

int showRank(std::string_view show) {
    if (show.empty() || show == "available") return 0;
    if (show == "away") return 1;
    if (show == "xa") return 2;
    if (show == "dnd") return 3;
    return 4;
}

}  // namespace

ContactView contactView(Contact& c, const ContactNames& names, const Time& now) {
    ContactView v;
    v.JID = c.JID;
    v.Name = names.name;
    v.Groups = c.Groups;
    v.Avatar = c.Avatar;
    v.Alias = names.alias;
    v.RosterName = c.Name;
    v.Important = names.important;

    const resPresence* best = nullptr;
    // The comparison is strict, so a resource at -1000 is not picked and one at -999 is.
    std::int64_t bestPriority = -1000;
    int bestRank = 0;
    for (const auto& [resource, r] : c.Res) {
        const int rank = showRank(r.Show);
        if (r.Priority > bestPriority || (r.Priority == bestPriority && rank < bestRank)) {
            best = &r;
            bestPriority = r.Priority;
            bestRank = rank;
        }
    }
    v.Show = best ? best->Show : "offline";
    v.Status = best ? best->Status : "";

    if (v.Show == "offline" && !c.PresenceKnown) {
        c.StateSince = Time();
        c.StateSource = "unknown";
    } else if (!c.StateSince.isZero()) {
        // Compared with the show of the last call, so a repeated call with the same show keeps the
        // time.
        if (v.Show != c.observedShow) {
            c.StateSince = now;
            c.StateSource = "transition";
        }
    } else if (best && !best->Since.isZero()) {
        c.StateSince = best->Since;
        c.StateSource = best->SinceSource;
    } else {
        c.StateSince = now;
        c.StateSource = "observed";
    }
    // In the unknown case the time is zero and observedShow stays as it was, so the first known
    // state is not taken for a transition.
    if (!c.StateSince.isZero()) c.observedShow = v.Show;
    v.StateSince = c.StateSince;
    v.StateSource = c.StateSource;
    return v;
}

std::string_view resourceOf(std::string_view jid) {
    const std::size_t slash = jid.find('/');
    return slash == std::string_view::npos ? std::string_view() : jid.substr(slash + 1);
}

}  // namespace velkin
