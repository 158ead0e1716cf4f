// The activity log of one App: what happened around the chats (contacts coming and going,
// accounts connecting and dropping, encryption problems), kept in memory and in the file
// "events.jsonl" of the data folder, one JSON record per line. The newest 5000 entries are
// kept; the idle loop prunes entries past the retention period.
//
// The file is appended to one line per entry and rewritten whole (events.jsonl.tmp, rename)
// only when the log is cut, pruned or cleared. No operation reports an error: a failed write
// leaves the entry in memory, a failed rewrite the previous file. The lock is a leaf and is
// held for the file work too, so appends and rewrites never interleave.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/time.h"

namespace velkin {

// One entry; the members of each line and of the "logevent" payload come in this order.
struct Event {
    std::string ID{};    // "id": newID, set by Add
    Time TS{};           // "ts": when it was added
    std::string Kind{};  // "kind": "contact" or "system"
    std::string Acct{};  // "acct", left out when empty
    std::string JID{};   // "jid", left out when empty
    std::string Name{};  // "name", left out when empty; at most 100 characters
    std::string Text{};  // "text": at most 300 characters
    std::string Show{};  // "show", left out when empty
    std::string Status{};  // "status", left out when empty; at most 300 characters

    bool operator==(const Event&) const = default;
};

void toJson(JsonWriter& w, const Event& e);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Event& e);

class EventLog {
public:
    static constexpr std::size_t cutAbove = 5500;   // entries in memory before a cut
    static constexpr std::size_t keep = 5000;       // left by a cut or a prune
    static constexpr std::size_t maxLine = 1 << 20;  // longer lines in the file are skipped
    static constexpr int defaultDays = 30;
    static constexpr int defaultListLimit = 1000;
    static constexpr int maxListLimit = 5000;
    static constexpr std::size_t maxTextChars = 300;
    static constexpr std::size_t maxNameChars = 100;

    EventLog(std::filesystem::path path, Clock& clock);
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Gives the entry its id and time, cuts its texts, keeps it and writes it out; returns
    // the entry as stored.
    Event Add(Event event);
    // Keeps an entry with the time it carries, in memory only and in time order: sample data
    // that must not reach the file.
    void Keep(Event event);
    // Drops entries older than `days` days (30 when 0 or less), keeping at most the newest 5000.
    void Prune(int64_t days);
    // Matching entries, newest first: of `kind` when not empty, and containing the trimmed,
    // lower-cased query in the name, JID, text and status (joined by line feeds, lower-cased).
    // A limit outside 1..5000 means 1000.
    std::vector<Event> List(std::string_view kind, std::string_view query, int64_t limit) const;
    // Removes every entry (empty kind) or those of that kind, and rewrites the file.
    void Clear(std::string_view kind);

    std::size_t size() const;
    const std::filesystem::path& path() const { return path_; }

private:
    friend std::unique_ptr<EventLog> OpenEventLog(std::filesystem::path path, Clock& clock);
    void rewriteLocked();

    const std::filesystem::path path_;
    Clock& clock_;
    mutable std::mutex mu_;
    std::vector<Event> list_;  // oldest first
};

// Reads the file; never fails. Lines that are not an entry, whose id is empty or that are
// longer than 1 MiB are skipped, and reading goes on after them (a stop there would make
// the next rewrite drop every later entry).
std::unique_ptr<EventLog> OpenEventLog(std::filesystem::path path, Clock& clock = systemClock());

// The sentence for a contact's presence change, or empty text when it is not worth logging.
std::string presenceEvent(std::string_view prevShow, std::string_view prevStatus, std::string_view show,
                          std::string_view status);

}  // namespace velkin
