/*
 * Keeps an oldest-first list of entries in memory and backs it with a file of JSON lines.
 * OpenEventLog fills the list from the file; Add then appends a single line, or trims the list and
 * rewrites the file once the list has grown too long, while Prune and Clear shorten the list and
 * rewrite. List answers from memory, walking back from the newest entry. One mutex guards the list
 * together with the file writes, so rewriteLocked has to be called with it held. presenceEvent
 * stands apart: it uses no log state and only words a presence change.
 */
#include "core/activity_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/files.h"
#include "platform/id.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

constexpr Omit omit = Omit::whenEmpty;

std::string encodeAll(const std::vector<Event>& list) {
    std::string out;
    for (const auto& e : list) {
        out += toJsonText(e);
        out += '\n';
    }
    return out;
}

// Calls take(line) for every line of the file (without its line feed or a final "\r"); lines
// longer than maxLine are passed over without being held in memory.
template <class Take>
void forEachLine(const std::filesystem::path& path, std::size_t maxLine, Take take) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return;
    std::string line;
    bool tooLong = false;
    std::vector<char> chunk(64 * 1024);
    auto finish = [&] {
        if (!tooLong) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            take(line);
        }
        line.clear();
        tooLong = false;
    };
    for (;;) {
        std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
        if (n == 0) break;
        std::string_view rest(chunk.data(), n);
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            std::string_view piece = rest.substr(0, end);
            // A line can span several chunks, so its pieces collect in line until a line feed or
            // the limit. With the 1 MiB limit, sixteen 64 KiB pieces just fit; one more byte sets
            // tooLong, and the rest is ignored up to the next line feed.
            if (!tooLong) {
                if (line.size() + piece.size() > maxLine) {
                    tooLong = true;
                    line.clear();
                } else {
                    line.append(piece);
                }
            }
            if (end == std::string_view::npos) break;
            finish();
            rest.remove_prefix(end + 1);
        }
    }
    if (!line.empty() || tooLong) finish();
    std::fclose(file);
}

}  // namespace

void toJson(JsonWriter& w, const Event& e) {
    w.object([&] {
        w.member("id", e.ID);
        w.member("ts", e.TS);
        w.member("kind", e.Kind);
        w.member("acct", e.Acct, omit);
        w.member("jid", e.JID, omit);
        w.member("name", e.Name, omit);
        w.member("text", e.Text);
        w.member("show", e.Show, omit);
        w.member("status", e.Status, omit);
    });
}

Result<void> fromJson(const JsonObjectReader& in, Event& e) {
    return in.fields(jsonField("id", e.ID), jsonField("ts", e.TS), jsonField("kind", e.Kind),
                     jsonField("acct", e.Acct), jsonField("jid", e.JID), jsonField("name", e.Name),
                     jsonField("text", e.Text), jsonField("show", e.Show), jsonField("status", e.Status));
}

EventLog::EventLog(std::filesystem::path path, Clock& clock) : path_(std::move(path)), clock_(clock) {}

std::unique_ptr<EventLog> OpenEventLog(std::filesystem::path path, Clock& clock) {
    auto log = std::make_unique<EventLog>(std::move(path), clock);
    // path has been moved from by now, so the log's own copy is read. A long file is not cut here:
    // with 6000 entries loaded, the next Add makes 6001 and drops the oldest 1001.
    forEachLine(log->path_, EventLog::maxLine, [&](std::string_view line) {
        Event e;
        if (!decodeJson(line, e) || e.ID.empty()) return;
        log->list_.push_back(std::move(e));
    });
    return log;
}

Event EventLog::Add(Event event) {
    event.ID = newID();
    event.TS = clock_.now();
    event.Text = cutRunes(event.Text, maxTextChars);
    event.Status = cutRunes(event.Status, maxTextChars);
    event.Name = cutRunes(event.Name, maxNameChars);

    std::lock_guard lock(mu_);
    list_.push_back(event);
    // 5500 entries still fit; the 5501st drops the oldest 501. The gap down to 5000 lets the next
    // 500 entries be plain appends instead of a full rewrite each.
    if (list_.size() <= cutAbove) {
        (void)appendLine(path_, toJsonText(event));  // a failed append keeps the entry in memory
    } else {
        list_.erase(list_.begin(), list_.end() - keep);
        rewriteLocked();
    }
    return event;
}

void EventLog::Keep(Event event) {
    event.ID = newID();
    event.Text = cutRunes(event.Text, maxTextChars);
    event.Status = cutRunes(event.Status, maxTextChars);
    event.Name = cutRunes(event.Name, maxNameChars);
    std::lock_guard lock(mu_);
    // Finds the first later entry, so an equal time goes after those already there: 10 put into 5,
    // 10, 20 lands before 20.
    auto at = std::upper_bound(list_.begin(), list_.end(), event.TS,
                               [](const Time& ts, const Event& e) { return ts < e.TS; });
    list_.insert(at, std::move(event));
}

// The caller holds mu_, which is not recursive and must not be locked again here.
void EventLog::rewriteLocked() {
    (void)replaceFile(path_, encodeAll(list_));  // a failed rewrite leaves the old file
}

void EventLog::Prune(int64_t days) {
    if (days <= 0) days = defaultDays;
    Time cutoff = clock_.now().add(-std::chrono::hours(24) * days);

    std::lock_guard lock(mu_);
    std::vector<Event> kept;
    kept.reserve(list_.size());
    for (const auto& e : list_) {
        if (!e.TS.before(cutoff)) kept.push_back(e);
    }
    if (kept.size() > keep) kept.erase(kept.begin(), kept.end() - keep);
    // Entries are only removed above, so equal sizes mean nothing changed and the file is left
    // alone.
    if (kept.size() == list_.size()) return;
    list_ = std::move(kept);
    rewriteLocked();
}

std::vector<Event> EventLog::List(std::string_view kind, std::string_view query, int64_t limit) const {
    std::string q = toLower(trimSpace(query));
    if (limit < 1 || limit > maxListLimit) limit = defaultListLimit;

    std::vector<Event> out;
    std::lock_guard lock(mu_);
    for (auto it = list_.rbegin(); it != list_.rend() && out.size() < std::size_t(limit); ++it) {
        if (!kind.empty() && it->Kind != kind) continue;
        if (!q.empty()) {
            // The line feeds stop a match across two fields: name Ann and JID bob@x do not match
            // nnbob.
            std::string hay = toLower(it->Name + "\n" + it->JID + "\n" + it->Text + "\n" + it->Status);
            if (hay.find(q) == std::string::npos) continue;
        }
        out.push_back(*it);
    }
    return out;
}

void EventLog::Clear(std::string_view kind) {
    std::lock_guard lock(mu_);
    if (kind.empty()) {
        list_.clear();
    } else {
        std::erase_if(list_, [&](const Event& e) { return e.Kind == kind; });
    }
    rewriteLocked();
}

std::size_t EventLog::size() const {
    std::lock_guard lock(mu_);
    return list_.size();
}

std::string presenceEvent(std::string_view prevShow, std::string_view prevStatus, std::string_view show,
                          std::string_view status) {
    auto label = [](std::string_view s) -> std::string_view {
        if (s == "available") return "Available";
        if (s == "away") return "Away";
        if (s == "xa") return "Not available";
        if (s == "dnd") return "Do not disturb";
        return "Offline";
    };
    // With the same show only the status text is left to compare. When the show changes, a new
    // status goes unmentioned.
    if (show == prevShow) {
        if (status == prevStatus || show == "offline") return {};
        return status.empty() ? "cleared their status message" : "changed their status message";
    }
    if (show == "offline") return "went offline";
    // Tested before the available case, so offline to available reads "came online (Available)",
    // while away to available reads "is back (Available)".
    if (prevShow == "offline") return "came online (" + std::string(label(show)) + ")";
    if (show == "available") return "is back (Available)";
    return "is now " + std::string(label(show));
}

}  // namespace velkin
