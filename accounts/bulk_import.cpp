// Bulk contact import: the plan (pure, over a roster copy, so it works offline) and its
// application, paced so the server gets one change at a time.
#include "accounts/bulk_import.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "accounts/roster.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/jid.h"

namespace velkin {

namespace {

// Slept on the calling thread after each accepted change, while a refused one moves on at once.
// 3000 accepted changes therefore spend at least 60 seconds in pauses alone.
constexpr std::chrono::milliseconds pace{20};
// Counted in bytes after trimming, so a name outside ASCII reaches it with fewer characters. A
// longer group is dropped without a report.
constexpr std::size_t maxGroupBytes = 80;
constexpr std::size_t maxAddressBytes = 1023;

// Expects an address already trimmed, lower-cased and cut before its resource. The plain text
// tests run first, and xmpp::checkAddress decides on what passes them.
bool invalidAddress(std::string_view a) {
    return a.find('@') == std::string_view::npos || a.find_first_of(" \t<>\"'&") != std::string_view::npos ||
           a.starts_with('@') || a.ends_with('@') || a.size() > maxAddressBytes || !xmpp::checkAddress(a);
}

// Null and a list whose entries are all dropped both come back empty. Duplicates are compared
// after trimming and by exact case, and the first keeps its place: {"a", " a", "b"} gives {"a",
// "b"}.
std::vector<std::string> rowGroups(const std::optional<std::vector<std::string>>& groups) {
    std::vector<std::string> out;
    if (!groups) return out;
    for (const auto& g : *groups) {
        const std::string_view trimmed = trimSpace(g);
        if (trimmed.empty() || trimmed.size() > maxGroupBytes) continue;
        if (std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
        out.emplace_back(trimmed);
    }
    return out;
}

// Folds an empty list into null, which planBulk reads in a row as "keep the roster's groups".
std::optional<std::vector<std::string>> orNull(std::vector<std::string> groups) {
    if (groups.empty()) return std::nullopt;
    return groups;
}

}  // namespace

void toJson(JsonWriter& w, const BulkContact& c) {
    w.object([&] {
        w.member("jid", c.JID);
        w.member("name", c.Name);
        w.member("groups", c.Groups);
    });
}

void toJson(JsonWriter& w, const BulkPlan& p) {
    w.object([&] {
        w.member("add", p.Add);
        w.member("update", p.Update);
        w.member("remove", p.Remove);
        w.member("same", p.Same);
        w.member("invalid", p.Invalid);
    });
}

void toJson(JsonWriter& w, const BulkResult& r) {
    w.object([&] {
        w.member("added", r.Added);
        w.member("updated", r.Updated);
        w.member("removed", r.Removed);
        w.member("errors", r.Errors);
    });
}

bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    // Sorted copies keep repeats, which sets would lose: {a, b, b} and {a, a, b} stay different.
    std::vector<std::string> x = a, y = b;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

// Works in two passes: the first normalises the rows and merges those with the same address, the
// second looks each address up in the roster. The lookup is exact, so the roster's keys have to be
// lower-case addresses without a resource to match.
BulkPlan planBulk(const std::map<std::string, Contact>& roster, const std::vector<BulkContact>& rows,
                  std::string_view accountJID, RemoveMissing removeMissing) {
    BulkPlan plan;
    const std::string own = toLower(accountJID);
    // The map iterates by address, so this list remembers the order in which addresses first
    // appeared.
    std::vector<std::string> order;
    std::map<std::string, BulkContact> recorded;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string_view given = trimSpace(rows[i].JID);
        const std::string address = toLower(given.substr(0, given.find('/')));
        if (address.empty()) continue;
        if (invalidAddress(address)) {
            // The number counts skipped rows too, so it matches the position in the input. The
            // quoted text is the row's own, with its capitals and resource.
            plan.Invalid.push_back(
                fmt::format("line {}: \u201c{}\u201d isn't an address like name@server", i + 1, cutRunes(given, 60)));
            continue;
        }
        if (address == own) continue;
        BulkContact row{address, std::string(trimSpace(rows[i].Name)), orNull(rowGroups(rows[i].Groups))};
        // try_emplace leaves an existing entry untouched, hence the assignment below. It replaces
        // the whole row, so an earlier name or group list isn't merged in.
        auto [it, fresh] = recorded.try_emplace(address, row);
        if (fresh) {
            order.push_back(address);
        } else {
            it->second = row;  // the last row wins, at the first row's place
        }
    }
    for (const auto& address : order) {
        const BulkContact& row = recorded.at(address);
        auto known = roster.find(address);
        if (known == roster.end()) {
            plan.Add.push_back(row);
            continue;
        }
        const Contact& c = known->second;
        // A blank name or null groups means "leave as it is". The name comparison is exact, so
        // "carol" for "Carol" is an update.
        const std::string name = row.Name.empty() ? c.Name : row.Name;
        const std::vector<std::string> groups = row.Groups ? *row.Groups : c.Groups;
        if (name == c.Name && sameSet(groups, c.Groups)) {
            ++plan.Same;
        } else {
            // Holds the final values, not the differences: null groups here mean that the contact
            // ends up with none, unlike null in a row.
            plan.Update.push_back({address, name, orNull(groups)});
        }
    }
    if (removeMissing == RemoveMissing::yes) {
        // Has to be tested before the notice is added, since the notice goes into the same list.
        if (!plan.Invalid.empty()) {
            plan.Invalid.push_back(std::string(bulkRemovalsHeld));
        } else {
            for (const auto& [jid, contact] : roster) {
                if (!recorded.contains(jid)) plan.Remove.push_back(jid);
            }
            std::sort(plan.Remove.begin(), plan.Remove.end());
        }
    }
    return plan;
}

Result<BulkPlan> BulkImport::plan(const std::vector<BulkContact>& rows, RemoveMissing removeMissing) {
    // Counts rows before duplicates are merged, and refuses before the roster is copied.
    if (rows.size() > maxBulkRows) return failf("that is {} rows; the limit is {} at a time", rows.size(), maxBulkRows);
    std::map<std::string, Contact> roster;
    std::string jid;
    {
        // Roster and address are copied under one lock so they belong together; the comparison
        // then runs without holding up other users of the mutex.
        std::lock_guard lock(conn_.mu_);
        roster = conn_.roster_;
        jid = conn_.cfg_.JID;
    }
    return planBulk(roster, rows, jid, removeMissing);
}

Result<BulkResult> BulkImport::apply(const std::vector<BulkContact>& rows, RemoveMissing removeMissing,
                                     AskSubscription ask) {
    // Plans from the roster as it is now, so the changes may differ from a plan shown earlier. The
    // local name hides the method, hence this->.
    VELKIN_TRY(plan, this->plan(rows, removeMissing));
    if (conn_.stateNow() != ConnState::online) return fail("the account must be online to change its contacts");
    BulkResult result;
    // A refusal is recorded and the loops go on, so the call can succeed with changes missing;
    // callers have to read Errors.
    auto failed = [&](const std::string& jid, const Error& e) { result.Errors.push_back(jid + ": " + e.message()); };
    for (const auto& c : plan.Add) {
        if (auto r = conn_.roster().setItem(c.JID, c.Name, c.Groups.value_or(std::vector<std::string>{})); !r) {
            failed(c.JID, r.error());
            continue;
        }
        // Sent only once the contact was accepted. The outcome of sending is dropped, so Added
        // counts contacts, not requests.
        if (ask == AskSubscription::yes) (void)conn_.raw(XmlWriter::emptyElement("presence", {{"to", c.JID}, {"type", "subscribe"}}));
        ++result.Added;
        std::this_thread::sleep_for(pace);
    }
    for (const auto& c : plan.Update) {
        if (auto r = conn_.roster().setItem(c.JID, c.Name, c.Groups.value_or(std::vector<std::string>{})); !r) {
            failed(c.JID, r.error());
            continue;
        }
        ++result.Updated;
        std::this_thread::sleep_for(pace);
    }
    for (const auto& jid : plan.Remove) {
        if (auto r = conn_.roster().removeContact(jid); !r) {
            failed(jid, r.error());
            continue;
        }
        ++result.Removed;
        std::this_thread::sleep_for(pace);
    }
    return result;
}

}  // namespace velkin
