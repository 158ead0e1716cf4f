// Building a contact card: the roster's part under the state lock, then every question to
// the entity on a thread of its own, each writing its answer into the card under the card's
// own lock. Unanswered questions leave their fields empty; the card always comes back.
#include "accounts/contact_card.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "accounts/blocking.h"
#include "accounts/conn.h"
#include "accounts/roster.h"
#include "core/app.h"
#include "core/settings_editors.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

// The questions run side by side, so the largest of these timeouts, not their sum, bounds how long
// the card waits for answers.
constexpr std::chrono::seconds vcardTimeout{8};
constexpr std::chrono::seconds queryTimeout{6};
// 10 × 365 × 86,400 seconds. parseLastActivity refuses anything larger, which also keeps the later
// subtraction from the current time within range.
constexpr std::int64_t tenYears = 315'360'000;
// Each resource asked costs three threads and three queries, so six means up to eighteen.
// Resources past the limit are still listed, but with Client, Time and Idle empty.
constexpr std::size_t resourcesAsked = 6;

// An empty text is false. Only ASCII digits pass, so localTimeText may subtract '0' from each
// character.
bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void toJson(JsonWriter& w, const ResInfo& r) {
    w.object([&] {
        w.member("resource", r.Resource);
        w.member("show", r.Show);
        w.member("status", r.Status);
        w.member("priority", r.Priority);
        w.member("idle", r.Idle, Omit::whenEmpty);
        w.member("client", r.Client, Omit::whenEmpty);
        w.member("time", r.Time, Omit::whenEmpty);
    });
}

// Takes no lock, so it needs a finished card, as ContactCards::card returns it. The "room" key is
// absent, not null, for anyone who is not a room occupant.
void toJson(JsonWriter& w, const UserInfo& u) {
    w.object([&] {
        w.member("stateSource", u.StateSource);
        w.member("observedStateSince", u.ObservedStateSince);
        w.member("show", u.Show);
        w.member("stateSince", u.StateSince);
        w.member("jid", u.JID);
        w.member("name", u.Name);
        w.member("alias", u.Alias);
        w.member("dirName", u.DirName);
        w.member("rosterName", u.RosterName);
        w.member("inRoster", u.InRoster);
        w.member("groups", u.Groups);
        w.member("avatar", u.Avatar);
        w.member("resources", u.Resources);
        w.key("vcard");
        w.sortedObject(u.VCard);
        w.member("lastSeen", u.LastSeen);
        w.member("software", u.Software);
        w.member("blocked", u.Blocked);
        if (u.Room) w.member("room", *u.Room);
        w.member("roomName", u.RoomName, Omit::whenEmpty);
    });
}

// Divisions truncate: 3599 seconds is still "idle 59 min". Anything under a minute, zero included,
// counts as active.
std::string idleText(std::int64_t seconds) {
    if (seconds < 60) return "active now";
    if (seconds < 3600) return fmt::format("idle {} min", seconds / 60);
    const std::int64_t hours = seconds / 3600;
    // Days start at 48 hours, so the smallest count is 2 and the plural always fits.
    if (hours >= 48) return fmt::format("idle {} days", hours / 24);
    // For 11,220 seconds hours is 3 and the remainder 420 seconds, giving "idle 3h 07m".
    return fmt::format("idle {}h {:02}m", hours, (seconds % 3600) / 60);
}

std::string localTimeText(std::string_view utcText, std::string_view tzoText) {
    auto utc = parseRFC3339(trimSpace(utcText));
    if (!utc) return {};
    const std::string_view tzo = trimSpace(tzoText);
    int offset = 0;
    // An empty offset or "Z" is read as UTC and is not a failure.
    if (!tzo.empty() && tzo != "Z") {
        // The length is tested first, so the fixed positions read after it exist. Only the form
        // "+02:00" or "-03:30" passes.
        if (tzo.size() != 6 || (tzo[0] != '+' && tzo[0] != '-') || tzo[3] != ':' || !allDigits(tzo.substr(1, 2)) ||
            !allDigits(tzo.substr(4, 2)))
            return {};
        const int hours = (tzo[1] - '0') * 10 + (tzo[2] - '0');
        const int minutes = (tzo[4] - '0') * 10 + (tzo[5] - '0');
        // The sign covers hours and minutes together: "-03:30" becomes -(10,800 + 1,800) = -12,600
        // seconds.
        offset = (tzo[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    }
    std::string label = "UTC";
    // A zero offset, even one written "+00:00", leaves the label as plain "UTC".
    if (offset != 0) {
        // Dividing the absolute value keeps a second minus sign out of the hours and minutes:
        // 12,600 gives 03 and 30, and the sign is put in front once.
        const int magnitude = std::abs(offset);
        label += fmt::format("{}{:02}:{:02}", offset > 0 ? "+" : "\u2212", magnitude / 3600, magnitude % 3600 / 60);
    }
    const CivilTime at = utc->withOffset(offset).civil();
    // Hours 0 and 12 both show as 12, and 15 shows as 3; AM or PM is still taken from the 24-hour
    // value.
    const int hour12 = at.hour % 12 == 0 ? 12 : at.hour % 12;
    return fmt::format("{}:{:02} {} ({})", hour12, at.minute, at.hour < 12 ? "AM" : "PM", label);
}

std::vector<std::string> nonEmpty(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        std::string_view trimmed = trimSpace(t);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

// Hours are never turned into days, so two days reads "48h0m0s ago". The seconds are a fixed "0s"
// because the span is already rounded to minutes.
std::string lastSeenText(std::int64_t seconds) {
    if (seconds < 60) return "just now";
    // 89 seconds gives 1 minute and 90 gives 2; 3570 rounds up to 60 minutes and so reads "1h0m0s
    // ago".
    const std::int64_t minutes = (seconds + 30) / 60;  // halves away from zero
    std::string span;
    if (minutes >= 60) span = fmt::format("{}h", minutes / 60);
    span += fmt::format("{}m0s", minutes % 60);
    return span + " ago";
}

// Returns an empty map when the text cannot be parsed. A label appears only if its value has
// something in it, so callers need not expect every key.
std::map<std::string, std::string> vcardFields(std::string_view vcard) {
    std::map<std::string, std::string> out;
    auto doc = lenientDecode(vcard);
    if (!doc) return out;
    auto put = [&](const std::string& label, std::string_view value) {
        std::string_view trimmed = trimSpace(value);
        // Leaving before the assignment means a blank value can't wipe out an earlier one under
        // the same label.
        if (trimmed.empty()) return;
        out[label] = cutRunes(trimmed, 400);
    };
    const XmlNode& card = doc->root;
    put("Full name", card.childText("FN"));
    put("Nickname", card.childText("NICKNAME"));
    put("Birthday", card.childText("BDAY"));
    // EMAIL and TEL may occur more than once. They share one label each, so the last one with a
    // non-blank value wins.
    for (const auto& child : card.children) {
        if (child.name.local == "EMAIL") put("Email", child.childText("USERID"));
        if (child.name.local == "TEL") put("Phone", child.childText("NUMBER"));
    }
    if (const XmlNode* org = card.child("ORG")) put("Organization", org->childText("ORGNAME"));
    put("Title", card.childText("TITLE"));
    put("Role", card.childText("ROLE"));
    put("Website", card.childText("URL"));
    if (const XmlNode* adr = card.child("ADR")) {
        // Blank parts are dropped before joining, so a missing region gives "Oslo, Norway" with no
        // stray comma.
        std::vector<std::string> parts = nonEmpty({std::string(adr->childText("LOCALITY")),
                                                   std::string(adr->childText("REGION")),
                                                   std::string(adr->childText("CTRY"))});
        std::string joined;
        for (const auto& p : parts) joined += (joined.empty() ? "" : ", ") + p;
        put("Location", joined);
    }
    put("About", card.childText("DESC"));
    return out;
}

// The name is required: without it a version or system alone yields an empty text. Trimming
// removes the space left behind when there is no version.
std::string softwareText(std::string_view versionQuery) {
    auto doc = lenientDecode(versionQuery);
    if (!doc) return {};
    const std::string_view name = doc->root.childText("name");
    if (name.empty()) return {};
    std::string text(trimSpace(fmt::format("{} {}", name, doc->root.childText("version"))));
    if (const std::string_view os = doc->root.childText("os"); !os.empty()) text += " · " + cutRunes(os, 60);
    return text;
}

// Zero seconds is a valid answer, so failure is reported as nullopt and not as 0.
std::optional<LastActivity> parseLastActivity(std::string_view query) {
    auto doc = lenientDecode(query);
    if (!doc) return std::nullopt;
    const XmlAttr* attr = doc->root.findAttr("", "seconds");
    if (!attr) return std::nullopt;
    std::int64_t seconds = 0;
    const std::string& v = attr->value;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // The whole attribute must be one number: "12s" fails because parsing stops early, and a value
    // too big for 64 bits fails through ec.
    if (ec != std::errc() || end != v.data() + v.size() || seconds < 0 || seconds > tenYears) return std::nullopt;
    return LastActivity{seconds, innerText(doc->inner(doc->root))};
}

// Gathers local facts first, under two locks held one after the other and never together. Both are
// released before any question is sent, so slow answers hold up no one else. The jid may carry a
// resource; the bare, lower-case form is used for lookups.
UserInfo ContactCards::card(std::string_view jidText, std::string_view nickText) {
    const std::string jid(trimSpace(jidText));
    const std::string nick(nickText);
    const std::string room = toLower(bareOf(jid));
    App& app = conn_.app();
    const std::string& accountID = conn_.accountID();
    // settings is a reference reached through this view, so the view stays a named local for the
    // whole call.
    const auto settingsView = app.store().SettingsView();
    const Settings& settings = *settingsView;

    UserInfo card;
    std::optional<Occupant> occupant;
    {
        auto table = conn_.conversations().lock();
        if (!nick.empty()) {
            auto& convs = conn_.conversations().allLocked();
            auto conv = convs.find(room);
            if (conv != convs.end() && conv->second.Kind == ConvKind::room) {
                auto o = conv->second.Occupants.find(nick);
                // Copied out, because the occupant is used long after the conversations lock is
                // released.
                if (o != conv->second.Occupants.end()) occupant = o->second;
            }
        }
    }
    // An occupant without a JID has a real address the room does not show. The only way to reach
    // them is room address plus nick, and the nick keeps its case.
    const bool hiddenOccupant = occupant && occupant->JID.empty();
    std::string target = room;
    if (occupant) target = hiddenOccupant ? room + "/" + nick : toLower(bareOf(occupant->JID));
    card.JID = target;
    card.Room = occupant;
    if (occupant) card.RoomName = room;

    // For a hidden occupant this falls back to the room's own address, which is why the name is
    // replaced further down.
    const std::string bareTarget = toLower(bareOf(target));
    {
        std::lock_guard lock(conn_.mu_);
        auto it = conn_.roster_.find(bareTarget);
        if (it != conn_.roster_.end()) {
            Contact& c = it->second;
            const ContactView view = contactView(c, conn_.namesFor(c, settings), conn_.clock().now());
            card.Show = view.Show;
            card.StateSince = view.StateSince;
            card.StateSource = view.StateSource;
            // Keeps the roster's own time, since the last-activity answer may later overwrite
            // StateSince.
            card.ObservedStateSince = view.StateSince;
            card.InRoster = true;
            card.RosterName = c.Name;
            card.Avatar = c.Avatar;
            card.Groups = c.Groups;
            for (const auto& [resource, p] : c.Res) {
                card.Resources.push_back(ResInfo{.Resource = resource, .Show = p.Show, .Status = p.Status,
                                                 .Priority = p.Priority});
            }
        }
    }
    // Highest priority first, equal ones in roster order. This must finish before the tasks start,
    // as they address resources by index.
    std::stable_sort(card.Resources.begin(), card.Resources.end(),
                     [](const ResInfo& a, const ResInfo& b) { return a.Priority > b.Priority; });

    card.Alias = Alias(settings, bareTarget);
    card.DirName = app.nameInDirs(accountID, bareTarget);
    // Uses RosterName, so it has to follow the roster block.
    card.Name = nameForAcct(app, accountID, bareTarget, card.RosterName);
    if (hiddenOccupant) card.Name = occupant->Real.empty() ? nick : occupant->Real;
    card.Blocked = conn_.blocking().isBlocked(target);

    // Declared before tasks, so on any exit the threads are joined before the mutex and the card
    // they refer to are destroyed.
    std::mutex cardMu;
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&] {
        IQOutcome r = conn_.iqWait("get", target, XmlWriter::emptyElement("vCard", {{"xmlns", xmpp::ns::vcard}}), vcardTimeout);
        if (r.error || !lenientDecode(r.iq.Query)) return;
        const std::string avatar = app.saveVCardPhoto(r.iq.Query);
        auto fields = vcardFields(r.iq.Query);
        std::lock_guard lock(cardMu);
        // Without a saved photo the roster's avatar stays.
        if (!avatar.empty()) card.Avatar = avatar;
        card.VCard = std::move(fields);
    });
    // For a hidden occupant bareTarget is the room, so the answer would describe the room and not
    // the person.
    if (!hiddenOccupant) {
        tasks.emplace_back([&] {
            IQOutcome r = conn_.iqWait("get", bareTarget, XmlWriter::emptyElement("query", {{"xmlns", xmpp::ns::lastActivity}}), queryTimeout);
            if (r.error) return;
            auto last = parseLastActivity(r.iq.Query);
            if (!last) return;
            std::string seen = lastSeenText(last->seconds);
            if (std::string_view text = trimSpace(last->text); !text.empty()) seen += " (" + cutRunes(text, 80) + ")";
            const Time now = conn_.clock().now();
            std::lock_guard lock(cardMu);
            // Only an offline contact's start time is replaced: 3600 seconds at 15:00 gives 14:00.
            // Reading Show here is sound because no task writes it.
            if (card.Show == "offline" && last->seconds > 0) {
                card.StateSince = now.add(-std::chrono::seconds(last->seconds));
                card.StateSource = "server-offline";
            }
            card.LastSeen = std::move(seen);
        });
    }
    // Prefers the highest-priority resource, then a hidden occupant's room address. A contact with
    // no resources is not asked, and Software stays empty.
    std::string softwareFrom;
    if (!card.Resources.empty()) {
        softwareFrom = bareTarget + "/" + card.Resources.front().Resource;
    } else if (target.find('/') != std::string::npos) {
        softwareFrom = target;
    }
    if (!softwareFrom.empty()) {
        // Copies the address, because softwareFrom is declared after tasks and would be destroyed
        // before the threads are joined if the function left early.
        tasks.emplace_back([&, to = softwareFrom] {
            IQOutcome r = conn_.iqWait("get", to, XmlWriter::emptyElement("query", {{"xmlns", xmpp::ns::version}}), queryTimeout);
            if (r.error) return;
            std::string software = softwareText(r.iq.Query);
            if (software.empty()) return;
            std::lock_guard lock(cardMu);
            card.Software = std::move(software);
        });
    }
    // Reads Resource without the lock while tasks run, which holds only as long as tasks write
    // other fields and nothing resizes the vector.
    for (std::size_t i = 0; i < card.Resources.size() && i < resourcesAsked; ++i) {
        if (card.Resources[i].Resource.empty()) continue;
        const std::string to = bareTarget + "/" + card.Resources[i].Resource;
        // The index and address are captured by value, since both change or end with the loop pass
        // while the thread may still be running.
        tasks.emplace_back([&, i, to] {
            IQOutcome r = conn_.iqWait("get", to, XmlWriter::emptyElement("query", {{"xmlns", xmpp::ns::version}}), queryTimeout);
            if (r.error) return;
            std::string client = softwareText(r.iq.Query);
            std::lock_guard lock(cardMu);
            card.Resources[i].Client = std::move(client);
        });
        tasks.emplace_back([&, i, to] {
            IQOutcome r = conn_.iqWait("get", to, XmlWriter::emptyElement("time", {{"xmlns", xmpp::ns::time}}), queryTimeout);
            if (r.error) return;
            auto doc = lenientDecode(r.iq.Query);
            if (!doc) return;
            std::string local = localTimeText(doc->root.childText("utc"), doc->root.childText("tzo"));
            std::lock_guard lock(cardMu);
            card.Resources[i].Time = std::move(local);
        });
        tasks.emplace_back([&, i, to] {
            IQOutcome r = conn_.iqWait("get", to, XmlWriter::emptyElement("query", {{"xmlns", xmpp::ns::lastActivity}}), queryTimeout);
            if (r.error) return;
            auto last = parseLastActivity(r.iq.Query);
            if (!last) return;
            std::lock_guard lock(cardMu);
            card.Resources[i].Idle = idleText(last->seconds);
        });
    }
    // Must come before the return, or threads could still be writing into the card as it is handed
    // over. No task checks for a stop request, so each ends by its answer or its timeout.
    tasks.clear();  // joins every question
    return card;
}

}  // namespace velkin
